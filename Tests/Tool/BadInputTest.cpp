// The board tool handed what users hand it by mistake or on purpose: outputs that are its
// inputs, full disks, huge sparse cards, devices and folders for files, images the loaders
// refuse. Each refusal names the option and the value as typed, exits 1, and leaves every input
// as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Board.h"
#include "Common/Md5.h"
#include "Common/TempFile.h"
#include "Common/ToolRun.h"

namespace vb::test {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string bytes = text.str();
  return {bytes.begin(), bytes.end()};
}

void WriteAll(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  std::memcpy(&b[at], &v, 4);
}

// A copy of a built image under another name in `folder`, changed by `change`: P.efi, P.map,
// P.depex and P.so beside each other, as --images takes a path.
std::string CopyImage(const fs::path& folder, const std::string& name, const std::string& from,
                      const std::function<void(std::vector<uint8_t>& efi)>& changeEfi = {},
                      const std::function<void(std::vector<uint8_t>& so)>& changeSo = {}) {
  const fs::path dir = BoardOptions{}.imageDir;
  const fs::path base = folder / name;
  std::vector<uint8_t> efi = ReadAll(dir / (from + ".efi"));
  if (changeEfi)
    changeEfi(efi);
  WriteAll(base.string() + ".efi", efi);
  fs::copy_file(dir / (from + ".map"), base.string() + ".map");
  fs::copy_file(dir / (from + ".depex"), base.string() + ".depex");
  fs::copy_file(dir / (from + ".debug.efi"), base.string() + ".debug.efi");
  std::vector<uint8_t> so = ReadAll(dir / "native" / (from + ".so"));
  if (changeSo)
    changeSo(so);
  WriteAll(base.string() + ".so", so);
  return base.string();
}

// Offsets in a PE32 file: the COFF header, the optional header and the section table.
struct PeOffsets {
  size_t coff, optional, sections;
  explicit PeOffsets(const std::vector<uint8_t>& f) {
    coff = Le32(f, 0x3C) + 4;
    optional = coff + 20;
    sections = optional + (f[coff + 16] | (f[coff + 17] << 8));
  }
};

struct Row {
  const char* what;
  std::string command;
  std::vector<std::string> args;
  int exit;
  std::string fragment;            // in what the command printed, stdout or stderr
  std::vector<fs::path> unchanged; // inputs, by md5
  std::vector<fs::path> absent;    // outputs that must not have been made
  uint64_t fileSizeLimit;          // run under RLIMIT_FSIZE: a disk that fills up
  // Standard output (1) or error (2) appended to this file, as a shell's ">> FILE" does.
  int appendedStream = 0;
  fs::path appendedTo;
  std::vector<std::pair<std::string, std::string>> environment; // for the board binary
  bool board = false;    // run the board binary itself rather than the command in-process
  bool isolated = false; // a fault here would hang or end the process: in a child, under an alarm
  std::function<void()> check; // what else must hold afterwards
  Row(const char* what, std::string command, std::vector<std::string> args, int exit,
      std::string fragment, std::vector<fs::path> unchanged = {}, std::vector<fs::path> absent = {},
      uint64_t fileSizeLimit = 0)
      : what(what), command(std::move(command)), args(std::move(args)), exit(exit),
        fragment(std::move(fragment)), unchanged(std::move(unchanged)), absent(std::move(absent)),
        fileSizeLimit(fileSizeLimit) {}
  Row&& Appending(int stream, fs::path file) && {
    appendedStream = stream;
    appendedTo = std::move(file);
    return std::move(*this);
  }
  Row&& WithEnvironment(std::string name, std::string value) && {
    environment.emplace_back(std::move(name), std::move(value));
    board = true;
    return std::move(*this);
  }
  Row&& Isolated() && {
    isolated = true;
    return std::move(*this);
  }
  Row&& Then(std::function<void()> then) && {
    check = std::move(then);
    return std::move(*this);
  }
  // In a child of its own: a limit or a redirection ends with it, and a command that would wait
  // forever is ended by the alarm instead of the test.
  bool InChild() const { return fileSizeLimit != 0 || appendedStream != 0 || board || isolated; }
};

// What the command printed comes through a pipe, which the limit does not touch; a stream
// appended to a file is read back from the file.
ToolOutput RunInChild(const Row& row) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0)
    return {-1, "", "no pipe"};
  const uint64_t appendedFrom = row.appendedStream ? fs::file_size(row.appendedTo) : 0;
  std::cout.flush();
  std::cerr.flush();
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    if (row.appendedStream) {
      const int fd = open(row.appendedTo.c_str(), O_WRONLY | O_APPEND);
      dup2(fd, row.appendedStream);
      close(fd);
    }
    if (row.fileSizeLimit) {
      rlimit limit{row.fileSizeLimit, row.fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
      signal(SIGXFSZ, SIG_IGN);
    }
    alarm(60);
    if (row.board) {
      for (const auto& [name, value] : row.environment)
        setenv(name.c_str(), value.c_str(), 1);
      std::vector<std::string> words = {VB_BOARD, row.command};
      words.insert(words.end(), row.args.begin(), row.args.end());
      std::vector<char*> argv;
      for (auto& word : words)
        argv.push_back(word.data());
      argv.push_back(nullptr);
      execv(VB_BOARD, argv.data());
      _exit(127);
    }
    const int exit = tool::Registry::Find(row.command)->run(row.args);
    std::cout.flush();
    std::cerr.flush();
    _exit(exit);
  }
  close(pipeFds[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = read(pipeFds[0], chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  std::string appended;
  if (row.appendedStream) {
    const std::vector<uint8_t> all = ReadAll(row.appendedTo);
    if (all.size() > appendedFrom)
      appended.assign(all.begin() + static_cast<std::ptrdiff_t>(appendedFrom), all.end());
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, appended, text};
}

// A process id that is no process's any more: a child that has exited and been waited for.
pid_t GonePid() {
  const pid_t child = fork();
  if (child == 0)
    _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

TEST(BadInput, RefusedWithTheReasonAndEveryInputLeftAsItWas) {
  TempDir dir;
  auto at = [&](const std::string& name) { return (dir / name).string(); };

  // A 1 MiB card with a partition table, links to it, and files that are not what they claim.
  std::vector<uint8_t> card(1 << 20);
  for (size_t i = 0; i < card.size(); ++i)
    card[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  card[510] = 0x55;
  card[511] = 0xAA;
  const std::string cardPath = at("card.img");
  WriteAll(cardPath, card);
  fs::create_symlink(cardPath, at("card-link.img"));
  fs::create_hard_link(cardPath, at("card-hard.img"));
  WriteAll(at("two.bin"), std::vector<uint8_t>(1024, 0x5A));
  const std::string old = at("old.txt");
  WriteAll(old, std::vector<uint8_t>(50, 'o'));
  fs::create_directory(at("folder"));
  // Sparse: these cost nothing on disk.
  const std::string card4 = at("sparse4.img"), card64 = at("sparse64.img"), bigIn = at("big.bin");
  WriteAll(card4, {});
  fs::resize_file(card4, 4ull << 30);
  WriteAll(card64, {});
  fs::resize_file(card64, 64ull << 30);
  WriteAll(bigIn, {});
  fs::resize_file(bigIn, (64ull << 20) + 512);

  // Images the loaders refuse, each a built one with one thing wrong.
  const std::string truncated =
      CopyImage(dir.path(), "Truncated", "Gpio", [](auto& f) { f.resize(300); });
  const std::string armnt = CopyImage(dir.path(), "Armnt", "Gpio", [](auto& f) {
    f[PeOffsets(f).coff] = 0xC4; // machine 0x01C4
  });
  const std::string badReloc = CopyImage(dir.path(), "BadReloc", "Gpio", [](auto& f) {
    Put32(f, PeOffsets(f).optional + 96 + 5 * 8, 0x00F00000); // relocations far outside
  });
  // Section alignment 512, and .data moved to a 512-byte boundary within the page of .rdata:
  // valid PE, but the ARM engine maps pages.
  const std::string unaligned = CopyImage(dir.path(), "Unaligned", "Gpio", [](auto& f) {
    const PeOffsets pe(f);
    Put32(f, pe.optional + 32, 0x200);
    Put32(f, pe.sections + 2 * 40 + 12, 0x2600);
  });
  const std::string badSo = CopyImage(dir.path(), "BadSo", "Gpio", {}, [](auto& so) {
    const uint64_t huge = ~uint64_t{0} - 0xFF; // e_shoff, which wraps when added to
    std::memcpy(&so[0x28], &huge, 8);
  });
  const std::string depexDir = CopyImage(dir.path(), "DepexDir", "Gpio");
  fs::remove(depexDir + ".depex");
  fs::create_directory(depexDir + ".depex");
  const std::string copy = CopyImage(dir.path(), "Copy", "Gpio");
  // Dependency expressions that cannot be read or mean nothing.
  const std::string depexFifo = CopyImage(dir.path(), "DepexFifo", "Gpio");
  fs::remove(depexFifo + ".depex");
  ASSERT_EQ(mkfifo((depexFifo + ".depex").c_str(), 0600), 0);
  const std::string depexZero = CopyImage(dir.path(), "DepexZero", "Gpio");
  fs::remove(depexZero + ".depex");
  fs::create_symlink("/dev/zero", depexZero + ".depex");
  const std::string depexBad = CopyImage(dir.path(), "DepexBad", "Gpio");
  WriteAll(depexBad + ".depex", {0x02, 0x08}); // a PUSH without its GUID
  // The build's own files, which a run reads: a row that fails to protect them puts them back.
  const fs::path built = BoardOptions{}.imageDir;
  const std::string mmcImage = (built / "MMC.efi").string(),
                    gpioMap = (built / "Gpio.map").string();
  const std::string volume = at("Board.fv");
  fs::copy_file(built / "BoardPkg.fv", volume);
  WriteAll(at("z512"), std::vector<uint8_t>(512, 0));
  const std::string fifo = at("fifo"), bigVolume = at("big.fv");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  WriteAll(bigVolume, {});
  fs::resize_file(bigVolume, 2ull << 30);
  // Where a shell's ">> keep.log" sends a run's output.
  const std::string keep = at("keep.log");
  const std::vector<uint8_t> kept = {'k', 'e', 'p', 't', '\n'};
  WriteAll(keep, kept);
  auto keepsItsStart = [keep, kept] {
    const std::vector<uint8_t> now = ReadAll(keep);
    EXPECT_GT(now.size(), kept.size()) << "nothing appended";
    EXPECT_TRUE(now.size() >= kept.size() && std::equal(kept.begin(), kept.end(), now.begin()))
        << "keep.log lost its start";
  };
  // What a run killed while it wrote left behind, with the process gone.
  const std::string leftover = at(".left.txt.board-" + std::to_string(GonePid()) + "-7.tmp");
  WriteAll(leftover, {'x'});
  // A symbolic link to a file not made yet.
  fs::create_symlink(at("made.txt"), at("dangling.txt"));
  // An earlier coverage report that a full disk must not cut short.
  // One image (Gpio) in a folder of its own keeps the report small.
  fs::create_directory(at("hits"));
  fs::create_directory(at("coverage"));
  fs::create_directory(at("one"));
  for (const char* file : {"Gpio.efi", "Gpio.debug.efi", "Gpio.map"})
    fs::copy_file(built / file, at("one") + "/" + file);
  const std::string oldInfo = at("coverage/Gpio.info");
  WriteAll(oldInfo, std::vector<uint8_t>(40, 'i'));

  const std::vector<Row> rows = {
      {"an output that is the input",
       "mmc",
       {"read", "--card", cardPath, "--lba", "0", "--out", cardPath},
       1,
       "--out " + cardPath + " is the same file as --card " + cardPath + "; nothing was written",
       {cardPath}},
      {"the same file through a symbolic link",
       "mmc",
       {"read", "--card", cardPath, "--lba", "0", "--out", at("card-link.img")},
       1,
       "is the same file as --card",
       {cardPath}},
      {"the same file through a hard link",
       "mmc",
       {"read", "--card", at("card-hard.img"), "--lba", "0", "--out", cardPath},
       1,
       "is the same file as --card",
       {cardPath}},
      {"a trace over the card",
       "mmc",
       {"info", "--card", cardPath, "--trace", cardPath},
       1,
       "--trace " + cardPath + " is the same file as --card",
       {cardPath}},
      {"a trace over an image's map",
       "boot",
       {"--images", copy, "--in-order", "--trace", copy + ".map"},
       1,
       "--trace " + copy + ".map is the same file as image " + copy,
       {copy + ".map", copy + ".efi"}},
      {"console and trace in one file",
       "boot",
       {"--images", "Gpio", "--console", old, "--trace", old},
       1,
       "--trace " + old + " is the same file as --console " + old,
       {old}},
      {"a full disk",
       "boot",
       {"--images", "Gpio", "--trace", "/dev/full"},
       1,
       "--trace: cannot write /dev/full: No space left on device"},
      {"a full disk under --trace",
       "mmc",
       {"info", "--card", cardPath, "--trace", "/dev/full"},
       1,
       "--trace: cannot write /dev/full: No space left on device",
       {cardPath}},
      {"a full disk under --out",
       "mmc",
       {"read", "--card", cardPath, "--lba", "1", "--out", "/dev/full"},
       1,
       "--out: cannot write /dev/full: No space left on device",
       {cardPath}},
      {"a full disk under --png",
       "display",
       {"--mode", "0", "--fill", "1,2,3", "--png", "/dev/full"},
       1,
       "--png: cannot write /dev/full: No space left on device"},
      {"a disk that fills up half-way: the old file stays",
       "boot",
       {"--images", "Gpio", "--trace", old},
       1,
       "--trace: cannot write " + old + ": File too large",
       {old},
       {},
       256},
      {"a sparse 64 GiB card",
       "mmc",
       {"info", "--card", card64},
       0,
       "capacity    68719476736 bytes (64 GiB)"},
      {"a write near the end of a sparse 4 GiB card",
       "mmc",
       {"write", "--card", card4, "--lba", "8388606", "--in", at("two.bin"), "--engine", "native"},
       0,
       "mmc: wrote blocks 8388606 to 8388607 (1024 bytes)"},
      {"--in a device",
       "mmc",
       {"write", "--card", card64, "--lba", "0", "--in", "/dev/zero"},
       1,
       "--in /dev/zero: not a regular file (a character device)"},
      {"--in a folder",
       "mmc",
       {"write", "--card", cardPath, "--lba", "0", "--in", at("folder")},
       1,
       "--in " + at("folder") + ": not a regular file (a directory)",
       {cardPath}},
      {"--in too large",
       "mmc",
       {"write", "--card", card64, "--lba", "0", "--in", bigIn},
       1,
       "more than the 67108864 bytes allowed"},
      {"a card that is a folder",
       "mmc",
       {"info", "--card", at("folder")},
       1,
       "card image " + at("folder") + ": not a regular file (a directory)"},
      {"a card that is a device",
       "mmc",
       {"info", "--card", "/dev/zero"},
       1,
       "card image /dev/zero: not a regular file (a character device)"},
      {"a range that wraps",
       "mmc",
       {"read", "--card", cardPath, "--lba", "18446744073709551615", "--count", "2", "--out",
        at("never.bin")},
       1,
       "mmc: blocks from 18446744073709551615 on lie beyond the card's 2048 blocks; nothing was "
       "read",
       {cardPath},
       {at("never.bin")}},
      {"a truncated image",
       "boot",
       {"--images", truncated, "--in-order"},
       1,
       "Truncated (" + truncated + "): not loaded: ",
       {truncated + ".efi"}},
      {"an image for another machine",
       "boot",
       {"--images", armnt, "--in-order"},
       1,
       "not loaded: not an image for 32-bit ARM (machine 0x01C4)"},
      {"relocations outside the image",
       "boot",
       {"--images", badReloc, "--in-order"},
       1,
       "not loaded: base relocations at RVA 0xF00000"},
      {"a section off the mapping granule, and the next image loads",
       "boot",
       {"--images", unaligned + ",Gpio", "--in-order"},
       1,
       "not aligned to the engine's mapping granule",
       {unaligned + ".efi"}},
      {"the next image after a refused one",
       "boot",
       {"--images", unaligned + ",Gpio", "--in-order"},
       1,
       "\nGpio: entered, EFI_SUCCESS"},
      {"a shared object with a wrapping section-header offset",
       "boot",
       {"--images", badSo, "--engine", "native", "--in-order"},
       1,
       "BadSo (" + badSo + "): not loaded: " + badSo + ".so: section headers at",
       {badSo + ".so"}},
      {"a dependency expression that is a folder: refused as a bad map is, the others start",
       "boot",
       {"--images", depexDir + ",Gpio"},
       1,
       "DepexDir (" + depexDir + "): not loaded: dependency expression: " + depexDir +
           ".depex: not a regular file (a directory)\nGpio: entered, EFI_SUCCESS"},
      {"a dependency expression that is a pipe",
       "boot",
       {"--images", depexFifo + ",Gpio"},
       1,
       "not loaded: dependency expression: " + depexFifo + ".depex: not a regular file (a pipe)"},
      {"a dependency expression that is /dev/zero",
       "boot",
       {"--images", depexZero + ",Gpio"},
       1,
       "not loaded: dependency expression: " + depexZero +
           ".depex: not a regular file (a character device)"},
      {"a malformed dependency expression",
       "boot",
       {"--images", depexBad + ",Gpio"},
       1,
       "DepexBad (" + depexBad + "): not loaded: dependency expression: "},
      Row{"--console /dev/stdout appended to a file: written through the shell's descriptor",
          "boot",
          {"--images", "Gpio", "--console", "/dev/stdout"},
          0,
          "Gpio: entered, EFI_SUCCESS",
          {},
          {}}
          .Appending(1, keep)
          .Then(keepsItsStart),
      Row{"--console /dev/fd/1 appended to a file",
          "boot",
          {"--images", "Gpio", "--console", "/dev/fd/1"},
          0,
          "Console: ",
          {}}
          .Appending(1, keep)
          .Then(keepsItsStart),
      Row{"--trace /dev/stderr appended to a file",
          "boot",
          {"--images", "Gpio", "--trace", "/dev/stderr"},
          0,
          "GPIO",
          {}}
          .Appending(2, keep)
          .Then(keepsItsStart),
      Row{"mmc read --out /dev/stdout appended to a file",
          "mmc",
          {"read", "--card", cardPath, "--lba", "0", "--out", "/dev/stdout"},
          0,
          "mmc: read blocks 0 to 0 (512 bytes) into /dev/stdout",
          {cardPath}}
          .Appending(1, keep)
          .Then(keepsItsStart),
      {"a write onto the card that is the driver image the run loads",
       "mmc",
       {"write", "--card", mmcImage, "--lba", "0", "--in", at("z512")},
       1,
       "--card " + mmcImage + " is the same file as image MMC, " + mmcImage +
           "; nothing was written",
       {mmcImage}},
      {"a console over an image's debug twin",
       "boot",
       {"--images", copy, "--console", copy + ".debug.efi"},
       1,
       "--console " + copy + ".debug.efi is the same file as image " + copy,
       {copy + ".debug.efi"}},
      {"a console over a map the volume's run reads",
       "boot",
       {"--fv", volume, "--console", gpioMap},
       1,
       "--console " + gpioMap + " is the same file as image Gpio, " + gpioMap,
       {gpioMap, volume}},
      Row{"a volume that is /dev/zero",
          "boot",
          {"--fv", "/dev/zero"},
          1,
          "--fv: /dev/zero: not a regular file (a character device)"}
          .Isolated(),
      Row{"a volume that is a pipe",
          "boot",
          {"--fv", fifo},
          1,
          "--fv: " + fifo + ": not a regular file (a pipe)"}
          .Isolated(),
      Row{"a sparse 2 GiB volume",
          "boot",
          {"--fv", bigVolume},
          1,
          "--fv: " + bigVolume + ": 2147483648 bytes, more than the 67108864 bytes allowed"}
          .Isolated(),
      Row{"a volume that is a folder",
          "boot",
          {"--fv", at("folder")},
          1,
          "--fv: " + at("folder") + ": not a regular file (a directory)"}
          .Isolated(),
      {"a console in a folder that does not exist: refused before the card is written",
       "mmc",
       {"write", "--card", cardPath, "--lba", "0", "--in", at("two.bin"), "--console",
        at("nodir/c.txt")},
       1,
       "--console: cannot write " + at("nodir/c.txt") + ": No such file or directory",
       {cardPath}},
      {"coverage on a disk that fills up: the old tracefile stays",
       "coverage",
       {"--hits", at("hits"), "--out", at("coverage"), "--images", at("one")},
       1,
       "cannot write " + oldInfo + ": File too large",
       {oldInfo},
       {},
       256},
      {"a leftover of a killed run is removed by the next",
       "boot",
       {"--images", "Gpio", "--console", at("left.txt")},
       0,
       "Console: ",
       {},
       {leftover}},
      Row{"a console into a pipe that no one reads",
          "boot",
          {"--images", "Gpio", "--console", fifo},
          1,
          "--console: cannot write " + fifo + ": it is a pipe that no process reads",
          {},
          {}}
          .Isolated(),
      Row{"a console through a dangling symbolic link: the link stays a link",
          "boot",
          {"--images", "Gpio", "--console", at("dangling.txt")},
          0,
          "Console: ",
          {}}
          .Then([&] {
            EXPECT_TRUE(fs::is_symlink(at("dangling.txt")));
            EXPECT_TRUE(fs::is_regular_file(at("made.txt")));
          }),
      Row{"a coverage folder that is not one",
          "boot",
          {"--images", "Gpio"},
          1,
          "VB_ARM_COVERAGE_DIR=" + at("nothing") + ": not a folder this process can write into"}
          .WithEnvironment("VB_ARM_COVERAGE_DIR", at("nothing")),
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::map<fs::path, std::string> before;
    for (const auto& input : row.unchanged)
      before[input] = Md5Of(input);
    // The build's files are put back if a row failed to protect them, so that the other suites
    // reading the build's images still see them.
    std::map<fs::path, std::vector<uint8_t>> bytes;
    for (const auto& input : row.unchanged)
      if (!input.string().starts_with(dir.path().string()))
        bytes[input] = ReadAll(input);
    const ToolOutput o = row.InChild() ? RunInChild(row) : RunTool(row.command, row.args);
    EXPECT_EQ(o.exit, row.exit) << o.out << o.err;
    EXPECT_NE((o.out + o.err).find(row.fragment), std::string::npos)
        << "wanted: " << row.fragment << "\ngot:\n"
        << o.out << o.err;
    for (const auto& input : row.unchanged) {
      EXPECT_EQ(Md5Of(input), before[input]) << input;
      if (bytes.count(input) && Md5Of(input) != before[input])
        WriteAll(input, bytes[input]);
    }
    for (const auto& output : row.absent)
      EXPECT_FALSE(fs::exists(output)) << output;
    if (row.check)
      row.check();
  }

  // The half-way failure left no temporary file behind; the sparse cards are still sparse and
  // the write is where it was asked to be.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  struct stat st;
  ASSERT_EQ(stat(card4.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 4ull << 30);
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 1u << 20) << "the card stays sparse";
  std::ifstream in(card4, std::ios::binary);
  in.seekg(static_cast<std::streamoff>((4ull << 30) - 1024));
  std::vector<char> tail(1024);
  in.read(tail.data(), 1024);
  EXPECT_EQ(std::vector<uint8_t>(tail.begin(), tail.end()), std::vector<uint8_t>(1024, 0x5A));
}

// A run ended by a signal while its outputs are open (here: waiting for a debugger) leaves no
// temporary file behind and no output made.
TEST(BadInput, ARunEndedBySignalLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string console = (dir / "console.txt").string();
  int errors[2];
  ASSERT_EQ(pipe(errors), 0);
  std::cout.flush();
  const pid_t child = fork();
  if (child == 0) {
    close(errors[0]);
    dup2(errors[1], 2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    alarm(60);
    execl(VB_BOARD, VB_BOARD, "boot", "--images", "Gpio", "--console", console.c_str(), "--debug",
          "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(errors[1]);
  std::string said;
  char chunk[256];
  while (said.find("waiting for a debugger") == std::string::npos) {
    const ssize_t n = read(errors[0], chunk, sizeof chunk);
    if (n <= 0)
      break;
    said.append(chunk, static_cast<size_t>(n));
  }
  auto temporaries = [&] {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      n += entry.path().extension() == ".tmp";
    return n;
  };
  const size_t whileWaiting = temporaries();
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  close(errors[0]);
  EXPECT_EQ(whileWaiting, 1u) << "the console is open aside before the run\n" << said;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(temporaries(), 0u);
  EXPECT_FALSE(fs::exists(console));
}

} // namespace
} // namespace vb::test

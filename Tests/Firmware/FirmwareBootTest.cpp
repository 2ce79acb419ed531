// The reference firmware on the board (board firmware): its DXE core dispatches our volume, its
// Shell runs on the serial console with the card as fs0: through our MMC driver and draws on the
// panel through PanelGop. Checked as a user would: the Shell's own output against mtools' view
// of the same card image, and the panel's picture.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "Common/TempFile.h"
#include "Common/ToolRun.h"
#include "Board.h"
#include "Platform/Firmware.h"
#include "Tool/Png.h"

namespace vb {
namespace {

using test::RunTool;
using test::TempFile;

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs an mtools command on the card's FAT partition (which starts at 1 MiB) and returns what
// it printed.
std::string Mtools(const std::string& command, const std::filesystem::path& card,
                   const std::string& args) {
  const std::string line = std::string(command) + " -i '" + card.string() + "@@1M' " + args;
  FILE* pipe = popen(line.c_str(), "r");
  if (!pipe)
    return {};
  std::string out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Name -> size ("DIR" for a folder), from `mdir` and from the Shell's `ls`.
std::map<std::string, std::string> MdirEntries(const std::string& text) {
  std::map<std::string, std::string> entries;
  std::regex entry(R"(^(\S+)\s+(\S*)\s+(<DIR>|\d+)\s+\d{4}-)");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, entry))
      continue;
    const std::string name = m[2].str().empty() ? m[1].str() : m[1].str() + "." + m[2].str();
    entries[name] = m[3] == "<DIR>" ? "DIR" : m[3].str();
  }
  return entries;
}
std::map<std::string, std::string> LsEntries(const std::string& text) {
  std::map<std::string, std::string> entries;
  std::regex entry(R"(^\d\d/\d\d/\d{4}\s+\d\d:\d\d\s+(<DIR>)?\s+([\d,]+)\s+(\S+)\s*$)");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, entry))
      continue;
    std::string size = m[2].str();
    std::erase(size, ',');
    entries[m[3].str()] = m[1].matched ? "DIR" : size;
  }
  return entries;
}

// The board answers the Shell's start-up countdown with a key: it ends at its first look, after
// the first of its five lines.
void ExpectCountdownEndedAtOnce(const std::string& text) {
  EXPECT_NE(text.find("Press ESC in 5 seconds"), std::string::npos) << text;
  EXPECT_EQ(text.find("Press ESC in 4 seconds"), std::string::npos) << text;
}

// The output of one command: from its prompt line to the next prompt.
std::string CommandOutput(const std::string& console, const std::string& command) {
  const std::string prompt = "Shell> " + command + "\n";
  const size_t start = console.find(prompt);
  if (start == std::string::npos)
    return {};
  const size_t from = start + prompt.size();
  return console.substr(from, console.find("Shell> ", from) - from);
}

// The run's verdict: 0 (UART 3's serial driver lets its transmit FIFO empty before a reset or
// a new line setting clears it).
void ExpectCleanRun(const test::ToolOutput& run) {
  EXPECT_EQ(run.exit, 0) << run.out << run.err;
}

TEST(FirmwareBoot, ShellUsesTheCardAndThePanelThroughOurDrivers) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The longest boot runs in the normal build only: the same images, and the sanitizers see
  // the platform's code in the boots below.
  GTEST_SKIP() << "the full Shell session runs in the normal build";
#endif
#endif
  const std::filesystem::path built = std::filesystem::path(VB_IMAGE_DIR) / "card.img";
  TempFile card(".img"), script(".nsh"), console(".txt"), png(".png");
  std::filesystem::copy_file(built, card.path());
  const std::string before = Mtools("mdir", card.path(), "::/");
  std::ofstream(script.path()) << "drivers\n"
                               << "dh -p LoadedImage\n"
                               << "ls fs0:\\\n"
                               << "type fs0:\\HELLO.TXT\n"
                               << "cp fs0:\\DOCS\\LINES.TXT fs0:\\COPY.TXT\n";

  const auto run =
      RunTool("firmware", {"--card", card.path().string(), "--script", script.path().string(),
                           "--png", png.path().string(), "--console", console.path().string()});
  ExpectCleanRun(run);
  EXPECT_NE(run.out.find("firmware: done: the script ran to its end"), std::string::npos)
      << run.out;
  const std::string text = firmware::ConsoleText(ReadText(console.path()));
  ExpectCountdownEndedAtOnce(text);

  // The firmware's dispatcher loaded our six images: the Shell names them from their files.
  const std::string images = CommandOutput(text, "dh -p LoadedImage");
  for (const char* name : {"Gpio", "TickTimer", "Smbus", "PowerChip", "MMC", "PanelGop"})
    EXPECT_NE(images.find(std::string("LoadedImage(") + name + ")"), std::string::npos)
        << name << "\n"
        << images;
  // `drivers` lists the UEFI driver-model drivers that served our devices.
  const std::string drivers = CommandOutput(text, "drivers");
  for (const char* name : {"Fat", "PartitionDxe", "DiskIoDxe", "TerminalDxe", "GraphicsConsoleDxe"})
    EXPECT_NE(drivers.find(name), std::string::npos) << name << "\n" << drivers;

  // fs0: is the card's FAT partition, as mtools reads the same image.
  const auto listed = LsEntries(CommandOutput(text, "ls fs0:\\"));
  EXPECT_EQ(listed, MdirEntries(before)) << text;
  EXPECT_EQ(listed.size(), 3u);

  // type prints the file's bytes (the Shell ends its output with a line of its own).
  const std::string hello = Mtools("mtype", card.path(), "::/HELLO.TXT");
  ASSERT_FALSE(hello.empty());
  std::string typed = CommandOutput(text, "type fs0:\\HELLO.TXT");
  std::string expected = hello;
  std::erase(expected, '\r');
  EXPECT_EQ(typed.substr(0, expected.size()), expected);

  // The copy the Shell wrote through the MMC host protocol reads back byte for byte, and no
  // block needed a second try (the drivers' console reports each failed transfer).
  EXPECT_EQ(text.find("MMCHS:"), std::string::npos) << text;
  EXPECT_EQ(Mtools("mtype", card.path(), "::/COPY.TXT"),
            Mtools("mtype", card.path(), "::/DOCS/LINES.TXT"));
  EXPECT_GT(Mtools("mtype", card.path(), "::/COPY.TXT").size(), 12000u);

  // The graphics console drew the Shell's text on the panel through PanelGop's Blt.
  std::smatch blt;
  ASSERT_TRUE(std::regex_search(run.out, blt, std::regex(R"((\d+) Blt calls)"))) << run.out;
  EXPECT_GT(std::stoul(blt[1]), 100u);
  std::string why;
  const auto picture = ReadPng(png.path(), why);
  ASSERT_TRUE(picture) << why;
  // Rows with text: the glyphs' pixels differ from the black background in bands one text line
  // high, one band per line the Shell printed (at least a screen's worth here).
  unsigned rows = 0, bands = 0;
  bool inBand = false;
  for (uint32_t y = 0; y < picture->height; ++y) {
    bool lit = false;
    for (uint32_t x = 0; x < picture->width && !lit; ++x)
      lit = picture->At(x, y) != std::array<uint8_t, 3>{0, 0, 0};
    rows += lit;
    if (lit && !inBand)
      ++bands;
    inBand = lit;
  }
  EXPECT_GE(bands, 20u);
  EXPECT_LT(rows, picture->height);
}

TEST(FirmwareBoot, WithoutSmbusTheDispatcherNeverStartsItsDependents) {
  TempFile script(".nsh"), trace(".trace");
  std::ofstream(script.path()) << "map -r\n";
  const auto run = RunTool("firmware", {"--volume", VB_VOLUME_WITHOUT_SMBUS, "--script",
                                        script.path().string(), "--trace", trace.path().string()});
  ExpectCleanRun(run);
  // The tick reaches the core every 10 ms of board time, the Shell's stalls included: each
  // interrupt TickTimer takes is acknowledged with one write of the timer's status.
  std::smatch time;
  ASSERT_TRUE(std::regex_search(run.out, time, std::regex(R"(board time: ([0-9.]+) s)")))
      << run.out;
  const double ticksDue = std::stod(time[1]) / 0.010;
  std::ifstream lines(trace.path());
  unsigned acknowledged = 0;
  for (std::string line; std::getline(lines, line);)
    acknowledged += line.starts_with("W32") && line.find(" GPT_IRQSTATUS ") != std::string::npos;
  EXPECT_GE(acknowledged, 0.95 * ticksDue) << "board time " << time[1] << " s";
  EXPECT_LE(acknowledged, ticksDue + 1) << "board time " << time[1] << " s";
  // The Shell came up, PowerChip and MMC waited for SMBus for good, so there is no card.
  EXPECT_NE(run.out.find("never started by the dispatcher: PowerChip MMC"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("card: not published"), std::string::npos) << run.out;
  const size_t at = run.out.find("images loaded");
  ASSERT_NE(at, std::string::npos) << run.out;
  const std::string loaded = run.out.substr(at, run.out.find('\n', at) - at);
  EXPECT_EQ(loaded.find(" MMC"), std::string::npos);
  EXPECT_NE(loaded.find(" TickTimer"), std::string::npos);
  const std::string text = firmware::ConsoleText(run.out);
  EXPECT_EQ(text.find("FS0:"), std::string::npos) << text;
  EXPECT_NE(text.find("Shell> map -r"), std::string::npos) << text;
  ExpectCountdownEndedAtOnce(text);
}

TEST(FirmwareBoot, AShellThatNeverPromptsEndsTheRunWithTheBudget) {
  TempFile script(".nsh");
  std::ofstream(script.path()) << "ver\n";
  const auto run = RunTool("firmware", {"--script", script.path().string(), "--budget", "5000000"});
  EXPECT_EQ(run.exit, 2) << run.out << run.err;
  EXPECT_NE(run.out.find("firmware: budget exhausted: instruction budget exhausted at"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("the Shell never prompted"), std::string::npos) << run.out;
}

// Without its module's allocation block this DxeCore fails silently, through a null pointer (the
// low page is no memory on the board). The run ends there as a fault that names the image and
// the place.
TEST(FirmwareBoot, ASilentStopOfTheCoreIsAFaultWithTheImageAndAddress) {
  Board board(BoardOptions{EngineKind::Arm});
  firmware::FirmwareRun run;
  run.handoff = [](firmware::Handoff& h) { h.coreModule = false; };
  const auto result = firmware::BootFirmware(board, firmware::FirmwareFiles::Built(), run);
  EXPECT_EQ(result.end, firmware::FirmwareResult::End::Fault) << result.reason;
  EXPECT_NE(result.reason.find("(DxeCore+0x"), std::string::npos) << result.reason;
  EXPECT_EQ(result.prompts, 0u);
  EXPECT_FALSE(result.backtrace.empty());
}

TEST(FirmwareBoot, MissingFilesAreNamed) {
  const auto run = RunTool("firmware", {"--volume", "/nonexistent/BoardPkg.fv"});
  EXPECT_EQ(run.exit, 1);
  EXPECT_NE(run.err.find("the board's volume /nonexistent/BoardPkg.fv: not found"),
            std::string::npos)
      << run.err;
}

} // namespace
} // namespace vb

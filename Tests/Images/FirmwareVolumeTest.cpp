// The shipped firmware files and volume, read by an independent parser (UEFIExtract): every
// file, GUID, section and checksum it reports, the dependency sections it decodes against the
// README's table, byte-identical rebuilds, and no test variant packed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Base/Util.h"
#include "Common/TempFile.h"

namespace vb::test {
namespace {

namespace fs = std::filesystem;

const fs::path kImages = VB_IMAGE_DIR;
// The FFSv2 file system GUID, which the parser uses both as the volume's name in the report and in
// the name of its dump directory.
constexpr const char* kFfs2 = "8C8CE578-8A3D-4F1C-9935-896185C32DD3";

// Empty parts in the middle are kept, but a trailing separator adds none: "a,,b," gives "a", ""
// and "b". Callers skip the empty ones where they matter.
std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::stringstream list{std::string(text)};
  for (std::string part; std::getline(list, part, separator);)
    parts.push_back(part);
  return parts;
}

std::string Trim(std::string text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  // Blank text has to return here, since substr would throw when given npos as its start.
  if (first == std::string::npos)
    return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The order of the list is kept, because the tests below expect the files in the volume in this
// same order.
std::vector<std::string> Declared() {
  std::vector<std::string> names;
  for (auto& name : Split(VB_DELIVERABLES, ','))
    if (!name.empty())
      names.push_back(name);
  return names;
}

std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Ran {
  int exit;
  std::string output;
};
Ran Execute(const std::string& command, const fs::path& log) {
  const int status = std::system((command + " >'" + log.string() + "' 2>&1").c_str());
  // A command killed by a signal gives -1, which no normal exit code can equal.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(log)};
}

// What the README's image table says of each image: its module GUID and the protocols its
// dependency expression waits for, in order.
struct Documented {
  std::string guid;
  std::vector<std::string> dependencies;
};
std::map<std::string, Documented> ReadmeTable() {
  std::map<std::string, Documented> table;
  // A row counts only if its first cell is a name in backticks and its second is 36 characters of
  // upper-case hexadecimal and dashes. Other lines of the README, the table's heading included, do
  // not match and are skipped.
  const std::regex row(R"(^\| `(\w+)` \| ([0-9A-F-]{36}) \| (.*)\|\s*$)");
  const std::regex guid(R"([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})");
  std::istringstream readme(ReadText(fs::path(VB_SOURCE_DIR) / "README.md"));
  for (std::string line; std::getline(readme, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row))
      continue;
    Documented entry{m[2], {}};
    // A copy, because the iterator below keeps pointing into the string it searches and needs it
    // to outlive the loop.
    const std::string depends = m[3];
    // Only the GUIDs in the last cell are taken, from left to right; other text there is ignored.
    // A cell without one leaves the list empty, which stands for an image that waits for nothing.
    for (std::sregex_iterator it(depends.begin(), depends.end(), guid), end; it != end; ++it)
      entry.dependencies.push_back(it->str());
    table[m[1]] = entry;
  }
  return table;
}

// "Key: value" lines of an element's info.txt; a key followed by lines of its own (the parsed
// dependency expression) gets them joined by newlines.
std::map<std::string, std::string> ReadInfo(const fs::path& path) {
  std::map<std::string, std::string> info;
  std::istringstream text(ReadText(path));
  // The key whose lines are being gathered, or empty when there is none.
  std::string open;
  for (std::string line; std::getline(text, line);) {
    line = Trim(line);
    const size_t colon = line.find(": ");
    // This test comes first, so while a key is open a line without ": " joins its value, even one
    // that ends in a colon. "Parsed expression:" followed by "PUSH X" and "END" gives "PUSH
    // X\nEND". Only a "Key: value" line closes it.
    if (!open.empty() && colon == std::string::npos) {
      info[open] += (info[open].empty() ? "" : "\n") + line;
      continue;
    }
    if (!line.empty() && line.back() == ':' && colon == std::string::npos) {
      open = line.substr(0, line.size() - 1);
      // Creates the entry at once, so that at() finds the key even if no lines follow it.
      info[open];
      continue;
    }
    open.clear();
    if (colon != std::string::npos)
      info[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return info;
}

// One row of UEFIExtract's report.
struct Element {
  std::string type, subtype;
  uint64_t base = 0, size = 0;
  std::string name; // "- GUID", "-- GUID | Text", "--- DXE dependency section", ...
};

class Volume : public ::testing::Test {
protected:
  // Must stay declared before dir_, which refers to the path inside it; members are initialised in
  // order of declaration.
  TempDir temp_;
  const fs::path& dir_ = temp_.path();
};

// The volume as UEFIExtract sees it, dumped with every element's information.
TEST_F(Volume, IndependentParserFindsEveryDeliverableWithValidChecksums) {
  const auto names = Declared();
  ASSERT_FALSE(names.empty());
  const auto readme = ReadmeTable();
  const std::vector<uint8_t> volume = ReadFile(kImages / "BoardPkg.fv");
  ASSERT_FALSE(volume.empty()) << "no BoardPkg.fv";
  // The report and the dump are read from beside the parser's input, so it works on a copy and the
  // image directory stays as the build left it.
  fs::copy_file(kImages / "BoardPkg.fv", dir_ / "BoardPkg.fv");
  const Ran run = Execute(Str("cd '%s' && '%s' BoardPkg.fv all", dir_.c_str(), VB_UEFIEXTRACT),
                          dir_ / "extract.log");
  ASSERT_EQ(run.exit, 0) << run.output;
  // The one remark it makes is that no volume here holds the reset vector's file, which only
  // the boot volume of a whole flash image has.
  for (const auto& line : Split(run.output, '\n')) {
    if (!Trim(line).empty()) {
      EXPECT_NE(line.find("Volume Top File"), std::string::npos) << "UEFIExtract: " << line;
    }
  }

  std::vector<Element> elements;
  // The columns are separated by bars: type, subtype, base, size, one that is not used here, then
  // the name. Short lines and the heading row are passed over.
  for (const auto& line : Split(ReadText(dir_ / "BoardPkg.fv.report.txt"), '\n')) {
    auto fields = Split(line, '|');
    if (fields.size() < 6 || Trim(fields[0]) == "Type")
      continue;
    // Base and size are hexadecimal. Text that is not a number makes stoull throw, which fails the
    // test.
    Element e{Trim(fields[0]), Trim(fields[1]), std::stoull(Trim(fields[2]), nullptr, 16),
              std::stoull(Trim(fields[3]), nullptr, 16), Trim(fields[5])};
    // A file's name holds a bar of its own, "-- GUID | Text", so the split cut it in pieces that
    // are joined again here.
    for (size_t i = 6; i < fields.size(); ++i)
      e.name += " | " + Trim(fields[i]);
    elements.push_back(e);
  }

  // Image, volume, then per deliverable a driver file of three sections, then free space.
  ASSERT_EQ(elements.size(), 3 + 4 * names.size()) << ReadText(dir_ / "BoardPkg.fv.report.txt");
  EXPECT_EQ(elements[0].type, "Image");
  EXPECT_EQ(elements[1].type, "Volume");
  EXPECT_EQ(elements[1].subtype, "FFSv2");
  EXPECT_EQ(elements[1].name, std::string("- ") + kFfs2);
  EXPECT_EQ(elements[1].size, volume.size());
  const fs::path dump = dir_ / "BoardPkg.fv.dump" / (std::string("0 ") + kFfs2);
  // The lookups use at(), so a key missing from the parser's output throws and fails the test
  // instead of comparing an empty string.
  const auto volumeInfo = ReadInfo(dump / "info.txt");
  EXPECT_EQ(volumeInfo.at("Signature"), "_FVH");
  EXPECT_EQ(volumeInfo.at("Revision"), "2");
  // Polarity 1 means erased flash reads as ones, which is why gaps and free space are expected to
  // be 0xFF.
  EXPECT_EQ(volumeInfo.at("Erase polarity"), "1");
  EXPECT_NE(volumeInfo.at("Checksum").find(", valid"), std::string::npos)
      << volumeInfo.at("Checksum");

  // End of the previous file as an offset into the volume. Zero means there is none yet, which
  // keeps the volume header in front of the first file out of the gap check.
  uint64_t end = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    SCOPED_TRACE(name);
    ASSERT_TRUE(readme.count(name)) << "the README's table has no row for " << name;
    const Documented& documented = readme.at(name);
    // Each deliverable takes four rows after the image and the volume: the file, then its three
    // sections. With two deliverables the files are rows 2 and 6, and free space is row 10, the
    // last.
    const Element& file = elements[2 + 4 * i];
    EXPECT_EQ(file.type, "File");
    EXPECT_EQ(file.subtype, "DXE driver");
    EXPECT_EQ(file.name, "-- " + documented.guid + " | " + name);
    EXPECT_EQ(file.base % 8, 0u) << "file at " << file.base;
    EXPECT_EQ(file.size, ReadFile(kImages / (name + ".ffs")).size());
    // What lies between one file and the next is erased.
    for (uint64_t at = end; end != 0 && at < file.base; ++at)
      EXPECT_EQ(volume.at(at), 0xFF) << "gap byte at " << at;
    end = file.base + file.size;
    EXPECT_EQ(elements[3 + 4 * i].subtype, "DXE dependency");
    EXPECT_EQ(elements[4 + 4 * i].subtype, "PE32 image");
    EXPECT_EQ(elements[5 + 4 * i].subtype, "UI");

    // The dump numbers the files by their place in the volume and names them by their UI text, so
    // this path also depends on the order.
    const fs::path fileDir = dump / Str("%zu %s", i, name.c_str());
    const auto info = ReadInfo(fileDir / "info.txt");
    EXPECT_EQ(info.at("File GUID"), documented.guid);
    EXPECT_EQ(info.at("Type"), "07h");
    // With erase polarity 1 a state bit is set by clearing it. Header construction, header valid
    // and data valid are the low three bits, so a complete file shows 0xFF without 0x07, which is
    // F8h.
    EXPECT_EQ(info.at("State"), "F8h");
    EXPECT_EQ(info.at("Attributes"), "40h") << "the data checksum is in use";
    EXPECT_NE(info.at("Header checksum").find(", valid"), std::string::npos)
        << info.at("Header checksum");
    EXPECT_NE(info.at("Data checksum").find(", valid"), std::string::npos)
        << info.at("Data checksum");

    std::string expression;
    // Builds the postfix form, where each GUID after the first is followed by its AND: two
    // dependencies give PUSH, PUSH, AND, END. An image without any must carry TRUE, END.
    for (size_t d = 0; d < documented.dependencies.size(); ++d)
      expression += "PUSH " + documented.dependencies[d] + "\n" + (d > 0 ? "AND\n" : "");
    expression += documented.dependencies.empty() ? "TRUE\nEND" : "END";
    const fs::path depex = fileDir / "0 DXE dependency section";
    EXPECT_EQ(ReadInfo(depex / "info.txt").at("Parsed expression"), expression);
    // The decoded text was compared with the README; the raw bytes are compared with what the
    // dependency writer left in the build, so both sources have to agree.
    EXPECT_EQ(ReadFile(depex / "body.bin"), ReadFile(kImages / (name + ".depex")));
    const fs::path pe32 = fileDir / "1 PE32 image section";
    EXPECT_EQ(ReadInfo(pe32 / "info.txt").at("Machine type"), "ARM Thumb");
    EXPECT_EQ(ReadFile(pe32 / "body.bin"), ReadFile(kImages / (name + ".efi")));
    EXPECT_EQ(ReadInfo(fileDir / "2 UI section" / "info.txt").at("Text"), name);
  }
  const Element& free = elements.back();
  EXPECT_EQ(free.type, "Free space");
  // Rounds up to the next multiple of 8: an end of 0x1234 gives 0x1238, and an end already aligned
  // stays as it is.
  EXPECT_EQ(free.base, (end + 7) / 8 * 8) << "free space begins where the next file would";
  EXPECT_EQ(free.base + free.size, volume.size());
  // Starts at the end of the last file and not at free.base, so the padding between the two is
  // covered as well.
  EXPECT_TRUE(std::all_of(volume.begin() + static_cast<std::ptrdiff_t>(end), volume.end(),
                          [](uint8_t b) { return b == 0xFF; }))
      << "free space not erased";
}

// The packing tool run again, elsewhere, on the same images gives the same bytes; the volume
// holds exactly the deliverables' files, and no test variant has one.
TEST_F(Volume, RebuildsAreByteIdenticalAndHoldOnlyDeliverables) {
  const auto names = Declared();
  std::string files;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // The GUID given to the tool comes from the README, so a row that differs from the build's
    // GUID shows up as different file bytes.
    const auto documented = ReadmeTable().at(name);
    const fs::path ffs = dir_ / (name + ".ffs");
    const Ran run =
        Execute(Str("'%s' file '%s' --guid %s --name %s --pe32 '%s' --depex '%s'", VB_FV_TOOL,
                    ffs.c_str(), documented.guid.c_str(), name.c_str(),
                    (kImages / (name + ".efi")).c_str(), (kImages / (name + ".depex")).c_str()),
                dir_ / "fv.log");
    ASSERT_EQ(run.exit, 0) << run.output;
    EXPECT_EQ(ReadFile(ffs), ReadFile(kImages / (name + ".ffs")));
    // Each path brings its own leading space and quotes, which is why the format below has no
    // space before the last argument. The order must be the declared one for the volume to match.
    files += " '" + ffs.string() + "'";
  }
  const Ran run =
      Execute(Str("'%s' volume '%s'%s", VB_FV_TOOL, (dir_ / "again.fv").c_str(), files.c_str()),
              dir_ / "fv.log");
  ASSERT_EQ(run.exit, 0) << run.output;
  EXPECT_EQ(ReadFile(dir_ / "again.fv"), ReadFile(kImages / "BoardPkg.fv"));

  // Comparing sets catches both a deliverable without a firmware file and a file that belongs to
  // no deliverable.
  std::set<std::string> packed;
  for (const auto& entry : fs::directory_iterator(kImages))
    if (entry.path().extension() == ".ffs")
      packed.insert(entry.path().stem().string());
  EXPECT_EQ(packed, std::set<std::string>(names.begin(), names.end()));
  for (const auto& variant : Split(VB_VARIANTS, ',')) {
    if (variant.empty())
      continue;
    // Only the part before '=' names the image; an entry without one is taken whole.
    const std::string name = variant.substr(0, variant.find('='));
    const auto pe32 = ReadFile(kImages / (name + ".efi"));
    const auto fv = ReadFile(kImages / "BoardPkg.fv");
    // Looks for the variant's whole image as one run of bytes. If the variant's file is missing
    // the pattern is empty and search returns the beginning, so the check fails instead of passing
    // unnoticed.
    EXPECT_EQ(std::search(fv.begin(), fv.end(), pe32.begin(), pe32.end()), fv.end())
        << "the volume holds the test variant " << name;
  }
}

// What the tool refuses: files that are not one firmware file, two files of one name, a
// malformed GUID or name.
TEST_F(Volume, PackingToolRefusesWhatCannotBePacked) {
  const std::string name = Declared().front();
  const auto guid = ReadmeTable().at(name).guid;
  const std::string efi = (kImages / (name + ".efi")).string();
  const std::string ffs = (kImages / (name + ".ffs")).string();
  // No case may create this path, so each one starts without it and the check at the end of the
  // loop needs no cleanup.
  const std::string out = (dir_ / "out").string();
  struct Case {
    std::string what, arguments, message;
  };
  // Apart from the fault under test the arguments are real ones, so the tool has one thing to
  // object to. The same file given twice is reported by its name in the volume.
  const std::vector<Case> cases = {
      {"an image as a file", "volume '" + out + "' '" + efi + "'", "is not one firmware file"},
      {"a file twice", "volume '" + out + "' '" + ffs + "' '" + ffs + "'",
       "a file of that name is already in the volume"},
      {"a missing file", "volume '" + out + "' '" + out + ".none'", "cannot read"},
      {"a malformed GUID", "file '" + out + "' --guid 1234 --name X --pe32 '" + efi + "'",
       "is not a GUID"},
      {"a name beyond ASCII",
       "file '" + out + "' --guid " + guid + " --name 'Gpio\u00C4' --pe32 '" + efi + "'",
       "is not printable ASCII"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Ran run = Execute(Str("'%s' %s", VB_FV_TOOL, c.arguments.c_str()), dir_ / "fv.log");
    // Exactly 1 is the tool's refusal. A crash gives -1 and a tool the shell cannot find gives
    // 127, and neither may pass for one.
    EXPECT_EQ(run.exit, 1) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(out)) << "a refused run left a file behind";
  }
}

} // namespace
} // namespace vb::test

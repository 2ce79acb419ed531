// The image build's own tools: the post-link step refuses images a firmware loader would refuse
// (and leaves no stale image behind), fixes the rest, and the dependency-expression writer
// refuses malformed GUIDs.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Base/Util.h"
#include "Common/TempFile.h"

namespace vb::test {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened comes back as an empty vector, not as an error, so callers check a
// size or an exit code before they trust a comparison.
std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The exit field holds the tool's own exit code, or -1 when it did not end by a normal exit, for
// example on a signal.
struct ToolRun {
  int exit;
  std::string output;
};
// The command goes through the shell, so callers quote their own paths. Standard output and error
// both land in the log, which each run overwrites, and the log is read back only after the command
// has ended.
ToolRun Execute(const std::string& command, const fs::path& log) {
  const int status = std::system((command + " >'" + log.string() + "' 2>&1").c_str());
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

class BuildTools : public ::testing::Test {
protected:
  // Only the first deliverable of the comma-separated list is put through the tools. The size
  // check also turns a missing linked image, which reads as empty, into a failure here and not in
  // the header arithmetic below.
  void SetUp() override {
    std::stringstream list(VB_DELIVERABLES);
    std::getline(list, name_, ',');
    ASSERT_FALSE(name_.empty());
    linked_ = ReadFile(fs::path(VB_BINARY_DIR) / name_ / (name_ + ".linked.efi"));
    ASSERT_GT(linked_.size(), 0x200u) << "no linked image of " << name_;
  }

  // Reads a little-endian field of up to four bytes: C2 01 gives 0x01C2. It looks at linked_ and
  // nothing else, so offsets derived from it stay put while a test damages a copy. An offset past
  // the end throws through at().
  uint32_t Get(size_t offset, unsigned size) const {
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i)
      v |= uint32_t{linked_.at(offset + i)} << (8 * i);
    return v;
  }
  // The inverse of Get, but on the buffer passed in: 0x014C is stored as 4C 01.
  static void Put(std::vector<uint8_t>& bytes, size_t offset, unsigned size, uint32_t value) {
    for (unsigned i = 0; i < size; ++i)
      bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
  }
  // The DOS header keeps the file offset of the PE signature at 0x3C.
  size_t Pe() const { return Get(0x3C, 4); }
  // The optional header follows the 4-byte signature and the 20-byte COFF header.
  size_t Opt() const { return Pe() + 24; }
  // File offset of the first base relocation entry.
  size_t FirstRelocation() const {
    // In a PE32 optional header the data directories start at 96 and take 8 bytes each. Entry 5,
    // at 136, is the base relocation table, and its first four bytes are the RVA.
    const uint32_t rva = Get(Opt() + 96 + 5 * 8, 4);
    // The section table starts right after the optional header, whose size the COFF header gives
    // at Pe() + 20.
    const size_t table = Opt() + Get(Pe() + 20, 2);
    for (unsigned i = 0; i < Get(Pe() + 6, 2); ++i) {
      const size_t s = table + i * 40;
      // A section header holds its RVA at 12 and its file offset at 20. The match is exact, so the
      // relocations must begin their section. The 8 added skips the first block's page RVA and
      // size, which leaves the first 16-bit entry.
      if (Get(s + 12, 4) == rva)
        return Get(s + 20, 4) + 8;
    }
    ADD_FAILURE() << "no section holds the relocations";
    return 0;
  }

  // The input file and the log are reused by each call. The output path is the caller's, so that a
  // test can plant an old file there first.
  ToolRun Fix(const std::vector<uint8_t>& image, const fs::path& out) {
    WriteFile(dir_ / "in.efi", image);
    return Execute(Str("'%s' '%s' '%s'", VB_PEFIX, (dir_ / "in.efi").c_str(), out.c_str()),
                   dir_ / "log");
  }

  std::string name_;
  std::vector<uint8_t> linked_;
  TempDir dir_;
};

TEST_F(BuildTools, PostLinkStepGivesTheShippedImage) {
  const fs::path out = dir_ / "out.efi";
  const ToolRun first = Fix(linked_, out);
  ASSERT_EQ(first.exit, 0) << first.output;
  const auto fixed = ReadFile(out);
  EXPECT_EQ(fixed, ReadFile(fs::path(VB_IMAGE_DIR) / (name_ + ".efi")));
  // The offsets come from linked_ but index the fixed bytes, which relies on the tool leaving the
  // PE header where it was. 0x01C2 is the Thumb machine type.
  EXPECT_EQ(fixed.at(Pe() + 4) | (fixed.at(Pe() + 5) << 8), 0x01C2);
  // Get reads the linked image, so this checks the input's time stamp and not the result's.
  EXPECT_NE(Get(Pe() + 8, 4), 0u) << "the linker's stamp was expected to be non-zero";
  // Fixing a fixed image changes nothing.
  const ToolRun again = Fix(fixed, dir_ / "again.efi");
  ASSERT_EQ(again.exit, 0) << again.output;
  EXPECT_EQ(ReadFile(dir_ / "again.efi"), fixed);
}

TEST_F(BuildTools, PostLinkStepRefusesWhatALoaderWouldRefuse) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* message;
  };
  // Each entry breaks one header field. Data directories 1 and 13 are the imports and delay
  // imports, and the extra 4 reaches an entry's size. Bit 0 of the entry point marks Thumb code. A
  // relocation entry keeps its type in the top four bits, so 0x3010 would become 0x5010 with its
  // page offset unchanged.
  const Case cases[] = {
      {"another machine", [&](auto& b) { Put(b, Pe() + 4, 2, 0x014C); }, "machine type"},
      {"PE32+", [&](auto& b) { Put(b, Opt(), 2, 0x020B); }, "not a PE32 image"},
      {"an application", [&](auto& b) { Put(b, Opt() + 68, 2, 10); }, "subsystem is not 11"},
      {"based elsewhere", [&](auto& b) { Put(b, Opt() + 28, 4, 0x10000); }, "image base"},
      {"ARM-state entry", [&](auto& b) { Put(b, Opt() + 16, 4, Get(Opt() + 16, 4) & ~1u); },
       "Thumb"},
      {"imports", [&](auto& b) { Put(b, Opt() + 96 + 1 * 8 + 4, 4, 40); }, "imports"},
      {"delay imports", [&](auto& b) { Put(b, Opt() + 96 + 13 * 8 + 4, 4, 32); }, "imports"},
      {"no relocations", [&](auto& b) { Put(b, Opt() + 96 + 5 * 8 + 4, 4, 0); },
       "no base relocations"},
      {"relocation of type 5",
       [&](auto& b) { Put(b, FirstRelocation(), 2, (Get(FirstRelocation(), 2) & 0xFFF) | 0x5000); },
       "type 5"},
      {"not PE at all", [&](auto& b) { Put(b, 0, 2, 0x4B50); }, "no DOS header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> image = linked_;
    c.damage(image);
    const fs::path out = dir_ / "stale.efi";
    WriteFile(out, linked_); // an image from an earlier build
    const ToolRun run = Fix(image, out);
    EXPECT_NE(run.exit, 0);
    // A non-zero exit would also come from a tool that never started, so the message ties the
    // refusal to the damage made.
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(out)) << "a stale image was left in place";
  }
}

// The twin step rebuilds the twin the build made, and refuses a debug link that does not hold
// the shipped code, or holds no DWARF, leaving no stale twin behind.
TEST_F(BuildTools, DebugTwinHoldsOnlyTheShippedCode) {
  const fs::path images = VB_IMAGE_DIR, binary = VB_BINARY_DIR;
  auto twin = [&](const std::string& image, const fs::path& linked, const fs::path& out) {
    return Execute(Str("'%s' '%s' '%s' '%s'", VB_DEBUGTWIN, (images / (image + ".efi")).c_str(),
                       linked.c_str(), out.c_str()),
                   dir_ / "log");
  };
  const ToolRun same = twin(name_, binary / name_ / (name_ + ".dwarf.efi"), dir_ / "twin.efi");
  ASSERT_EQ(same.exit, 0) << same.output;
  EXPECT_EQ(ReadFile(dir_ / "twin.efi"), ReadFile(images / (name_ + ".debug.efi")));

  std::string other;
  // Stops at the first name that differs from name_. With a single name in the list the second
  // getline fails and leaves other equal to name_, which the assertion below catches.
  for (std::stringstream list(VB_DELIVERABLES); std::getline(list, other, ',');)
    if (other != name_)
      break;
  ASSERT_NE(other, name_);
  struct Case {
    const char* what;
    fs::path linked;
    const char* message;
  };
  const Case cases[] = {
      {"another image's link", binary / other / (other + ".dwarf.efi"), "of the debug link"},
      {"a link without DWARF", binary / name_ / (name_ + ".linked.efi"), "no DWARF sections"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = dir_ / "stale.debug.efi";
    WriteFile(out, linked_);
    // The shipped image is the same in both cases; only the debug link changes.
    const ToolRun run = twin(name_, c.linked, out);
    EXPECT_NE(run.exit, 0);
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(out)) << "a stale twin was left in place";
  }
}

// The GUID texts are one digit short, lacking a dash yet still 36 characters long, and starting
// with a letter that is not hexadecimal.
TEST_F(BuildTools, DependencyWriterRefusesMalformedGuids) {
  // Neither GUID text nor a protocol the kit's headers name.
  for (const char* guid :
       {"E49D33ED-513D-4634-B698-6F55AA751C1", "E49D33ED513D-4634-B698-6F55AA751C1BX",
        "G49D33ED-513D-4634-B698-6F55AA751C1B", "gEfiSmbusHcProtocolGui", "SMBUS_HC_PROTOCOL"}) {
    const ToolRun run =
        Execute(Str("'%s' '%s' '%s'", VB_DEPEX, (dir_ / "x.depex").c_str(), guid), dir_ / "log");
    EXPECT_NE(run.exit, 0) << guid;
    EXPECT_NE(run.output.find("is neither a GUID nor a protocol of the kit's headers"),
              std::string::npos)
        << run.output;
  }
  const ToolRun braces = Execute(Str("'%s' '%s' '{E49D33ED-513D-4634-B698-6F55AA751C1B}'", VB_DEPEX,
                                     (dir_ / "y.depex").c_str()),
                                 dir_ / "log");
  ASSERT_EQ(braces.exit, 0) << braces.output;
  // 0x02 is PUSH and 0x08 is END, with the 16 GUID bytes between them. E49D33ED is stored as ED 33
  // 9D E4 and 513D as 3D 51, while B698 and what follows keep their written order.
  const std::vector<uint8_t> expected = {0x02, 0xED, 0x33, 0x9D, 0xE4, 0x3D, 0x51, 0x34, 0x46,
                                         0xB6, 0x98, 0x6F, 0x55, 0xAA, 0x75, 0x1C, 0x1B, 0x08};
  EXPECT_EQ(ReadFile(dir_ / "y.depex"), expected);
}

// The build names protocols as the headers do; each name gives the header's GUID, in the
// firmware's byte order (the first three fields little-endian).
TEST_F(BuildTools, DependencyWriterTakesTheHeadersProtocolNames) {
  const ToolRun run = Execute(Str("'%s' '%s' gEfiSmbusHcProtocolGuid gEfiCpuArchProtocolGuid",
                                  VB_DEPEX, (dir_ / "n.depex").c_str()),
                              dir_ / "log");
  ASSERT_EQ(run.exit, 0) << run.output;
  // The expression is postfix: both GUIDs are pushed in argument order, then 0x03 (AND) combines
  // them and 0x08 ends it, 36 bytes in all.
  const std::vector<uint8_t> expected = {0x02, 0xED, 0x33, 0x9D, 0xE4, 0x3D, 0x51, 0x34, 0x46,
                                         0xB6, 0x98, 0x6F, 0x55, 0xAA, 0x75, 0x1C, 0x1B, 0x02,
                                         0xB1, 0xCC, 0xBA, 0x26, 0x42, 0x6F, 0xD4, 0x11, 0xBC,
                                         0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81, 0x03, 0x08};
  EXPECT_EQ(ReadFile(dir_ / "n.depex"), expected);
}

} // namespace
} // namespace vb::test

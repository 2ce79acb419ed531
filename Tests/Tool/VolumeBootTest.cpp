// `board boot --fv`: the shipped volume starts the same drivers, in the same order, with the same
// register accesses, handles and console as the loose images; a malformed volume is refused with
// its reason before anything starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "Base/Util.h"
#include "Common/TempFile.h"
#include "Common/ToolRun.h"
#include "Tool/Tool.h"

namespace vb::test {
namespace {

// Boots the board tool from a firmware volume and compares the outcome with a boot from loose
// images, then feeds it damaged copies and expects a reasoned refusal. Volume loads the shipped
// file and notes where its files start, and the cases edit bytes at those offsets. An edit under a
// checksum is followed by MendHeader or MendData, whichever covers it. The result goes through a
// temporary file to the boot command.
const std::string kVolume = VB_IMAGE_DIR "/BoardPkg.fv";

// Reads a little-endian field of up to eight bytes: 48 00 gives 0x48. Past the end at() throws, so
// an empty volume file stops the constructor at its first field.
uint64_t Get(const std::vector<uint8_t>& bytes, size_t at, unsigned size) {
  uint64_t value = 0;
  for (unsigned i = 0; i < size; ++i)
    value |= uint64_t{bytes.at(at + i)} << (8 * i);
  return value;
}
// Stores the low bytes of value, lowest first, and drops the rest; the vector never grows, as at()
// throws past its end.
void Put(std::vector<uint8_t>& bytes, size_t at, unsigned size, uint64_t value) {
  for (unsigned i = 0; i < size; ++i)
    bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
}

// The shipped volume, with the means to break it in one place and mend every checksum the
// break would otherwise also spoil, so that each case meets the check it is meant for.
struct Volume {
  std::vector<uint8_t> bytes;
  std::vector<size_t> files; // offsets of the files

  Volume() {
    std::ifstream in(kVolume, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    // The 16-bit header length at offset 48 is where the first file starts. Files begin on 8-byte
    // boundaries: one at 0x48 of 0x35 bytes ends at 0x7D, so the next is looked for at 0x80. A
    // first byte of 0xFF is erased space and ends the walk.
    for (size_t at = Get(bytes, 48, 2); at + 24 <= bytes.size() && bytes[at] != 0xFF;
         at = (at + Get(bytes, at + 20, 3) + 7) / 8 * 8)
      files.push_back(at);
  }
  // The 24-bit size includes the 24-byte file header.
  size_t Size(size_t file) const { return Get(bytes, file + 20, 3); }
  // Erased bytes behind the last file.
  size_t FreeBytes() const {
    // Needs at least one file, since back() on an empty vector is undefined.
    return bytes.size() - (files.back() + Size(files.back()) + 7) / 8 * 8;
  }
  // Makes the header's bytes add up to 0 modulo 256, leaving out byte 17 (the data checksum) and
  // byte 23 (the state). Byte 16 is cleared first because the loop adds it too. If the others add
  // up to 0x35, it becomes 0xCB.
  void MendHeader(size_t file) {
    bytes[file + 16] = 0;
    uint8_t sum = 0;
    for (size_t i = 0; i < 24; ++i)
      if (i != 17 && i != 23)
        sum = static_cast<uint8_t>(sum + bytes[file + i]);
    bytes[file + 16] = static_cast<uint8_t>(-sum);
  }
  // The result goes to byte 17, which neither sum covers, so the header needs no mending
  // afterwards. The size field must be right first, as it bounds the loop.
  void MendData(size_t file) {
    uint8_t sum = 0;
    for (size_t i = file + 24; i < file + Size(file); ++i)
      sum = static_cast<uint8_t>(sum + bytes[i]);
    bytes[file + 17] = static_cast<uint8_t>(-sum);
  }
};

TEST(VolumeBoot, TheShippedVolumeBootsLikeTheLooseImages) {
  const TempFile console, trace;
  auto boot = [&](std::vector<std::string> args) {
    // Both boots use the same two paths, so a path in the output cannot make them differ; the
    // texts are copied out before the next boot reuses the files.
    args.insert(args.end(), {"--console", console.string(), "--trace", trace.string()});
    const ToolOutput run = RunTool("boot", args);
    return std::vector<std::string>{std::to_string(run.exit), run.out, run.err, console.Text(),
                                    trace.Text()};
  };
  const auto loose = boot({});
  const auto volume = boot({"--fv", kVolume});
  ASSERT_EQ(volume[0], "0") << volume[2];
  EXPECT_EQ(volume[1], loose[1]) << "what boot prints";
  EXPECT_EQ(volume[3], loose[3]) << "the console";
  EXPECT_EQ(volume[4], loose[4]) << "the register trace";
  EXPECT_NE(volume[1].find("MMC: entered, EFI_SUCCESS"), std::string::npos) << volume[1];

  // --images picks among the volume's drivers; their dependency sections still decide.
  const ToolOutput some = RunTool("boot", {"--fv", kVolume, "--images", "MMC,PowerChip,Gpio"});
  // Drivers left waiting are no failure: without Smbus in the list PowerChip cannot start, yet the
  // exit code is still kExitOk. The lines follow the order given to --images, not the volume's.
  EXPECT_EQ(some.exit, tool::kExitOk) << some.err;
  EXPECT_NE(some.out.find("MMC: not started, waiting for EMBEDDED_EXTERNAL_DEVICE\nPowerChip: not "
                          "started, waiting for EFI_SMBUS_HC_PROTOCOL\nGpio: entered, EFI_SUCCESS"),
            std::string::npos)
      << some.out;
  const ToolOutput unknown = RunTool("boot", {"--fv", kVolume, "--images", "Gpio,Nothing"});
  EXPECT_EQ(unknown.exit, tool::kExitUsage);
  EXPECT_NE(unknown.err.find("holds no driver 'Nothing' (it holds Gpio, TickTimer, Smbus, "
                             "PowerChip, MMC, PanelGop, UartSerial)"),
            std::string::npos)
      << unknown.err;
  const ToolOutput native = RunTool("boot", {"--fv", kVolume, "--engine", "native"});
  EXPECT_EQ(native.exit, tool::kExitUsage);
  EXPECT_NE(native.err.find("boot it on the arm engine"), std::string::npos) << native.err;
}

TEST(VolumeBoot, RefusesAMalformedVolumeWithItsReason) {
  struct Case {
    const char* what;
    std::function<void(Volume&)> breakIt;
    std::string reason;
  };
  // An intact copy, so that expected reasons can quote the original size after a case has changed
  // its own.
  const Volume shipped;
  const std::vector<Case> cases = {
      {"too short for a header", [](Volume& v) { v.bytes.resize(40); },
       "40 bytes are too few for a firmware volume header"},
      {"not a volume", [](Volume& v) { v.bytes[41] = 'X'; }, "no firmware volume signature"},
      {"cut short", [](Volume& v) { v.bytes.resize(v.bytes.size() / 2); },
       Str("runs past the 0x%zX bytes given", shipped.bytes.size() / 2)},
      {"bad volume header checksum", [](Volume& v) { v.bytes[50] ^= 0x01; },
       "bad volume header checksum"},
      {"bad file header checksum", [](Volume& v) { v.bytes[v.files[0] + 16] ^= 0x01; },
       "at 0x48: bad header checksum"},
      {"bad file data checksum",
       [](Volume& v) { v.bytes[v.files[1] + v.Size(v.files[1]) - 1] ^= 0x01; },
       "bad data checksum"},
      {"a file that runs past the volume",
       [](Volume& v) {
         // The new size ends the file 8 bytes past the volume. It is a header field, so the header
         // sum is the one to mend.
         const size_t last = v.files.back();
         Put(v.bytes, last + 20, 3, v.bytes.size() - last + 8);
         v.MendHeader(last);
       },
       Str("runs past the volume, which ends at 0x%zX", shipped.bytes.size())},
      {"a section that runs past its file",
       [](Volume& v) {
         // The section starts 24 bytes into the file, so giving it the whole file's size makes it
         // overrun by 24.
         const size_t file = v.files[2];
         Put(v.bytes, file + 24, 3, v.Size(file));
         v.MendData(file);
       },
       "bytes) runs past its file, which has"},
      {"an unknown file type",
       [](Volume& v) {
         v.bytes[v.files[3] + 18] = 0x55;
         v.MendHeader(v.files[3]);
       },
       "unknown file type 0x55"},
      {"an unknown section type",
       [](Volume& v) {
         // A section's type is the byte after its 3-byte size, and counts as file data.
         v.bytes[v.files[0] + 24 + 3] = 0x30;
         v.MendData(v.files[0]);
       },
       "unknown section type 0x30"},
      {"two files of one name",
       [](Volume& v) {
         // The first 16 bytes of a file header are its name.
         std::copy_n(v.bytes.begin() + static_cast<long>(v.files[0]), 16,
                     v.bytes.begin() + static_cast<long>(v.files[4]));
         v.MendHeader(v.files[4]);
       },
       "a second file of that name"},
      // Behind a whole erased file header the damaged byte lies in the free space; where the
      // images leave no more free space than one header, it makes that a header of no file.
      {"written free space", [](Volume& v) { v.bytes.back() = 0x00; },
       shipped.FreeBytes() > 24 ? "in the free space from"
                                : "a large file, which an FFS2 volume cannot hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Volume volume;
    // The cases index up to files[4] and call back(), so the count is checked before breakIt runs.
    ASSERT_EQ(volume.files.size(), 7u);
    c.breakIt(volume);
    const TempFile file(volume.bytes, ".fv");
    const ToolOutput run = RunTool("boot", {"--fv", file.string()});
    EXPECT_EQ(run.exit, tool::kExitUsage);
    EXPECT_EQ(run.err.rfind("board boot: --fv: " + file.string() + " is refused: ", 0), 0u)
        << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << "nothing may start from a refused volume";
  }
}

} // namespace
} // namespace vb::test

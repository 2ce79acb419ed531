// The images in the reference UEFI firmware under qemu: its dispatcher starts BoardPkg.fv in
// dependency order, a volume without Smbus leaves PowerChip and MMC waiting, the Shell loads each
// image with its protocols, every call through the protocols comes back with an error, and a
// halted image is caught by the time limit and named. One run of the three boots, checked fact
// by fact (the same checks ./x realfw prints).
#include <gtest/gtest.h>

#include <fstream>

#include "Common/TempFile.h"
#include "Core/FirmwareVolume.h"
#include "RealFirmware.h"

namespace vb::test {
namespace {

void Boots(bool fullBounds, std::vector<size_t> boots) {
  TempDir work;
  realfw::Options options = realfw::BuildOptions();
  options.work = work.path();
  options.fullBounds = fullBounds;
  options.boots = std::move(boots);
  const realfw::Outcome outcome = realfw::Run(options);
  ASSERT_TRUE(outcome.problem.empty()) << outcome.problem;
  ASSERT_FALSE(outcome.checks.empty());
  for (const auto& check : outcome.checks)
    EXPECT_TRUE(check.ok) << check.text;
  if (::testing::Test::HasFailure()) {
    for (const auto& boot : outcome.boots)
      if (boot.ran)
        ADD_FAILURE() << "console of the " << boot.name << " boot:\n" << boot.transcript;
  }
}

// The calls with a Stall that returns at once: the drivers' waits end by their counts.
TEST(RealFirmware, DispatchesTheVolumeAndEveryCallReturnsOrIsCaught) {
  Boots(false, {realfw::kVolumeBoot, realfw::kWithoutSmbusBoot, realfw::kShellBoot});
}

// The volume boot's calls with the firmware's own Stall: the MMC host's wait for a controller
// that never answers takes its whole bound (8 s of the machine's time, which runs with its
// instructions) and still comes back. A test of its own, so that it runs beside the rest; the
// other two boots make none of these calls and are the test above's.
TEST(RealFirmware, EveryCallComesBackAfterItsDriversWholeBound) {
  Boots(true, {realfw::kVolumeBoot});
}

// The board's volume reader on a volume another build made: the reference firmware's boot volume
// (pad files, security and PEI cores, PEI modules, the DXE volume compressed inside a volume-image
// file) is read without a refusal and holds no DXE driver of its own.
TEST(RealFirmware, TheBoardReadsTheReferenceFirmwaresOwnVolume) {
  std::string why;
  const auto firmware = realfw::FindFirmware("/usr/share/qemu/firmware", why);
  ASSERT_TRUE(firmware) << why;
  std::ifstream in(firmware->code, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> flash(static_cast<size_t>(in.tellg()));
  in.seekg(0).read(reinterpret_cast<char*>(flash.data()),
                   static_cast<std::streamsize>(flash.size()));
  ASSERT_TRUE(in) << firmware->code;
  // Volumes start on a block boundary of the flash; the signature lies 40 bytes in.
  size_t at = 0;
  while (at + 64 <= flash.size() &&
         std::string_view(reinterpret_cast<const char*>(&flash[at + 40]), 4) != "_FVH")
    at += 0x1000;
  ASSERT_LT(at + 64, flash.size()) << "no volume in " << firmware->code;
  const VolumeContents volume = ReadFirmwareVolume(std::span(flash).subspan(at));
  EXPECT_EQ(volume.error, "");
  EXPECT_TRUE(volume.drivers.empty());
  EXPECT_GT(volume.otherFiles, 3u);
  EXPECT_TRUE(volume.erasePolarity);
}

// The Shell's load order comes from the images' dependency expressions, whatever order they are
// listed in; an expression that cannot be read stops the run before any boot.
TEST(RealFirmware, TheShellLoadsInTheOrderTheDependencyExpressionsGive) {
  std::string problem;
  EXPECT_EQ(
      realfw::LoadOrder({"MMC", "PowerChip", "Smbus", "TickTimer", "Gpio", "PanelGop"},
                        REALFW_IMAGE_DIR, problem),
      (std::vector<std::string>{"Smbus", "PowerChip", "MMC", "TickTimer", "Gpio", "PanelGop"}))
      << problem;
  // Without Smbus, PowerChip waits for a protocol only one of our images gives: it never goes.
  EXPECT_TRUE(realfw::LoadOrder({"PowerChip", "Gpio"}, REALFW_IMAGE_DIR, problem).empty());
  EXPECT_EQ(problem, "the images' dependency expressions never all hold");
  TempFile depex(std::vector<uint8_t>{0x02, 0x01}, ".depex");
  problem.clear();
  EXPECT_TRUE(realfw::LoadOrder({depex.path().stem().string()}, depex.path().parent_path(), problem)
                  .empty());
  EXPECT_FALSE(problem.empty());
}

} // namespace
} // namespace vb::test

// The images in the reference UEFI firmware under qemu: its dispatcher starts BoardPkg.fv in
// dependency order, a volume without Smbus leaves PowerChip and MMC waiting, the Shell loads each
// image with its protocols, every call through the protocols comes back with an error, and a
// halted image is caught by the time limit and named. One run of the three boots, checked fact
// by fact (the same checks ./x realfw prints).
#include <gtest/gtest.h>

#include "Common/TempFile.h"
#include "RealFirmware.h"

namespace vb::test {
namespace {

TEST(RealFirmware, DispatchesTheVolumeAndEveryCallReturnsOrIsCaught) {
  TempDir work;
  realfw::Options options = realfw::BuildOptions();
  options.work = work.path();
  const realfw::Outcome outcome = realfw::Run(options);
  ASSERT_TRUE(outcome.problem.empty()) << outcome.problem;
  ASSERT_FALSE(outcome.checks.empty());
  for (const auto& check : outcome.checks)
    EXPECT_TRUE(check.ok) << check.text;
  if (HasFailure()) {
    for (const auto& boot : outcome.boots)
      ADD_FAILURE() << "console of the " << boot.name << " boot:\n" << boot.transcript;
  }
}

} // namespace
} // namespace vb::test

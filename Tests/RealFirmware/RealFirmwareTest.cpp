// Placeholder while the runner is brought up.
#include <gtest/gtest.h>

#include "RealFirmware.h"

TEST(RealFirmware, Builds) {
  EXPECT_TRUE(true);
}

// 64-bit arithmetic of the kit, checked against the host's own.
#include "Kit/KitTest.h"

#include <random>

namespace kit {
namespace {

// Checks the kit's 64-bit division and multiplication against results the host computes itself,
// and checks that the two stop calls reach the fake bus. Ordinary division runs over fixed edge
// cases plus 2000 generated pairs. Division by zero is tried in two builds, one that halts after
// its report and one that returns.
class BaseLibTest : public KitTest {};

TEST_F(BaseLibTest, DivU64x32MatchesHostDivision) {
  std::vector<std::pair<uint64_t, uint32_t>> cases = {
      {0, 1},
      {3000000, 115200},
      {1, 0xFFFFFFFF},
      {0xFFFFFFFFFFFFFFFFull, 1},
      {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF},
      {0xFFFFFFFFFFFFFFFFull, 10},
      {0x8000000000000000ull, 3},
      {8000000000ull, 10},
      {0xFFFFFFFEull, 0xFFFFFFFF},
      {0x100000000ull, 0x80000000},
  };
  std::mt19937_64 random(12345);
  for (int i = 0; i < 2000; ++i) {
    // The shift of 0 to 63 varies the magnitude, so small dividends come up as well as full 64-bit
    // ones.
    uint64_t dividend = random() >> (random() % 64);
    // Shifting by 32 to 63 leaves at most 32 bits, so the cast drops nothing. The result can be 0,
    // which the next line turns into 1.
    uint32_t divisor = static_cast<uint32_t>(random() >> (32 + random() % 32));
    cases.push_back({dividend, divisor == 0 ? 1 : divisor});
  }
  for (auto [dividend, divisor] : cases) {
    UINT32 remainder = 0xDEADBEEF;
    EXPECT_EQ(DivU64x32Remainder(dividend, divisor, &remainder), dividend / divisor)
        << dividend << " / " << divisor;
    EXPECT_EQ(remainder, dividend % divisor) << dividend << " % " << divisor;
    EXPECT_EQ(DivU64x32(dividend, divisor), dividend / divisor);
  }
  EXPECT_EQ(DivU64x32Remainder(100, 7, nullptr), 14u);
}

TEST_F(BaseLibTest, DivisionByZeroIsAnAssertion) {
  EXPECT_THROW(DivU64x32(5, 0), Halted);
  EXPECT_TRUE(IsReport(Console(), "KitPkg/Library/BaseLib/BaseLib.cpp", "Divisor != 0"));
  // Where the report returns, the quotient and remainder are 0.
  bus().transmitted.clear();
  // Starts nonzero so that the 0 checked below must have been written by the call.
  UINT32 remainder = 9;
  EXPECT_EQ(ReturningDivU64x32Remainder(5, 0, &remainder), 0u);
  EXPECT_EQ(remainder, 0u);
  EXPECT_TRUE(IsReport(Console(), "KitPkg/Library/BaseLib/BaseLib.cpp", "Divisor != 0"));
}

TEST_F(BaseLibTest, MultU64x32KeepsAll64Bits) {
  EXPECT_EQ(MultU64x32(0x100000000ull, 0x10), 0x1000000000ull);
  EXPECT_EQ(MultU64x32(800000000ull, 10), 8000000000ull);
  EXPECT_EQ(MultU64x32(0xFFFFFFFFull, 0xFFFFFFFF), 0xFFFFFFFE00000001ull);
}

TEST_F(BaseLibTest, DeadLoopAndBreakpointReachTheBoard) {
  EXPECT_THROW(CpuDeadLoop(), Halted);
  EXPECT_THROW(CpuBreakpoint(), BreakpointHit);
  EXPECT_EQ(bus().halts, 1u);
  EXPECT_EQ(bus().breakpoints, 1u);
}

} // namespace
} // namespace kit

// The peripheral address map: every row, and what an instance out of range reports and yields.
#include "Kit/KitTest.h"

namespace kit {
namespace {

// Checks the lookups that turn a peripheral's instance number into a register base or an interrupt
// number. The in-range tests compare every row of the map and demand a silent console. The
// out-of-range tests run against two builds: the plain functions, where a report ends in a Halted
// exception, and the Returning ones, where the report comes back and the fallback value can be
// seen. In both, IsReport matches the console text against the source path and the expression held
// here.
constexpr char kOmapLib[] = "BoardPkg/Library/OmapLib/OmapLib.cpp";
constexpr char kAlwaysFails[] = "((BOOLEAN)(0==1))";

struct Row {
  uint32_t instance;
  uint64_t value;
};

class OmapLibTest : public KitTest {};

TEST_F(OmapLibTest, GpioBankBasesFollowTheMapIncludingBankOne) {
  const Row rows[] = {{1, 0x48310000}, {2, 0x49050000}, {3, 0x49052000},
                      {4, 0x49054000}, {5, 0x49056000}, {6, 0x49058000}};
  for (const Row& row : rows)
    EXPECT_EQ(GpioBankBase(row.instance), row.value) << "bank " << row.instance;
  // Finding a base must not touch the peripheral, whose clock may still be off.
  EXPECT_TRUE(bus().trace.empty());
  EXPECT_EQ(Console(), "");
}

TEST_F(OmapLibTest, TimerBasesAndInterruptsFollowTheMap) {
  const Row bases[] = {{1, 0x48313000}, {2, 0x48032000},  {3, 0x48034000},  {4, 0x48036000},
                       {5, 0x49038000}, {6, 0x4903A000},  {7, 0x4903C000},  {8, 0x4903E000},
                       {9, 0x4803E000}, {10, 0x48086000}, {11, 0x48088000}, {12, 0x48304000}};
  for (const Row& row : bases) {
    EXPECT_EQ(GpTimerBase(row.instance), row.value) << "timer " << row.instance;
    // The interrupt numbers are consecutive although the bases are not: timer 1 gives 69 and timer
    // 12 gives 80.
    EXPECT_EQ(GpTimerInterrupt(row.instance), row.instance + 68) << "timer " << row.instance;
  }
  // Literal results check the offset of 68 used in the loop as well: 3 + 68 = 71.
  EXPECT_EQ(GpTimerInterrupt(3), 71u);
  EXPECT_EQ(GpTimerInterrupt(12), 80u);
  EXPECT_EQ(Console(), "");
}

TEST_F(OmapLibTest, UartBasesFollowTheMap) {
  EXPECT_EQ(UartPortBase(1), 0x4806A000u);
  EXPECT_EQ(UartPortBase(2), 0x4806C000u);
  EXPECT_EQ(UartPortBase(3), 0x48020000u);
  EXPECT_EQ(Console(), "");
}

TEST_F(OmapLibTest, TimerBaseOutOfRangeIsZeroWithoutReport) {
  // These are the neighbours of the range 1 to 12 and the largest argument. Unlike the interrupt
  // lookup, this one neither prints nor halts, so zero is the caller's only sign of a bad number.
  for (uint32_t timer : {0u, 13u, 0xFFFFFFFFu}) {
    EXPECT_EQ(GpTimerBase(timer), 0u) << "timer " << timer;
  }
  EXPECT_EQ(Console(), "");
  EXPECT_EQ(bus().halts, 0u);
}

// Under the images' settings a report halts the processor: nothing after it runs.
TEST_F(OmapLibTest, OutOfRangeLookupsReportAndHalt) {
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"bank 0", [] { GpioBankBase(0); }},
      {"bank 7", [] { GpioBankBase(7); }},
      {"bank all ones", [] { GpioBankBase(0xFFFFFFFF); }},
      {"timer interrupt 0", [] { GpTimerInterrupt(0); }},
      {"timer interrupt 13", [] { GpTimerInterrupt(13); }},
      {"timer interrupt all ones", [] { GpTimerInterrupt(0xFFFFFFFF); }},
      {"uart 0", [] { UartPortBase(0); }},
      {"uart 4", [] { UartPortBase(4); }},
      {"uart all ones", [] { UartPortBase(0xFFFFFFFF); }},
  };
  for (const Case& c : cases) {
    // Drops the previous case's text, so that the report matched below is this case's own.
    bus().transmitted.clear();
    // The halt counter runs on across the cases, so each one is measured against its own starting
    // value.
    const unsigned halts = bus().halts;
    EXPECT_THROW(c.call(), Halted) << c.name;
    EXPECT_EQ(bus().halts, halts + 1) << c.name;
    EXPECT_TRUE(IsReport(Console(), kOmapLib, kAlwaysFails)) << c.name;
  }
}

// Where the assertion facility returns (a mask without the halt bits), the lookups yield their
// no-peripheral values; no argument wraps or is masked into range.
TEST_F(OmapLibTest, OutOfRangeLookupsYieldNoPeripheralWhenTheReportReturns) {
  // The 64-bit result lets one table hold bases and interrupt numbers. An expected 0xFFFFFFFF must
  // therefore arrive without sign extension.
  struct Case {
    const char* name;
    std::function<uint64_t()> call;
    uint64_t expected;
  };
  // Bank 0x10001 has 1 in its low 16 bits, so a lookup that narrowed its argument would answer
  // with the base of bank 1.
  const Case cases[] = {
      {"bank 0", [] { return ReturningGpioBankBase(0); }, 0},
      {"bank 7", [] { return ReturningGpioBankBase(7); }, 0},
      {"bank 0x10001", [] { return ReturningGpioBankBase(0x10001); }, 0},
      {"bank all ones", [] { return ReturningGpioBankBase(0xFFFFFFFF); }, 0},
      {"timer interrupt 0", [] { return ReturningGpTimerInterrupt(0); }, 0xFFFFFFFF},
      {"timer interrupt 13", [] { return ReturningGpTimerInterrupt(13); }, 0xFFFFFFFF},
      {"timer interrupt all ones", [] { return ReturningGpTimerInterrupt(0xFFFFFFFF); },
       0xFFFFFFFF},
      {"uart 0", [] { return ReturningUartPortBase(0); }, 0},
      {"uart 4", [] { return ReturningUartPortBase(4); }, 0},
      {"uart all ones", [] { return ReturningUartPortBase(0xFFFFFFFF); }, 0},
  };
  for (const Case& c : cases) {
    bus().transmitted.clear();
    EXPECT_EQ(c.call(), c.expected) << c.name;
    EXPECT_TRUE(IsReport(Console(), kOmapLib, kAlwaysFails)) << c.name;
  }
  // No case may have halted, which shows that the values above were returned after the report.
  EXPECT_EQ(bus().halts, 0u);
  // The in-range rows are the same in that build.
  EXPECT_EQ(ReturningGpioBankBase(6), 0x49058000u);
  // This lookup is kept out of the table because it makes no report, which the loop demands of
  // each case.
  EXPECT_EQ(ReturningGpTimerBase(13), 0u);
  EXPECT_EQ(ReturningUartPortBase(3), 0x48020000u);
}

} // namespace
} // namespace kit

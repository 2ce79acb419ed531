// Debug messages and assertion reports as they reach the console, and the stop after a report.
#include "Kit/KitTest.h"

namespace kit {
namespace {

// Drives the debug library and compares the exact text on the fake console with what a message or
// report should produce. The cases cover the level filter, the 255-character cut, the wording of
// reports and what happens afterwards. That last part depends on the property mask, so the same
// sources are exercised in three builds: one halts, one breaks and one returns. The bus keeps its
// counters for a whole test, so clearing the transmitted text does not reset them.
class DebugLibTest : public KitTest {};

TEST_F(DebugLibTest, MessagesAreFilteredByTheLevelMask) {
  struct Case {
    UINTN level;
    bool written;
  };
  // A message is written when its level shares at least one bit with the mask 0x8000000F. So
  // 0x80001000 passes on its top bit, while 0 shares no bit and is dropped.
  const Case cases[] = {
      {DEBUG_ERROR, true}, {DEBUG_BLKIO, false}, {0x00000004, true},
      {0x40000000, false}, {0x80001000, true},   {0, false},
  };
  for (const Case& c : cases) {
    bus().transmitted.clear();
    DebugPrint(c.level, "Level %d\n", 7);
    EXPECT_EQ(Console(), c.written ? "Level 7\r\n" : "") << "level 0x" << std::hex << c.level;
  }
}

TEST_F(DebugLibTest, TheDebugMacroWritesThroughTheConsole) {
  DEBUG((DEBUG_ERROR, "Status: %r, at %a\n", EFI_DEVICE_ERROR, "boot"));
  // Filtered out, so it must add nothing to the console or to the trace checked below.
  DEBUG((DEBUG_BLKIO, "MMCReadBlockData(LBA: 0x%x)\n", 5));
  EXPECT_EQ(Console(), "Status: Device Error, at boot\r\n");
  // Every byte waits for the transmitter, and is one 8-bit write.
  size_t writes = 0;
  for (const BusAccess& a : bus().trace) {
    if (a.write) {
      EXPECT_EQ(a.address, kUart3);
      EXPECT_EQ(a.width, 1u);
      ++writes;
    } else {
      EXPECT_EQ(a, R(kUartLsr, 1, 0x20));
    }
  }
  // As many writes as console characters, so the port received nothing but the message text.
  EXPECT_EQ(writes, Console().size());
}

TEST_F(DebugLibTest, MessagesAreCutAfter255Characters) {
  const std::string long300(300, 'x');
  DebugPrint(DEBUG_ERROR, "%a", long300.c_str());
  EXPECT_EQ(Console(), std::string(255, 'x'));

  bus().transmitted.clear();
  const std::string exact(255, 'y');
  DebugPrint(DEBUG_ERROR, "%a", exact.c_str());
  EXPECT_EQ(Console(), exact);

  // The cut counts the characters as written, carriage returns included.
  bus().transmitted.clear();
  // Each newline goes out as two characters, so 200 of them would need 400. The cut at 255 leaves
  // 127 full pairs, 254 characters, and a lone carriage return.
  const std::string lines(200, '\n');
  DebugPrint(DEBUG_ERROR, lines.c_str());
  std::string expected;
  while (expected.size() < 254)
    expected += "\r\n";
  expected += "\r";
  EXPECT_EQ(Console(), expected);
}

TEST_F(DebugLibTest, AssertionReportNamesFileLineAndExpressionThenHalts) {
  EXPECT_THROW(DebugAssert("BoardPkg/Gpio/Gpio.cpp", 42, "Bank <= 6"), Halted);
  EXPECT_EQ(Console(), "ASSERT BoardPkg/Gpio/Gpio.cpp(42): Bank <= 6\r\n");
  EXPECT_EQ(bus().halts, 1u);
  EXPECT_EQ(bus().breakpoints, 0u);
}

TEST_F(DebugLibTest, AssertionReportIsCutLikeAMessage) {
  const std::string description(300, 'd');
  EXPECT_THROW(DebugAssert("F.cpp", 1, description.c_str()), Halted);
  // The prefix "ASSERT F.cpp(1): " takes 17 of the 255 characters, leaving room for 238 of the
  // 300. The closing line break is cut off too.
  EXPECT_EQ(Console(), "ASSERT F.cpp(1): " + std::string(255 - 17, 'd'));
}

TEST_F(DebugLibTest, AssertMacroReportsItsSourceText) {
  const int value = 3;
  EXPECT_THROW(ASSERT(value == 4), Halted);
  EXPECT_TRUE(IsReport(Console(), "Tests/Kit/DebugLibTest.cpp", "value == 4"));
  bus().transmitted.clear();
  ASSERT(value == 3);
  EXPECT_EQ(Console(), "");
}

TEST_F(DebugLibTest, AssertEfiErrorPrintsTheStatusThenTheReport) {
  const EFI_STATUS Status = EFI_NOT_FOUND;
  EXPECT_THROW(ASSERT_EFI_ERROR(Status), Halted);
  const std::string first = "\r\nASSERT_EFI_ERROR (Status = Not Found)\r\n";
  ASSERT_EQ(Console().substr(0, first.size()), first);
  EXPECT_TRUE(IsReport(Console().substr(first.size()), "Tests/Kit/DebugLibTest.cpp",
                       "!EFI_ERROR (Status)"));

  bus().transmitted.clear();
  ASSERT_EFI_ERROR(EFI_SUCCESS);
  ASSERT_EFI_ERROR(static_cast<EFI_STATUS>(1)); // a warning is not an error
  EXPECT_EQ(Console(), "");
  // Still the one halt from the first assertion; neither success nor the warning added another.
  EXPECT_EQ(bus().halts, 1u);
}

TEST_F(DebugLibTest, NullFormatIsAnAssertion) {
  EXPECT_THROW(DebugPrint(DEBUG_ERROR, nullptr), Halted);
  EXPECT_TRUE(
      IsReport(Console(), "KitPkg/Library/DebugLib/DebugLib.cpp", "Format != ((void *) 0)"));
}

TEST_F(DebugLibTest, NullFormatPrintsNothingFurtherWhenTheReportReturns) {
  ReturningDebugPrint(DEBUG_ERROR, nullptr);
  EXPECT_TRUE(
      IsReport(Console(), "KitPkg/Library/DebugLib/DebugLib.cpp", "Format != ((void *) 0)"));
  // Reaching this line already shows that the call returned, since a halt would have thrown.
  EXPECT_EQ(bus().halts, 0u);
}

TEST_F(DebugLibTest, PropertyMaskSelectsHaltBreakpointOrReturn) {
  // Built with mask 0x13, where the stop after a report is a breakpoint and not a halt.
  EXPECT_THROW(BreakingDebugAssert("A.cpp", 1, "x"), BreakpointHit);
  EXPECT_EQ(Console(), "ASSERT A.cpp(1): x\r\n");
  EXPECT_EQ(bus().breakpoints, 1u);
  EXPECT_EQ(bus().halts, 0u);

  bus().transmitted.clear();
  ReturningDebugAssert("B.cpp", 2, "y");
  EXPECT_EQ(Console(), "ASSERT B.cpp(2): y\r\n");
  // Still 1 from the breaking call above, because only the transmitted text was cleared. The
  // returning build adds neither a breakpoint nor a halt.
  EXPECT_EQ(bus().breakpoints, 1u);
  EXPECT_EQ(bus().halts, 0u);
}

TEST_F(DebugLibTest, ImagesEnableAssertionsAndMessages) {
  EXPECT_TRUE(DebugAssertEnabled());
  EXPECT_TRUE(DebugPrintEnabled());
}

} // namespace
} // namespace kit

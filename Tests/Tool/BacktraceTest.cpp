// Reports of images that stop carry a backtrace named from the debug information (the ARM images'
// debug twins, the host builds): function, file and line for each frame, down to the driver code
// that asserted.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Base/Util.h"
#include "Board.h"
#include "Common/ToolRun.h"
#include "Core/Core.h"
#include "Engines/Arm/ArmEngine.h"
#include "Engines/Symbolizer.h"
#include "Tool/Tool.h"

namespace vb::test {
namespace {

// "ASSERT BoardPkg/SmbusDxe/Smbus.cpp(120): ..." -> "BoardPkg/SmbusDxe/Smbus.cpp:120"
std::string AssertedAt(const std::string& report) {
  const size_t start = report.find("ASSERT ");
  const size_t open = report.find('(', start), close = report.find(')', open);
  if (start == std::string::npos || open == std::string::npos || close == std::string::npos)
    return "";
  return report.substr(start + 7, open - start - 7) + ":" +
         report.substr(open + 1, close - open - 1);
}

TEST(Backtrace, HaltsNameTheAssertingLineAndEveryCallerBelowIt) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* image;
    const char* function; // the driver function that asserted
  };
  const Case cases[] = {
      {"PowerChip without Smbus",
       {"--images", "PowerChip", "--in-order"},
       "PowerChip",
       "PowerChipInitialize"},
      {"MMC without PowerChip", {"--images", "MMC", "--in-order"}, "MMC", ""},
  };
  for (const auto& c : cases)
    for (const char* engine : {"arm", "native"}) {
      SCOPED_TRACE(Str("%s, %s engine", c.what, engine));
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--engine", engine});
      const ToolOutput run = RunTool("boot", args);
      ASSERT_EQ(run.exit, tool::kExitHalted) << run.out << run.err;
      const size_t trace = run.out.find("Backtrace:\n");
      ASSERT_NE(trace, std::string::npos) << run.out;
      const std::string frames = run.out.substr(trace);
      const std::string asserted = AssertedAt(run.out);
      ASSERT_FALSE(asserted.empty()) << run.out;
      // Innermost the halt itself, then the assertion, then the line the report names.
      EXPECT_NE(frames.find("#0  0x"), std::string::npos) << frames;
      EXPECT_NE(frames.find(Str("%s  CpuDeadLoop  KitPkg/Library/BaseLib/", c.image)),
                std::string::npos)
          << frames;
      EXPECT_NE(frames.find(Str("%s  DebugAssert  KitPkg/Library/DebugLib/", c.image)),
                std::string::npos)
          << frames;
      EXPECT_NE(frames.find("  " + asserted + "\n"), std::string::npos)
          << "no frame at " << asserted << "\n"
          << frames;
      if (*c.function) {
        EXPECT_NE(frames.find(Str("%s  %s  %s", c.image, c.function, asserted.c_str())),
                  std::string::npos)
            << frames;
      }
    }
}

// A run cut short by the instruction budget shows where it was, every frame inside the image
// and named, from the innermost out to the entry point the core called.
TEST(Backtrace, AnExhaustedBudgetShowsWhereTheImageWas) {
  Board board(BoardOptions{EngineKind::Arm});
  board.arm()->SetBudget(60);
  const ImageResult result = board.core().Start(board.Image("Smbus"));
  ASSERT_EQ(result.state, ImageResult::State::Faulted) << result.report;
  EXPECT_NE(result.report.find("instruction budget exhausted"), std::string::npos) << result.report;
  const std::vector<StackFrame> frames = Symbolize(result.backtrace);
  ASSERT_GE(frames.size(), 2u) << FormatBacktrace(frames);
  for (const StackFrame& frame : frames) {
    EXPECT_EQ(frame.image, "Smbus") << FormatBacktrace(frames);
    EXPECT_FALSE(frame.function.empty()) << FormatBacktrace(frames);
    EXPECT_NE(frame.line, 0u) << FormatBacktrace(frames);
  }
  EXPECT_EQ(frames.back().function, "_ModuleEntryPoint") << FormatBacktrace(frames);
  EXPECT_EQ(frames.back().file, "Smbus/AutoGen.cpp") << FormatBacktrace(frames);
}

} // namespace
} // namespace vb::test

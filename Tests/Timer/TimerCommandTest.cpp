// `board timer` and the tick line of `board boot`, as their users see them, on both engines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/BoardTest.h"
#include "Common/ToolRun.h"
#include "Tool/Tool.h"

namespace vb {
namespace {

// Runs the board tool's commands in-process and compares exit code and printed text with what a
// user should see. The parameterized suite repeats each case per engine, adding `--engine` from
// the test parameter, so one set of expected tick times has to hold for both. A separate plain
// test covers `timer` options that end the command early, by refusal or by `--help`.
class TimerCommand : public ::testing::TestWithParam<EngineKind> {
protected:
  std::string Engine() const { return GetParam() == EngineKind::Arm ? "arm" : "native"; }
};

TEST_P(TimerCommand, ShowsTheTicksAndPeriodsSeen) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> shown; // lines that must appear, in this order
    std::string absent;             // text that must not appear ("" for no check)
  };
  // Periods count 100 ns units: 100000 is 10 ms, so 100 ms of board time gives 10 ticks, and 10000
  // is 1 ms, so 5 ms gives 5. The nanosecond figures are matched exactly, so a change in simulated
  // time shows up here.
  const Case cases[] = {
      {"timer",
       {"--ms", "100"},
       {"TickTimer: entered, EFI_SUCCESS\n",
        "timer: running 100 ms of board time at period 100000\n",
        "timer: 10 ticks in 100 ms of board time, period 100000\n",
        "  period 100000: 10 ticks, first at 10003990 ns, last at 100003900 ns, TPL 31\n"},
       ""},
      {"timer",
       {"--ms", "5", "--period", "10000"},
       {"timer: SetTimerPeriod(10000): EFI_SUCCESS\n",
        "timer: 5 ticks in 5 ms of board time, period 10000\n",
        "  period 10000: 5 ticks, first at 1004486 ns, last at 5004430 ns, TPL 31\n"},
       ""},
      // A period the counter cannot hold is refused; the 10 ms tick runs on.
      {"timer",
       {"--ms=20", "--period=1116691497"},
       {"timer: SetTimerPeriod(1116691497): EFI_INVALID_PARAMETER\n",
        "timer: 2 ticks in 20 ms of board time, period 100000\n"},
       ""},
      {"boot",
       {"--images", "TickTimer"},
       {"TickTimer: entered, EFI_SUCCESS\n",
        "timer: 10 ticks in 100 ms of board time, period 100000\n"},
       ""},
      {"boot", {"--images", "Gpio"}, {"Gpio: entered, EFI_SUCCESS\n"}, "timer:"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--engine", Engine()});
    SCOPED_TRACE(c.command + " " + ::testing::PrintToString(args));
    test::ToolOutput o = test::RunTool(c.command, args);
    EXPECT_EQ(o.exit, 0) << o.err;
    // Each search starts where the last match ended, which is what enforces the order of the
    // lines.
    size_t at = 0;
    for (const auto& line : c.shown) {
      size_t found = o.out.find(line, at);
      EXPECT_NE(found, std::string::npos) << "missing: " << line << "in:\n" << o.out;
      // After a miss the position stays put, since adding to npos would wrap; later lines are
      // still checked.
      if (found != std::string::npos)
        at = found + line.size();
    }
    // Searched from the start of the output, not from `at`.
    if (!c.absent.empty()) {
      EXPECT_EQ(o.out.find(c.absent), std::string::npos) << o.out;
    }
  }
}

INSTANTIATE_BOTH_ENGINES(TimerCommand);

TEST(TimerCommandOptions, RefusesWhatItCannotRun) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* message;
  };
  // The 12820512 ticks fit 78 ns each (1000000000 / 78, rounded down), not the 100 ns that period
  // 1 asks for.
  const Case cases[] = {
      {{}, 1, "--ms N is required"},
      {{"--ms", "0"}, 1, "option --ms: '0' is not a number from 1 to 3600000"},
      {{"--ms", "10x"}, 1, "option --ms: '10x' is not a number from 1 to 3600000"},
      {{"--ms", "10", "--period", "-1"}, 1, "option --period: '-1' is not a number"},
      {{"--ms", "10", "--engine", "x86"}, 1, "'x86' is not an engine"},
      {{"--ms", "1000", "--period", "1", "--engine", "native"},
       1,
       "1000 ms at period 1 would be 12820512 ticks; one run takes at most 1000000"},
      {{"--help"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // No engine is added here, so a case that depends on one names it itself.
    test::ToolOutput o = test::RunTool("timer", c.args);
    EXPECT_EQ(o.exit, c.exit);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    // Usage is expected on standard output, while refusals are looked for on standard error.
    if (c.exit == 0) {
      EXPECT_NE(o.out.find("usage: board timer --ms N"), std::string::npos) << o.out;
    }
  }
}

} // namespace
} // namespace vb

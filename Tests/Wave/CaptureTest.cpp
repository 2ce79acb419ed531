// The capture's own rules: edges in time order whatever order they came in, the window, clock
// bursts, a sink that fails; and the --wave options as a user meets them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Base/Clock.h"
#include "Base/Wave.h"
#include "Common/TempFile.h"
#include "Common/ToolRun.h"

namespace vb {
namespace {

// What follows the definitions: the dump and the changes.
std::string Body(const std::string& vcd) {
  // The mark includes its line break, so the body starts at the first stamp. A text without the
  // mark also gives "", so an empty result does not tell whether the definitions were written.
  const std::string mark = "$enddefinitions $end\n";
  const size_t at = vcd.find(mark);
  return at == std::string::npos ? "" : vcd.substr(at + mark.size());
}

// The callback keeps a pointer to this object, so a Sink must be declared before the capture that
// writes to it and must not be moved.
struct Sink {
  std::string text;
  WaveCapture::Sink Into() {
    return [this](std::string_view t) { text += t; };
  }
};

TEST(WaveCapture, EdgesHeldBackBySourceComeOutInTimeOrder) {
  VirtualClock clock;
  Sink sink;
  WaveCapture capture(clock, {}, sink.Into());
  const auto a = capture.Declare(WaveGroup::I2c1, "scl", 1, 1);
  const auto b = capture.Declare(WaveGroup::I2c1, "sda", 1, 1);
  const unsigned source = capture.AddSource();
  // The source may still describe changes from 100 on, so the capture has to wait for it even when
  // the clock has passed 300.
  capture.Hold(source, 100);
  capture.Change(a, 300, 0);
  clock.Advance(500);
  EXPECT_EQ(Body(sink.text), "") << "nothing at or after the hold is written";
  capture.Change(b, 150, 0); // described once the stretch from 100 is over
  // With the hold gone, the change at 150 goes out before the one at 300 although it was reported
  // later. Finish closes the dump with the board time, 500 + 100 = #600.
  capture.Release(source);
  clock.Advance(100);
  EXPECT_EQ(capture.Finish(), "");
  EXPECT_EQ(Body(sink.text), "#0\n$dumpvars\n1!\n1\"\n$end\n#150\n0\"\n#300\n0!\n#600\n");
}

TEST(WaveCapture, AWindowStartsWithTheLevelsAtItsStartAndEndsAtItsEnd) {
  VirtualClock clock;
  Sink sink;
  WaveCapture capture(clock, {.fromNs = 200, .toNs = 400}, sink.Into());
  const auto a = capture.Declare(WaveGroup::Uart3, "tx", 1, 1);
  // The change at 100 lies before the window and shows up only as the level 0 in the dump at #200.
  // The one at 500 lies behind it and is dropped, and the closing stamp is #400 though the clock
  // reaches 1000.
  capture.Change(a, 100, 0);
  capture.Change(a, 250, 1);
  capture.Change(a, 500, 0);
  clock.Advance(1000);
  EXPECT_EQ(capture.Finish(), "");
  EXPECT_EQ(Body(sink.text), "#200\n$dumpvars\n0!\n$end\n#250\n1!\n#400\n");
}

TEST(WaveCapture, ClockBurstsAtAFractionalPeriodAndOneCutByTheNext) {
  VirtualClock clock;
  Sink sink;
  WaveCapture capture(clock, {}, sink.Into());
  const auto clk = capture.Declare(WaveGroup::Mmc1, "clk", 1, 0);
  // 24 MHz: 125 / 3 ns a cycle; the second burst starts inside the first one's second cycle.
  capture.Clock(clk, 1000, 500, 12, 3);
  // A cycle lasts 500 / 12 ns and starts with its low half, so the first burst rises at 1020.83
  // (#1021) and falls at 1041.67 (#1042). Its next rise, due at 1062.5, is lost because this burst
  // takes over at 1050; its single cycle rises at 1070.83 (#1071) and falls at 1091.67 (#1092).
  capture.Clock(clk, 1050, 500, 12, 1);
  clock.Advance(2000);
  EXPECT_EQ(capture.Finish(), "");
  EXPECT_EQ(Body(sink.text), "#0\n$dumpvars\n0!\n$end\n#1021\n1!\n#1042\n0!\n#1071\n1!\n#1092\n0!\n"
                             "#2000\n");
}

TEST(WaveCapture, AFailingSinkStopsTheCaptureNotTheRunAndNothingIsCommitted) {
  VirtualClock clock;
  bool committed = false;
  unsigned writes = 0;
  WaveCapture capture(
      clock, {},
      [&](std::string_view) {
        ++writes;
        throw std::runtime_error("cannot write w.vcd: No space left on device");
      },
      [&] { committed = true; });
  const auto a = capture.Declare(WaveGroup::Uart3, "tx", 1, 1);
  // The signal starts at 1 and the levels alternate from 0, so each of these changes is a real
  // edge that the capture has to write.
  for (uint64_t t = 0; t < 20000; ++t)
    capture.Change(a, t * 10, t & 1);
  clock.Advance(300000);
  // Changes and clock steps after the failure must neither throw nor reach the sink again.
  capture.Change(a, 400000, 0);
  clock.Advance(200000);
  // The sink's exception comes back as Finish's text, where a good capture gives "".
  EXPECT_EQ(capture.Finish(), "cannot write w.vcd: No space left on device");
  EXPECT_EQ(writes, 1u);
  EXPECT_FALSE(committed);
}

// The message is matched as a part of the error output, so it may stop before the end of the
// sentence.
struct BadOption {
  const char* option;
  const char* value;
  const char* message;
};

TEST(WaveOptions, MalformedSignalListsAndWindowsAreRefusedWithTheValue) {
  // Among these are an empty last item, a window with one bound, one that ends before it starts,
  // an unknown unit and a negative time.
  const BadOption cases[] = {
      {"--wave-signals", "i2c9", "option --wave-signals: 'i2c9' is not a list of signal groups"},
      {"--wave-signals", "i2c1,", "option --wave-signals: 'i2c1,' is not a list"},
      {"--wave-signals", "gpio7.1", "option --wave-signals: 'gpio7.1' is not a list"},
      {"--wave-signals", "gpio1.32", "option --wave-signals: 'gpio1.32' is not a list"},
      {"--wave-window", "5", "option --wave-window: '5' is not a window FROM,TO"},
      {"--wave-window", "9,3", "option --wave-window: '9,3' is not a window FROM,TO"},
      {"--wave-window", "1ms,2parsecs", "option --wave-window: '1ms,2parsecs' is not a window"},
      {"--wave-window", "-1,5", "option --wave-window: '-1,5' is not a window"},
  };
  for (const BadOption& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.value);
    const auto run = test::RunTool("pmic", {"read", "0x489A", c.option, c.value});
    EXPECT_EQ(run.exit, 1);
    EXPECT_NE(run.err.find(std::string("board pmic: ") + c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST(WaveOptions, TheCaptureFollowsTheFileRules) {
  test::TempFile same(".txt");
  auto run = test::RunTool("pmic",
                           {"read", "0x489A", "--wave", same.string(), "--console", same.string()});
  EXPECT_EQ(run.exit, 1);
  EXPECT_NE(run.err.find("--wave " + same.string() + " is the same file as --console " +
                         same.string() + "; nothing was written"),
            std::string::npos)
      << run.err;

  // On Linux /dev/full opens normally and fails on writing, so this reaches the write error and
  // not a failed open.
  run = test::RunTool("pmic", {"read", "0x489A", "--wave", "/dev/full"});
  EXPECT_EQ(run.exit, 1) << run.out;
  EXPECT_NE(run.err.find("board pmic: --wave: cannot write /dev/full"), std::string::npos)
      << run.err;
}

// The changes of a capture's body, one "#time" with its values per entry.
std::vector<std::string> Stamps(const std::string& body) {
  // Lines without a '#' join the entry before them, so the first entry of a body holds its whole
  // $dumpvars block. The test for an empty list keeps back() valid when the text starts with
  // another line.
  std::vector<std::string> stamps;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with('#') || stamps.empty())
      stamps.emplace_back();
    stamps.back() += line + '\n';
  }
  return stamps;
}

TEST(WaveOptions, OnlyTheChosenGroupsWithinTheWindow) {
  const std::vector<std::string> write = {"write", "0x489A", "0xE1", "--wave-signals",
                                          "i2c1,gpio1.3"};
  test::TempFile whole(".vcd"), part(".vcd");
  auto args = write;
  args.insert(args.end(), {"--wave", whole.string()});
  ASSERT_EQ(test::RunTool("pmic", args).exit, 0);
  const std::string vcd = whole.Text();
  // The identifiers follow the order of declaration: '!', '"', then '#'.
  EXPECT_NE(vcd.find("$var wire 1 ! scl $end\n$var wire 1 \" sda $end\n"), std::string::npos);
  EXPECT_NE(vcd.find("$var wire 1 # gpio1_3 $end"), std::string::npos);
  EXPECT_EQ(vcd.find("clk"), std::string::npos);
  EXPECT_EQ(vcd.find("tx"), std::string::npos);

  // A stretch from the 10th to the 30th change of the whole capture holds just those.
  const auto stamps = Stamps(Body(vcd));
  ASSERT_GT(stamps.size(), 40u);
  // substr(1) skips the '#', and stoull stops at the line break behind the number. The second run
  // can be cut at these times only because the same command gives the same times again.
  const uint64_t from = std::stoull(stamps[10].substr(1)), to = std::stoull(stamps[30].substr(1));
  args = write;
  args.insert(args.end(), {"--wave", part.string(), "--wave-window",
                           std::to_string(from) + "," + std::to_string(to)});
  ASSERT_EQ(test::RunTool("pmic", args).exit, 0);
  const auto window = Stamps(Body(part.Text()));
  // Both ends belong to the window: entries 10 to 30 are 21. The first is checked by its head
  // alone, since it holds a dump of the levels where the whole capture has a change; the other 20
  // must match exactly, and the closing stamp adds none because it falls on the last change.
  ASSERT_EQ(window.size(), 21u);
  EXPECT_TRUE(window[0].starts_with("#" + std::to_string(from) + "\n$dumpvars\n")) << window[0];
  EXPECT_EQ(std::vector<std::string>(window.begin() + 1, window.end()),
            std::vector<std::string>(stamps.begin() + 11, stamps.begin() + 31));
}

TEST(WaveCommand, SumsUpTheSignalsTheSpanAndTheEdges) {
  VirtualClock clock;
  Sink sink;
  WaveCapture capture(clock, {}, sink.Into());
  const auto scl = capture.Declare(WaveGroup::I2c1, "scl", 1, 1);
  const auto clk = capture.Declare(WaveGroup::Mmc1, "clk", 1, 0);
  capture.Declare(WaveGroup::Uart3, "tx", 1, 1);
  capture.Change(scl, 1500, 0);
  capture.Change(scl, 2500, 1);
  capture.Change(scl, 2600, 1); // no change, no edge
  capture.Clock(clk, 3000, 10, 1, 4);
  clock.Advance(1'000'000);
  ASSERT_EQ(capture.Finish(), "");
  test::TempFile file(".vcd");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the tool reads it.
  std::ofstream(file.path()) << sink.text;

  const auto run = test::RunTool("wave", {file.string()});
  ASSERT_EQ(run.exit, 0) << run.err;
  // Four clock cycles make 8 edges, and scl adds 2, as its repeated level at 2600 does not count.
  // The span ends at the closing stamp, not at the last edge, and a signal that never changes
  // still has its line.
  EXPECT_EQ(run.out, file.string() + ": 3 signals, 10 edges\n"
                                     "board time 0 ns to 1000000 ns (1.000 ms)\n"
                                     "  i2c1.scl                2 edges\n"
                                     "  mmc1.clk                8 edges\n"
                                     "  uart3.tx                0 edges\n");
}

TEST(WaveCommand, RefusesWhatIsNotACapture) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"hello\n", "line 1: 'hello' before $enddefinitions"},
      {"$var wire 1 ! a $end\n", "no $enddefinitions"},
      {"$timescale 10 ps $end\n$enddefinitions $end\n", "line 1: timescale '10ps' is not"},
      {"$var wire 1 ! a $end $enddefinitions $end\n#5\n1?\n", "line 3: '?' is not a declared"},
      {"$var wire 1 ! a $end $enddefinitions $end\n#5\n#4\n", "line 3: time #4 goes back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    test::TempFile file(".vcd");
    std::ofstream(file.path()) << c.text;
    const auto run = test::RunTool("wave", {file.string()});
    EXPECT_EQ(run.exit, 1);
    EXPECT_NE(
        run.err.find("board wave: " + file.string() + " is not a waveform capture: " + c.error),
        std::string::npos)
        << run.err;
  }
  // Reading /dev/zero would never reach an end, so it has to be refused for the kind of file it
  // is.
  const auto run = test::RunTool("wave", {"/dev/zero"});
  EXPECT_EQ(run.exit, 1);
  EXPECT_EQ(run.err, "board wave: /dev/zero: not a regular file (a character device)\n");
}

} // namespace
} // namespace vb

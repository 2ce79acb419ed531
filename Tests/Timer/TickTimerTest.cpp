// The TickTimer image on both engines: its entry sequence, the four protocol members, the tick
// handler as the firmware core's timer services see it, and the load-time failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Base/ServiceMap.h"
#include "Base/Util.h"
#include "Clients/TimerServices.h"
#include "Common/BoardTest.h"
#include "Common/Interfaces.h"
#include "Soc/GpTimer.h"

namespace vb {
namespace {

constexpr uint32_t kTimer3 = 0x48034000;
constexpr unsigned kLine = 71;
constexpr uint64_t kDefaultPeriod = 100000;
constexpr uint64_t kDefaultIntervalNs = 9'999'990; // 384615 counts of 26 ns
constexpr uint64_t kLongestPeriod = 1116691496;    // the longest the 32-bit counter holds
const Guid kTimerArch =
    Guid::From(0x26BACCB3, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81});
const Guid kHardwareInterrupt =
    Guid::From(0x2890B3EA, 0x053D, 0x1643, {0xAD, 0x0C, 0xD6, 0x48, 0x08, 0xDA, 0x3F, 0xF1});

constexpr unsigned Register = test::InterruptMember::Register,
                   Enable = test::InterruptMember::Enable, Disable = test::InterruptMember::Disable;

const char* MemberName(unsigned member) {
  switch (member) {
  case Register:
    return "register";
  case Enable:
    return "enable";
  case Disable:
    return "disable";
  default:
    return "interrupt call";
  }
}

// A timer 3 access in short form: "W 0x38 = 0x00000003".
std::string Short(const Access& a) {
  return Str("%c 0x%02X = 0x%08X", a.dir == Dir::Write ? 'W' : 'R', a.address - kTimer3, a.value);
}

class TickTimer : public BoardTest {
protected:
  static bool IsTimer3(const Access& a) {
    return a.address >= kTimer3 && a.address < kTimer3 + 0x1000;
  }

  // Timer 3 writes recorded from trace position `from` on.
  std::vector<std::string> Timer3Writes(size_t from = 0) {
    std::vector<std::string> out;
    const auto& trace = board().bus().Trace();
    for (size_t i = from; i < trace.size(); ++i)
      if (IsTimer3(trace[i]) && trace[i].dir == Dir::Write)
        out.push_back(Short(trace[i]));
    return out;
  }
  size_t Timer3Accesses(size_t from = 0) {
    const auto& trace = board().bus().Trace();
    return std::count_if(trace.begin() + std::min(from, trace.size()), trace.end(), IsTimer3);
  }

  // The timer-3 writes and interrupt-protocol calls of a run, merged in the order they happened.
  std::vector<std::string> Timeline() {
    std::vector<std::string> out;
    const auto& trace = board().bus().Trace();
    const auto& calls = board().core().InterruptCalls();
    size_t call = 0;
    for (size_t i = 0; i <= trace.size(); ++i) {
      for (; call < calls.size() && calls[call].traceIndex <= i; ++call)
        out.push_back(Str("%s %llu", MemberName(calls[call].member),
                          static_cast<unsigned long long>(calls[call].source)));
      if (i < trace.size() && IsTimer3(trace[i]) && trace[i].dir == Dir::Write)
        out.push_back(Short(trace[i]));
    }
    return out;
  }

  TimerServices& Boot() {
    board().Load("TickTimer");
    services_.emplace(board().core());
    EXPECT_EQ(services_->Locate(), status::Success);
    return *services_;
  }
  GpTimer& Timer3() { return board().timers().Timer(3); }

  std::optional<TimerServices> services_;
};

TEST_P(TickTimer, EntryStopsRegistersProgramsTenMillisecondsEnablesAndInstalls) {
  ImageResult result = board().Load("TickTimer");
  EXPECT_EQ(Timeline(), (std::vector<std::string>{
                            "W 0x38 = 0x00000000", // stop
                            "disable 71",
                            "register 71",
                            "W 0x40 = 0xFFFA2199", // 10 ms
                            "W 0x3C = 0xFFFA2199",
                            "W 0x2C = 0x00000002",
                            "W 0x38 = 0x00000003",
                            "enable 71",
                        }));
  for (const auto& call : board().core().InterruptCalls())
    EXPECT_EQ(call.status, status::Success);

  // Installed on a handle of its own, not the image handle.
  auto handles = board().core().HandlesWith(kTimerArch);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_NE(handles[0], result.imageHandle);
  const auto& source = board().core().InterruptSources().at(kLine);
  EXPECT_NE(source.handler, 0u);
  EXPECT_TRUE(source.enabled);
  EXPECT_TRUE(Timer3().Running());
  EXPECT_EQ(Timer3().IntervalNs(), kDefaultIntervalNs);
}

TEST_P(TickTimer, SetTimerPeriodWritesTheLoadValueThenStartsAndEnables) {
  struct Case {
    uint64_t period;
    uint32_t load;
  };
  const Case cases[] = {
      {100000, 0xFFFA2199},
      {10000, 0xFFFF69C3},
      {1, 0xFFFFFFFD},
      {kLongestPeriod, 0x00000004}, // 4294967292 counts: the longest interval
  };
  TimerServices& timer = Boot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.period);
    size_t from = board().bus().Trace().size();
    size_t calls = board().core().InterruptCalls().size();
    ASSERT_EQ(timer.SetTimerPeriod(c.period), status::Success);
    std::string load = Str("0x%08X", c.load);
    EXPECT_EQ(Timer3Writes(from), (std::vector<std::string>{
                                      "W 0x40 = " + load,
                                      "W 0x3C = " + load,
                                      "W 0x2C = 0x00000002",
                                      "W 0x38 = 0x00000003",
                                  }));
    const auto& log = board().core().InterruptCalls();
    ASSERT_EQ(log.size(), calls + 1);
    EXPECT_EQ(log.back().member, Enable);
    EXPECT_EQ(log.back().source, kLine);
    // The requested period comes back, although the hardware interval is quantised.
    auto got = timer.GetTimerPeriod();
    EXPECT_EQ(got.status, status::Success);
    EXPECT_EQ(got.period, c.period);
    EXPECT_EQ(Timer3().IntervalNs(), c.period * 100 / 26 * 26);
  }
}

TEST_P(TickTimer, PeriodZeroStopsAndDisablesWithoutTouchingLoadOrCounter) {
  TimerServices& timer = Boot();
  EXPECT_EQ(timer.GetTimerPeriod().period, kDefaultPeriod);
  size_t from = board().bus().Trace().size();
  ASSERT_EQ(timer.SetTimerPeriod(0), status::Success);
  EXPECT_EQ(Timer3Writes(from), std::vector<std::string>{"W 0x38 = 0x00000000"});
  EXPECT_EQ(board().core().InterruptCalls().back().member, Disable);
  EXPECT_FALSE(board().core().InterruptSources().at(kLine).enabled);
  auto got = timer.GetTimerPeriod();
  EXPECT_EQ(got.status, status::Success);
  EXPECT_EQ(got.period, 0u);

  // Stopped means no tick at all; a later period restarts it.
  ASSERT_EQ(timer.RegisterNotify(), status::Success);
  timer.Run(50'000'000);
  EXPECT_TRUE(timer.Ticks().empty());
  ASSERT_EQ(timer.SetTimerPeriod(10000), status::Success);
  timer.Run(3'000'000);
  EXPECT_EQ(timer.Ticks().size(), 3u);
}

// After load, a refusal by the interrupt protocol comes back unchanged, with the registers and
// the current period already following the request.
TEST_P(TickTimer, LaterRefusalsAreReturnedWithTheTimerAlreadyUpdated) {
  struct Case {
    uint64_t period;
    unsigned member;
    std::vector<std::string> writes;
  };
  const Case cases[] = {
      {10000,
       Enable,
       {"W 0x40 = 0xFFFF69C3", "W 0x3C = 0xFFFF69C3", "W 0x2C = 0x00000002",
        "W 0x38 = 0x00000003"}},
      {0, Disable, {"W 0x38 = 0x00000000"}},
  };
  TimerServices& timer = Boot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.period);
    board().core().faults().interruptFails = {{c.member, status::DeviceError}};
    size_t from = board().bus().Trace().size();
    EXPECT_EQ(timer.SetTimerPeriod(c.period), status::DeviceError);
    EXPECT_EQ(Timer3Writes(from), c.writes);
    EXPECT_EQ(timer.GetTimerPeriod().period, c.period);
  }
}

TEST_P(TickTimer, RegisterHandlerOutcomes) {
  TimerServices& timer = Boot();
  const Addr notify = timer.NotifyFunction();
  // A second function that must never be called: the core refuses it.
  const Addr other = board().engine().ServiceEntry(service::Number({service::Table::Runtime, 0}));
  struct Step {
    const char* what;
    Addr function;
    uint32_t status;
    bool ticksArrive;
  };
  const Step steps[] = {
      {"null while none is registered", 0, status::InvalidParameter, false},
      {"a function while none is registered", notify, status::Success, true},
      {"another function while one is registered", other, status::AlreadyStarted, true},
      {"null while one is registered", 0, status::Success, false},
      {"a function again after unregistering", notify, status::Success, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(timer.RegisterHandler(s.function), s.status);
    size_t before = timer.Ticks().size();
    timer.Run(kDefaultIntervalNs);
    EXPECT_EQ(timer.Ticks().size() - before, s.ticksArrive ? 1u : 0u);
  }
}

TEST_P(TickTimer, GetTimerPeriodRefusesANullPointer) {
  TimerServices& timer = Boot();
  EXPECT_EQ(timer.GetTimerPeriodInto(0), status::InvalidParameter);
}

TEST_P(TickTimer, GenerateSoftInterruptIsUnsupportedAndTouchesNothing) {
  TimerServices& timer = Boot();
  size_t from = board().bus().Trace().size();
  size_t calls = board().core().InterruptCalls().size();
  EXPECT_EQ(timer.GenerateSoftInterrupt(), status::Unsupported);
  EXPECT_EQ(Timer3Accesses(from), 0u);
  EXPECT_EQ(board().core().InterruptCalls().size(), calls);
}

TEST_P(TickTimer, HandlerNotifiesAtHighLevelWithTheCurrentPeriodThenAcknowledges) {
  TimerServices& timer = Boot();
  ASSERT_EQ(timer.RegisterNotify(), status::Success);
  size_t from = board().bus().Trace().size();
  size_t tplChanges = board().core().TplLog().size();

  timer.Run(kDefaultIntervalNs);
  ASSERT_EQ(timer.Ticks().size(), 1u);
  const auto& tick = timer.Ticks()[0];
  EXPECT_EQ(tick.period, kDefaultPeriod);
  EXPECT_EQ(tick.tpl, 31u);
  // The interval runs from the start of the counter; the handler's register accesses before
  // the notify call take their time on the interconnect.
  EXPECT_GE(tick.timeNs - Timer3().StartedAtNs(), kDefaultIntervalNs);
  EXPECT_LE(tick.timeNs - Timer3().StartedAtNs(), kDefaultIntervalNs + 4 * Board::AccessNs);

  // The acknowledgement follows the notify call, still at TPL_HIGH_LEVEL.
  const auto& trace = board().bus().Trace();
  std::vector<size_t> acks;
  for (size_t i = from; i < trace.size(); ++i)
    if (IsTimer3(trace[i]) && trace[i].dir == Dir::Write)
      acks.push_back(i);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(Short(trace[acks[0]]), "W 0x28 = 0x00000007");
  EXPECT_EQ(trace[acks[0]].tpl, 31u);
  EXPECT_GE(acks[0], tick.traceIndex);
  EXPECT_FALSE(Timer3().LineLevel());

  // Raised to 31 and restored to the level it interrupted.
  const auto& tpl = board().core().TplLog();
  ASSERT_EQ(tpl.size(), tplChanges + 2);
  EXPECT_EQ(tpl[tplChanges].from, 4u);
  EXPECT_EQ(tpl[tplChanges].to, 31u);
  EXPECT_EQ(tpl[tplChanges + 1].from, 31u);
  EXPECT_EQ(tpl[tplChanges + 1].to, 4u);
  EXPECT_EQ(board().core().Tpl(), 4u);
  EXPECT_EQ(board().core().InterruptSources().at(kLine).dispatched, 1u);

  // The period passed is the one set last.
  ASSERT_EQ(timer.SetTimerPeriod(10000), status::Success);
  timer.Run(38461 * 26);
  ASSERT_EQ(timer.Ticks().size(), 2u);
  EXPECT_EQ(timer.Ticks()[1].period, 10000u);
}

TEST_P(TickTimer, TicksWithoutANotifyFunctionCallNothingButStillAcknowledge) {
  TimerServices& timer = Boot();
  size_t from = board().bus().Trace().size();
  timer.Run(3 * kDefaultIntervalNs);
  EXPECT_TRUE(timer.Ticks().empty());
  EXPECT_EQ(Timer3Writes(from), std::vector<std::string>(3, "W 0x28 = 0x00000007"));
  EXPECT_EQ(board().core().InterruptSources().at(kLine).dispatched, 3u);
}

TEST_P(TickTimer, HundredMillisecondsAtTheDefaultPeriodGiveTenTicks) {
  TimerServices& timer = Boot();
  ASSERT_EQ(timer.RegisterNotify(), status::Success);
  uint64_t start = board().clock().NowNs();
  timer.Run(100'000'000);
  ASSERT_EQ(timer.Ticks().size(), 10u);
  EXPECT_GE(timer.Ticks()[0].timeNs - start, kDefaultIntervalNs - 4 * Board::AccessNs);
  EXPECT_LE(timer.Ticks()[0].timeNs - start, kDefaultIntervalNs + 4 * Board::AccessNs);
  for (size_t k = 0; k < 10; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(timer.Ticks()[k].timeNs - timer.Ticks()[0].timeNs, k * kDefaultIntervalNs);
    EXPECT_EQ(timer.Ticks()[k].period, kDefaultPeriod);
    EXPECT_EQ(timer.Ticks()[k].tpl, 31u);
  }
  EXPECT_EQ(timer.Summary(100'000'000), "10 ticks in 100 ms of board time, period 100000");
}

// Load-time refusals by the interrupt protocol (or its absence) halt the entry with the
// two-line report; each leaves the timer exactly as far as the entry got.
TEST_P(TickTimer, RefusalsAtLoadHaltWithTheReportNamingTheSource) {
  struct Case {
    const char* what;
    bool locateFails;
    unsigned member;
    uint32_t status;
    const char* statusName;
    std::vector<std::string> timer3Writes;
  };
  const std::vector<std::string> program = {"W 0x38 = 0x00000000", "W 0x40 = 0xFFFA2199",
                                            "W 0x3C = 0xFFFA2199", "W 0x2C = 0x00000002",
                                            "W 0x38 = 0x00000003"};
  const Case cases[] = {
      {"interrupt protocol missing", true, 0, status::NotFound, "Not Found", {}},
      {"disable refused",
       false,
       Disable,
       status::DeviceError,
       "Device Error",
       {"W 0x38 = 0x00000000"}},
      {"registration refused",
       false,
       Register,
       status::AlreadyStarted,
       "Already started",
       {"W 0x38 = 0x00000000"}},
      {"enable refused", false, Enable, status::DeviceError, "Device Error", program},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Board fresh(BoardOptions{GetParam()});
    if (c.locateFails)
      fresh.core().faults().locateFails.insert(kHardwareInterrupt);
    else
      fresh.core().faults().interruptFails[c.member] = c.status;
    auto results = fresh.Boot({"TickTimer"}, true);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].state, ImageResult::State::Halted);

    // The console ends in the two-line report; only the line number is the image's own.
    std::string console = fresh.Console();
    const std::string head = std::string("\r\nASSERT_EFI_ERROR (Status = ") + c.statusName +
                             ")\r\nASSERT BoardPkg/TimerDxe/Timer.cpp(";
    const std::string tail = "): !EFI_ERROR (Status)\r\n";
    size_t at = console.rfind(head);
    ASSERT_NE(at, std::string::npos) << console;
    std::string line = console.substr(at + head.size());
    ASSERT_GT(line.size(), tail.size()) << console;
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << console;
    line.resize(line.size() - tail.size());
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << console;
    lines.push_back(line);

    std::vector<std::string> writes;
    for (const auto& a : fresh.bus().Trace())
      if (IsTimer3(a) && a.dir == Dir::Write)
        writes.push_back(Short(a));
    EXPECT_EQ(writes, c.timer3Writes);
    EXPECT_TRUE(fresh.core().HandlesWith(kTimerArch).empty());
  }
  // Each failing step reports its own line.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(std::unique(lines.begin(), lines.end()), lines.end());
}

// Choice: a period whose tick count the 32-bit counter cannot hold is refused and changes
// nothing, rather than wrapping to a shorter interval.
TEST_P(TickTimer, OverLongPeriodIsRefusedAndTheRunningTickStays) {
  TimerServices& timer = Boot();
  ASSERT_EQ(timer.RegisterNotify(), status::Success);
  for (uint64_t period : {kLongestPeriod + 1, uint64_t{0x8000000000000000}, UINT64_MAX}) {
    SCOPED_TRACE(period);
    size_t from = board().bus().Trace().size();
    size_t calls = board().core().InterruptCalls().size();
    EXPECT_EQ(timer.SetTimerPeriod(period), status::InvalidParameter);
    EXPECT_EQ(Timer3Accesses(from), 0u);
    EXPECT_EQ(board().core().InterruptCalls().size(), calls);
    EXPECT_EQ(timer.GetTimerPeriod().period, kDefaultPeriod);
  }
  timer.Run(kDefaultIntervalNs);
  ASSERT_EQ(timer.Ticks().size(), 1u);
  EXPECT_EQ(timer.Ticks()[0].period, kDefaultPeriod);
}

// Choice: the acknowledgement poll gives up after 1000 reads that all show a flag, reports
// once on the console and returns with the level restored.
TEST_P(TickTimer, StuckFlagsEndThePollReportOnceAndRestoreTheLevel) {
  TimerServices& timer = Boot();
  ASSERT_EQ(timer.RegisterNotify(), status::Success);
  Timer3().faults().stuckFlags = true;
  ExpectDefects(); // the core records the interrupt storm
  size_t from = board().bus().Trace().size();
  std::string before = board().Console();

  timer.Run(kDefaultIntervalNs);

  // The handler returns every time; with the line still high the dispatcher calls it again
  // until it gives up on the storm for this round.
  const auto& source = board().core().InterruptSources().at(kLine);
  EXPECT_EQ(timer.Ticks().size(), source.dispatched);
  EXPECT_EQ(source.dispatched, Core::InterruptStormBound);
  EXPECT_EQ(source.storms, 1u);
  const auto& trace = board().bus().Trace();
  size_t statusReads = 0;
  for (size_t i = from; i < trace.size(); ++i)
    if (trace[i].address == kTimer3 + GpTimer::IRQSTATUS && trace[i].dir == Dir::Read)
      ++statusReads;
  EXPECT_EQ(statusReads, 1000u * timer.Ticks().size());
  EXPECT_EQ(board().core().Tpl(), 4u);

  std::string added = board().Console().substr(before.size());
  const std::string report =
      "TimerInterruptHandler: interrupt flags 0x2 still set after 1000 reads\r\n";
  EXPECT_EQ(added, report);

  // Later stuck ticks stay silent.
  timer.Run(2 * kDefaultIntervalNs);
  EXPECT_EQ(board().Console().substr(before.size()), report);
  ASSERT_FALSE(core().Defects().empty());
  for (const std::string& defect : core().Defects())
    EXPECT_NE(defect.find("interrupt 71 stayed asserted"), std::string::npos) << defect;
}

INSTANTIATE_BOTH_ENGINES(TickTimer);

} // namespace
} // namespace vb

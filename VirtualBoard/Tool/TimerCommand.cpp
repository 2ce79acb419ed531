// `board timer`: boots TickTimer, lets the firmware core's timer services take the tick, runs
// board time forward and shows what the notify function received.
#include <iostream>
#include <set>
#include <string>

#include "Base/Engine.h"
#include "Base/Util.h"
#include "Clients/TimerServices.h"
#include "Soc/GpTimer.h"
#include "Tool/Tool.h"

namespace vb::tool {
namespace {

// Declared ahead because TimerCommand puts its address in the command table entry, while its body
// needs the helpers further down.
int RunTimer(std::span<const std::string> args);

constexpr uint64_t kMaxTicks = 1'000'000;

} // namespace

Command TimerCommand() {
  return {
      "timer",
      "run the system tick for N ms of board time and show the ticks and periods seen",
      {},
      "Starts TickTimer on a fresh board (the hardware-interrupt protocol it needs is the\n"
      "board's own), registers the firmware core's notify function, optionally sets a period,\n"
      "runs N ms of board time and prints the ticks the notify function received, with the\n"
      "periods and task priority levels it was called with. Exit status 4 when a model named a\n"
      "problem with what the images did (listed at the end).",
      RunTimer,
  };
}

namespace {

// Runs inside Run::Call, so a halt or bus fault in a tick leaves this function at once and is
// reported there.
void RunTicks(const Command& command, Run& run, uint64_t ms, std::optional<uint64_t> period) {
  Board& board = run.board();
  TimerServices timer(board.core());
  if (uint32_t s = timer.Start(); s != status::Success) {
    std::cout << "timer: the timer services could not take the tick: " << status::Name(s) << "\n";
    return run.Fail(kExitHalted);
  }
  if (period) {
    // A refused period does not end the run: the status is printed and the run goes on at whatever
    // period is then read back.
    uint32_t s = timer.SetTimerPeriod(*period);
    std::cout << "timer: SetTimerPeriod(" << *period << "): " << status::Name(s) << "\n";
  }
  auto current = timer.GetTimerPeriod();
  // Every tick is a call into the image: keep a run to what both engines finish briskly.
  const GpTimer& tick = board.timers().Timer(3);
  // Computed from the timer's real interval, not from the period asked for: 1000 ms at 10,000,000
  // ns gives 100 ticks. A stopped timer counts as 0 without a division. The largest --ms,
  // 3,600,000, makes 3.6e12 ns, well within 64 bits.
  const uint64_t expected = tick.Running() ? ms * 1'000'000 / tick.IntervalNs() : 0;
  if (expected > kMaxTicks)
    return run.Fail(UsageError(command, Str("%llu ms at period %llu would be %llu ticks; one run "
                                            "takes at most %llu",
                                            static_cast<unsigned long long>(ms),
                                            static_cast<unsigned long long>(current.period),
                                            static_cast<unsigned long long>(expected),
                                            static_cast<unsigned long long>(kMaxTicks))));
  std::cout << "timer: running " << ms << " ms of board time at period " << current.period << "\n";
  timer.Run(ms * 1'000'000);
  std::cout << "timer: " << timer.Summary(ms * 1'000'000) << "\n";
  // Each run of equal periods, with the levels the notify function was called at.
  size_t at = 0;
  auto ticks = timer.Ticks();
  // The periods come as consecutive runs, and `at` marks where each begins in the tick list:
  // counts of 3 and 2 cover ticks 0 to 2 and 3 to 4. This needs every count to be at least 1, as
  // the last tick is read at at + count - 1.
  for (const auto& [p, count] : timer.PeriodsSeen()) {
    // A set shows each level once and in rising order, however many ticks came at it.
    std::set<unsigned> tpls;
    for (size_t i = at; i < at + count; ++i)
      tpls.insert(ticks[i].tpl);
    std::string levels;
    for (unsigned level : tpls)
      levels += Str("%s%u", levels.empty() ? "" : ",", level);
    std::cout << Str("  period %llu: %llu ticks, first at %llu ns, last at %llu ns, TPL %s\n",
                     static_cast<unsigned long long>(p), static_cast<unsigned long long>(count),
                     static_cast<unsigned long long>(ticks[at].timeNs),
                     static_cast<unsigned long long>(ticks[at + count - 1].timeNs), levels.c_str());
    at += count;
  }
}

int RunTimer(std::span<const std::string> args) {
  const Command& command = *Registry::Find("timer");
  std::optional<uint64_t> ms, period;
  BootOptions boot;
  Options options(command);
  options
      .Number("--ms", "N", "board time to run, in milliseconds (required, 1 to 3600000)", ms,
              {1, 3'600'000})
      .Required()
      .Number("--period", "P", "call SetTimerPeriod(P) first, P in units of 100 ns", period);
  AddRunOptions(options, boot);
  if (auto exit = options.Parse(args))
    return *exit;
  // The hardware-interrupt protocol it needs is the core's own.
  Run run(command, boot);
  // Reading *ms is valid because --ms is required, so parsing has ended the command without it.
  if (run.Start({"TickTimer"}))
    run.Call("timer: the tick stopped the image", [&] { RunTicks(command, run, *ms, period); });
  // Printed even when the start failed; these lines do not change the exit status.
  for (const auto& defect : run.board().core().Defects())
    std::cout << "core: " << defect << "\n";
  return run.Finish();
}

} // namespace
} // namespace vb::tool

// `board timer`: boots TickTimer, lets the firmware core's timer services take the tick, runs
// board time forward and shows what the notify function received.
#include <charconv>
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

int RunTimer(std::span<const std::string> args);

constexpr uint64_t kMaxTicks = 1'000'000;

const Registration kTimer{{
    "timer",
    "run the system tick for N ms of board time and show the ticks and periods seen",
    "usage: board timer --ms N [--period P] [--engine arm|native] [--console FILE]\n"
    "                   [--trace FILE]\n\n"
    "Starts TickTimer on a fresh board (the hardware-interrupt protocol it needs is the\n"
    "board's own), registers the firmware core's notify function, optionally sets a period,\n"
    "runs N ms of board time and prints the ticks the notify function received, with the\n"
    "periods and task priority levels it was called with.\n\n"
    "Options:\n"
    "  --ms N               board time to run, in milliseconds (required, 1 to 3600000)\n"
    "  --period P           call SetTimerPeriod(P) first, P in units of 100 ns\n"
    "  --engine arm|native  run the PE32 image on the ARM engine (default) or its host\n"
    "                       build on the native engine\n"
    "  --console FILE       write the console transcript to FILE instead of the screen\n"
    "  --trace FILE         write every register access to FILE, one per line\n"
    "  --help               show this text\n",
    RunTimer,
}};

std::optional<std::string> ParseCount(std::string_view text, uint64_t& out) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return Str("'%.*s' is not a decimal number", static_cast<int>(text.size()), text.data());
  out = value;
  return std::nullopt;
}

int RunTimer(std::span<const std::string> args) {
  const Command& command = *Registry::Find("timer");
  std::optional<uint64_t> ms, period;
  BootOptions boot;
  Options options(command);
  options
      .Value("ms",
             [&](std::string_view text) -> std::optional<std::string> {
               uint64_t v;
               if (auto error = ParseCount(text, v))
                 return error;
               if (v == 0 || v > 3'600'000)
                 return std::string("must be between 1 and 3600000");
               ms = v;
               return std::nullopt;
             })
      .Value("period", [&](std::string_view text) -> std::optional<std::string> {
        uint64_t v;
        if (auto error = ParseCount(text, v))
          return error;
        period = v;
        return std::nullopt;
      });
  AddRunOptions(options, boot);
  if (auto exit = options.Parse(args))
    return *exit;
  if (!ms)
    return UsageError(command, "--ms N is required (see board timer --help)");

  // The hardware-interrupt protocol it needs is the core's own.
  boot.images = {"TickTimer"};
  Board board(BoardOptions{boot.engine});
  std::vector<ImageResult> results;
  if (int status = BootImages(command, board, boot, std::cout, results); status != kExitOk)
    return status;

  TimerServices timer(board.core());
  int exit = kExitOk;
  try {
    if (uint32_t s = timer.Start(); s != status::Success) {
      std::cout << "timer: the timer services could not take the tick: " << status::Name(s) << "\n";
      return kExitHalted;
    }
    if (period) {
      uint32_t s = timer.SetTimerPeriod(*period);
      std::cout << "timer: SetTimerPeriod(" << *period << "): " << status::Name(s) << "\n";
    }
    auto current = timer.GetTimerPeriod();
    // Every tick is a call into the image: keep a run to what both engines finish briskly.
    const GpTimer& tick = board.timers().Timer(3);
    const uint64_t expected = tick.Running() ? *ms * 1'000'000 / tick.IntervalNs() : 0;
    if (expected > kMaxTicks)
      return UsageError(command, Str("%llu ms at period %llu would be %llu ticks; one run takes at "
                                     "most %llu",
                                     static_cast<unsigned long long>(*ms),
                                     static_cast<unsigned long long>(current.period),
                                     static_cast<unsigned long long>(expected),
                                     static_cast<unsigned long long>(kMaxTicks)));
    std::cout << "timer: running " << *ms << " ms of board time at period " << current.period
              << "\n";
    timer.Run(*ms * 1'000'000);
    std::cout << "timer: " << timer.Summary(*ms * 1'000'000) << "\n";
    // Each run of equal periods, with the levels the notify function was called at.
    size_t at = 0;
    auto ticks = timer.Ticks();
    for (const auto& [p, count] : timer.PeriodsSeen()) {
      std::set<unsigned> tpls;
      for (size_t i = at; i < at + count; ++i)
        tpls.insert(ticks[i].tpl);
      std::string levels;
      for (unsigned level : tpls)
        levels += Str("%s%u", levels.empty() ? "" : ",", level);
      std::cout << Str("  period %llu: %llu ticks, first at %llu ns, last at %llu ns, TPL %s\n",
                       static_cast<unsigned long long>(p), static_cast<unsigned long long>(count),
                       static_cast<unsigned long long>(ticks[at].timeNs),
                       static_cast<unsigned long long>(ticks[at + count - 1].timeNs),
                       levels.c_str());
      at += count;
    }
  } catch (const ImageStop& stop) {
    std::cout << "timer: the tick stopped the image: " << stop.what() << "\n";
    exit = kExitHalted;
  }
  for (const auto& defect : board.core().Defects())
    std::cout << "core: " << defect << "\n";
  int finish = FinishRun(command, board, boot, std::cout);
  return exit != kExitOk ? exit : finish;
}

} // namespace
} // namespace vb::tool

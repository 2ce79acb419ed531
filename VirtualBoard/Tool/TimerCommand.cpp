// `board timer`: boots TickTimer, lets the firmware core's timer services take the tick, runs
// board time forward and shows what the notify function received.
#include <charconv>
#include <iostream>
#include <set>
#include <string>

#include "Clients/TimerServices.h"
#include "Engines/Engine.h"
#include "Tool/Tool.h"
#include "Util.h"

namespace vb::tool {
namespace {

int RunTimer(std::span<const std::string> args);

const Registration kTimer{{"timer", "run the system tick for a stretch of board time",
                           "board timer --ms N [--period P] [--engine arm|native] "
                           "[--console FILE] [--trace FILE]\n"
                           "  --ms N          board time to run, in milliseconds (required)\n"
                           "  --period P      call SetTimerPeriod(P) first, P in 100 ns units\n"
                           "  --engine E      arm (the shipped image, default) or native\n"
                           "  --console FILE  write the console transcript to FILE\n"
                           "  --trace FILE    write the register trace to FILE\n",
                           RunTimer}};

std::optional<std::string> ParseCount(std::string_view text, uint64_t& out, const char* what) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return Str("%s must be a decimal number, not \"%.*s\"", what, static_cast<int>(text.size()),
               text.data());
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
               if (auto error = ParseCount(text, v, "--ms"))
                 return error;
               if (v == 0 || v > 3'600'000)
                 return std::string("--ms must be between 1 and 3600000");
               ms = v;
               return std::nullopt;
             })
      .Value("period",
             [&](std::string_view text) -> std::optional<std::string> {
               uint64_t v;
               if (auto error = ParseCount(text, v, "--period"))
                 return error;
               period = v;
               return std::nullopt;
             })
      .Value("engine",
             [&](std::string_view text) -> std::optional<std::string> {
               auto kind = ParseEngine(text);
               if (!kind)
                 return Str("--engine must be arm or native, not \"%.*s\"",
                            static_cast<int>(text.size()), text.data());
               boot.engine = *kind;
               return std::nullopt;
             })
      .Text("console", boot.console)
      .Text("trace", boot.trace);
  if (auto exit = options.Parse(args))
    return *exit;
  if (!ms)
    return UsageError(command, "--ms N is required");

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

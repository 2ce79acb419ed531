// What one round of a driver's bounded wait costs on the native engine with fast-forward on and
// no trace, as the fuzz targets run it: MMC reads a block that never comes, so its wait for the
// buffer takes its whole bound (10 000 reads of MMCHS_STAT, then 80 000 with a 100 us Stall
// before each), all of it host code the engine cannot skip: a round is the driver's read and
// Stall, each through the engine to the bus or the core. Goal: a few nanoseconds a round, at
// most 10 ns here (such a wait then costs under a millisecond of the board's own work).
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "Base/Bus.h"
#include "Board.h"
#include "Clients/MmcBlockDriver.h"
#include "Core/Core.h"
#include "Soc/SdCard.h"

namespace vb {
namespace {

constexpr uint64_t kRounds = 90'000;

void BM_NativeWaitBoundRound(benchmark::State& state) {
  BoardOptions options{EngineKind::Native};
  options.fastForward = true;
  Board board(options);
  board.bus().SetTracing(false);
  board.card().AttachMemory(std::vector<uint8_t>(64 * 1024, 0x5A));
  for (const ImageResult& r : board.Boot({"Smbus", "PowerChip", "MMC"}))
    if (r.state != ImageResult::State::Started)
      throw std::runtime_error(r.name + " did not start: " + r.report);
  MmcBlockDriver mmc(board.core());
  // No command before it: the buffer-ready flag never rises, and the wait takes its bound.
  const size_t before = board.core().Stalls().size();
  mmc.ReadBlockData(0, 512, mmc.BlockBuffer());
  const size_t stalls = board.core().Stalls().size() - before;
  if (stalls != kRounds - 10'000) {
    state.SkipWithError(("the wait stalled " + std::to_string(stalls) + " times").c_str());
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    mmc.ReadBlockData(0, 512, mmc.BlockBuffer());
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  state.counters["ns_per_round"] = ns / static_cast<double>(kRounds * state.iterations());
}

BENCHMARK(BM_NativeWaitBoundRound)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vb

// What a pixel costs the shipped PanelGop image on the ARM engine, in mode 2 (1024 x 768):
// instructions per pixel for a full-screen fill, a full-screen conversion each way and a move of
// the whole screen by one line. Goals: 2, 8, 8 and 1.5. Then how fast the engine runs that
// straight-line code: instructions per second of processor time with counting off, the way
// every run but a benchmark's goes, with fast-forward as `board` runs (the loops that move the
// pixels executed by the engine itself once their path is shown) and without it (every
// instruction through Unicorn). Goal: 80 million.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Board.h"
#include "Clients/GraphicsClient.h"
#include "Engines/Arm/ArmEngine.h"

namespace vb {
namespace {

constexpr uint64_t kWidth = 1024, kHeight = 768, kPixels = kWidth * kHeight;

struct LcdRig {
  Board board;
  std::unique_ptr<GraphicsClient> client;
  Addr pixels = 0; // a whole screen of Blt pixels in scratch memory

  explicit LcdRig(bool fastForward = false)
      : board(BoardOptions{EngineKind::Arm, VB_IMAGE_DIR, fastForward}) {
    for (const ImageResult& r : board.Boot({"Smbus", "PowerChip", "PanelGop"}))
      if (r.state != ImageResult::State::Started)
        throw std::runtime_error(r.name + " did not start: " + r.report);
    client = std::make_unique<GraphicsClient>(board.core());
    if (client->Create() != status::Success || client->SetMode(2) != status::Success)
      throw std::runtime_error("no instance in mode 2");
    pixels = board.core().AllocateScratch(kPixels * 4);
    std::vector<uint8_t> bytes(kPixels * 4);
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<uint8_t>(i * 37);
    board.engine().Write(pixels, bytes);
    board.bus().SetTracing(false);
    board.arm()->SetCounting(true);
  }
};

void PerPixel(benchmark::State& state, uint32_t op, uint64_t height, uint64_t sourceY,
              uint64_t destinationY, double goal) {
  LcdRig rig;
  Engine& engine = rig.board.engine();
  GraphicsClient& gop = *rig.client;
  uint64_t instructions = 0, pixels = 0;
  for (auto _ : state) {
    const uint64_t before = engine.InstructionCount();
    const uint32_t s =
        gop.CallBlt(gop.Gop(), rig.pixels, op, 0, sourceY, 0, destinationY, kWidth, height, 0);
    instructions += engine.InstructionCount() - before;
    if (s != status::Success) {
      state.SkipWithError(("Blt failed: " + status::Name(s)).c_str());
      return;
    }
    pixels += kWidth * height;
  }
  const double perPixel = double(instructions) / double(pixels);
  state.counters["instructions/pixel"] = perPixel;
  state.counters["goal"] = goal;
  state.SetItemsProcessed(static_cast<int64_t>(pixels));
  if (perPixel > goal)
    state.SkipWithError(
        ("over the goal of " + std::to_string(goal) + " instructions per pixel").c_str());
}

void BM_LcdFill(benchmark::State& state) {
  PerPixel(state, 0, kHeight, 0, 0, 2.0);
}
void BM_LcdVideoToBltBuffer(benchmark::State& state) {
  PerPixel(state, 1, kHeight, 0, 0, 8.0);
}
void BM_LcdBufferToVideo(benchmark::State& state) {
  PerPixel(state, 2, kHeight, 0, 0, 8.0);
}
// The whole screen but its last line, one line down: the bottom-up line copy.
void BM_LcdVideoToVideo(benchmark::State& state) {
  PerPixel(state, 3, kHeight - 1, 0, 1, 1.5);
}

// One call counted, then the same call timed without counting.
void Rate(benchmark::State& state, uint32_t op, uint64_t height, uint64_t sourceY,
          uint64_t destinationY, bool fastForward) {
  constexpr double kGoal = 80e6;
  LcdRig rig(fastForward);
  Engine& engine = rig.board.engine();
  GraphicsClient& gop = *rig.client;
  auto blt = [&] {
    return gop.CallBlt(gop.Gop(), rig.pixels, op, 0, sourceY, 0, destinationY, kWidth, height, 0);
  };
  const uint64_t before = engine.InstructionCount();
  if (blt() != status::Success) {
    state.SkipWithError("Blt failed");
    return;
  }
  const uint64_t perCall = engine.InstructionCount() - before;
  rig.board.arm()->SetCounting(false);
  uint64_t calls = 0;
  for (auto _ : state) {
    if (blt() != status::Success) {
      state.SkipWithError("Blt failed");
      return;
    }
    ++calls;
  }
  state.counters["instructions/s"] =
      benchmark::Counter(double(perCall * calls), benchmark::Counter::kIsRate);
  state.counters["goal"] = kGoal;
}

void BM_LcdFillRate(benchmark::State& state, bool fastForward) {
  Rate(state, 0, kHeight, 0, 0, fastForward);
}
void BM_LcdBufferToVideoRate(benchmark::State& state, bool fastForward) {
  Rate(state, 2, kHeight, 0, 0, fastForward);
}
void BM_LcdVideoToBltBufferRate(benchmark::State& state, bool fastForward) {
  Rate(state, 1, kHeight, 0, 0, fastForward);
}
void BM_LcdVideoToVideoRate(benchmark::State& state, bool fastForward) {
  Rate(state, 3, kHeight - 1, 0, 1, fastForward);
}

BENCHMARK(BM_LcdFill)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LcdVideoToBltBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LcdBufferToVideo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LcdVideoToVideo)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LcdFillRate, , true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LcdVideoToBltBufferRate, , true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LcdBufferToVideoRate, , true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LcdVideoToVideoRate, , true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LcdFillRate, NoFastForward, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LcdVideoToBltBufferRate, NoFastForward, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LcdBufferToVideoRate, NoFastForward, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LcdVideoToVideoRate, NoFastForward, false)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vb

// What the kit's CopyMem costs on the ARM engine per 16-bit pixel, for frame-buffer rows of 800
// pixels: the same alignment on both sides, a source 2 bytes off (a move by an odd number of
// pixels), and an overlapping move upwards. Forward moves have a budget of 1.5 instructions per
// pixel.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "Board.h"
#include "Engines/Arm/ArmEngine.h"

namespace vb {
namespace {

constexpr double kForwardBudget = 1.5;
constexpr uint64_t kRowBytes = 1600;

void RowCopy(benchmark::State& state, uint64_t destinationOffset, uint64_t sourceOffset,
             bool budgeted) {
  Board board{BoardOptions{EngineKind::Arm}};
  board.arm()->SetCounting(true);
  Addr copyMem = 0;
  for (const char* name : {"PowerChip", "MMC", "PanelGop"}) {
    if (!std::filesystem::exists(board.Image(name).efi))
      continue;
    LoadedImage image = board.engine().Load(board.Image(name));
    if (auto it = image.symbols.find("CopyMem"); it != image.symbols.end()) {
      copyMem = it->second;
      break;
    }
  }
  if (!copyMem) {
    state.SkipWithError("no built image carries CopyMem");
    return;
  }
  const Addr buffer = (board.core().AllocateScratch(2 * kRowBytes + 4096) + 4095) & ~Addr{4095};
  uint64_t instructions = 0, rows = 0;
  for (auto _ : state) {
    const uint64_t before = board.engine().InstructionCount();
    board.engine().Call(copyMem,
                        {W(buffer + destinationOffset), W(buffer + sourceOffset), W(kRowBytes)});
    instructions += board.engine().InstructionCount() - before;
    ++rows;
  }
  const double perPixel = double(instructions) / double(rows) / double(kRowBytes / 2);
  state.counters["instructions/pixel"] = perPixel;
  if (budgeted && perPixel > kForwardBudget)
    state.SkipWithError("a forward row move is over its budget of 1.5 instructions per pixel");
}

void BM_CopyMemRowAligned(benchmark::State& state) {
  RowCopy(state, kRowBytes + 8, 0, true);
}
void BM_CopyMemRowOddPixelShift(benchmark::State& state) {
  RowCopy(state, kRowBytes + 8, 2, true);
}
void BM_CopyMemRowOverlappingUp(benchmark::State& state) {
  RowCopy(state, 64, 0, false);
}

BENCHMARK(BM_CopyMemRowAligned);
BENCHMARK(BM_CopyMemRowOddPixelShift);
BENCHMARK(BM_CopyMemRowOverlappingUp);

} // namespace
} // namespace vb

// The reference firmware on the board (board firmware): from the hand-off to DxeCore to the
// Shell's first prompt, the instructions the ARM engine executed and the wall time it took.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "Board.h"
#include "Soc/SdCard.h"
#include "Platform/Firmware.h"

namespace {

void BM_FirmwareToShellPrompt(benchmark::State& state) {
  double seconds = 0, instructions = 0, all = 0;
  int runs = 0;
  for (auto _ : state) {
    vb::Board board(vb::BoardOptions{vb::EngineKind::Arm});
    // The build's card, as board firmware uses it: the Shell maps fs0: before it prompts.
    board.card().Attach(std::filesystem::path(VB_IMAGE_DIR) / "card.img", {}, false);
    vb::firmware::FirmwareRun run; // no lines: the run ends at the first prompt
    const auto result =
        vb::firmware::BootFirmware(board, vb::firmware::FirmwareFiles::Built(), run);
    if (result.end != vb::firmware::FirmwareResult::End::Done) {
      state.SkipWithError(result.reason.c_str());
      break;
    }
    seconds += result.promptSeconds;
    instructions += static_cast<double>(result.promptInstructions);
    all += static_cast<double>(result.instructions);
    ++runs;
  }
  if (runs == 0)
    return;
  state.counters["seconds_to_prompt"] = seconds / runs;
  state.counters["instructions_to_prompt"] = instructions / runs;
  state.counters["instructions"] = all / runs;
}
BENCHMARK(BM_FirmwareToShellPrompt)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

// What one 512-byte block costs the shipped MMC image on the ARM engine: instructions executed and
// register accesses for the block driver's three calls (the command, its response, the block).
// A block read has a budget of 600 instructions and 145 register accesses.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include <Protocol/MmcHost.h>

#include "Base/Bus.h"
#include "Board.h"
#include "Clients/MmcBlockDriver.h"
#include "Engines/Arm/ArmEngine.h"
#include "Soc/SdCard.h"

namespace vb {
namespace {

constexpr double kReadInstructionBudget = 600;
constexpr double kReadAccessBudget = 145;
constexpr uint64_t kCardBlocks = 2048;

struct MmcRig {
  Board board{BoardOptions{EngineKind::Arm}};
  std::unique_ptr<MmcBlockDriver> client;

  MmcRig() {
    board.card().AttachMemory(std::vector<uint8_t>(kCardBlocks * 512, 0xA5));
    for (const ImageResult& r : board.Boot({"Smbus", "PowerChip", "MMC"}))
      if (r.state != ImageResult::State::Started)
        throw std::runtime_error(r.name + " did not start: " + r.report);
    client = std::make_unique<MmcBlockDriver>(board);
    if (client->Identify() != status::Success)
      throw std::runtime_error("identification failed: " + client->Error());
    board.bus().SetTracing(false);
    board.arm()->SetCounting(true);
  }
};

void BlockTransfer(benchmark::State& state, bool write) {
  MmcRig rig;
  Engine& engine = rig.board.engine();
  Bus& bus = rig.board.bus();
  MmcBlockDriver& client = *rig.client;
  uint64_t instructions = 0, accesses = 0, blocks = 0, lba = 0;
  for (auto _ : state) {
    const uint64_t i0 = engine.InstructionCount(), a0 = bus.AccessCount();
    uint32_t s =
        client.SendCommand(write ? MMC_CMD24 : MMC_CMD17, static_cast<uint32_t>(lba * 512));
    if (s == status::Success)
      s = client.ReceiveResponse(MMC_RESPONSE_TYPE_R1, client.SmallBuffer());
    if (s == status::Success)
      s = write ? client.WriteBlockData(lba, 512, client.BlockBuffer())
                : client.ReadBlockData(lba, 512, client.BlockBuffer());
    instructions += engine.InstructionCount() - i0;
    accesses += bus.AccessCount() - a0;
    if (s != status::Success) {
      state.SkipWithError(("block transfer failed: " + status::Name(s)).c_str());
      return;
    }
    ++blocks;
    lba = (lba + 1) % kCardBlocks;
  }
  const double perBlockInstructions = double(instructions) / double(blocks);
  const double perBlockAccesses = double(accesses) / double(blocks);
  state.counters["instructions/block"] = perBlockInstructions;
  state.counters["accesses/block"] = perBlockAccesses;
  state.SetBytesProcessed(static_cast<int64_t>(blocks * 512));
  if (!write &&
      (perBlockInstructions > kReadInstructionBudget || perBlockAccesses > kReadAccessBudget))
    state.SkipWithError("a block read is over its budget of 600 instructions and 145 accesses");
}

void BM_MmcBlockRead(benchmark::State& state) {
  BlockTransfer(state, false);
}
void BM_MmcBlockWrite(benchmark::State& state) {
  BlockTransfer(state, true);
}

BENCHMARK(BM_MmcBlockRead);
BENCHMARK(BM_MmcBlockWrite);

} // namespace
} // namespace vb

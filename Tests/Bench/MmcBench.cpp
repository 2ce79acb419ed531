// What one 512-byte block costs the shipped MMC image on the ARM engine: instructions executed,
// register accesses and board time for the block driver's three calls (the command, its
// response, the block), beside the bus floor: the time the 48-bit command, its response and the
// block take on the SD bus at the programmed clock and width. A block read has a budget of 145
// register accesses beside the polls that found the controller not yet ready (those follow the
// card's timing, not the driver's work).
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include <Protocol/MmcHost.h>

#include "Base/Bus.h"
#include "Board.h"
#include "Clients/MmcBlockDriver.h"
#include "Engines/Arm/ArmEngine.h"
#include "Soc/Mmchs.h"
#include "Soc/SdCard.h"

namespace vb {
namespace {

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
    client = std::make_unique<MmcBlockDriver>(board.core());
    if (client->Identify() != status::Success)
      throw std::runtime_error("identification failed: " + client->Error());
    board.arm()->SetCounting(true);
  }
};

void BlockTransfer(benchmark::State& state, bool write) {
  MmcRig rig;
  Engine& engine = rig.board.engine();
  Bus& bus = rig.board.bus();
  MmcBlockDriver& client = *rig.client;
  uint64_t instructions = 0, accesses = 0, emptyPolls = 0, boardNs = 0, blocks = 0, lba = 0;
  for (auto _ : state) {
    bus.ClearTrace();
    const uint64_t i0 = engine.InstructionCount(), a0 = bus.AccessCount();
    const uint64_t t0 = rig.board.clock().NowNs();
    uint32_t s =
        client.SendCommand(write ? MMC_CMD24 : MMC_CMD17, static_cast<uint32_t>(lba * 512));
    if (s == status::Success)
      s = client.ReceiveResponse(MMC_RESPONSE_TYPE_R1, client.SmallBuffer());
    if (s == status::Success)
      s = write ? client.WriteBlockData(lba, 512, client.BlockBuffer())
                : client.ReadBlockData(lba, 512, client.BlockBuffer());
    instructions += engine.InstructionCount() - i0;
    accesses += bus.AccessCount() - a0;
    boardNs += rig.board.clock().NowNs() - t0;
    for (const Access& a : bus.Trace())
      if (a.dir == Dir::Read && a.address == Mmchs::Base + Mmchs::STAT && a.value == 0)
        ++emptyPolls;
    if (s != status::Success) {
      state.SkipWithError(("block transfer failed: " + status::Name(s)).c_str());
      return;
    }
    ++blocks;
    lba = (lba + 1) % kCardBlocks;
  }
  const Mmchs& mmchs = rig.board.mmchs();
  const double floorNs = double(
      mmchs.ClocksNs(2 * Mmchs::CommandBits + Mmchs::ResponseTurnaround + mmchs.BlockClocks(512)));
  const double workAccesses = double(accesses - emptyPolls) / double(blocks);
  state.counters["instructions/block"] = double(instructions) / double(blocks);
  state.counters["accesses/block"] = double(accesses) / double(blocks);
  state.counters["busy accesses/block"] = workAccesses;
  state.counters["board ns/block"] = double(boardNs) / double(blocks);
  state.counters["bus floor ns"] = floorNs;
  state.counters["x floor"] = double(boardNs) / double(blocks) / floorNs;
  state.SetBytesProcessed(static_cast<int64_t>(blocks * 512));
  if (!write && workAccesses > kReadAccessBudget)
    state.SkipWithError("a block read is over its budget of 145 accesses beside empty polls");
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

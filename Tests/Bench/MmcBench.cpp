// What one 512-byte block costs the shipped MMC image on the ARM engine: instructions executed,
// register accesses and board time for the block driver's three calls (the command, its
// response, the block), beside the floor, what no driver on this controller can beat: the time
// the 48-bit command, its response and the block take on the SD bus at the programmed clock and
// width, the card's own time (its read access before a block, its programming after one), and
// the register accesses the block needs at the least (its 128 words through the data port, the
// argument, the command, one status read and its acknowledgement). A block read has
// a budget of 145 register accesses beside the polls that found the controller not yet ready
// (those follow the card's timing, not the driver's work).
//
// Then the whole 32 MiB card read and written through the block driver, in wall time beside board
// time, with fast-forward and without it (every poll read by read). Goal: wall time at most 0.2 of
// board time with fast-forward.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Protocol/MmcHost.h>

#include "Base/Bus.h"
#include "Base/Util.h"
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
  Board board;
  std::unique_ptr<MmcBlockDriver> client;

  explicit MmcRig(uint64_t blocks = kCardBlocks, bool fastForward = false)
      : board(BoardOptions{EngineKind::Arm, BoardOptions{}.imageDir, fastForward}) {
    board.card().AttachMemory(std::vector<uint8_t>(blocks * 512, 0xA5));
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
  const SdCard& card = rig.board.card();
  const double floorNs =
      double(mmchs.ClocksNs(2 * Mmchs::CommandBits + Mmchs::ResponseTurnaround +
                            mmchs.BlockClocks(512))) +
      double(write ? card.Options().programmingNs : card.Options().readAccessNs) +
      double((512 / 4 + 4) * Board::AccessNs);
  const double workAccesses = double(accesses - emptyPolls) / double(blocks);
  state.counters["instructions/block"] = double(instructions) / double(blocks);
  state.counters["accesses/block"] = double(accesses) / double(blocks);
  state.counters["busy accesses/block"] = workAccesses;
  state.counters["board ns/block"] = double(boardNs) / double(blocks);
  state.counters["floor ns"] = floorNs;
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

// The whole card, block by block as `board mmc read` and `write` move it.
void WholeCard(benchmark::State& state, bool write, bool fastForward) {
  constexpr uint64_t kBlocks = (32u << 20) / 512;
  constexpr double kGoal = 0.2;
  std::vector<uint8_t> data(kBlocks * 512, 0x3C);
  double wall = 0, board = 0;
  for (auto _ : state) {
    state.PauseTiming();
    MmcRig rig(kBlocks, fastForward);
    rig.board.bus().SetTracing(false); // as the board tool runs without --trace
    state.ResumeTiming();
    const uint64_t t0 = rig.board.clock().NowNs();
    const auto start = std::chrono::steady_clock::now();
    const uint32_t s = write ? rig.client->WriteBlocks(0, data) : rig.client->ReadBlocks(0, data);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    board += double(rig.board.clock().NowNs() - t0) * 1e-9;
    if (s != status::Success) {
      state.SkipWithError(("the card could not be moved: " + rig.client->Error()).c_str());
      return;
    }
  }
  const double runs = double(state.iterations());
  state.counters["wall s"] = wall / runs;
  state.counters["board s"] = board / runs;
  state.counters["wall/board"] = wall / board;
  state.counters["MB/s"] = double(kBlocks * 512) * runs / wall / 1e6;
  if (fastForward && wall / board > kGoal)
    state.SkipWithError(Str("the whole card takes %.3f of its board time (%.2f s for %.2f s), "
                            "more than 0.2",
                            wall / board, wall / runs, board / runs)
                            .c_str());
}

void BM_WholeCardRead(benchmark::State& state) {
  WholeCard(state, false, true);
}
void BM_WholeCardReadAccessByAccess(benchmark::State& state) {
  WholeCard(state, false, false);
}
void BM_WholeCardWrite(benchmark::State& state) {
  WholeCard(state, true, true);
}
void BM_WholeCardWriteAccessByAccess(benchmark::State& state) {
  WholeCard(state, true, false);
}

BENCHMARK(BM_WholeCardRead)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_WholeCardReadAccessByAccess)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_WholeCardWrite)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_WholeCardWriteAccessByAccess)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
} // namespace vb

// A polling loop of Thumb code, as the ARM engine saw it run: the blocks of one iteration, the
// registers at its start and how much each changes per iteration. LoopSteps works out how many
// further iterations take exactly the same path (every branch, every conditional instruction
// decided the same way), so that the engine may apply them at once. It knows the instructions
// such loops are made of; anything else (a call, a load or store whose address moves, an
// access to another register) makes it answer 0.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace vb::arm {

struct LoopBlock {
  uint32_t address, size;
  bool operator==(const LoopBlock&) const = default;
};

struct LoopRegisters {
  std::array<uint32_t, 15> r{}; // r0-r12, sp, lr
  uint32_t cpsr = 0;
  bool operator==(const LoopRegisters&) const = default;
};

struct LoopPoll {
  uint32_t address, value;
  unsigned width;
};

struct LoopMemory {
  // Reads target memory (code and data); false where there is none.
  std::function<bool(uint32_t address, void* out, uint32_t size)> read;
  // True for peripheral space.
  std::function<bool(uint32_t address)> peripheral;
  // The memory the engine keeps itself (the arena): a data loop's loads and stores there may
  // move, and RunDataLoop makes them in `own` directly.
  uint32_t ownBase = 0, ownSize = 0;
  uint8_t* own = nullptr;
  // A read through the bus, in the order the loop makes it (a data port); none without it.
  std::function<uint32_t(uint32_t address, unsigned size)> bus = nullptr;
};

// Iterations after the one starting with `start` (whose first block is path[0]) that take the
// same path, up to `limit`; nullopt when the loop is not understood, does not come back to
// path[0] with `start` moved by `delta`, or reads anything in peripheral space but `poll`.
std::optional<uint64_t> LoopSteps(std::span<const LoopBlock> path, const LoopRegisters& start,
                                  const LoopRegisters& delta, const LoopPoll& poll,
                                  const LoopMemory& memory, uint64_t limit);

// A loop that moves data (a fill, a copy, a conversion): no bus access at all, loads and stores
// of the engine's own memory at addresses that may move by a constant step, aligned, and what
// it loads never decides a branch, an address or the flags an iteration leaves. Elsewhere it
// may only load (a literal, a table) and store what is already there.
struct DataLoopPlan {
  uint64_t steps = 0; // further iterations that take the same path
  std::vector<LoopBlock> path;
  std::vector<std::vector<uint16_t>> code; // each block's halfwords
  struct Load {
    uint32_t address, size, value;
  };
  std::vector<Load> loads;     // outside the engine's memory: the same every iteration
  std::vector<uint32_t> ports; // registers read through LoopMemory::bus, each time
  // One iteration as straight-line operations (its decisions are the same in every iteration
  // the plan allows): what RunDataLoop executes.
  struct Op {
    uint8_t kind, alu, rd, rn, rm, shiftType, shiftAmount, size;
    bool sign, pre, back;
    uint32_t imm;
  };
  std::vector<Op> ops;
};

// Iterations after the one starting with `start` that take the same path, up to `limit`, with
// the registers in `varying` (bit n: rn) holding data that changes without a constant step;
// 0 when this run of the loop moves data outside the engine's memory or misaligned (its faults
// are Unicorn's to report), nullopt when the loop is not such a loop.
std::optional<DataLoopPlan> PlanDataLoop(std::span<const LoopBlock> path,
                                         const LoopRegisters& start, const LoopRegisters& delta,
                                         uint16_t varying, const LoopMemory& memory,
                                         uint64_t limit);
// After each port read: whether the run goes on, ends with the iteration (an interrupt to take
// before the next) or ends at once (the read was refused: the processor stops there).
enum class PortStop { No, AfterIteration, Now };

// Executes `iterations` of the planned loop from `regs` (at most plan.steps), its loads and
// stores of the engine's memory on LoopMemory::own, its reads of ports through
// LoopMemory::bus, asking `stop` after each of those. Leaves the registers in `regs` and returns
// the iterations begun.
uint64_t RunDataLoop(const DataLoopPlan& plan, LoopRegisters& regs, uint64_t iterations,
                     const LoopMemory& memory, const std::function<PortStop()>& stop = {});

} // namespace vb::arm

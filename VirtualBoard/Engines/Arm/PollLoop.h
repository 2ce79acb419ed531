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
};

// Iterations after the one starting with `start` (whose first block is path[0]) that take the
// same path, up to `limit`; nullopt when the loop is not understood, does not come back to
// path[0] with `start` moved by `delta`, or reads anything in peripheral space but `poll`.
std::optional<uint64_t> LoopSteps(std::span<const LoopBlock> path, const LoopRegisters& start,
                                  const LoopRegisters& delta, const LoopPoll& poll,
                                  const LoopMemory& memory, uint64_t limit);

} // namespace vb::arm

// How far a polling loop may be taken at once: the loops the drivers' compilers make, each
// stopped short of the iteration whose path would differ, and loops that cannot be taken at
// all.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "Engines/Arm/PollLoop.h"

namespace vb::arm {
namespace {

constexpr uint32_t kCode = 0x10001000, kStatus = 0x4809C230, kData = 0x80000000;

struct Case {
  const char* what;
  std::vector<uint16_t> code;                // at kCode
  std::vector<uint32_t> blockEnds;           // offsets where the blocks of one iteration end
  std::map<unsigned, uint32_t> regs, deltas; // at the start of the iteration
  uint32_t status;                           // what the poll reads
  std::optional<uint64_t> expected;
  uint32_t cpsr = 0x20000000; // the flags the iteration leaves (C set: a count that did not borrow)
};

std::optional<uint64_t> Steps(const Case& c, uint64_t limit = 1'000'000) {
  std::vector<LoopBlock> path;
  uint32_t start = 0;
  for (uint32_t end : c.blockEnds) {
    path.push_back({kCode + start, end - start});
    start = end;
  }
  LoopRegisters regs, delta;
  regs.cpsr = c.cpsr;
  for (const auto& [r, v] : c.regs)
    regs.r[r] = v;
  for (const auto& [r, v] : c.deltas)
    delta.r[r] = v;
  uint32_t ram = 0x5A;
  const LoopMemory memory{
      [&](uint32_t address, void* out, uint32_t size) {
        if (address >= kCode && address + size <= kCode + c.code.size() * 2) {
          std::memcpy(out, reinterpret_cast<const uint8_t*>(c.code.data()) + (address - kCode),
                      size);
          return true;
        }
        if (address == kData && size == 4) {
          std::memcpy(out, &ram, 4);
          return true;
        }
        return false;
      },
      [](uint32_t address) { return address >= 0x48000000 && address < 0x4B000000; }};
  return LoopSteps(path, regs, delta, {kStatus, c.status, 4}, memory, limit);
}

TEST(PollLoop, StopsShortOfThePathsEnd) {
  // r5 = the status register, r1 a count down or r6 a count up against r7 (an equality exit, as
  // clang writes `for (i = 0; i != n; ++i)`).
  const Case cases[] = {
      {"down-counter: ldr r2,[r5]; lsls r2,#28; bmi; subs r1,#1; bne",
       {0x682A, 0x0712, 0xD400, 0x3901, 0xD1FA},
       {6, 10},
       {{5, kStatus}, {1, 1000}},
       {{1, 0xFFFFFFFF}},
       0,
       998},
      {"the same loop seeing its flag: it leaves at the first branch, nothing to spare",
       {0x682A, 0x0712, 0xD400, 0x3901, 0xD1FA},
       {6, 10},
       {{5, kStatus}, {1, 1000}},
       {{1, 0xFFFFFFFF}},
       0x8,
       0},
      {"up-counter to an equality: ldr r0,[r5]; cbnz r0; adds r6,#1; cmp r7,r6; bne",
       {0x6828, 0xB918, 0x3601, 0x42B7, 0xD1FA},
       {4, 10},
       {{5, kStatus}, {6, 100}, {7, 600}},
       {{6, 1}},
       0,
       498},
      {"a counter may not wrap: subs r6,#1; cmp r6,r7 with r6 counting down from 3",
       {0x6828, 0xB918, 0x3E01, 0x42BE, 0xD1FA},
       {4, 10},
       {{5, kStatus}, {6, 3}, {7, 0xFFFFFFF0}},
       {{6, 0xFFFFFFFF}},
       0,
       1,
       0},
      {"a store of the same value each time is no effect: str r4,[r3] with r3 = RAM",
       {0x6828, 0xB918, 0x601C, 0x3901, 0xD1FA},
       {4, 10},
       {{5, kStatus}, {1, 50}, {3, kData}, {4, 0x5A}},
       {{1, 0xFFFFFFFF}},
       0,
       48},
      {"a store of a value the loop changes is: str r1,[r3]",
       {0x6828, 0xB918, 0x6019, 0x3901, 0xD1FA},
       {4, 10},
       {{5, kStatus}, {1, 50}, {3, kData}},
       {{1, 0xFFFFFFFF}},
       0,
       std::nullopt},
      {"a call out of the loop is not a poll: blx r2",
       {0x6828, 0xB918, 0x4790, 0x3901, 0xD1FA},
       {4, 10},
       {{5, kStatus}, {1, 50}},
       {{1, 0xFFFFFFFF}},
       0,
       std::nullopt},
      {"registers that do not come back moved by one iteration's change",
       {0x682A, 0x0712, 0xD400, 0x3901, 0xD1FA},
       {6, 10},
       {{5, kStatus}, {1, 1000}},
       {{1, 0xFFFFFFFE}},
       0,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Steps(c), c.expected);
  }
  EXPECT_EQ(Steps(cases[0], 100), 100u) << "the caller's limit";
}

} // namespace
} // namespace vb::arm

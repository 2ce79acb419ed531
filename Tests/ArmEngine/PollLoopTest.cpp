// How far a polling loop may be taken at once: the loops the drivers' compilers make, each
// stopped short of the iteration whose path would differ, and loops that cannot be taken at
// all. Then loops that move data: how far, what their run leaves in memory and registers, and
// the loops that are not such loops.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "Engines/Arm/PollLoop.h"

namespace vb::arm {
namespace {

// Feeds short hand-assembled Thumb loops at kCode to the engine's loop analysis, with no processor
// running. LoopSteps gets a poll of kStatus and says how many iterations can be skipped.
// PlanDataLoop does the same for loops that move data around kData, and RunDataLoop then carries
// out the plan on the test's buffer. Registers go in as a start state plus the change of one
// iteration, and memory through callbacks. Each data case with an effect compares the run with a
// plain C++ model of the same loop.
constexpr uint32_t kCode = 0x10001000, kStatus = 0x4809C230, kData = 0x80000000;

struct Case {
  const char* what;
  std::vector<uint16_t> code;                // at kCode
  // Byte offsets from kCode, each the end of one block and the start of the next: {6, 10} means
  // blocks of 6 and 4 bytes.
  std::vector<uint32_t> blockEnds;           // offsets where the blocks of one iteration end
  std::map<unsigned, uint32_t> regs, deltas; // at the start of the iteration
  uint32_t status;                           // what the poll reads
  // No value means the loop cannot be taken at all. Zero means that it is a poll but has no
  // iteration to spare from this state.
  std::optional<uint64_t> expected;
  // The wrapping case passes 0 instead, because comparing a small r6 with 0xFFFFFFF0 does borrow
  // and leaves C clear.
  uint32_t cpsr = 0x20000000; // the flags the iteration leaves (C set: a count that did not borrow)
};

std::optional<uint64_t> Steps(const Case& c, uint64_t limit = 1'000'000) {
  std::vector<LoopBlock> path;
  uint32_t start = 0;
  for (uint32_t end : c.blockEnds) {
    // The blocks lie end to end, so each one starts where the previous one ended.
    path.push_back({kCode + start, end - start});
    start = end;
  }
  LoopRegisters regs, delta;
  regs.cpsr = c.cpsr;
  for (const auto& [r, v] : c.regs)
    regs.r[r] = v;
  for (const auto& [r, v] : c.deltas)
    delta.r[r] = v;
  // The store case writes r4 = 0x5A here, the value already present, and that is why skipping its
  // iterations loses nothing.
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
        // Everything else is unreadable, kStatus included. Its value reaches LoopSteps only
        // through the poll argument below.
        return false;
      },
      [](uint32_t address) { return address >= 0x48000000 && address < 0x4B000000; }};
  return LoopSteps(path, regs, delta, {kStatus, c.status, 4}, memory, limit);
}

// Expected counts are two below the iteration that leaves. With r1 = 1000 the 1000th iteration
// brings it to zero, and 998 are taken; r6 going from 100 to 600 needs 500, and 498 are taken.
// Status 0x8 shifted left by 28 sets the sign bit, so BMI leaves at once and the count is 0. In
// the last case the code subtracts 1 while the given change is -2, so the loop is turned down.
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
  // The first case could go on for 998 iterations, so the result of 100 comes from the limit
  // alone.
  EXPECT_EQ(Steps(cases[0], 100), 100u) << "the caller's limit";
}

// Loops that move data, in memory the engine keeps (kData..+kOwn): one iteration's code, the
// registers at its start, those that move and by how much, and those that hold data.
struct DataCase {
  const char* what;
  std::vector<uint16_t> code; // one block at kCode
  std::map<unsigned, uint32_t> regs, deltas;
  // A bit mask of the registers that hold loaded data, bit n for rn. Their values cannot be
  // described by a fixed change per iteration, so they are listed here and not in deltas.
  uint16_t varying;
  std::optional<uint64_t> expected;
  // What `iterations` of the loop from the registers leave (registers, memory), or nothing to
  // check.
  std::function<void(const std::vector<uint8_t>& before, std::vector<uint8_t>& after,
                     LoopRegisters& regs, uint64_t iterations)>
      effect = {};
};

// The size in bytes of the memory at kData. It holds 4096 halfwords, and the fill that would
// overrun it is stopped at (0x2000 - 2) / 2 = 4095.
constexpr uint32_t kOwn = 0x2000;

struct DataRig {
  // Stands for the memory at kData. A run writes straight into it, which is why the test takes a
  // copy beforehand.
  std::vector<uint8_t> own = std::vector<uint8_t>(kOwn);
  // Not owned. It must be set before the callbacks from Memory() are used, and the vector must
  // outlive them.
  const std::vector<uint16_t>* code = nullptr;
  // The word loaded by ldr r6,[pc,#252] in the pair copy. That instruction is at kCode + 2, so PC
  // reads as kCode + 4 after alignment, and adding 252 gives kCode + 0x100.
  uint32_t literal = 0xC0DE;
  std::vector<uint32_t> portReads; // a data port that gives 1, 2, 3, ...
  // The callbacks capture this rig and the result holds a raw pointer to its buffer, so the rig
  // must stay in place and alive while the result is used.
  LoopMemory Memory() {
    return {[this](uint32_t address, void* out, uint32_t size) {
              if (address >= kCode && address + size <= kCode + code->size() * 2) {
                std::memcpy(out, reinterpret_cast<const uint8_t*>(code->data()) + (address - kCode),
                            size);
                return true;
              }
              if (address == kCode + 0x100 && size == 4) { // a literal after the code
                std::memcpy(out, &literal, 4);
                return true;
              }
              return false;
            },
            [](uint32_t address) { return address >= 0x48000000 && address < 0x4B000000; },
            kData,
            kOwn,
            own.data(),
            [this](uint32_t address, unsigned) {
              // Recording the address before taking the size makes the first read return 1, so a
              // value also tells which read produced it.
              portReads.push_back(address);
              return static_cast<uint32_t>(portReads.size());
            }};
  }
};

LoopRegisters Registers(const std::map<unsigned, uint32_t>& values, uint32_t cpsr = 0) {
  LoopRegisters out;
  out.cpsr = cpsr;
  for (const auto& [r, v] : values)
    out.r[r] = v;
  return out;
}

TEST(DataLoop, IsRunToTheIterationBeforeItsExitAndLeavesWhatEachIterationWould) {
  // A fill as FillLine's tail makes it: strh r2,[r0],#2; cmp r0,r3; bne. The flags it leaves
  // each time: r0 below r3 (N and not C).
  const std::vector<uint16_t> fill = {0xF820, 0x2B02, 0x4298, 0xD1FB};
  // No value marks code that does not qualify: loaded data steering a branch or an address, or a
  // write on the bus. Zero marks a loop of the right kind whose registers do not allow a step this
  // time, such as an odd halfword address.
  const DataCase cases[] = {
      {"a fill: 100 halfwords, the last iteration leaves the loop",
       fill,
       {{0, kData}, {3, kData + 200}, {2, 0x1234ABCD}},
       {{0, 2}},
       0,
       98,
       [](const auto& before, auto& after, LoopRegisters& regs, uint64_t n) {
         after = before;
         // STRH stores only the low half of r2, least significant byte first: 0x1234ABCD leaves
         // CD, then AB.
         for (uint64_t i = 0; i < n; ++i) {
           after[2 * i] = 0xCD;
           after[2 * i + 1] = 0xAB;
         }
         regs.r[0] = kData + static_cast<uint32_t>(2 * n);
       }},
      {"a fill that would run out of the engine's memory stops short of its end",
       fill,
       {{0, kData}, {3, kData + 100000}, {2, 7}},
       {{0, 2}},
       0,
       (kOwn - 2) / 2},
      {"a conversion: ldr r4,[r1],#4; lsr.w r4,r4,#8; str r4,[r0],#4; cmp r1,r3; bne",
       {0xF851, 0x4B04, 0xEA4F, 0x2414, 0xF840, 0x4B04, 0x4299, 0xD1F7},
       {{1, kData}, {0, kData + 0x1000}, {3, kData + 200}},
       {{0, 4}, {1, 4}},
       1u << 4,
       48,
       [](const auto& before, auto& after, LoopRegisters& regs, uint64_t n) {
         after = before;
         uint32_t word = 0;
         for (uint64_t i = 0; i < n; ++i) {
           // Reading from the copy taken before the run is exact because the words go 0x1000 bytes
           // higher, clear of the source.
           std::memcpy(&word, &before[4 * i], 4);
           word >>= 8;
           std::memcpy(&after[0x1000 + 4 * i], &word, 4);
         }
         regs.r[0] = kData + 0x1000 + static_cast<uint32_t>(4 * n);
         regs.r[1] = kData + static_cast<uint32_t>(4 * n);
         regs.r[4] = word;
       }},
      {"a copy by pairs: ldmia r1!,{r4,r5}; stmia r0!,{r4,r5}; cmp r1,r3; bne; a literal "
       "added to each word (ldr r6,[pc,#..]; add r4,r6)",
       {0xC930, 0x4E3F, 0x4434, 0xC030, 0x4299, 0xD1F9},
       {{1, kData}, {0, kData + 0x1000}, {3, kData + 160}, {6, 0xC0DE}},
       {{0, 8}, {1, 8}},
       (1u << 4) | (1u << 5),
       18,
       [](const auto& before, auto& after, LoopRegisters& regs, uint64_t n) {
         after = before;
         for (uint64_t i = 0; i < 2 * n; ++i) {
           uint32_t word = 0;
           std::memcpy(&word, &before[4 * i], 4);
           // The add names only r4, the first register of the pair, so words at odd positions are
           // copied unchanged.
           if (i % 2 == 0)
             word += 0xC0DE;
           std::memcpy(&after[0x1000 + 4 * i], &word, 4);
           regs.r[4 + i % 2] = word;
         }
         regs.r[0] = kData + 0x1000 + static_cast<uint32_t>(8 * n);
         regs.r[1] = kData + static_cast<uint32_t>(8 * n);
         // r6 already held the literal at the start. Reloading it changes nothing, so it needs
         // neither a delta nor a varying bit.
         regs.r[6] = 0xC0DE;
       }},
      {"data that decides the branch: ldr r4,[r1],#4; cmp r4,r3; bne",
       {0xF851, 0x4B04, 0x429C, 0xD1FB},
       {{1, kData}, {3, 5}},
       {{1, 4}},
       1u << 4,
       std::nullopt},
      {"data as an address: ldr r4,[r1],#4; str r5,[r4]; cmp r1,r3; bne",
       {0xF851, 0x4B04, 0x6025, 0x4299, 0xD1FA},
       {{1, kData}, {3, kData + 200}},
       {{1, 4}},
       1u << 4,
       std::nullopt},
      {"a moving store outside the engine's memory (the stack): nothing to take this time",
       fill,
       {{0, 0x0FF00000}, {3, 0x0FF00000 + 200}},
       {{0, 2}},
       0,
       0},
      {"a misaligned store, strh at an odd address: Unicorn's to fault",
       fill,
       {{0, kData + 1}, {3, kData + 201}},
       {{0, 2}},
       0,
       0},
      {"a data port read on the bus each time: ldr r4,[r6]; str r4,[r0],#4; cmp r0,r3; bne",
       {0x6834, 0xF840, 0x4B04, 0x4298, 0xD1FA},
       {{0, kData}, {3, kData + 200}, {6, 0x48000000}},
       {{0, 4}},
       1u << 4,
       48,
       [](const auto& before, auto& after, LoopRegisters& regs, uint64_t n) {
         after = before;
         for (uint32_t i = 0; i < n; ++i) {
           // The first word stored must be 1, so planning may not read the port itself: an earlier
           // read would shift every value by one.
           const uint32_t word = i + 1;
           std::memcpy(&after[4 * i], &word, 4);
         }
         regs.r[0] = kData + static_cast<uint32_t>(4 * n);
         regs.r[4] = static_cast<uint32_t>(n);
       }},
      {"a write on the bus: str r4,[r6]; adds r0,#4; cmp r0,r3; bne",
       {0x6034, 0x3004, 0x4298, 0xD1FB},
       {{0, kData}, {3, kData + 200}, {6, 0x48000000}},
       {{0, 4}},
       0,
       std::nullopt},
  };
  for (const DataCase& c : cases) {
    SCOPED_TRACE(c.what);
    DataRig rig;
    rig.code = &c.code;
    // Since 7 is odd, the pattern repeats only after 256 bytes, and a word copied from a nearby
    // wrong offset shows up.
    for (size_t i = 0; i < rig.own.size(); ++i)
      rig.own[i] = static_cast<uint8_t>(i * 7 + 3);
    // N set and C clear is what comparing a pointer with an end slightly above it leaves. The
    // expected registers start from this state, so the run must also leave these flags.
    const LoopRegisters start = Registers(c.regs, 0x80000000u);
    const LoopRegisters delta = Registers(c.deltas);
    const LoopMemory memory = rig.Memory();
    const std::optional<DataLoopPlan> plan =
        PlanDataLoop(std::vector<LoopBlock>{{kCode, static_cast<uint32_t>(c.code.size() * 2)}},
                     start, delta, c.varying, memory, 1'000'000);
    // Plan and expectation are compared as optionals, so refusing a loop and planning zero steps
    // stay different results.
    ASSERT_EQ(plan ? std::optional<uint64_t>(plan->steps) : std::nullopt, c.expected);
    if (!plan || !c.effect)
      continue;
    const std::vector<uint8_t> before = rig.own;
    std::vector<uint8_t> expected;
    LoopRegisters expectedRegs = start;
    c.effect(before, expected, expectedRegs, plan->steps);
    LoopRegisters after = start;
    EXPECT_EQ(RunDataLoop(*plan, after, plan->steps, memory), plan->steps);
    EXPECT_EQ(after, expectedRegs);
    EXPECT_EQ(rig.own, expected);
    LoopRegisters again = start;
    // The plan's count is a hard bound: the caller may not ask for even one iteration more, and
    // the attempt must throw. A separate register copy keeps the checked result apart.
    EXPECT_THROW(RunDataLoop(*plan, again, plan->steps + 1, memory), std::logic_error)
        << "more than the plan allows";
    // What follows is written for the port loop, with its r0, r4 and port address, so plans
    // without port reads stop here.
    if (plan->ports.empty())
      continue;
    // A port read that ends the run with its iteration, and one that ends it at once.
    for (const PortStop how : {PortStop::AfterIteration, PortStop::Now}) {
      // Emptying the list restarts both the port's values at 1 and the count that triggers the
      // stop.
      rig.portReads.clear();
      LoopRegisters stopped = start;
      EXPECT_EQ(RunDataLoop(*plan, stopped, plan->steps, memory,
                            [&] { return rig.portReads.size() == 10 ? how : PortStop::No; }),
                10u);
      EXPECT_EQ(stopped.r[4], 10u);
      // Both ways of stopping count ten iterations and leave the tenth value in r4. Stopping at
      // once comes before the tenth store, whose write-back moves r0, so r0 has advanced 9 * 4 =
      // 36 bytes instead of 40.
      EXPECT_EQ(stopped.r[0], start.r[0] + (how == PortStop::Now ? 36 : 40));
      // Exactly ten reads, all at the port: a read made ahead of the stop would appear here as an
      // eleventh.
      EXPECT_EQ(rig.portReads, std::vector<uint32_t>(10, 0x48000000));
    }
  }
}

} // namespace
} // namespace vb::arm

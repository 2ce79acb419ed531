// The tick on the ARM engine while an image runs: with the processor's interrupts enabled
// through the CPU architectural protocol (as a firmware core does below TPL_HIGH_LEVEL), timer 3's
// interrupt reaches TickTimer's handler between two instructions of whatever call is running,
// and the interrupted call goes on as if nothing had happened. Masked, the tick waits for the
// dispatch between calls.
#include <gtest/gtest.h>

#include <array>

#include "Base/ServiceMap.h"
#include "Board.h"
#include "Clients/MmcBlockDriver.h"
#include "Clients/PmicClient.h"
#include "Clients/TimerServices.h"
#include "Soc/Pmic.h"
#include "Soc/SdCard.h"

namespace vb {
namespace {

struct Outcome {
  uint32_t status;
  uint8_t value;
  size_t ticksDuring; // notify calls between the call's first and last register access
  size_t ticks;
};

// Reads a PMIC register (two I2C transactions, a few hundred microseconds of board time) with
// a 20 us tick running.
Outcome ReadWithTick(bool interruptsEnabled) {
  Board board(BoardOptions{EngineKind::Arm});
  board.Boot({"Smbus", "PowerChip", "TickTimer"});
  TimerServices timer(board.core());
  EXPECT_EQ(timer.Start(), status::Success);
  EXPECT_EQ(timer.SetTimerPeriod(200), status::Success);
  if (interruptsEnabled)
    EXPECT_EQ(board.engine().CanonicalStatus(board.engine().CallMember(
                  board.core().CpuArchProtocol(), service::cpu::EnableInterrupt.slot,
                  {W(board.core().CpuArchProtocol())})),
              status::Success);
  EXPECT_EQ(board.core().CpuInterruptsEnabled(), interruptsEnabled);

  PmicClient pmic(board.core());
  const size_t first = board.bus().Trace().size();
  std::array<uint8_t, 1> value{};
  Outcome outcome{};
  outcome.status = pmic.Read(0x489A, value);
  outcome.value = value[0];
  const size_t last = board.bus().Trace().size();
  for (const auto& tick : timer.Ticks()) {
    ++outcome.ticks;
    if (tick.traceIndex > first && tick.traceIndex < last)
      ++outcome.ticksDuring;
  }
  return outcome;
}

TEST(AsyncTick, TheTickInterruptsARunningCallWhenInterruptsAreEnabled) {
  const Outcome masked = ReadWithTick(false);
  const Outcome enabled = ReadWithTick(true);
  // The same register value either way: the interrupted call's registers and stack came back.
  EXPECT_EQ(masked.status, status::Success);
  EXPECT_EQ(enabled.status, status::Success);
  EXPECT_EQ(enabled.value, masked.value);
  EXPECT_EQ(masked.ticksDuring, 0u);
  // 20 us ticks over the I2C traffic (tens of microseconds at the bus's 814 kHz).
  EXPECT_GE(enabled.ticksDuring, 2u);
  EXPECT_EQ(enabled.ticks, enabled.ticksDuring);
}

TEST(AsyncTick, HandlersRunMaskedAndAtTheLevelTheyRaise) {
  Board board(BoardOptions{EngineKind::Arm});
  board.Boot({"Smbus", "PowerChip", "TickTimer"});
  TimerServices timer(board.core());
  ASSERT_EQ(timer.Start(), status::Success);
  ASSERT_EQ(timer.SetTimerPeriod(200), status::Success);
  board.core().SetCpuInterrupts(true);
  PmicClient pmic(board.core());
  std::array<uint8_t, 1> value{};
  ASSERT_EQ(pmic.Read(0x489A, value), status::Success);
  ASSERT_FALSE(timer.Ticks().empty());
  // TickTimer's handler raises to TPL_HIGH_LEVEL for the notify function, and the processor
  // comes back from each interrupt with its interrupts enabled again.
  for (const auto& tick : timer.Ticks())
    EXPECT_EQ(tick.tpl, tpl::HighLevel);
  EXPECT_TRUE(board.core().CpuInterruptsEnabled());
  EXPECT_TRUE(board.core().Defects().empty());
  const auto& source = board.core().InterruptSources().at(71);
  EXPECT_EQ(source.dispatched, timer.Ticks().size());
  EXPECT_EQ(source.storms, 0u);
}

// A tick between two stores of a block's data-port loop: the interrupted loop goes on where it
// was, so the controller sees each of the block's 128 words once (a store run again after the
// interrupt would be one word more than the buffer takes).
TEST(AsyncTick, AnInterruptedBlockWriteMovesEachWordOnce) {
  Board board(BoardOptions{EngineKind::Arm});
  board.card().AttachMemory(std::vector<uint8_t>(64 * 1024, 0));
  board.Boot({"Smbus", "PowerChip", "MMC", "TickTimer"});
  MmcBlockDriver card(board.core());
  ASSERT_EQ(card.Identify(), status::Success) << card.Error();
  TimerServices timer(board.core());
  ASSERT_EQ(timer.Start(), status::Success);
  ASSERT_EQ(timer.SetTimerPeriod(50), status::Success); // 5 us: several ticks inside one block
  board.core().SetCpuInterrupts(true);

  std::vector<uint8_t> data(4 * MmcBlockDriver::BlockSize);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i * 7 + 1);
  const size_t first = board.bus().Trace().size();
  const size_t ticksBefore = timer.Ticks().size();
  ASSERT_EQ(card.WriteBlocks(3, data), status::Success);
  EXPECT_TRUE(card.Recoveries().empty()) << card.Recoveries().front();
  EXPECT_GT(timer.Ticks().size(), ticksBefore + 4);

  const auto& trace = board.bus().Trace();
  size_t dataWrites = 0, badAccesses = 0;
  for (size_t i = first; i < trace.size(); ++i)
    if (std::string_view(trace[i].name) == "MMCHS_DATA" && trace[i].dir == Dir::Write) {
      ++dataWrites;
      badAccesses += trace[i].note != 0;
    }
  EXPECT_EQ(dataWrites, 4u * 128);
  EXPECT_EQ(badAccesses, 0u);
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(card.ReadBlocks(3, back), status::Success);
  EXPECT_EQ(back, data);
}

// A Stall is the processor counting time with interrupts as its caller left them: each tick that
// falls due inside it is taken then, not one for all of them when it returns. The SMBus driver
// stalls 1 ms after each byte it writes; with a 20 us tick, fifty ticks fall inside each stall.
TEST(AsyncTick, EveryTickInsideAStallIsTakenAsItFallsDue) {
  Board board(BoardOptions{EngineKind::Arm});
  board.Boot({"Smbus", "PowerChip", "TickTimer"});
  TimerServices timer(board.core());
  ASSERT_EQ(timer.Start(), status::Success);
  ASSERT_EQ(timer.SetTimerPeriod(200), status::Success);
  board.core().SetCpuInterrupts(true);
  const size_t stallsBefore = board.core().Stalls().size();
  const size_t ticksBefore = timer.Ticks().size();
  const uint64_t start = board.clock().NowNs();
  PmicClient pmic(board.core());
  const std::array<uint8_t, 1> value{0x15};
  ASSERT_EQ(pmic.Write(0x489B, value), status::Success);
  const uint64_t ran = board.clock().NowNs() - start;
  ASSERT_GE(board.core().Stalls().size() - stallsBefore, 2u) << "the driver stalled";
  const auto ticks = timer.Ticks().subspan(ticksBefore);
  // About one a period of the call's board time (the first may come up to a period late).
  EXPECT_GE(ticks.size(), ran / 20'000 - 1) << timer.Summary(ran);
  for (size_t i = 1; i < ticks.size(); ++i)
    EXPECT_LE(ticks[i].timeNs - ticks[i - 1].timeNs, 25'000u) << "tick " << i;
  EXPECT_TRUE(board.core().Defects().empty());
}

} // namespace
} // namespace vb

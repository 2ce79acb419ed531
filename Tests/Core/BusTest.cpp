// The board's bus: who claims an address, what a fault says, the ordered trace and the budget
// that keeps a runaway poll from hanging a run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Base/Bus.h"
#include "Base/Clock.h"

namespace vb {
namespace {

// A block with a few registers that remembers what it was told.
class Regs final : public Device {
public:
  uint32_t Read(uint32_t offset, unsigned) override { return 0xA1B2C3D4u + offset; }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    writes.push_back({offset, width, value});
  }
  struct W {
    uint32_t offset;
    unsigned width;
    uint32_t value;
    bool operator==(const W&) const = default;
  };
  std::vector<W> writes;
};

class BusTest : public ::testing::Test {
protected:
  BusTest() {
    bus.Map("first", 0x48020000, 0x1000, first);
    bus.Map("second", 0x48022000, 0x100, second);
  }
  std::string FaultOf(auto&& access) {
    try {
      access();
    } catch (const BusFault& f) {
      return f.what();
    }
    return "no fault";
  }
  Bus bus;
  Regs first, second;
};

TEST_F(BusTest, AccessesReachTheClaimingBlockAtItsOffset) {
  EXPECT_EQ(bus.Read(0x48020010, 4), 0xA1B2C3E4u);
  EXPECT_EQ(bus.Read(0x480220FC, 4), 0xA1B2C3D4u + 0xFC);
  bus.Write(0x48022004, 2, 0x12345678); // a 16-bit access carries 16 bits
  bus.Write(0x48020001, 1, 0x1FF);
  EXPECT_EQ(second.writes, (std::vector<Regs::W>{{0x04, 2, 0x5678}}));
  EXPECT_EQ(first.writes, (std::vector<Regs::W>{{0x01, 1, 0xFF}}));
  EXPECT_EQ(bus.RegionName(0x48022000), "second");
  EXPECT_EQ(bus.RegionName(0x48021000), "");
}

TEST_F(BusTest, FaultsSayWhatWentWrong) {
  struct Case {
    const char* what;
    Dir dir;
    uint32_t address;
    unsigned width;
    const char* message;
  };
  const Case cases[] = {
      {"between blocks", Dir::Read, 0x48021000, 4,
       "bus fault: read of 4 bytes at 0x48021000: no device"},
      {"below every block", Dir::Write, 0x1000, 1,
       "bus fault: write of 1 byte at 0x00001000: no device"},
      {"past the last byte of a block", Dir::Read, 0x48022100, 2,
       "bus fault: read of 2 bytes at 0x48022100: no device"},
      {"misaligned", Dir::Write, 0x48020002, 4,
       "bus fault: write of 4 bytes at 0x48020002: not naturally aligned"},
      {"misaligned half word", Dir::Read, 0x48020001, 2,
       "bus fault: read of 2 bytes at 0x48020001: not naturally aligned"},
      {"odd width", Dir::Read, 0x48020000, 8,
       "bus fault: read of 8 bytes at 0x48020000: accesses are 1, 2 or 4 bytes wide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FaultOf([&] {
                if (c.dir == Dir::Read)
                  bus.Read(c.address, c.width);
                else
                  bus.Write(c.address, c.width, 0);
              }),
              c.message);
  }
  EXPECT_TRUE(bus.Trace().empty());
  EXPECT_TRUE(first.writes.empty());
}

TEST_F(BusTest, MappingsMayNotOverlap) {
  Regs other;
  EXPECT_THROW(bus.Map("overlap", 0x48020800, 0x1000, other), std::invalid_argument);
  EXPECT_THROW(bus.Map("inside", 0x48022010, 0x10, other), std::invalid_argument);
  EXPECT_THROW(bus.Map("over the start", 0x4801F000, 0x1001, other), std::invalid_argument);
  EXPECT_THROW(bus.Map("empty", 0x50000000, 0, other), std::invalid_argument);
  EXPECT_NO_THROW(bus.Map("adjacent", 0x48021000, 0x1000, other));
  EXPECT_EQ(bus.Read(0x48021FFC, 4), 0xA1B2C3D4u + 0xFFC);
}

TEST_F(BusTest, TraceKeepsOrderValueAndLevel) {
  uint8_t level = 4;
  bus.SetTplSource([&] { return level; });
  bus.Write(0x48020000, 4, 0x1A);
  level = 31;
  bus.Read(0x48020014, 1);
  ASSERT_EQ(bus.Trace().size(), 2u);
  EXPECT_EQ(Bus::Format(bus.Trace()[0]), "W32 0x48020000 = 0x0000001A  tpl 4");
  EXPECT_EQ(Bus::Format(bus.Trace()[1]), "R8 0x48020014 = 0xE8  tpl 31");

  bus.SetTracing(false);
  bus.Read(0x48020000, 2);
  EXPECT_EQ(bus.Trace().size(), 2u);
  bus.SetTracing(true);
  bus.SetTraceLimit(3);
  bus.Read(0x48020000, 2);
  bus.Read(0x48020000, 2);
  EXPECT_EQ(bus.Trace().size(), 3u);
  EXPECT_EQ(bus.TraceDropped(), 1u);
  EXPECT_EQ(Bus::Format(bus.Trace()[2]), "R16 0x48020000 = 0xC3D4  tpl 31");
  EXPECT_EQ(bus.AccessCount(), 5u);
}

TEST_F(BusTest, BudgetStopsARunawayPoll) {
  bus.ResetBudget(3);
  for (int i = 0; i < 3; ++i)
    bus.Read(0x48020014, 4);
  const std::string fault = FaultOf([&] { bus.Read(0x48020014, 4); });
  EXPECT_EQ(fault.rfind("access budget exhausted: ", 0), 0u) << fault;
  EXPECT_NE(fault.find("0x48020014"), std::string::npos);
  EXPECT_EQ(bus.Trace().size(), 3u);
  bus.ResetBudget(1);
  EXPECT_NO_THROW(bus.Write(0x48020000, 4, 1));
}

// A block with a status register that a clock event sets (pure reads) and a data register whose
// reads count (not pure).
class Flagger final : public Device {
public:
  explicit Flagger(VirtualClock& clock) : rise(clock, [this] { status = 1; }) {}
  uint32_t Read(uint32_t offset, unsigned) override {
    ++reads[offset];
    return offset == 0 ? status : reads[offset];
  }
  void Write(uint32_t, unsigned, uint32_t value) override { status = value; }
  const RegisterMap* Registers() const override { return &map; }
  const RegisterMap map{
      "the flagger",
      {{0x0, "STATUS", widths::W32, RegisterKind::ReadWrite, 0, ~0u, nullptr, {}, acts::None, true},
       {0x4, "DATA"}}};
  ClockEvent rise;
  uint32_t status = 0;
  std::map<uint32_t, unsigned> reads;
};

// A poll that a clock event ends, read by read and fast-forwarded: the same values at the same
// times, the block asked only where something can have changed.
TEST(BusFastForward, APollIsAnsweredFromItsFirstReadUntilSomethingHappens) {
  for (const bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast-forward" : "read by read");
    VirtualClock clock;
    Bus bus;
    bus.SetClock(&clock, 250);
    Flagger block(clock);
    bus.Map("flagger", 0x48000000, 0x100, block);
    bus.SetFastForward(fast);
    block.rise.At(2400); // the eleventh read, at 2500 ns, sees it
    std::vector<std::pair<uint32_t, uint64_t>> seen;
    while (bus.Read(0x48000000, 4) == 0)
      seen.push_back({0, clock.NowNs()});
    EXPECT_EQ(seen.size(), 10u);
    EXPECT_EQ(clock.NowNs(), 2750u);
    EXPECT_EQ(bus.AccessCount(), 11u);
    EXPECT_EQ(block.reads[0], fast ? 2u : 11u);
    // Reads of a register that is not pure, and a write, each reach the block.
    bus.Read(0x48000004, 4);
    EXPECT_EQ(bus.Read(0x48000004, 4), 2u);
    bus.Write(0x48000000, 4, 0);
    bus.Read(0x48000000, 4);
    bus.Read(0x48000000, 4);
    EXPECT_EQ(block.reads[0], fast ? 3u : 13u);

    std::vector<std::string> lines;
    for (const Access& a : bus.Trace())
      lines.push_back(Bus::Format(a) + (a.repeat > 1 ? " until " + std::to_string(a.lastNs) : ""));
    if (fast)
      EXPECT_EQ(lines,
                (std::vector<std::string>{
                    "R32 0x48000000 = 0x00000000 \u00D710  tpl 0 until 2250",
                    "R32 0x48000000 = 0x00000001  tpl 0", "R32 0x48000004 = 0x00000001  tpl 0",
                    "R32 0x48000004 = 0x00000002  tpl 0", "W32 0x48000000 = 0x00000000  tpl 0",
                    "R32 0x48000000 = 0x00000000 \u00D72  tpl 0 until 3750"}));
    else
      EXPECT_EQ(lines.size(), 16u);
  }
}

// The ARM engine's jump over a polling loop: counted as the reads it stands for, refused where
// an event would fall due before its last read or the budget would run out.
TEST(BusFastForward, RepeatPollCountsReadsUpToTheNextEventOnly) {
  VirtualClock clock;
  Bus bus;
  bus.SetClock(&clock, 250);
  Flagger block(clock);
  bus.Map("flagger", 0x48000000, 0x100, block);
  bus.SetFastForward(true);
  EXPECT_FALSE(bus.RepeatPoll(5)) << "no poll yet";
  block.rise.At(10'000);
  bus.Read(0x48000000, 4); // at 0
  EXPECT_FALSE(bus.RepeatPoll(40)) << "the 40th read would come at 10000 ns, with the event";
  EXPECT_TRUE(bus.RepeatPoll(39));
  EXPECT_EQ(clock.NowNs(), 10'000u);
  EXPECT_EQ(bus.AccessCount(), 40u);
  EXPECT_EQ(bus.Trace().back().repeat, 40u);
  EXPECT_EQ(bus.Trace().back().lastNs, 9750u);
  EXPECT_EQ(block.status, 1u) << "the event ran after the last read";
  EXPECT_FALSE(bus.RepeatPoll(1)) << "an event ran: the poll is over";
  EXPECT_EQ(bus.Read(0x48000000, 4), 1u);
  bus.ResetBudget(10);
  bus.Read(0x48000000, 4);
  EXPECT_FALSE(bus.RepeatPoll(10));
  EXPECT_TRUE(bus.RepeatPoll(9));
  EXPECT_THROW(bus.Read(0x48000000, 4), BusFault);
  bus.SetFastForward(false);
  bus.ResetBudget(100);
  bus.Read(0x48000000, 4);
  EXPECT_FALSE(bus.RepeatPoll(1)) << "fast-forward is off";
}

} // namespace
} // namespace vb

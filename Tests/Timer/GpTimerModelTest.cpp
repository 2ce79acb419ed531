// The general-purpose timer model on its own: counting against board time, overflow, the
// interrupt line, write-1-to-clear status and the bus contract.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "Base/Bus.h"
#include "Base/Clock.h"
#include "Soc/GpTimer.h"

namespace vb {
namespace {

// Checks the timer registers against a virtual clock, with no engine or firmware core involved, so
// every expected value follows from register writes and elapsed nanoseconds. The fixture maps the
// timers on a bus and logs interrupt line changes as pairs of line and level. A test programs a
// timer through W, moves time forward, then compares what R returns with the logged lines and the
// clock's next event. Load and counter are written before the start bit, because counting begins
// with that write.
constexpr uint32_t kTimer3 = 0x48034000;

class GpTimerModel : public ::testing::Test {
protected:
  GpTimerModel()
      : timers_(clock_, [this](unsigned line, bool level) { lines_.emplace_back(line, level); }) {
    timers_.MapOn(bus_);
  }

  void W(uint32_t offset, uint32_t value, uint32_t base = kTimer3) {
    bus_.Write(base + offset, 4, value);
  }
  uint32_t R(uint32_t offset, uint32_t base = kTimer3) { return bus_.Read(base + offset, 4); }
  // Programs an auto-reloading tick from `load`, overflow interrupt enabled.
  void StartTick(uint32_t load) {
    // TCRR sets the length of the first interval and TLDR that of the later ones, since the load
    // value enters the counter only at overflow. Both get the same value so that all intervals are
    // equal.
    W(GpTimer::TLDR, load);
    W(GpTimer::TCRR, load);
    W(GpTimer::IRQENABLE_SET, GpTimer::OVF_IT.Mask());
    W(GpTimer::TCLR, GpTimer::ST.Mask() | GpTimer::AR.Mask());
  }
  // Takes an absolute time, which must not lie before the current one: the unsigned difference
  // would wrap to a huge step.
  void AdvanceTo(uint64_t ns) { clock_.Advance(ns - clock_.NowNs()); }

  VirtualClock clock_;
  Bus bus_;
  std::vector<std::pair<unsigned, bool>> lines_;
  // Declared last because its constructor takes clock_ and its callback appends to lines_, so both
  // must exist before it and outlive it.
  GpTimers timers_;
};

TEST_F(GpTimerModel, OverflowFallsDueAfterTheProgrammedCountAndRaisesLine71) {
  StartTick(0xFFFA2199); // 384615 counts of 26 ns
  EXPECT_EQ(clock_.NextEventNs(), 9'999'990u);

  // One nanosecond early, only 384614 counts are complete, which leaves the counter at its last
  // value before the wrap.
  AdvanceTo(9'999'989);
  EXPECT_EQ(R(GpTimer::TCRR), 0xFFFFFFFFu);
  EXPECT_EQ(R(GpTimer::IRQSTATUS), 0u);
  EXPECT_TRUE(lines_.empty());

  AdvanceTo(9'999'990);
  EXPECT_EQ(R(GpTimer::IRQSTATUS), GpTimer::OVF_IT.Mask());
  EXPECT_EQ(R(GpTimer::TCRR), 0xFFFA2199u); // reloaded
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], std::make_pair(71u, true));

  W(GpTimer::IRQSTATUS, 7);
  EXPECT_EQ(R(GpTimer::IRQSTATUS), 0u);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1], std::make_pair(71u, false));
  // The second deadline is exactly twice the first: the reload happens at the overflow itself, and
  // acknowledging the flag does not restart the interval.
  EXPECT_EQ(clock_.NextEventNs(), 2 * 9'999'990u);
}

// The prescaler divides the 26 ns input by 2^(PTV+1) while PRE is set, and only then; with
// compare on, the match flag rises when the counter reaches TMAR.
TEST_F(GpTimerModel, ThePrescalerAndTheCompareTakeEffect) {
  struct Case {
    uint32_t tclr;
    uint64_t countNs;
  } cases[] = {
      {0, 26},
      {3u << GpTimer::PTV.lsb, 26}, // a prescaler value without PRE does nothing
      {GpTimer::PRE.Mask(), 52},
      {GpTimer::PRE.Mask() | (7u << GpTimer::PTV.lsb), 26 * 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tclr);
    // Stop the timer and drop the flags of the previous case, or its overflow would still show in
    // the status.
    W(GpTimer::TCLR, 0);
    W(GpTimer::IRQSTATUS, 7);
    W(GpTimer::TLDR, 0xFFFFFF00);
    W(GpTimer::TCRR, 0xFFFFFF00);
    // The match interrupt is enabled too, because IRQSTATUS hides flags that are not enabled and
    // the check for no match would then prove nothing.
    W(GpTimer::IRQENABLE_SET, GpTimer::OVF_IT.Mask() | GpTimer::MAT_IT.Mask());
    W(GpTimer::TCLR, GpTimer::ST.Mask() | GpTimer::AR.Mask() | c.tclr);
    EXPECT_EQ(timers_.Timer(3).CountNs(), c.countNs);
    // From 0xFFFFFF00 there are 256 counts to the overflow: 6656 ns at 26 ns a count, 13312 ns
    // with PRE alone.
    EXPECT_EQ(clock_.NextEventNs() - clock_.NowNs(), 256 * c.countNs);
    AdvanceTo(clock_.NowNs() + 256 * c.countNs);
    EXPECT_EQ(R(GpTimer::IRQSTATUS), GpTimer::OVF_IT.Mask()) << "no match without compare";
  }
  W(GpTimer::TCLR, 0);
  W(GpTimer::IRQSTATUS, 7);
  W(GpTimer::TMAR, 0xFFFFFF10);
  W(GpTimer::TCRR, 0xFFFFFF00);
  W(GpTimer::TCLR, GpTimer::ST.Mask() | GpTimer::CE.Mask());
  // The match value is 16 counts above the start, so after 15 counts the counter is at 0xFFFFFF0F
  // and the flag must still be down.
  AdvanceTo(clock_.NowNs() + 15 * 26);
  EXPECT_EQ(R(GpTimer::IRQSTATUS), 0u);
  AdvanceTo(clock_.NowNs() + 26);
  EXPECT_EQ(R(GpTimer::IRQSTATUS), GpTimer::MAT_IT.Mask());
}

// A 13 ns step is less than one count, so the remainder has to carry over between steps; rounding
// each step down would leave the counter at 0.
TEST_F(GpTimerModel, CountingInSmallStepsMatchesOneLargeStep) {
  W(GpTimer::TCRR, 0);
  W(GpTimer::TCLR, GpTimer::ST.Mask());
  for (int i = 0; i < 100; ++i)
    clock_.Advance(13); // half a count at a time
  EXPECT_EQ(R(GpTimer::TCRR), 50u);
  clock_.Advance(25); // one ns short of the next count
  EXPECT_EQ(R(GpTimer::TCRR), 50u);
  clock_.Advance(1);
  EXPECT_EQ(R(GpTimer::TCRR), 51u);
}

TEST_F(GpTimerModel, LongStepCountsEveryOverflowAndKeepsThePhase) {
  StartTick(0xFFFFFFF0); // 16 counts, 416 ns
  // Ten full intervals and three counts in a single step: the counter must end three above its
  // load value, with the next overflow still on the 416 ns grid.
  AdvanceTo(10 * 416 + 3 * 26);
  auto& t = timers_.Timer(3);
  EXPECT_EQ(t.Overflows(), 10u);
  EXPECT_EQ(R(GpTimer::TCRR), 0xFFFFFFF3u);
  EXPECT_EQ(clock_.NextEventNs(), 11u * 416);
}

TEST_F(GpTimerModel, OneShotStopsAtOverflow) {
  // Two counts before the wrap, so the overflow comes at 52 ns. Without AR the timer stops there,
  // and the rest of the 1000 ns must not move the counter from 0.
  W(GpTimer::TCRR, 0xFFFFFFFE);
  W(GpTimer::TCLR, GpTimer::ST.Mask());
  AdvanceTo(1000);
  EXPECT_EQ(R(GpTimer::TCLR) & GpTimer::ST.Mask(), 0u);
  EXPECT_EQ(R(GpTimer::TCRR), 0u);
  EXPECT_EQ(R(GpTimer::IRQSTATUS_RAW), GpTimer::OVF_IT.Mask());
  EXPECT_EQ(R(GpTimer::IRQSTATUS), 0u); // not enabled: no line either
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(clock_.NextEventNs(), UINT64_MAX);
}

TEST_F(GpTimerModel, StoppedCounterHoldsItsValue) {
  W(GpTimer::TCRR, 100);
  W(GpTimer::TCLR, GpTimer::ST.Mask());
  // 260 ns are ten counts, which take the counter from 100 to 110 before the stop.
  AdvanceTo(260);
  W(GpTimer::TCLR, 0);
  AdvanceTo(1'000'000);
  EXPECT_EQ(R(GpTimer::TCRR), 110u);
  EXPECT_EQ(clock_.NextEventNs(), UINT64_MAX);
}

TEST_F(GpTimerModel, StatusIsWriteOneToClearPerFlag) {
  W(GpTimer::IRQENABLE_SET, GpTimer::Events);
  W(GpTimer::IRQSTATUS_RAW, GpTimer::Events); // raise all three
  EXPECT_EQ(R(GpTimer::IRQSTATUS), 7u);
  W(GpTimer::IRQSTATUS, GpTimer::OVF_IT.Mask());
  EXPECT_EQ(R(GpTimer::IRQSTATUS), GpTimer::MAT_IT.Mask() | GpTimer::TCAR_IT.Mask());
  // Writing zero selects no flag, so the two that remain must survive it.
  W(GpTimer::IRQSTATUS, 0);
  EXPECT_EQ(R(GpTimer::IRQSTATUS), GpTimer::MAT_IT.Mask() | GpTimer::TCAR_IT.Mask());
  EXPECT_TRUE(timers_.Timer(3).LineLevel());
  W(GpTimer::IRQENABLE_CLR, GpTimer::Events); // masking drops the line, flags stay raw
  EXPECT_FALSE(timers_.Timer(3).LineLevel());
  EXPECT_EQ(R(GpTimer::IRQSTATUS), 0u);
  EXPECT_EQ(R(GpTimer::IRQSTATUS_RAW), GpTimer::MAT_IT.Mask() | GpTimer::TCAR_IT.Mask());
}

TEST_F(GpTimerModel, StuckFlagsIgnoreTheClearAndKeepTheLineHigh) {
  timers_.Timer(3).faults().stuckFlags = true;
  StartTick(0xFFFFFFF0);
  AdvanceTo(416);
  W(GpTimer::IRQSTATUS, 7);
  EXPECT_EQ(R(GpTimer::IRQSTATUS), GpTimer::OVF_IT.Mask());
  EXPECT_TRUE(timers_.Timer(3).LineLevel());
}

TEST_F(GpTimerModel, BusContract) {
  struct Case {
    const char* what;
    uint32_t address;
    unsigned width;
    bool write;
  };
  const Case faults[] = {
      {"16-bit read of the counter", kTimer3 + GpTimer::TCRR, 2, false},
      {"8-bit write of the status", kTimer3 + GpTimer::IRQSTATUS, 1, true},
      {"unimplemented offset", kTimer3 + 0x5C, 4, false},
      {"write of the read-only revision", kTimer3 + GpTimer::TIDR, 4, true},
  };
  // The refused accesses come first, so the reset values read afterwards also show that they left
  // those registers alone.
  for (const auto& c : faults) {
    SCOPED_TRACE(c.what);
    if (c.write)
      EXPECT_THROW(bus_.Write(c.address, c.width, 1), BusFault);
    else
      EXPECT_THROW(bus_.Read(c.address, c.width), BusFault);
  }
  // Reset values.
  EXPECT_EQ(R(GpTimer::TCLR), 0u);
  EXPECT_EQ(R(GpTimer::TCRR), 0u);
  EXPECT_EQ(R(GpTimer::TLDR), 0u);
  EXPECT_EQ(R(GpTimer::IRQENABLE_SET), 0u);
  EXPECT_EQ(R(GpTimer::IRQSTATUS_RAW), 0u);
}

TEST_F(GpTimerModel, EveryTimerHasItsBlockAndLine) {
  for (unsigned n = 1; n <= GpTimers::Count; ++n) {
    SCOPED_TRACE(n);
    uint32_t base = GpTimers::Bases[n - 1];
    // Earlier timers keep their lines high, so the log is emptied to leave just the one change
    // this timer causes.
    lines_.clear();
    // The load value differs for each timer, so a write that reached another timer's block would
    // show.
    W(GpTimer::TLDR, 0x1000 + n, base);
    EXPECT_EQ(timers_.Timer(n).Load(), 0x1000 + n);
    EXPECT_EQ(R(GpTimer::TIDR, base), GpTimer::Revision);
    W(GpTimer::IRQENABLE_SET, GpTimer::MAT_IT.Mask(), base);
    W(GpTimer::IRQSTATUS_RAW, GpTimer::MAT_IT.Mask(), base);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], std::make_pair(68 + n, true));
  }
  // The loop takes its addresses from the table itself, so a few entries are pinned to literals.
  // The index is the timer number less one: 11 is timer 12, and 7 and 8 are timers 8 and 9.
  EXPECT_EQ(GpTimers::Bases[11], 0x48304000u);
  EXPECT_EQ(GpTimers::Bases[7], 0x4903E000u);
  EXPECT_EQ(GpTimers::Bases[8], 0x4803E000u);
}

} // namespace
} // namespace vb

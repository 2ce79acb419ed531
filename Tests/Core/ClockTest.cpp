// Board time and its event queue: what runs when time moves, in which order and at which time,
// and what a model that posts its events, or a timed model that says when its next one is, sees.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Base/Bus.h"
#include "Base/Clock.h"

namespace vb {
namespace {

struct Ran {
  std::string name;
  uint64_t atNs;
  bool operator==(const Ran&) const = default;
  friend void PrintTo(const Ran& r, std::ostream* os) { *os << r.name << "@" << r.atNs; }
};

class ClockTest : public ::testing::Test {
protected:
  // An event that notes its name and the clock's time when it runs.
  std::unique_ptr<ClockEvent> Noting(std::string name) {
    return std::make_unique<ClockEvent>(clock, [this, name] {
      ran.push_back({name, clock.NowNs()});
    });
  }
  VirtualClock clock;
  std::vector<Ran> ran;
};

TEST_F(ClockTest, EventsRunInTimeOrderAtTheirOwnTimeAndOnlyWhenDue) {
  auto a = Noting("a"), b = Noting("b"), c = Noting("c"), d = Noting("d");
  c->At(3000);
  a->At(1000);
  d->At(2000);
  b->At(2000); // due with d, posted after it
  EXPECT_EQ(clock.NextEventNs(), 1000u);
  clock.Advance(999);
  EXPECT_TRUE(ran.empty());
  clock.Advance(1500);
  EXPECT_EQ(ran, (std::vector<Ran>{{"a", 1000}, {"d", 2000}, {"b", 2000}}));
  EXPECT_EQ(clock.NowNs(), 2499u);
  EXPECT_EQ(clock.NextEventNs(), 3000u);
  EXPECT_TRUE(c->Pending());
  EXPECT_FALSE(a->Pending());
  EXPECT_EQ(a->TimeNs(), ClockEvent::Never);
}

TEST_F(ClockTest, PostingAgainMovesAnEventAndCancelledOnesNeverRun) {
  struct Case {
    const char* what;
    std::function<void(ClockEvent&, ClockEvent&)> act;
    std::vector<Ran> expected;
  } cases[] = {
      {"moved earlier", [](ClockEvent& x, ClockEvent&) { x.After(100); }, {{"x", 100}, {"y", 500}}},
      {"moved later", [](ClockEvent& x, ClockEvent&) { x.After(900); }, {{"y", 500}, {"x", 900}}},
      {"cancelled", [](ClockEvent& x, ClockEvent&) { x.Cancel(); }, {{"y", 500}}},
      {"both cancelled",
       [](ClockEvent& x, ClockEvent& y) {
         y.Cancel();
         x.Cancel();
       },
       {}},
      {"posted in the past: runs at the next move of time",
       [this](ClockEvent& x, ClockEvent&) {
         clock.Advance(50);
         x.At(10);
       },
       {{"x", 50}, {"y", 500}}},
      {"relative to now",
       [](ClockEvent& x, ClockEvent&) { x.After(ClockEvent::Never); },
       {{"y", 500}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ran.clear();
    const uint64_t start = clock.NowNs();
    {
      auto x = Noting("x"), y = Noting("y");
      x->At(start + 300);
      y->At(start + 500);
      std::vector<Ran> shifted;
      for (const Ran& r : c.expected)
        shifted.push_back({r.name, r.atNs + start});
      c.act(*x, *y);
      clock.Advance(start + 1000 - clock.NowNs());
      EXPECT_EQ(ran, shifted);
    }
    EXPECT_EQ(clock.PendingEvents(), 0u);
  }
}

TEST_F(ClockTest, AnEventMayPostOthersButNotMoveTime) {
  auto late = Noting("late");
  ClockEvent chain(clock, [&] {
    ran.push_back({"chain", clock.NowNs()});
    late->After(10);
    if (clock.NowNs() < 300)
      chain.After(100);
  });
  chain.At(100);
  clock.Advance(1000);
  EXPECT_EQ(ran, (std::vector<Ran>{{"chain", 100},
                                   {"late", 110},
                                   {"chain", 200},
                                   {"late", 210},
                                   {"chain", 300},
                                   {"late", 310}}));

  ClockEvent mover(clock, [&] { clock.Advance(1); });
  mover.After(5);
  EXPECT_THROW(clock.Advance(10), std::logic_error);
  ClockEvent forever(clock, [&] { forever.At(clock.NowNs()); });
  forever.After(1);
  EXPECT_THROW(clock.Advance(1), std::logic_error) << "an event that keeps posting for now";
}

// A model that says when its next event is, the other way onto the clock.
class Countdown final : public Device, public TimedDevice {
public:
  uint64_t NextEventNs(uint64_t) const override { return dueNs; }
  void AdvanceTo(uint64_t nowNs) override {
    advanced.push_back(nowNs);
    if (dueNs <= nowNs)
      dueNs = UINT64_MAX;
  }
  uint32_t Read(uint32_t, unsigned) override { return 0; }
  void Write(uint32_t, unsigned, uint32_t value) override { dueNs = value; }
  uint64_t dueNs = UINT64_MAX;
  std::vector<uint64_t> advanced;
};

TEST_F(ClockTest, ATimedModelIsAskedAfterEachBusAccessAndAdvancedOnlyWhenDue) {
  Countdown model;
  clock.Attach(model);
  Bus bus;
  bus.SetClock(&clock, 250);
  bus.Map("countdown", 0x48000000, 0x100, model);
  bus.Read(0x48000000, 4);
  EXPECT_EQ(clock.NextEventNs(), ClockEvent::Never);
  bus.Write(0x48000000, 4, 2000); // at 250 ns
  EXPECT_EQ(clock.NextEventNs(), 2000u);
  for (int i = 0; i < 5; ++i) // up to 1750 ns
    bus.Read(0x48000004, 4);
  EXPECT_TRUE(model.advanced.empty()) << "nothing due: nothing runs";
  clock.Advance(5000);
  EXPECT_EQ(model.advanced, (std::vector<uint64_t>{2000}));
  // Changed behind the bus's back: the model says so.
  model.dueNs = clock.NowNs() + 10;
  model.Reschedule();
  clock.Advance(10);
  EXPECT_EQ(model.advanced.size(), 2u);
  EXPECT_THROW(clock.Attach(model), std::logic_error);

  // A follower is brought to every new time, events or not, after the events due on the way.
  Countdown follower;
  clock.Follow(follower);
  model.dueNs = clock.NowNs() + 5;
  model.Reschedule();
  const uint64_t start = clock.NowNs();
  clock.Advance(3);
  clock.Advance(0);
  clock.Advance(7);
  EXPECT_EQ(follower.advanced, (std::vector<uint64_t>{start + 3, start + 3, start + 10}));
  EXPECT_EQ(model.advanced.back(), start + 5);
}

} // namespace
} // namespace vb

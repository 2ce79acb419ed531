// The platform's hardware-interrupt protocol and the dispatcher behind it: registration rules,
// injected failures, and handlers called for level-triggered lines as board time runs.
#include <gtest/gtest.h>

#include <vector>

#include "Core/CoreFixture.h"

namespace vb::test {
namespace {

// Held as plain unsigned values, the members can key the injected failures and be compared with
// the member number each recorded call carries.
constexpr unsigned Register = InterruptMember::Register, Enable = InterruptMember::Enable,
                   Disable = InterruptMember::Disable, State = InterruptMember::GetState,
                   End = InterruptMember::EndOfInterrupt;
// The storm test also spells this number out in the defect text it looks for, so the two must
// change together.
constexpr unsigned kLine = 71;

// Tests act as both driver and device: Interrupt() makes the protocol calls, SetInterruptLine()
// moves the device's line, and DispatchInterrupts() or RunFor() delivers what is pending. Results
// are read back from the core's per-source state, its call log, its defects and the calls recorded
// here.
class Interrupts : public CoreFixture {
protected:
  // A handler that records its calls and, unless told otherwise, drops the line like a driver
  // clearing its device's flags.
  Addr Handler(bool clears = true) {
    return engine.AddFunction([this, clears](std::span<const Arg> args) {
      // Level and time are captured on entry, before the line is dropped.
      calls.push_back({args[0].value, args[1].value, core.Tpl(), clock.NowNs()});
      // A line left up keeps the source pending after the handler returns, which the storm test
      // relies on.
      if (clears)
        core.SetInterruptLine(static_cast<unsigned>(args[0].value), false);
      return uint64_t{0};
    });
  }
  struct Call {
    uint64_t source, context;
    uint8_t tpl;
    uint64_t timeNs;
  };
  std::vector<Call> calls;
};

TEST_P(Interrupts, RegistrationRules) {
  const Addr h = Handler(), other = Handler();
  struct Step {
    const char* what;
    Addr handler;
    uint32_t status;
    Addr registered;
  };
  // The steps share one source and build on each other, so their order matters. The last column is
  // the handler expected afterwards: a refused step must leave the earlier one in place.
  const Step steps[] = {
      {"null while none is registered", 0, status::InvalidParameter, 0},
      {"a handler", h, status::Success, h},
      {"another while one is registered", other, status::AlreadyStarted, h},
      {"null unregisters", 0, status::Success, 0},
      {"a handler again", other, status::Success, other},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(Interrupt(Register, kLine, s.handler), s.status);
    EXPECT_EQ(core.InterruptSources().at(kLine).handler, s.registered);
  }
  // Source numbers run from 0, so the count itself is the first one out of range.
  EXPECT_EQ(Interrupt(Register, Core::InterruptSourceCount, h), status::InvalidParameter);
  // Refused calls are logged too: five steps plus the out-of-range call make six, and index 2 is
  // the third step.
  EXPECT_EQ(core.InterruptCalls().size(), 6u);
  EXPECT_EQ(core.InterruptCalls()[2].status, status::AlreadyStarted);
}

TEST_P(Interrupts, EnableDisableAndStateAreRecorded) {
  const Addr state = engine.ImageVariable(1);
  // 0x55 is neither 0 nor 1, so reading 0 afterwards proves that GetState wrote the variable.
  engine.WriteValue<uint8_t>(state, 0x55);
  EXPECT_EQ(Interrupt(State, kLine, state), status::Success);
  EXPECT_EQ(engine.ReadValue<uint8_t>(state), 0u);
  EXPECT_EQ(Interrupt(Enable, kLine), status::Success);
  EXPECT_EQ(Interrupt(State, kLine, state), status::Success);
  EXPECT_EQ(engine.ReadValue<uint8_t>(state), 1u);
  EXPECT_EQ(Interrupt(Disable, kLine), status::Success);
  EXPECT_FALSE(core.InterruptSources().at(kLine).enabled);
  // The null pointer is refused but still logged, hence the third State in the list below.
  EXPECT_EQ(Interrupt(State, kLine, 0), status::InvalidParameter);
  EXPECT_EQ(Interrupt(End, kLine), status::Success);
  EXPECT_EQ(core.InterruptSources().at(kLine).ended, 1u);

  std::vector<unsigned> members;
  for (const auto& c : core.InterruptCalls()) {
    members.push_back(c.member);
    EXPECT_EQ(c.source, kLine);
  }
  EXPECT_EQ(members, (std::vector<unsigned>{State, Enable, State, Disable, State, End}));
}

TEST_P(Interrupts, InjectedFailuresReturnTheStatusAndDoNothing) {
  const Addr h = Handler();
  for (unsigned member : {Register, Enable, Disable, State, End}) {
    SCOPED_TRACE(member);
    core.faults().interruptFails[member] = status::DeviceError;
    const Addr state = engine.ImageVariable(1);
    engine.WriteValue<uint8_t>(state, 0x55);
    // Register gets a usable handler and GetState a usable pointer, so only the injected fault can
    // explain the error.
    EXPECT_EQ(Interrupt(member, kLine, member == Register ? h : state), status::DeviceError);
    EXPECT_EQ(core.InterruptCalls().back().member, member);
    EXPECT_EQ(core.InterruptCalls().back().status, status::DeviceError);
    EXPECT_EQ(engine.ReadValue<uint8_t>(state), 0x55u);
    core.faults().interruptFails.clear();
  }
  const auto& sources = core.InterruptSources();
  // The source may have no entry at all, since no call took effect; an entry in its initial state
  // is equally acceptable.
  if (auto it = sources.find(kLine); it != sources.end()) {
    EXPECT_EQ(it->second.handler, 0u);
    EXPECT_FALSE(it->second.enabled);
    EXPECT_EQ(it->second.ended, 0u);
  }
}

TEST_P(Interrupts, DispatchCallsTheHandlerOfAPendingEnabledSourceAndEndsIt) {
  ASSERT_EQ(Interrupt(Register, kLine, Handler()), status::Success);
  core.SetInterruptLine(kLine, true);
  core.DispatchInterrupts(); // not enabled yet: stays pending
  EXPECT_TRUE(calls.empty());

  ASSERT_EQ(Interrupt(Enable, kLine), status::Success);
  core.DispatchInterrupts();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].source, kLine);
  EXPECT_EQ(calls[0].context, 0u);
  // Dispatching does not raise the level by itself: the handler runs at 4, TPL_APPLICATION.
  EXPECT_EQ(calls[0].tpl, 4u);
  const auto& source = core.InterruptSources().at(kLine);
  EXPECT_EQ(source.dispatched, 1u);
  // This handler never calls EndOfInterrupt, so the one counted here comes from the dispatcher.
  EXPECT_EQ(source.ended, 1u);
  EXPECT_FALSE(source.line);

  core.DispatchInterrupts(); // nothing pending any more
  EXPECT_EQ(calls.size(), 1u);
}

TEST_P(Interrupts, NothingIsDispatchedAtHighLevel) {
  ASSERT_EQ(Interrupt(Register, kLine, Handler()), status::Success);
  ASSERT_EQ(Interrupt(Enable, kLine), status::Success);
  RaiseTpl(31);
  // Raised while masked, the line is not lost: it stays up and is handled once after the level
  // drops.
  core.SetInterruptLine(kLine, true);
  core.DispatchInterrupts();
  EXPECT_TRUE(calls.empty());
  RestoreTpl(4);
  core.DispatchInterrupts();
  EXPECT_EQ(calls.size(), 1u);
}

// What wakes a processor waiting for an interrupt: an enabled source's line, whether or not the
// level lets it be taken.
TEST_P(Interrupts, AnEnabledSourcesLineIsPendingEvenWhereItIsNotTaken) {
  ASSERT_EQ(Interrupt(Register, kLine, Handler()), status::Success);
  core.SetInterruptLine(kLine, true);
  EXPECT_FALSE(core.InterruptPending()) << "a disabled source";
  ASSERT_EQ(Interrupt(Enable, kLine), status::Success);
  EXPECT_TRUE(core.InterruptPending());
  RaiseTpl(31);
  EXPECT_TRUE(core.InterruptPending()) << "masked at TPL_HIGH_LEVEL";
  RestoreTpl(4);
  core.SetInterruptLine(kLine, false);
  EXPECT_FALSE(core.InterruptPending());
}

TEST_P(Interrupts, ALineThatNeverDropsIsReportedNotAHang) {
  ASSERT_EQ(Interrupt(Register, kLine, Handler(/*clears=*/false)), status::Success);
  ASSERT_EQ(Interrupt(Enable, kLine), status::Success);
  core.SetInterruptLine(kLine, true);
  core.DispatchInterrupts();
  // With the line never dropping, the dispatcher calls and ends the interrupt up to the bound,
  // then gives up, recording one storm and one defect for the whole run rather than one per call.
  EXPECT_EQ(calls.size(), Core::InterruptStormBound);
  const auto& source = core.InterruptSources().at(kLine);
  EXPECT_EQ(source.storms, 1u);
  EXPECT_EQ(source.ended, Core::InterruptStormBound);
  ASSERT_EQ(core.Defects().size(), 1u);
  EXPECT_NE(core.Defects()[0].find("interrupt 71 stayed asserted"), std::string::npos);
}

TEST_P(Interrupts, AHandlerThatLeavesTheLevelRaisedIsADefect) {
  const Addr h = engine.AddFunction([this](std::span<const Arg>) {
    RaiseTpl(31);
    // Dropping the line leaves the unrestored level as the only defect to report.
    core.SetInterruptLine(kLine, false);
    return uint64_t{0};
  });
  ASSERT_EQ(Interrupt(Register, kLine, h), status::Success);
  ASSERT_EQ(Interrupt(Enable, kLine), status::Success);
  core.SetInterruptLine(kLine, true);
  core.DispatchInterrupts();
  ASSERT_EQ(core.Defects().size(), 1u);
  EXPECT_NE(core.Defects()[0].find("returned at task priority level 31"), std::string::npos);
}

// A timer-like model: raises its line every `period` ns of board time.
class Ticker final : public TimedDevice {
public:
  Ticker(Core& core, uint64_t period) : core_(core), period_(period) {}
  uint64_t NextEventNs(uint64_t) const override { return next_; }
  void AdvanceTo(uint64_t now) override {
    // Catches up on every period passed and leaves next_ beyond now. With a period of 1,000,000
    // and now at 2,500,000, it raises the line for 1,000,000 and 2,000,000 and next_ becomes
    // 3,000,000.
    while (next_ <= now) {
      core_.SetInterruptLine(kLine, true);
      next_ += period_;
    }
  }

private:
  Core& core_;
  // period_ must stay declared before next_, whose initializer reads it; the first event is thus
  // one period in, not at 0.
  uint64_t period_, next_ = period_;
};

TEST_P(Interrupts, RunForDispatchesEachEventAtItsTime) {
  Ticker ticker(core, 1'000'000);
  clock.Attach(ticker);
  ASSERT_EQ(Interrupt(Register, kLine, Handler()), status::Success);
  ASSERT_EQ(Interrupt(Enable, kLine), status::Success);
  // Events fall at 1 to 10 ms; the eleventh, at 11 ms, lies past the end. Call i must be stamped
  // (i + 1) ms, so time has to stop at each event instead of dispatching once at the end.
  core.RunFor(10'500'000);
  ASSERT_EQ(calls.size(), 10u);
  for (size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(calls[i].timeNs, (i + 1) * 1'000'000) << i;
  EXPECT_EQ(clock.NowNs(), 10'500'000u);
  core.RunFor(0);
  EXPECT_EQ(calls.size(), 10u);
}

// Interrupts arrive between image calls only: a model that tried to dispatch while a service call
// is in progress (here, from inside a Stall) is a board bug and says so.
TEST_P(Interrupts, NoDispatchInsideAServiceCall) {
  class Dispatcher final : public TimedDevice {
  public:
    explicit Dispatcher(Core& core) : core_(core) {}
    // An event is always due one nanosecond ahead, so even the shortest Stall reaches AdvanceTo
    // while the service is running.
    uint64_t NextEventNs(uint64_t now) const override { return now + 1; }
    void AdvanceTo(uint64_t) override { core_.DispatchInterrupts(); }

  private:
    Core& core_;
  } dispatcher(core);
  clock.Attach(dispatcher);
  EXPECT_THROW(engine.Service(Boot(BootService::Stall), {W(1)}), std::logic_error);
}

INSTANTIATE_BOTH_POINTER_SIZES(Interrupts);

} // namespace
} // namespace vb::test

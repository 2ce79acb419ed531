// The platform's interrupt controller: the hardware-interrupt protocol images register their
// handlers through, the lines the models drive, and the dispatcher that calls the handlers as
// board time runs.
#include <algorithm>

#include "Base/Bus.h"
#include "Base/ServiceMap.h"
#include "Base/Util.h"
#include "Core/Core.h"

namespace vb {

namespace {
// Events a model may report due at one instant before the clock is deemed stuck.
constexpr unsigned kSameTimeBound = 1000;
} // namespace

// An injected failure wins over the range check, and either one keeps work from running, so a
// failing call leaves the source as it was. work runs only once source is known to be below
// InterruptSourceCount.
uint32_t Core::InterruptMember(unsigned member, uint64_t source, std::function<uint32_t()> work) {
  uint32_t s;
  if (auto fail = faults_.interruptFails.find(member); fail != faults_.interruptFails.end())
    s = fail->second;
  else if (source >= InterruptSourceCount)
    s = status::InvalidParameter;
  else
    s = work();
  // Failed calls are logged too. The trace length records how much bus traffic came before the
  // call, so the two logs can be put in order.
  interruptCalls_.push_back({member, source, s, bus_.Trace().size()});
  return s;
}

uint64_t Core::ServeInterrupt(unsigned member, ArgReader& args) {
  args.Word(); // This
  const uint64_t source = args.Word();
  // Called only from inside the work lambdas, after InterruptMember has checked the range, so the
  // narrowing cast loses nothing and no entry appears for a bad number.
  auto at = [&]() -> InterruptSource& { return sources_[static_cast<unsigned>(source)]; };
  switch (member) {
  case service::interrupt::RegisterInterruptSource.slot: {
    const Addr handler = args.Word();
    return InterruptMember(member, source, [&] {
      InterruptSource& s = at();
      // A null handler unregisters, which needs one to be registered. A new handler is refused
      // while another is in place, so replacing one takes two calls: null first, then the new
      // address.
      if (!handler && !s.handler)
        return status::InvalidParameter;
      if (handler && s.handler)
        return status::AlreadyStarted;
      s.handler = handler;
      return status::Success;
    });
  }
  case service::interrupt::EnableInterruptSource.slot:
    return InterruptMember(member, source, [&] {
      at().enabled = true;
      return status::Success;
    });
  case service::interrupt::DisableInterruptSource.slot:
    return InterruptMember(member, source, [&] {
      at().enabled = false;
      return status::Success;
    });
  case service::interrupt::GetInterruptSourceState.slot: {
    const Addr state = args.Word();
    return InterruptMember(member, source, [&] {
      if (!state)
        return status::InvalidParameter;
      engine_->WriteValue<uint8_t>(state, at().enabled ? 1 : 0);
      return status::Success;
    });
  }
  case service::interrupt::EndOfInterrupt.slot:
    return InterruptMember(member, source, [&] {
      ++at().ended;
      return status::Success;
    });
  default:
    Refuse(Str("image called hardware-interrupt protocol member %u, which the board does not "
               "provide",
               member));
  }
}

// The level is stored before the check so that InterruptDeliverable sees it. The engine is told
// only when something can be delivered now; a line raised while masked stays recorded until a
// later check finds it.
void Core::SetInterruptLine(unsigned source, bool level) {
  sources_[source].line = level;
  if (level && engine_ && InterruptDeliverable())
    engine_->InterruptRaised();
}

// The dispatching_ test keeps handlers from nesting: a line raised while one runs waits for the
// loop in RunHandlers or for a later dispatch.
bool Core::InterruptDeliverable() const {
  if (!cpuInterrupts_ || tpl_ >= tpl::HighLevel || dispatching_)
    return false;
  return std::any_of(sources_.begin(), sources_.end(), [](const auto& entry) {
    return entry.second.line && entry.second.enabled && entry.second.handler;
  });
}

void Core::SetCpuInterrupts(bool enabled) {
  cpuInterrupts_ = enabled;
  if (enabled && engine_ && InterruptDeliverable())
    engine_->InterruptRaised();
}

// Unlike InterruptDeliverable, this ignores the CPU mask, the priority level and whether a handler
// is registered.
bool Core::InterruptPending() const {
  return std::any_of(sources_.begin(), sources_.end(),
                     [](const auto& entry) { return entry.second.line && entry.second.enabled; });
}

// Checks again before running, since the mask, the level or the line may have changed after
// InterruptRaised.
void Core::TakeInterrupt() {
  if (InterruptDeliverable())
    RunHandlers(true);
}

void Core::DispatchInterrupts() {
  if (serving_)
    throw std::logic_error("core: interrupts are dispatched between image calls, not inside one");
  RunHandlers(false);
}

// With masked set, handlers run as from a CPU exception and only while cpuInterrupts_ allows;
// without it the CPU mask is ignored, but the priority level still counts. The sources get one
// pass, so a line raised again after its turn waits for the next run.
void Core::RunHandlers(bool masked) {
  if (dispatching_)
    return;
  // A destructor clears the flag so that an exception from a handler call cannot leave dispatch
  // blocked for good.
  struct Flag {
    bool& f;
    ~Flag() { f = false; }
  } flag{dispatching_ = true};
  for (auto& [number, source] : sources_) {
    unsigned rounds = 0;
    while (source.line && source.enabled && source.handler && tpl_ < tpl::HighLevel &&
           (!masked || cpuInterrupts_)) {
      // Tested before the call, so a handler runs at most InterruptStormBound times per pass, and
      // a storm is counted only if the line is still up after the last of them. The line stays
      // raised, so the next run tries again.
      if (rounds == InterruptStormBound) {
        ++source.storms;
        defects_.push_back(Str("interrupt %u stayed asserted after its handler returned %u times "
                               "in a row",
                               number, rounds));
        break;
      }
      ++rounds;
      const uint8_t level = tpl_;
      ++source.dispatched;
      if (masked) {
        // The handler may enable interrupts itself (a RestoreTPL); the return from the
        // exception unmasks them again whatever it left.
        cpuInterrupts_ = false;
        struct Unmask {
          bool& f;
          ~Unmask() { f = true; }
        } unmask{cpuInterrupts_};
        engine_->Call(source.handler, {W(number), W(0)});
      } else {
        engine_->Call(source.handler, {W(number), W(0)});
      }
      // The changed level is reported, not put back, so the loop condition above goes on with the
      // level the handler left.
      if (tpl_ != level)
        defects_.push_back(Str("the handler of interrupt %u returned at task priority level %u, "
                               "entered at %u",
                               number, tpl_, level));
      ++source.ended;
    }
  }
}

// Steps from event to event so that handlers run at the time their line rises. From 100 ns with ns
// = 50 and an event at 120, it advances 20, dispatches, then advances 30.
void Core::RunFor(uint64_t ns) {
  if (serving_)
    throw std::logic_error("core: board time runs between image calls, not inside one");
  const uint64_t end = clock_.NowNs() + ns;
  // Serves lines that were already up before any time passes.
  DispatchInterrupts();
  unsigned sameTime = 0;
  for (;;) {
    const uint64_t now = clock_.NowNs();
    const uint64_t next = clock_.NextEventNs();
    if (next <= now) {
      // A model with an event due now: let it act, but not forever.
      if (++sameTime > kSameTimeBound)
        throw std::logic_error(Str("core: a model keeps reporting an event due at %llu ns",
                                   static_cast<unsigned long long>(now)));
      clock_.Advance(0);
    } else {
      // Reached only once no event is due, so events falling exactly at end are still handled. It
      // also keeps the subtraction below from wrapping when a handler has moved the clock past
      // end.
      if (now >= end)
        break;
      sameTime = 0;
      clock_.Advance(std::min(next, end) - now);
    }
    DispatchInterrupts();
  }
}

// The counterpart of RunFor without the serving_ check. It goes through TakeInterrupt, so the CPU
// mask is respected, and it returns as soon as end is reached, even if more events are due at that
// instant.
void Core::StallTakingInterrupts(uint64_t ns) {
  const uint64_t end = clock_.NowNs() + ns;
  unsigned sameTime = 0;
  for (;;) {
    const uint64_t now = clock_.NowNs(), next = clock_.NextEventNs();
    if (next > now)
      sameTime = 0;
    else if (++sameTime > kSameTimeBound)
      throw std::logic_error(Str("core: a model keeps reporting an event due at %llu ns",
                                 static_cast<unsigned long long>(now)));
    clock_.Advance(next > now ? std::min(next, end) - now : 0);
    TakeInterrupt();
    // The clock is read again because a handler may itself have used up time.
    if (clock_.NowNs() >= end)
      return;
  }
}

// The slot doubles as the key in interruptFails that makes InterruptMember fail this call.
unsigned CoreFaults::RegisterInterruptSourceSlot() {
  return service::interrupt::RegisterInterruptSource.slot;
}

unsigned CoreFaults::EnableInterruptSourceSlot() {
  return service::interrupt::EnableInterruptSource.slot;
}

} // namespace vb

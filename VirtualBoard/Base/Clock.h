// Board time, driven by events. Each model posts the board time of its next event (a reset
// ending, a flag rising, a bit on a wire, a timer match) and the clock runs it when time gets
// there, in time order, whoever moves time: a register access, Stall, RunFor. Nothing runs for a
// model with nothing due, so an access costs the same however many models the board has.
//
// A model posts its events through ClockEvent members:
//
//   ClockEvent resetDone_{clock, [this] { FinishReset(); }};
//   resetDone_.After(kResetNs); // or At(absolute time); posting again moves the event
//   resetDone_.Cancel();        // nothing happens
//
// An action runs with NowNs() at the event's time, so what it reads and posts is relative to
// that time; events due at the same time run in the order they were posted. An action may post
// and cancel events (its own or others') but not move time.
//
// A TimedDevice is the other way in: the clock asks the model for its next event (NextEventNs)
// when it is attached, after each AdvanceTo the clock made, after each bus access to it, and
// whenever the model calls Reschedule; when that time comes the clock calls AdvanceTo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vb {

class VirtualClock;

class ClockEvent {
public:
  static constexpr uint64_t Never = UINT64_MAX;

  ClockEvent(VirtualClock& clock, std::function<void()> action);
  ~ClockEvent(); // cancels
  ClockEvent(const ClockEvent&) = delete;
  ClockEvent& operator=(const ClockEvent&) = delete;

  // Posts the event for board time `timeNs` (Never cancels); posting it again for the time it
  // has changes nothing. A time already past runs at the next move of time.
  void At(uint64_t timeNs);
  // Posts it `ns` from now.
  void After(uint64_t ns);
  void Cancel() { At(Never); }
  bool Pending() const { return slot_ != kNoSlot; }
  // When it is posted for; Never when it is not pending.
  uint64_t TimeNs() const { return time_; }

private:
  friend class VirtualClock;
  friend class TimedDevice;
  static constexpr size_t kNoSlot = SIZE_MAX;
  VirtualClock& clock_;
  std::function<void()> action_;
  uint64_t time_ = Never;
  uint64_t order_ = 0;    // posting order, for events due at one time
  size_t slot_ = kNoSlot; // position in the clock's queue
};

// A model whose state follows board time and that says itself when its next event is.
class TimedDevice {
public:
  virtual ~TimedDevice();
  // Board time of the next event the model will raise on its own, or UINT64_MAX.
  virtual uint64_t NextEventNs(uint64_t nowNs) const = 0;
  // Brings the model's state to the given board time.
  virtual void AdvanceTo(uint64_t nowNs) = 0;
  // Has the clock it is attached to ask NextEventNs again (the bus does after each access).
  void Reschedule();

private:
  friend class VirtualClock;
  ClockEvent* event_ = nullptr; // the clock's event for it, once attached
};

class VirtualClock {
public:
  static constexpr uint64_t Never = ClockEvent::Never;

  VirtualClock() = default;
  ~VirtualClock(); // the clock outlives the ClockEvents of its models
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  uint64_t NowNs() const { return now_; }
  // Moves board time on by `ns`, running every event that falls due on the way. Always inlined:
  // an out-of-line copy made in a model's object file would carry the fuzzers' coverage calls
  // into every access and Stall of the plumbing.
  [[gnu::always_inline]] void Advance(uint64_t ns) {
    const uint64_t target = ns > Never - now_ ? Never : now_ + ns;
    if (followers_.empty() && (queue_.empty() || queue_.front()->time_ > target) && !running_)
      now_ = target;
    else
      RunUntil(target);
  }
  // The earliest pending event, or Never.
  uint64_t NextEventNs() const { return queue_.empty() ? Never : queue_.front()->time_; }
  // Events posted and not yet run; events run so far.
  size_t PendingEvents() const { return queue_.size(); }
  uint64_t EventsRun() const { return eventsRun_; }

  // Puts a model on the clock (once; the model outlives the clock or stays attached for good).
  void Attach(TimedDevice& device);
  // Puts a model on the clock that follows every move of time rather than events of its own (a
  // capture of the wires, writing out what has happened as time goes): AdvanceTo(NowNs()) at
  // the end of each Advance. Every access pays for it: only for what a user asked for.
  void Follow(TimedDevice& device);
  // Asks an attached model for its next event again (nothing for one not attached).
  void Reschedule(TimedDevice& device) {
    if (device.event_)
      device.event_->At(device.NextEventNs(now_));
  }

private:
  friend class ClockEvent;
  friend class TimedDevice;
  void Detach(TimedDevice& device);
  void Post(ClockEvent& event, uint64_t timeNs);
  void Remove(ClockEvent& event);
  void RunUntil(uint64_t target);
  [[noreturn]] void Refuse() const;
  bool Before(const ClockEvent* a, const ClockEvent* b) const {
    return a->time_ != b->time_ ? a->time_ < b->time_ : a->order_ < b->order_;
  }
  void Place(size_t slot, ClockEvent* event) {
    queue_[slot] = event;
    event->slot_ = slot;
  }
  void SiftUp(size_t slot);
  void SiftDown(size_t slot);

  uint64_t now_ = 0;
  uint64_t posted_ = 0;
  uint64_t eventsRun_ = 0;
  bool running_ = false;           // inside an event's action
  std::vector<ClockEvent*> queue_; // a binary heap, earliest first
  struct Adapter {
    TimedDevice* device;
    std::unique_ptr<ClockEvent> event;
  };
  std::vector<Adapter> adapters_; // one per attached TimedDevice
  std::vector<TimedDevice*> followers_;
};

} // namespace vb

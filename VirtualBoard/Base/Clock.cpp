/*
 * Runs posted events in time order while board time moves forward. Pending events sit in a binary
 * heap of pointers, and each event stores its own slot there, so Post and Remove can move it
 * without a search. RunUntil takes events off the front up to the target time. An attached
 * TimedDevice is driven through an event the clock owns, which advances the device and posts
 * itself again for the device's next time.
 */
#include "Base/Clock.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vb {

namespace {
// Events run at one instant before a model is deemed to keep posting for "now" forever.
constexpr uint64_t kSameTimeBound = 1'000'000;
} // namespace

ClockEvent::ClockEvent(VirtualClock& clock, std::function<void()> action)
    : clock_(clock), action_(std::move(action)) {}

ClockEvent::~ClockEvent() {
  Cancel();
}

void ClockEvent::At(uint64_t timeNs) {
  clock_.Post(*this, timeNs);
}

void ClockEvent::After(uint64_t ns) {
  const uint64_t now = clock_.NowNs();
  At(ns >= Never - now ? Never : now + ns);
}

TimedDevice::~TimedDevice() {
  if (event_)
    event_->clock_.Detach(*this);
}

void TimedDevice::Reschedule() {
  if (event_)
    event_->clock_.Reschedule(*this);
}

VirtualClock::~VirtualClock() {
  for (Adapter& adapter : adapters_)
    adapter.device->event_ = nullptr;
  // The adapters' own events are destroyed after this body and cancel themselves; without a slot
  // they return before touching the queue.
  for (ClockEvent* event : queue_)
    event->slot_ = ClockEvent::kNoSlot;
}

void VirtualClock::Attach(TimedDevice& device) {
  if (device.event_)
    throw std::logic_error("clock: a model is attached twice");
  auto event = std::make_unique<ClockEvent>(*this, [this, &device] {
    device.AdvanceTo(now_);
    device.event_->At(device.NextEventNs(now_));
  });
  device.event_ = event.get();
  adapters_.push_back({&device, std::move(event)});
  Reschedule(device);
}

void VirtualClock::Follow(TimedDevice& device) {
  if (device.event_)
    throw std::logic_error("clock: a model is attached twice");
  // An event that is never posted: it ties the model to the clock for Detach.
  auto event = std::make_unique<ClockEvent>(*this, [] {});
  device.event_ = event.get();
  adapters_.push_back({&device, std::move(event)});
  followers_.push_back(&device);
}

void VirtualClock::Detach(TimedDevice& device) {
  device.event_ = nullptr;
  std::erase(followers_, &device);
  std::erase_if(adapters_, [&](const Adapter& a) { return a.device == &device; });
}

void VirtualClock::Post(ClockEvent& event, uint64_t timeNs) {
  if (timeNs == Never) {
    Remove(event);
    return;
  }
  // Posted again for the time it has: it keeps its place (a model asked after every access).
  if (event.Pending() && event.time_ == timeNs)
    return;
  event.time_ = timeNs;
  // A new number on each move puts the event behind others already posted for the same time.
  event.order_ = posted_++;
  if (!event.Pending()) {
    queue_.push_back(&event);
    event.slot_ = queue_.size() - 1;
  }
  // The new time may be earlier or later than the old, so both directions are tried; at most one
  // of them moves the event.
  SiftUp(event.slot_);
  SiftDown(event.slot_);
}

void VirtualClock::Remove(ClockEvent& event) {
  event.time_ = Never;
  if (!event.Pending())
    return;
  const size_t slot = event.slot_;
  event.slot_ = ClockEvent::kNoSlot;
  ClockEvent* last = queue_.back();
  queue_.pop_back();
  if (last == &event)
    return;
  Place(slot, last);
  // The filler may come from another branch and have to rise: in 1, 10, 2, 11, 12, 3, removing 11
  // puts 3 below 10.
  SiftUp(slot);
  SiftDown(last->slot_);
}

void VirtualClock::SiftUp(size_t slot) {
  ClockEvent* event = queue_[slot];
  while (slot > 0) {
    const size_t parent = (slot - 1) / 2;
    if (!Before(event, queue_[parent]))
      break;
    Place(slot, queue_[parent]);
    slot = parent;
  }
  Place(slot, event);
}

void VirtualClock::SiftDown(size_t slot) {
  ClockEvent* event = queue_[slot];
  for (;;) {
    size_t child = 2 * slot + 1;
    if (child >= queue_.size())
      break;
    if (child + 1 < queue_.size() && Before(queue_[child + 1], queue_[child]))
      ++child;
    if (!Before(queue_[child], event))
      break;
    Place(slot, queue_[child]);
    slot = child;
  }
  Place(slot, event);
}

void VirtualClock::RunUntil(uint64_t target) {
  if (running_)
    Refuse();
  running_ = true;
  // Clears the flag even when an action throws; otherwise later moves of time would be refused.
  struct Done {
    bool& running;
    ~Done() { running = false; }
  } done{running_};
  uint64_t sameTime = 0;
  while (!queue_.empty() && queue_.front()->time_ <= target) {
    ClockEvent& event = *queue_.front();
    // An event posted for the past runs at now_, so time does not go back.
    const uint64_t at = std::max(now_, event.time_);
    sameTime = at == now_ ? sameTime + 1 : 0;
    if (sameTime > kSameTimeBound)
      throw std::logic_error("clock: a model keeps posting events for " + std::to_string(at) +
                             " ns");
    // Taken off the queue before its action runs, so the action can post it again.
    Remove(event);
    now_ = at;
    ++eventsRun_;
    event.action_();
  }
  now_ = target;
  // running_ is still set here, so a follower cannot move time either.
  for (TimedDevice* follower : followers_)
    follower->AdvanceTo(now_);
}

void VirtualClock::Refuse() const {
  throw std::logic_error("clock: board time moved from inside an event");
}

} // namespace vb

#pragma once

#include <cstdint>
#include <vector>

namespace vb {

// A model whose state follows board time (timers).
class TimedDevice {
public:
  virtual ~TimedDevice() = default;
  // Board time of the next event the model will raise on its own, or UINT64_MAX.
  virtual uint64_t NextEventNs(uint64_t nowNs) const = 0;
  // Brings the model's state to the given board time.
  virtual void AdvanceTo(uint64_t nowNs) = 0;
};

// Board time. Only Stall and the core's RunFor move it, so every run is deterministic.
class VirtualClock {
public:
  uint64_t NowNs() const { return now_; }
  void Attach(TimedDevice& device) { devices_.push_back(&device); }
  void Advance(uint64_t ns);
  // The earliest event of any attached model, or UINT64_MAX.
  uint64_t NextEventNs() const;

private:
  uint64_t now_ = 0;
  std::vector<TimedDevice*> devices_;
};

} // namespace vb

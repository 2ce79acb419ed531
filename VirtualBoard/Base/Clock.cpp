#include "Base/Clock.h"

#include <algorithm>

namespace vb {

void VirtualClock::Advance(uint64_t ns) {
  now_ += ns;
  for (TimedDevice* device : devices_)
    device->AdvanceTo(now_);
}

uint64_t VirtualClock::NextEventNs() const {
  uint64_t next = UINT64_MAX;
  for (const TimedDevice* device : devices_)
    next = std::min(next, device->NextEventNs(now_));
  return next;
}

} // namespace vb

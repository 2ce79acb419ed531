// When a fault that is armed by count or by place strikes. Each armed count runs down on its own,
// so a fault armed twice (i2c.nack@1 and i2c.nack@3) strikes at both times; assigning a count or
// a place arms that one alone, as a single hook did.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

namespace vb {

// "The N-th event from now": 1 is the next one, 0 arms nothing.
class Countdowns {
public:
  Countdowns() = default;
  Countdowns(uint64_t n) { Add(n); } // implicit: `faults.failPoolAt = 1` arms the next one
  void Add(uint64_t n) {
    if (n)
      left_.push_back(n);
  }
  // Counts one event: true when one of the counts ends at it.
  bool Strike() {
    bool struck = false;
    for (auto it = left_.begin(); it != left_.end();)
      if (--*it == 0) {
        struck = true;
        it = left_.erase(it);
      } else {
        ++it;
      }
    return struck;
  }
  bool Armed() const { return !left_.empty(); }

private:
  std::vector<uint64_t> left_;
};

// Places a fault strikes at (block numbers, say); 0 is a place like any other.
class FaultPoints {
public:
  FaultPoints() = default;
  FaultPoints(uint64_t at) { Add(at); } // implicit: `faults.programFailsAt = 9`
  void Add(uint64_t at) { at_.insert(at); }
  bool Has(uint64_t at) const { return at_.count(at) != 0; }
  bool Armed() const { return !at_.empty(); }

private:
  std::set<uint64_t> at_;
};

} // namespace vb

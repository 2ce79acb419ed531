// The core's allocator over a stretch of the engine's arena; private to the core.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <optional>

#include "Core/Core.h"

namespace vb {

// A stretch of the arena handed out first-fit, with neighbours merged again on free.
class Core::Region {
public:
  Region(Addr base, uint64_t size) : base_(base), size_(size) { free_[base] = size; }

  std::optional<Addr> Allocate(uint64_t size, uint64_t align) {
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      const Addr start = it->first, end = it->first + it->second;
      const Addr at = (start + align - 1) / align * align;
      if (at > end || end - at < size)
        continue;
      free_.erase(it);
      if (at > start)
        free_[start] = at - start;
      if (at + size < end)
        free_[at + size] = end - (at + size);
      return at;
    }
    return std::nullopt;
  }

  void Free(Addr at, uint64_t size) {
    auto next = free_.lower_bound(at);
    if (next != free_.end() && at + size == next->first) {
      size += next->second;
      next = free_.erase(next);
    }
    if (next != free_.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second == at) {
        prev->second += size;
        return;
      }
    }
    free_[at] = size;
  }

  bool Contains(Addr at) const { return at >= base_ && at - base_ < size_; }

private:
  Addr base_;
  uint64_t size_;
  std::map<Addr, uint64_t> free_;
};

} // namespace vb

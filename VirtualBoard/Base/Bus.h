// The board's interconnect: every register access of an image, in either engine, lands here.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vb {

enum class Dir : uint8_t { Read, Write };

struct Access {
  uint32_t address;
  uint8_t width; // bytes: 1, 2 or 4
  Dir dir;
  uint32_t value;
  uint8_t tpl; // task priority level at the time of the access
};

// An access no model claims, of a width the block does not take, or a run that exceeded its
// access budget. It ends the run; it is never absorbed.
class BusFault : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// One peripheral block. Offsets are relative to the block's base; a block throws BusFault for
// an access width or offset it does not implement.
class Device {
public:
  virtual ~Device() = default;
  virtual uint32_t Read(uint32_t offset, unsigned width) = 0;
  virtual void Write(uint32_t offset, unsigned width, uint32_t value) = 0;
};

class Bus {
public:
  // The range [base, base + size) belongs to the device; ranges may not overlap.
  void Map(std::string name, uint32_t base, uint32_t size, Device& device);

  uint32_t Read(uint32_t address, unsigned width);
  void Write(uint32_t address, unsigned width, uint32_t value);

  const std::vector<Access>& Trace() const { return trace_; }
  void ClearTrace() {
    trace_.clear();
    traceDropped_ = 0;
  }
  void SetTracing(bool on) { tracing_ = on; }
  // The trace keeps at most this many accesses (a runaway poll would otherwise fill the host's
  // memory); later ones are counted in TraceDropped.
  void SetTraceLimit(size_t limit) { traceLimit_ = limit; }
  uint64_t TraceDropped() const { return traceDropped_; }

  // Where the trace gets the task priority level from (the core's current level).
  void SetTplSource(std::function<uint8_t()> source) { tpl_ = std::move(source); }

  // Accesses since the last ResetBudget; past the limit the next access is a BusFault, so a
  // firmware poll that never ends cannot hang a run.
  void ResetBudget(uint64_t limit) {
    budget_ = limit;
    used_ = 0;
  }
  uint64_t AccessCount() const { return total_; }
  uint64_t BudgetUsed() const { return used_; }

  // The name a block was mapped with, or "" where nothing is mapped.
  std::string RegionName(uint32_t address) const;

  // A readable form of one access: "W32 0x48020000 = 0x0000001A  tpl 4".
  static std::string Format(const Access& a);

private:
  struct Region {
    std::string name;
    uint32_t base, size;
    Device* device;
  };
  const Region& Find(uint32_t address, unsigned width, Dir dir) const;
  void Charge(uint32_t address, unsigned width, Dir dir);
  void Record(uint32_t address, unsigned width, Dir dir, uint32_t value);

  std::vector<Region> regions_; // sorted by base
  mutable const Region* last_ = nullptr;
  std::vector<Access> trace_;
  bool tracing_ = true;
  size_t traceLimit_ = 4'000'000;
  uint64_t traceDropped_ = 0;
  std::function<uint8_t()> tpl_;
  uint64_t budget_ = UINT64_MAX, used_ = 0, total_ = 0;
};

} // namespace vb

// A block's registers with their values: the table's reset values, plain writes within the
// writable bits, write-1-to-clear flags and reserved bits come from the table; what the block
// does besides (a value computed on a read, a write that acts) is a hook per register. A
// register the table marks as acting without its hook is refused when the block is mapped.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Base/Bus.h"
#include "Base/Problems.h"

namespace vb {

class RegisterFile : public Device, public ProblemLog {
public:
  explicit RegisterFile(const RegisterMap& map);

  uint32_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint32_t value) override;
  const RegisterMap* Registers() const override { return &map_; }
  // std::logic_error naming every register the table marks as acting that has no hook for it.
  void Validate() const override;

  // What a read shows, in place of the stored value.
  using ReadHook = std::function<uint32_t()>;
  // What a write does, in place of a plain write (Store applies one).
  using WriteHook = std::function<void(uint32_t value)>;
  void OnRead(uint32_t offset, ReadHook hook);
  void OnWrite(uint32_t offset, WriteHook hook);
  // What runs before every access through the bus (a timed block catching up with board time).
  void BeforeAccess(std::function<void()> hook) { before_ = std::move(hook); }
  // Why a write to `offset` is lost now (the block in reset, say), or "" when it is taken. A lost
  // write is noted in the trace and reported as a problem.
  void LoseWritesWhen(std::function<std::string(uint32_t offset)> why) { lost_ = std::move(why); }

protected:
  // A protocol violation: noted on the access in the trace, and kept for the board's verdict.
  void Violation(const std::string& text);

public:
  // Stored values, every bit, without a read's or a write's effects.
  uint32_t Get(uint32_t offset) const { return values_[Index(offset)]; }
  void Set(uint32_t offset, uint32_t value) { values_[Index(offset)] = value; }
  uint32_t Get(const BitField& f) const { return f.Get(Get(f.offset)); }
  bool Is(const BitField& f) const { return Get(f) != 0; }
  void Set(const BitField& f, uint32_t value) { Set(f.offset, f.Put(Get(f.offset), value)); }
  // What a plain write of `value` does: the writable bits take it, write-1-to-clear bits
  // written with 1 clear, the rest stay.
  void Store(uint32_t offset, uint32_t value);
  // Registers back to their reset values: all of them, or one.
  void ResetAll();
  void Reset(uint32_t offset);
  uint32_t ResetValue(uint32_t offset) const { return map_.At(offset).reset; }
  // Every stored value, in the table's order.
  const std::vector<uint32_t>& Values() const { return values_; }
  const RegisterMap& Map() const { return map_; }

private:
  size_t Index(uint32_t offset) const;

  const RegisterMap& map_;
  std::vector<uint32_t> values_;
  std::vector<ReadHook> reads_;
  std::vector<WriteHook> writes_;
  std::function<void()> before_;
  std::function<std::string(uint32_t)> lost_;
};

} // namespace vb

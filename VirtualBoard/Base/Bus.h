// The board's interconnect: every register access of an image, in either engine, lands here.
#pragma once

#include <cstdint>
#include <algorithm>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Base/Clock.h"
#include "Base/Registers.h"

namespace vb {

class TimedDevice;

struct Access {
  uint32_t address;
  uint8_t width; // bytes: 1, 2 or 4
  Dir dir;
  uint32_t value;
  uint8_t tpl;           // task priority level at the time of the access
  uint16_t source = 0;   // who made it: Bus::SourceName
  uint64_t timeNs = 0;   // board time at which the block saw it
  const char* name = ""; // the register, as the block's table names it ("" without one)
  uint32_t note = 0;     // what the block had to say about it: Bus::Note, 0 for nothing
  // A fast-forwarded poll: this many reads of the same value, the last at lastNs.
  uint32_t repeat = 1;
  uint64_t lastNs = 0;
};

// "read of 4 bytes at 0x48021000": the start of every bus fault's message.
std::string AccessText(uint32_t address, unsigned width, Dir dir);

// An access no model claims, of a width the block does not take, or a run that exceeded its
// access budget. It ends the run; it is never absorbed.
class BusFault : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// One peripheral block. Offsets are relative to the block's base. A block with a register table
// has every access checked against it before Read or Write sees it; a block without one throws
// BusFault itself for an access it does not implement.
class Device {
public:
  virtual ~Device() = default;
  virtual uint32_t Read(uint32_t offset, unsigned width) = 0;
  virtual void Write(uint32_t offset, unsigned width, uint32_t value) = 0;
  virtual const RegisterMap* Registers() const { return nullptr; }
  // Throws std::logic_error when the block is not whole (a register without its behaviour);
  // the bus asks when the block is mapped.
  virtual void Validate() const {}
  // The name the trace gives an access to `reg` now (a register whose name follows the block's
  // state overrides this).
  virtual const char* NameOf(const Register& reg, Dir dir) const { return reg.NameFor(dir); }
  // Fast-forward: whether the reads that follow this one of `reg`, which gave `value`, give the
  // same until the next write or clock event. The register's mark, unless the block knows
  // better (a read that cleared a flag is not repeated by the next).
  virtual bool RepeatsRead(const Register& reg, uint32_t /*value*/) const { return reg.pureRead; }

  // What the block says about the access in progress, for the trace (a command's name, a bad
  // access); the bus collects it after Read or Write.
  std::string TakeNote() { return std::move(note_); }

protected:
  void Note(std::string text) { note_ = note_.empty() ? std::move(text) : note_ + "; " + text; }

private:
  std::string note_;
};

// A module clock in front of a block, kept by the clock-control model: while `open` is false an
// access first goes to `closed`, which lets board time run until the module answers and returns
// "" (`mayWait`: a processor's access, which the interconnect can hold), or returns why the
// module does not answer (a bus fault's reason). Changed only when the clock changes, so an
// access pays one test for it.
struct ModuleGate {
  bool open = true;
  std::function<std::string(bool mayWait)> closed;
};

class Bus {
public:
  // The range [base, base + size) belongs to the device; ranges may not overlap.
  void Map(std::string name, uint32_t base, uint32_t size, Device& device);
  // Puts `gate` in front of the block mapped at `base` (the gate outlives the bus's use of it).
  void Gate(uint32_t base, const ModuleGate& gate);

  // Always inlined for a standing poll's next read without a trace, which is a few compares
  // and its time (a driver's bounded wait makes tens of thousands in a row); the rest goes to
  // the block. (Inlined, not out of line, so that no copy made in a model's object file carries
  // the fuzzers' coverage calls.)
  [[gnu::always_inline]] uint32_t Read(uint32_t address, unsigned width) {
    if (poll_.valid && poll_.address == address && poll_.width == width &&
        poll_.source == source_ && !tracing_ && clock_ && used_ < budget_ &&
        poll_.events == clock_->EventsRun()) {
      ++used_;
      ++total_;
      if (accessNs_)
        clock_->Advance(accessNs_);
      return poll_.value;
    }
    return ReadAccess(address, width);
  }
  void Write(uint32_t address, unsigned width, uint32_t value);

  const std::vector<Access>& Trace() const { return trace_; }
  void ClearTrace() {
    trace_.clear();
    poll_.valid = false;
    traceDropped_ = 0;
    notes_.resize(1);
  }
  void SetTracing(bool on) {
    tracing_ = on;
    poll_.valid = false;
  }
  bool Tracing() const { return tracing_; }

  // Fast-forward: a read of a register marked pureRead that repeats the bus's last access (same
  // register, width and source, no clock event since) is answered with the value the block
  // gave, without asking the block, and the trace counts it into the entry of the first read
  // (Access::repeat). What every read returns, and when, stays as it is without.
  void SetFastForward(bool on) {
    fastForward_ = on;
    poll_.valid = false;
  }
  bool FastForward() const { return fastForward_; }
  // The poll in progress, if any: the register the last access read and the value it gave.
  struct Poll {
    bool valid = false;
    uint32_t address = 0, value = 0;
    uint8_t width = 0;
    uint16_t source = 0;
    uint64_t events = 0; // the clock's EventsRun when it was read
    uint8_t tpl = 0;
  };
  const Poll& CurrentPoll() const { return poll_; }
  uint64_t EventsRun() const; // the clock's, 0 without one
  // The current poll's next read would be answered from it (nothing has happened since).
  bool PollStands() const { return fastForward_ && poll_.valid && poll_.events == EventsRun(); }
  // Board time now, the next event, the time of one access and the accesses left in the budget.
  uint64_t NowNs() const;
  uint64_t NextEventNs() const;
  uint64_t AccessNs() const { return accessNs_; }
  uint64_t BudgetLeft() const { return budget_ - std::min(budget_, used_); }
  // Counts `count` more reads of the current poll, each `accessNs` apart, as if each had been
  // made (the ARM engine's fast-forward of a polling loop); false when there is no poll, an event
  // falls due before the last of them, or the budget would not allow them. Nothing is counted
  // then.
  bool RepeatPoll(uint64_t count);
  // An idle processor (WFI): board time moves on to the clock's next event, which runs. False
  // when nothing is pending (or the bus has no clock): then nothing ever happens again.
  bool SkipToNextEvent();
  // The trace keeps at most this many accesses (a runaway poll would otherwise fill the host's
  // memory); later ones are counted in TraceDropped.
  void SetTraceLimit(size_t limit) { traceLimit_ = limit; }
  uint64_t TraceDropped() const { return traceDropped_; }

  // A test's stand-in for a driver that writes a wrong value: every write passes through
  // `tamper` (address, width, value) and goes on with what it returns; empty for none.
  using WriteTamper = std::function<uint32_t(uint32_t address, unsigned width, uint32_t value)>;
  void SetWriteTamper(WriteTamper tamper) { tamper_ = std::move(tamper); }

  // Where the trace gets the task priority level from (the core's current level).
  void SetTplSource(std::function<uint8_t()> source) { tpl_ = std::move(source); }

  // Board time: every access costs `accessNs` of it, after the block has seen the access at the
  // time it arrived. Without a clock accesses take no time.
  void SetClock(VirtualClock* clock, uint64_t accessNs) {
    clock_ = clock;
    accessNs_ = accessNs;
  }

  // Who makes the accesses from now on: an id from AddSource (an image, say); 0 is the board
  // itself (tests, clients reading registers directly).
  uint16_t AddSource(std::string name);
  void SetSource(uint16_t source) { source_ = source; }
  uint16_t Source() const { return source_; }
  const std::string& SourceName(uint16_t source) const { return sources_.at(source); }
  const std::string& NoteText(uint32_t note) const { return notes_.at(note); }

  // Accesses since the last ResetBudget; past the limit the next access is a BusFault, so a
  // firmware poll that never ends cannot hang a run.
  void ResetBudget(uint64_t limit) {
    budget_ = limit;
    used_ = 0;
    poll_.valid = false;
  }
  uint64_t AccessCount() const { return total_; }
  uint64_t BudgetUsed() const { return used_; }

  // The name a block was mapped with, or "" where nothing is mapped.
  std::string RegionName(uint32_t address) const;

  // The blocks, by address, for a debugger's memory map and register lookups.
  struct Block {
    const std::string& name;
    uint32_t base, size;
    const Device& device;
  };
  std::vector<Block> Blocks() const;
  // An access of the debugger's while the processor stands: checked as the processor's are (a
  // BusFault for an access the block refuses), seen by the block as any access (a FIFO read
  // pops, a 1 written to a write-1-to-clear flag clears it) and recorded in the trace as the
  // debugger's, but outside the access budget and taking no board time.
  uint32_t DebugRead(uint32_t address, unsigned width);
  void DebugWrite(uint32_t address, unsigned width, uint32_t value);

  // A readable form of one access: "W32 0x48020000 = 0x0000001A  tpl 4".
  static std::string Format(const Access& a);
  // The trace file's line: Format's columns first, then the register, the board time, who made
  // the access and the block's note: "W16 0x480700B0 = 0x0000  tpl 4  I2C_PSC  t=1234567ns
  // Smbus".
  std::string Describe(const Access& a) const;

private:
  struct Region {
    std::string name;
    uint32_t base, size;
    Device* device;
    TimedDevice* timed; // the same block when its state follows board time, or null
    const ModuleGate* gate = nullptr;
  };
  const Region& Find(uint32_t address, unsigned width, Dir dir) const;
  void Charge(uint32_t address, unsigned width, Dir dir);
  // The access through a closed gate: once the module answers, or a BusFault.
  void PassGate(const Region& region, uint32_t address, unsigned width, Dir dir, bool mayWait);
  const Register* Check(const Region& region, uint32_t address, unsigned width, Dir dir) const;
  // Returns whether the block had something to say about the access.
  bool Record(const Region& region, const Register* reg, uint32_t address, unsigned width, Dir dir,
              uint32_t value, uint64_t timeNs);
  void Pass(const Region& region);

  uint32_t ReadAccess(uint32_t address, unsigned width);
  bool PollHit(uint32_t address, unsigned width) const;
  uint8_t Tpl() const { return tpl_ ? tpl_() : uint8_t{0}; }
  void CountRepeats(uint64_t count, uint64_t lastNs);

  std::vector<Region> regions_; // sorted by base
  bool fastForward_ = false;
  Poll poll_;
  mutable const Region* last_ = nullptr;
  std::vector<Access> trace_;
  bool tracing_ = true;
  size_t traceLimit_ = 4'000'000;
  uint64_t traceDropped_ = 0;
  std::function<uint8_t()> tpl_;
  WriteTamper tamper_;
  VirtualClock* clock_ = nullptr;
  uint64_t accessNs_ = 0;
  std::vector<std::string> sources_{"board"};
  uint16_t source_ = 0;
  std::vector<std::string> notes_{""};
  uint64_t budget_ = UINT64_MAX, used_ = 0, total_ = 0;
};

} // namespace vb

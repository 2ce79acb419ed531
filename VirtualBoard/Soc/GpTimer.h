// The processor's twelve general-purpose timers: a 32-bit up-counter per timer, clocked every
// 26 ns of board time (or every 2^(PTV+1) of those with the prescaler on), with load,
// auto-reload, compare and the three interrupt flags (match, overflow, capture) that drive the
// timer's interrupt line while enabled. Counting raises the overflow flag, and the match flag
// where compare is on; capture flags come only from a write to the raw status register.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "Base/Bus.h"
#include "Base/Clock.h"

namespace vb {

struct GpTimerFaults {
  bool stuckFlags = false; // writing 1 to a status flag does not clear it
};

class GpTimer final : public Device, public TimedDevice {
public:
  static constexpr uint32_t Size = 0x1000;
  static constexpr uint64_t ClockPeriodNs = 26;

  // Register offsets.
  static constexpr uint32_t Tidr = 0x00, TiocpCfg = 0x10, IrqEoi = 0x20, IrqStatusRaw = 0x24,
                            IrqStatus = 0x28, IrqEnableSet = 0x2C, IrqEnableClr = 0x30,
                            IrqWakeEn = 0x34, Tclr = 0x38, Tcrr = 0x3C, Tldr = 0x40, Ttgr = 0x44,
                            Twps = 0x48, Tmar = 0x4C, Tcar1 = 0x50, Tsicr = 0x54, Tcar2 = 0x58;
  // Interrupt flags, as in the status and enable registers.
  static constexpr uint32_t FlagMatch = 1u << 0, FlagOverflow = 1u << 1, FlagCapture = 1u << 2,
                            AllFlags = 0x7;
  // Control bits: start, auto-reload, the prescaler value (PTV) and its enable, compare.
  static constexpr uint32_t TclrStart = 1u << 0, TclrAutoReload = 1u << 1, TclrPtvShift = 2,
                            TclrPtvMask = 7u << 2, TclrPrescale = 1u << 5, TclrCompare = 1u << 6,
                            TclrMask = 0x7FFF;
  static constexpr uint32_t Revision = 0x40000100;

  using LineSink = std::function<void(unsigned line, bool level)>;

  // `line` is the interrupt source this timer drives; `clock` gives board time for accesses.
  GpTimer(unsigned number, unsigned line, const VirtualClock& clock, LineSink sink);

  uint32_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint32_t value) override;
  const RegisterMap* Registers() const override;

  uint64_t NextEventNs(uint64_t nowNs) const override;
  void AdvanceTo(uint64_t nowNs) override;

  unsigned Number() const { return number_; }
  unsigned Line() const { return line_; }
  bool LineLevel() const { return lineLevel_; }
  bool Running() const { return (tclr_ & TclrStart) != 0; }
  uint32_t Counter() const { return counter_; }
  uint32_t Load() const { return tldr_; }
  uint32_t Control() const { return tclr_; }
  uint32_t Flags() const { return flags_; }
  uint32_t Enabled() const { return enabled_; }
  // Overflows since reset, including those that found the flag still set.
  uint64_t Overflows() const { return overflows_; }
  // Board time of one count: the input clock, divided by the prescaler when it is on.
  uint64_t CountNs() const;
  // The interval between overflows while auto-reloading, in board time.
  uint64_t IntervalNs() const { return ((uint64_t{1} << 32) - tldr_) * CountNs(); }
  // Board time at which the counter last started counting from a value written to it.
  uint64_t StartedAtNs() const { return startedNs_; }

  GpTimerFaults& faults() { return faults_; }

private:
  void Restart(uint64_t nowNs); // counting resumes from a fresh clock edge
  // Counts from `from` (exclusive) up by `counts` without wrapping: does it reach the match
  // value?
  bool Matches(uint32_t from, uint64_t counts) const;
  void Reset();
  void RaiseFlags(uint32_t flags);
  void ClearFlags(uint32_t flags);
  void UpdateLine();

  unsigned number_, line_;
  const VirtualClock& clock_;
  LineSink sink_;
  GpTimerFaults faults_;
  bool lineLevel_ = false;

  uint32_t tiocp_ = 0, flags_ = 0, enabled_ = 0, wake_ = 0, tclr_ = 0, counter_ = 0, tldr_ = 0,
           tmar_ = 0, tsicr_ = 0;
  uint64_t overflows_ = 0;
  // Board time up to which counter_ is current, and the time already spent towards the next
  // count (below one clock period).
  uint64_t syncedNs_ = 0, partialNs_ = 0;
  uint64_t startedNs_ = 0;
};

class GpTimers {
public:
  static constexpr unsigned Count = 12;
  static constexpr std::array<uint32_t, Count> Bases = {
      0x48313000, 0x48032000, 0x48034000, 0x48036000, 0x49038000, 0x4903A000,
      0x4903C000, 0x4903E000, 0x4803E000, 0x48086000, 0x48088000, 0x48304000};
  // Timer n raises interrupt source n + 68.
  static constexpr unsigned Line(unsigned number) { return number + 68; }

  // Each timer follows `clock` and drives its line through `sink`.
  GpTimers(VirtualClock& clock, GpTimer::LineSink sink);
  void MapOn(Bus& bus);
  // Timers are numbered 1 to 12.
  GpTimer& Timer(unsigned number) { return *timers_.at(number - 1); }

private:
  std::array<std::unique_ptr<GpTimer>, Count> timers_;
};

} // namespace vb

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

#include "Base/RegisterFile.h"
#include "Base/Clock.h"

namespace vb {

struct GpTimerFaults {
  bool stuckFlags = false; // writing 1 to a status flag does not clear it
};

class GpTimer final : public RegisterFile, public TimedDevice {
public:
  static constexpr uint32_t Size = 0x1000;
  static constexpr uint64_t ClockPeriodNs = 26;

  // Register offsets.
  static constexpr uint32_t TIDR = 0x00, TIOCP_CFG = 0x10, IRQ_EOI = 0x20, IRQSTATUS_RAW = 0x24,
                            IRQSTATUS = 0x28, IRQENABLE_SET = 0x2C, IRQENABLE_CLR = 0x30,
                            IRQWAKEEN = 0x34, TCLR = 0x38, TCRR = 0x3C, TLDR = 0x40, TTGR = 0x44,
                            TWPS = 0x48, TMAR = 0x4C, TCAR1 = 0x50, TSICR = 0x54, TCAR2 = 0x58;
  // GPT_TIOCP_CFG.
  static constexpr BitField SOFTRESET{TIOCP_CFG, "SOFTRESET", 0}, EMUFREE{TIOCP_CFG, "EMUFREE", 1},
      IDLEMODE{TIOCP_CFG, "IDLEMODE", 2, 2};
  // The interrupt events, at the same bits in the raw status, status, enable and wake-up enable
  // registers: match, overflow, capture.
  static constexpr BitField MAT_IT{IRQSTATUS_RAW, "MAT_IT", 0}, OVF_IT{IRQSTATUS_RAW, "OVF_IT", 1},
      TCAR_IT{IRQSTATUS_RAW, "TCAR_IT", 2};
  static constexpr uint32_t Events = MaskOf(MAT_IT, OVF_IT, TCAR_IT);
  // GPT_TCLR: start, auto-reload, the prescaler value and its enable, compare, then the PWM and
  // capture settings the model keeps without acting on them.
  static constexpr BitField ST{TCLR, "ST", 0}, AR{TCLR, "AR", 1}, PTV{TCLR, "PTV", 2, 3},
      PRE{TCLR, "PRE", 5}, CE{TCLR, "CE", 6}, SCPWM{TCLR, "SCPWM", 7}, TCM{TCLR, "TCM", 8, 2},
      TRG{TCLR, "TRG", 10, 2}, PT{TCLR, "PT", 12}, CAPT_MODE{TCLR, "CAPT_MODE", 13},
      GPO_CFG{TCLR, "GPO_CFG", 14};
  // GPT_TWPS: a write still pending, per register (never, here).
  static constexpr BitField W_PEND_TCLR{TWPS, "W_PEND_TCLR", 0},
      W_PEND_TCRR{TWPS, "W_PEND_TCRR", 1}, W_PEND_TLDR{TWPS, "W_PEND_TLDR", 2},
      W_PEND_TTGR{TWPS, "W_PEND_TTGR", 3}, W_PEND_TMAR{TWPS, "W_PEND_TMAR", 4};
  // GPT_TSICR: software reset of the functional part, posted writes.
  static constexpr BitField SFT{TSICR, "SFT", 1}, POSTED{TSICR, "POSTED", 2};
  static constexpr uint32_t Revision = 0x40000100;

  using LineSink = std::function<void(unsigned line, bool level)>;

  // `line` is the interrupt source this timer drives; `clock` gives board time for accesses.
  GpTimer(unsigned number, unsigned line, const VirtualClock& clock, LineSink sink);

  uint64_t NextEventNs(uint64_t nowNs) const override;
  void AdvanceTo(uint64_t nowNs) override;

  unsigned Number() const { return number_; }
  unsigned Line() const { return line_; }
  bool LineLevel() const { return lineLevel_; }
  bool Running() const { return Is(ST); }
  uint32_t Counter() const { return Get(TCRR); }
  uint32_t Load() const { return Get(TLDR); }
  uint32_t Control() const { return Get(TCLR); }
  uint32_t Flags() const { return Get(IRQSTATUS_RAW); }
  uint32_t Enabled() const { return Get(IRQENABLE_SET); }
  // Overflows since reset, including those that found the flag still set.
  uint64_t Overflows() const { return overflows_; }
  // Board time of one count: the input clock, divided by the prescaler when it is on.
  uint64_t CountNs() const;
  // The interval between overflows while auto-reloading, in board time.
  uint64_t IntervalNs() const { return ((uint64_t{1} << 32) - Load()) * CountNs(); }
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

  uint64_t overflows_ = 0;
  // Board time up to which the counter is current, and the time already spent towards the next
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

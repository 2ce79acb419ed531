#include "Soc/GpTimer.h"

#include <algorithm>

#include "Base/Util.h"

namespace vb {

namespace {
constexpr uint64_t kWrap = uint64_t{1} << 32;
using K = RegisterKind;

const RegisterMap kRegisters{
    "the GP timer",
    {
        {GpTimer::Tidr, "GPT_TIDR", widths::W32, K::ReadOnly, GpTimer::Revision, 0},
        {GpTimer::TiocpCfg, "GPT_TIOCP_CFG"},
        {GpTimer::IrqEoi, "GPT_IRQ_EOI"},
        {GpTimer::IrqStatusRaw, "GPT_IRQSTATUS_RAW", widths::W32, K::ReadWrite, 0,
         GpTimer::AllFlags},
        {GpTimer::IrqStatus, "GPT_IRQSTATUS", widths::W32, K::WriteOneToClear, 0,
         GpTimer::AllFlags},
        {GpTimer::IrqEnableSet, "GPT_IRQENABLE_SET", widths::W32, K::ReadWrite, 0,
         GpTimer::AllFlags},
        {GpTimer::IrqEnableClr, "GPT_IRQENABLE_CLR", widths::W32, K::ReadWrite, 0,
         GpTimer::AllFlags},
        {GpTimer::IrqWakeEn, "GPT_IRQWAKEEN", widths::W32, K::ReadWrite, 0, GpTimer::AllFlags},
        {GpTimer::Tclr, "GPT_TCLR", widths::W32, K::ReadWrite, 0, GpTimer::TclrMask},
        {GpTimer::Tcrr, "GPT_TCRR"},
        {GpTimer::Tldr, "GPT_TLDR"},
        {GpTimer::Ttgr, "GPT_TTGR", widths::W32, K::ReadWrite, 0xFFFFFFFF},
        {GpTimer::Twps, "GPT_TWPS", widths::W32, K::ReadOnly, 0, 0},
        {GpTimer::Tmar, "GPT_TMAR"},
        {GpTimer::Tcar1, "GPT_TCAR1", widths::W32, K::ReadOnly, 0, 0},
        {GpTimer::Tsicr, "GPT_TSICR", widths::W32, K::ReadWrite, 0, 0x6},
        {GpTimer::Tcar2, "GPT_TCAR2", widths::W32, K::ReadOnly, 0, 0},
    }};
} // namespace

GpTimer::GpTimer(unsigned number, unsigned line, const VirtualClock& clock, LineSink sink)
    : number_(number), line_(line), clock_(clock), sink_(std::move(sink)) {
  syncedNs_ = clock_.NowNs();
}

const RegisterMap* GpTimer::Registers() const {
  return &kRegisters;
}

uint64_t GpTimer::CountNs() const {
  if (!(tclr_ & TclrPrescale))
    return ClockPeriodNs;
  return ClockPeriodNs << (((tclr_ & TclrPtvMask) >> TclrPtvShift) + 1);
}

uint32_t GpTimer::Read(uint32_t offset, unsigned) {
  AdvanceTo(clock_.NowNs());
  switch (offset) {
  case Tidr:
    return Revision;
  case TiocpCfg:
    return tiocp_;
  case IrqEoi:
    return 0;
  case IrqStatusRaw:
    return flags_;
  case IrqStatus:
    return flags_ & enabled_;
  case IrqEnableSet:
  case IrqEnableClr:
    return enabled_;
  case IrqWakeEn:
    return wake_;
  case Tclr:
    return tclr_;
  case Tcrr:
    return counter_;
  case Tldr:
    return tldr_;
  case Ttgr:
    return 0xFFFFFFFF;
  case Twps:
    return 0; // no write is ever left pending
  case Tmar:
    return tmar_;
  case Tcar1:
  case Tcar2:
    return 0;
  case Tsicr:
    return tsicr_;
  default:
    return 0;
  }
}

void GpTimer::Write(uint32_t offset, unsigned, uint32_t value) {
  uint64_t now = clock_.NowNs();
  AdvanceTo(now);
  switch (offset) {
  case TiocpCfg:
    if (value & 1) { // soft reset
      Reset();
      Restart(now);
      return;
    }
    tiocp_ = value;
    return;
  case IrqEoi:
    return;
  case IrqStatusRaw:
    RaiseFlags(value & AllFlags);
    return;
  case IrqStatus:
    ClearFlags(value & AllFlags);
    return;
  case IrqEnableSet:
    enabled_ |= value & AllFlags;
    UpdateLine();
    return;
  case IrqEnableClr:
    enabled_ &= ~value;
    UpdateLine();
    return;
  case IrqWakeEn:
    wake_ = value & AllFlags;
    return;
  case Tclr: {
    bool wasRunning = Running();
    tclr_ = value & TclrMask;
    if (Running() && !wasRunning) {
      Restart(now);
      startedNs_ = now;
    }
    return;
  }
  case Tcrr:
    counter_ = value;
    Restart(now);
    startedNs_ = now;
    return;
  case Tldr:
    tldr_ = value;
    return;
  case Ttgr: // any write reloads the counter
    counter_ = tldr_;
    Restart(now);
    return;
  case Tmar:
    tmar_ = value;
    return;
  case Tsicr:
    tsicr_ = value & 0x6;
    return;
  default:
    return;
  }
}

bool GpTimer::Matches(uint32_t from, uint64_t counts) const {
  // The counter passes from+1 .. from+counts.
  return counts != 0 && tmar_ > from && uint64_t{tmar_} - from <= counts;
}

uint64_t GpTimer::NextEventNs(uint64_t) const {
  if (!Running())
    return UINT64_MAX;
  // The last count, plus the counts still needed to pass 0xFFFFFFFF (or to reach the match
  // value first).
  const uint64_t last = syncedNs_ - partialNs_;
  uint64_t next = last + (kWrap - counter_) * CountNs();
  if ((tclr_ & TclrCompare) && tmar_ > counter_)
    next = std::min(next, last + (uint64_t{tmar_} - counter_) * CountNs());
  return next;
}

void GpTimer::AdvanceTo(uint64_t nowNs) {
  if (nowNs <= syncedNs_)
    return;
  if (!Running()) {
    syncedNs_ = nowNs;
    return;
  }
  const uint64_t countNs = CountNs();
  uint64_t elapsed = nowNs - syncedNs_ + partialNs_;
  uint64_t ticks = elapsed / countNs;
  partialNs_ = elapsed % countNs;
  syncedNs_ = nowNs;
  const bool compare = (tclr_ & TclrCompare) != 0;

  uint64_t toOverflow = kWrap - counter_;
  if (ticks < toOverflow) {
    if (compare && Matches(counter_, ticks))
      RaiseFlags(FlagMatch);
    counter_ += static_cast<uint32_t>(ticks);
    return;
  }
  if (compare && Matches(counter_, toOverflow - 1))
    RaiseFlags(FlagMatch);
  ticks -= toOverflow;
  ++overflows_;
  if (tclr_ & TclrAutoReload) {
    uint64_t interval = kWrap - tldr_;
    overflows_ += ticks / interval;
    counter_ = tldr_ + static_cast<uint32_t>(ticks % interval);
    // The load value itself, or a later count of some interval, may be the match value.
    if (compare && tmar_ >= tldr_ &&
        (ticks >= interval || tmar_ == tldr_ || Matches(tldr_, ticks % interval)))
      RaiseFlags(FlagMatch);
  } else {
    // One-shot: the timer stops at the overflow.
    counter_ = 0;
    tclr_ &= ~TclrStart;
    partialNs_ = 0;
  }
  RaiseFlags(FlagOverflow);
}

void GpTimer::Restart(uint64_t nowNs) {
  syncedNs_ = nowNs;
  partialNs_ = 0;
}

void GpTimer::Reset() {
  tiocp_ = flags_ = enabled_ = wake_ = tclr_ = counter_ = tldr_ = tmar_ = tsicr_ = 0;
  UpdateLine();
}

void GpTimer::RaiseFlags(uint32_t flags) {
  flags_ |= flags;
  UpdateLine();
}

void GpTimer::ClearFlags(uint32_t flags) {
  if (!faults_.stuckFlags)
    flags_ &= ~flags;
  UpdateLine();
}

void GpTimer::UpdateLine() {
  bool level = (flags_ & enabled_) != 0;
  if (level == lineLevel_)
    return;
  lineLevel_ = level;
  if (sink_)
    sink_(line_, level);
}

GpTimers::GpTimers(VirtualClock& clock, GpTimer::LineSink sink) {
  for (unsigned i = 0; i < Count; ++i) {
    timers_[i] = std::make_unique<GpTimer>(i + 1, Line(i + 1), clock, sink);
    clock.Attach(*timers_[i]);
  }
}

void GpTimers::MapOn(Bus& bus) {
  for (unsigned i = 0; i < Count; ++i)
    bus.Map(Str("GP timer %u", i + 1), Bases[i], GpTimer::Size, *timers_[i]);
}

} // namespace vb

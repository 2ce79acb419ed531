#include "Soc/GpTimer.h"

#include "Base/Util.h"

namespace vb {

namespace {
constexpr uint64_t kWrap = uint64_t{1} << 32;
}

GpTimer::GpTimer(unsigned number, unsigned line, const VirtualClock& clock, LineSink sink)
    : number_(number), line_(line), clock_(clock), sink_(std::move(sink)) {
  syncedNs_ = clock_.NowNs();
}

void GpTimer::Check(uint32_t offset, unsigned width, const char* what) const {
  if (width != 4)
    throw BusFault(Str("bus fault: %u-byte %s of GP timer %u register 0x%02X, which takes 32-bit "
                       "accesses",
                       width, what, number_, offset));
}

uint32_t GpTimer::Read(uint32_t offset, unsigned width) {
  Check(offset, width, "read");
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
    throw BusFault(Str("bus fault: GP timer %u has no register at offset 0x%03X", number_, offset));
  }
}

void GpTimer::Write(uint32_t offset, unsigned width, uint32_t value) {
  Check(offset, width, "write");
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
    if (Running() && !wasRunning)
      Restart(now);
    return;
  }
  case Tcrr:
    counter_ = value;
    Restart(now);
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
  case Tidr:
  case Twps:
  case Tcar1:
  case Tcar2:
    throw BusFault(Str("bus fault: GP timer %u register 0x%02X is read-only (write of 0x%08X)",
                       number_, offset, value));
  default:
    throw BusFault(Str("bus fault: GP timer %u has no register at offset 0x%03X", number_, offset));
  }
}

uint64_t GpTimer::NextEventNs(uint64_t) const {
  if (!Running())
    return UINT64_MAX;
  // The last clock edge counted, plus the counts still needed to pass 0xFFFFFFFF.
  return syncedNs_ - partialNs_ + (kWrap - counter_) * ClockPeriodNs;
}

void GpTimer::AdvanceTo(uint64_t nowNs) {
  if (nowNs <= syncedNs_)
    return;
  if (!Running()) {
    syncedNs_ = nowNs;
    return;
  }
  uint64_t elapsed = nowNs - syncedNs_ + partialNs_;
  uint64_t ticks = elapsed / ClockPeriodNs;
  partialNs_ = elapsed % ClockPeriodNs;
  syncedNs_ = nowNs;

  uint64_t toOverflow = kWrap - counter_;
  if (ticks < toOverflow) {
    counter_ += static_cast<uint32_t>(ticks);
    return;
  }
  ticks -= toOverflow;
  ++overflows_;
  if (tclr_ & TclrAutoReload) {
    uint64_t interval = kWrap - tldr_;
    overflows_ += ticks / interval;
    counter_ = tldr_ + static_cast<uint32_t>(ticks % interval);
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
  if (!stuckFlags_)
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

#include "Soc/GpTimer.h"

#include <algorithm>

#include "Base/Util.h"

namespace vb {

namespace {
constexpr uint64_t kWrap = uint64_t{1} << 32;
using K = RegisterKind;
using T = GpTimer;
constexpr uint8_t W = acts::OnWrite, RW = acts::Both;

const RegisterMap kRegisters{
    "the GP timer",
    {
        {T::TIDR, "GPT_TIDR", widths::W32, K::ReadOnly, GpTimer::Revision, 0},
        {T::TIOCP_CFG, "GPT_TIOCP_CFG", widths::W32, K::ReadWrite, 0, 0xF, nullptr, {}, W},
        // An end-of-interrupt strobe: nothing stays.
        {T::IRQ_EOI, "GPT_IRQ_EOI", widths::W32, K::ReadWrite, 0, 0},
        {T::IRQSTATUS_RAW,
         "GPT_IRQSTATUS_RAW",
         widths::W32,
         K::ReadWrite,
         0,
         T::ALL_IT,
         nullptr,
         {},
         W},
        {T::IRQSTATUS,
         "GPT_IRQSTATUS",
         widths::W32,
         K::WriteOneToClear,
         0,
         T::ALL_IT,
         nullptr,
         {},
         RW},
        {T::IRQENABLE_SET,
         "GPT_IRQENABLE_SET",
         widths::W32,
         K::ReadWrite,
         0,
         T::ALL_IT,
         nullptr,
         {},
         W},
        {T::IRQENABLE_CLR,
         "GPT_IRQENABLE_CLR",
         widths::W32,
         K::ReadWrite,
         0,
         T::ALL_IT,
         nullptr,
         {},
         RW},
        {T::IRQWAKEEN, "GPT_IRQWAKEEN", widths::W32, K::ReadWrite, 0, T::ALL_IT},
        {T::TCLR, "GPT_TCLR", widths::W32, K::ReadWrite, 0, 0x7FFF, nullptr, {}, W},
        {T::TCRR, "GPT_TCRR", widths::W32, K::ReadWrite, 0, ~0u, nullptr, {}, W},
        {T::TLDR, "GPT_TLDR"},
        // Any write reloads the counter; it reads all ones.
        {T::TTGR, "GPT_TTGR", widths::W32, K::ReadWrite, 0xFFFFFFFF, 0, nullptr, {}, W},
        // No write is ever left pending.
        {T::TWPS, "GPT_TWPS", widths::W32, K::ReadOnly, 0, 0},
        {T::TMAR, "GPT_TMAR"},
        {T::TCAR1, "GPT_TCAR1", widths::W32, K::ReadOnly, 0, 0},
        {T::TSICR, "GPT_TSICR", widths::W32, K::ReadWrite, 0, 0x6},
        {T::TCAR2, "GPT_TCAR2", widths::W32, K::ReadOnly, 0, 0},
    }};
} // namespace

GpTimer::GpTimer(unsigned number, unsigned line, const VirtualClock& clock, LineSink sink)
    : RegisterFile(kRegisters), number_(number), line_(line), clock_(clock),
      sink_(std::move(sink)) {
  syncedNs_ = clock_.NowNs();
  BeforeAccess([this] { AdvanceTo(clock_.NowNs()); });
  OnWrite(TIOCP_CFG, [this](uint32_t value) {
    if (value & SOFTRESET.Mask()) {
      Reset();
      Restart(clock_.NowNs());
      return;
    }
    Store(TIOCP_CFG, value);
  });
  OnWrite(IRQSTATUS_RAW, [this](uint32_t value) { RaiseFlags(value & ALL_IT); });
  OnRead(IRQSTATUS, [this] { return Flags() & Enabled(); });
  OnWrite(IRQSTATUS, [this](uint32_t value) { ClearFlags(value & ALL_IT); });
  OnWrite(IRQENABLE_SET, [this](uint32_t value) {
    Set(IRQENABLE_SET, Enabled() | (value & ALL_IT));
    UpdateLine();
  });
  OnRead(IRQENABLE_CLR, [this] { return Enabled(); });
  OnWrite(IRQENABLE_CLR, [this](uint32_t value) {
    Set(IRQENABLE_SET, Enabled() & ~value);
    UpdateLine();
  });
  OnWrite(TCLR, [this](uint32_t value) {
    const uint64_t now = clock_.NowNs();
    const bool wasRunning = Running();
    Store(TCLR, value);
    if (Running() && !wasRunning) {
      Restart(now);
      startedNs_ = now;
    }
  });
  OnWrite(TCRR, [this](uint32_t value) {
    const uint64_t now = clock_.NowNs();
    Set(TCRR, value);
    Restart(now);
    startedNs_ = now;
  });
  OnWrite(TTGR, [this](uint32_t) {
    Set(TCRR, Load());
    Restart(clock_.NowNs());
  });
}

uint64_t GpTimer::CountNs() const {
  if (!Is(PRE))
    return ClockPeriodNs;
  return ClockPeriodNs << (Get(PTV) + 1);
}

bool GpTimer::Matches(uint32_t from, uint64_t counts) const {
  // The counter passes from+1 .. from+counts.
  const uint32_t tmar = Get(TMAR);
  return counts != 0 && tmar > from && uint64_t{tmar} - from <= counts;
}

uint64_t GpTimer::NextEventNs(uint64_t) const {
  if (!Running())
    return UINT64_MAX;
  // The last count, plus the counts still needed to pass 0xFFFFFFFF (or to reach the match
  // value first).
  const uint64_t last = syncedNs_ - partialNs_;
  const uint32_t counter = Counter(), tmar = Get(TMAR);
  uint64_t next = last + (kWrap - counter) * CountNs();
  if (Is(CE) && tmar > counter)
    next = std::min(next, last + (uint64_t{tmar} - counter) * CountNs());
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
  const bool compare = Is(CE);
  const uint32_t counter = Counter(), tldr = Load(), tmar = Get(TMAR);

  uint64_t toOverflow = kWrap - counter;
  if (ticks < toOverflow) {
    if (compare && Matches(counter, ticks))
      RaiseFlags(MAT_IT);
    Set(TCRR, counter + static_cast<uint32_t>(ticks));
    return;
  }
  if (compare && Matches(counter, toOverflow - 1))
    RaiseFlags(MAT_IT);
  ticks -= toOverflow;
  ++overflows_;
  if (Is(AR)) {
    uint64_t interval = kWrap - tldr;
    overflows_ += ticks / interval;
    Set(TCRR, tldr + static_cast<uint32_t>(ticks % interval));
    // The load value itself, or a later count of some interval, may be the match value.
    if (compare && tmar >= tldr &&
        (ticks >= interval || tmar == tldr || Matches(tldr, ticks % interval)))
      RaiseFlags(MAT_IT);
  } else {
    // One-shot: the timer stops at the overflow.
    Set(TCRR, 0);
    Set(ST, 0);
    partialNs_ = 0;
  }
  RaiseFlags(OVF_IT);
}

void GpTimer::Restart(uint64_t nowNs) {
  syncedNs_ = nowNs;
  partialNs_ = 0;
}

void GpTimer::Reset() {
  ResetAll();
  UpdateLine();
}

void GpTimer::RaiseFlags(uint32_t flags) {
  Set(IRQSTATUS_RAW, Flags() | flags);
  UpdateLine();
}

void GpTimer::ClearFlags(uint32_t flags) {
  if (!faults_.stuckFlags)
    Set(IRQSTATUS_RAW, Flags() & ~flags);
  UpdateLine();
}

void GpTimer::UpdateLine() {
  bool level = (Flags() & Enabled()) != 0;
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

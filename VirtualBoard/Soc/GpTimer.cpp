/*
 * Simulates up-counting timers lazily: no counter ticks by itself, and elapsed board time is
 * turned into counts when a register is accessed or the clock advances the timer. Register writes
 * run the handlers set up in the constructor, NextEventNs works out when the counter will next
 * match or overflow, and AdvanceTo applies the counts, reloads and flags. Flags and enables meet
 * in UpdateLine, which drives the interrupt line. syncedNs_ and partialNs_ carry the position
 * between calls, so the counter must be brought up to date before its value or settings change.
 */
#include "Soc/GpTimer.h"

#include <algorithm>

#include "Base/Util.h"

namespace vb {

namespace {
// Held in 64 bits because the distance to the wrap from a counter of 0 is 4294967296, which 32-bit
// arithmetic would turn into 0.
constexpr uint64_t kWrap = uint64_t{1} << 32;
using K = RegisterKind;
using F = FieldKind;
using T = GpTimer;
constexpr uint8_t W = acts::OnWrite, RW = acts::Both;
constexpr std::initializer_list<BitField> kEvents = {T::MAT_IT, T::OVF_IT, T::TCAR_IT};

// A behaviour entry names the accesses that run a handler, and the constructor registers the
// matching handlers, so the two have to change together.
const RegisterMap kRegisters{
    "the GP timer",
    {
        {.offset = T::TIDR, .name = "GPT_TIDR", .kind = K::ReadOnly, .reset = T::Revision},
        {.offset = T::TIOCP_CFG,
         .name = "GPT_TIOCP_CFG",
         .fields = {{T::SOFTRESET}, {T::EMUFREE}, {T::IDLEMODE}},
         .behaviour = W},
        // An end-of-interrupt strobe: nothing stays.
        {.offset = T::IRQ_EOI, .name = "GPT_IRQ_EOI", .writable = 0},
        // A 1 written raises the event.
        {.offset = T::IRQSTATUS_RAW,
         .name = "GPT_IRQSTATUS_RAW",
         .fields = FieldsAt(T::IRQSTATUS_RAW, F::ReadWrite, kEvents),
         .behaviour = W},
        {.offset = T::IRQSTATUS,
         .name = "GPT_IRQSTATUS",
         .kind = K::WriteOneToClear,
         .fields = FieldsAt(T::IRQSTATUS, F::WriteOneToClear, kEvents),
         .behaviour = RW,
         .pureRead = true},
        {.offset = T::IRQENABLE_SET,
         .name = "GPT_IRQENABLE_SET",
         .fields = FieldsAt(T::IRQENABLE_SET, F::ReadWrite, kEvents),
         .behaviour = W},
        {.offset = T::IRQENABLE_CLR,
         .name = "GPT_IRQENABLE_CLR",
         .fields = FieldsAt(T::IRQENABLE_CLR, F::ReadWrite, kEvents),
         .behaviour = RW},
        {.offset = T::IRQWAKEEN,
         .name = "GPT_IRQWAKEEN",
         .fields = FieldsAt(T::IRQWAKEEN, F::ReadWrite, kEvents)},
        {.offset = T::TCLR,
         .name = "GPT_TCLR",
         .fields = {{T::ST},
                    {T::AR},
                    {T::PTV},
                    {T::PRE},
                    {T::CE},
                    {T::SCPWM},
                    {T::TCM},
                    {T::TRG},
                    {T::PT},
                    {T::CAPT_MODE},
                    {T::GPO_CFG}},
         .behaviour = W},
        {.offset = T::TCRR, .name = "GPT_TCRR", .behaviour = W},
        {.offset = T::TLDR, .name = "GPT_TLDR"},
        // Any write reloads the counter; it reads all ones.
        {.offset = T::TTGR, .name = "GPT_TTGR", .reset = 0xFFFFFFFF, .writable = 0, .behaviour = W},
        // No write is ever left pending.
        {.offset = T::TWPS,
         .name = "GPT_TWPS",
         .kind = K::ReadOnly,
         .fields = FieldsAt(
             T::TWPS, F::ReadOnly,
             {T::W_PEND_TCLR, T::W_PEND_TCRR, T::W_PEND_TLDR, T::W_PEND_TTGR, T::W_PEND_TMAR})},
        {.offset = T::TMAR, .name = "GPT_TMAR"},
        {.offset = T::TCAR1, .name = "GPT_TCAR1", .kind = K::ReadOnly},
        {.offset = T::TSICR, .name = "GPT_TSICR", .fields = {{T::SFT}, {T::POSTED}}},
        {.offset = T::TCAR2, .name = "GPT_TCAR2", .kind = K::ReadOnly},
    }};
} // namespace

GpTimer::GpTimer(unsigned number, unsigned line, const VirtualClock& clock, LineSink sink)
    : RegisterFile(kRegisters), number_(number), line_(line), clock_(clock),
      sink_(std::move(sink)) {
  syncedNs_ = clock_.NowNs();
  // Catching up first lets handlers and plain reads see the count for this moment, and keeps a new
  // setting from being applied to time already past.
  BeforeAccess([this] { AdvanceTo(clock_.NowNs()); });
  OnWrite(TIOCP_CFG, [this](uint32_t value) {
    // A write with the reset bit set is not stored, so its other bits are dropped. Restart then
    // discards the part of a count spent before the reset.
    if (SOFTRESET.Get(value)) {
      Reset();
      Restart(clock_.NowNs());
      return;
    }
    Store(TIOCP_CFG, value);
  });
  OnWrite(IRQSTATUS_RAW, [this](uint32_t value) { RaiseFlags(value & Events); });
  // The status register keeps no state of its own: it shows the raw flags that are enabled, while
  // a masked flag still stands in the raw register.
  OnRead(IRQSTATUS, [this] { return Flags() & Enabled(); });
  OnWrite(IRQSTATUS, [this](uint32_t value) { ClearFlags(value & Events); });
  OnWrite(IRQENABLE_SET, [this](uint32_t value) {
    Set(IRQENABLE_SET, Enabled() | (value & Events));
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
    // Only going from stopped to running begins a fresh count period; rewriting the register while
    // running keeps the part of a count already spent.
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
  // PTV 0 gives 26 << 1 = 52 ns per count, PTV 7 gives 26 << 8 = 6656 ns.
  return ClockPeriodNs << (Get(PTV) + 1);
}

bool GpTimer::Matches(uint32_t from, uint64_t counts) const {
  // The counter passes from+1 .. from+counts.
  const uint32_t tmar = Get(TMAR);
  // From 10 with 5 counts, match values 11 to 15 are reached; 10 itself is not, since the counter
  // already stood there.
  return counts != 0 && tmar > from && uint64_t{tmar} - from <= counts;
}

uint64_t GpTimer::NextEventNs(uint64_t) const {
  if (!Running())
    return UINT64_MAX;
  // The last count, plus the counts still needed to pass 0xFFFFFFFF (or to reach the match
  // value first).
  const uint64_t last = syncedNs_ - partialNs_;
  const uint32_t counter = Counter(), tmar = Get(TMAR);
  // With the last count at 1000 ns, a counter of 0xFFFFFFFE and 26 ns per count, two counts remain
  // and the overflow falls at 1052 ns.
  uint64_t next = last + (kWrap - counter) * CountNs();
  if (Is(CE) && tmar > counter)
    next = std::min(next, last + (uint64_t{tmar} - counter) * CountNs());
  return next;
}

void GpTimer::AdvanceTo(uint64_t nowNs) {
  if (nowNs <= syncedNs_)
    return;
  // Time spent stopped is skipped here, so it can't turn into counts once the timer starts.
  if (!Running()) {
    syncedNs_ = nowNs;
    return;
  }
  const uint64_t countNs = CountNs();
  // The remainder carries over so that frequent calls lose no time: 60 ns at 26 ns per count gives
  // 2 counts and leaves 8 ns for the next call.
  uint64_t elapsed = nowNs - syncedNs_ + partialNs_;
  uint64_t ticks = elapsed / countNs;
  partialNs_ = elapsed % countNs;
  syncedNs_ = nowNs;
  const bool compare = Is(CE);
  const uint32_t counter = Counter(), tldr = Load(), tmar = Get(TMAR);

  uint64_t toOverflow = kWrap - counter;
  if (ticks < toOverflow) {
    if (compare && Matches(counter, ticks))
      RaiseFlags(MAT_IT.Mask());
    Set(TCRR, counter + static_cast<uint32_t>(ticks));
    return;
  }
  // Checks only the stretch up to 0xFFFFFFFF; values from the load value on are checked after the
  // reload.
  if (compare && Matches(counter, toOverflow - 1))
    RaiseFlags(MAT_IT.Mask());
  ticks -= toOverflow;
  ++overflows_;
  if (Is(AR)) {
    // At least 1, even for a load value of 0xFFFFFFFF, so the divisions are defined. Example:
    // counter 0xFFFFFFFE, load 0xFFFFFFF0 and 20 counts leave 18 after the first overflow; with an
    // interval of 16 that is one more overflow and a counter of 0xFFFFFFF2.
    uint64_t interval = kWrap - tldr;
    overflows_ += ticks / interval;
    Set(TCRR, tldr + static_cast<uint32_t>(ticks % interval));
    // The load value itself, or a later count of some interval, may be the match value.
    if (compare && tmar >= tldr &&
        (ticks >= interval || tmar == tldr || Matches(tldr, ticks % interval)))
      RaiseFlags(MAT_IT.Mask());
  } else {
    // One-shot: the timer stops at the overflow.
    Set(TCRR, 0);
    // With ST clear, NextEventNs reports no further event until the timer is started again.
    Set(ST, 0);
    partialNs_ = 0;
  }
  // Raised after the counter and ST are settled, so a sink that looks at the timer on overflow
  // sees its new state. Several overflows in one call still set just this one flag; overflows_
  // keeps the number.
  RaiseFlags(OVF_IT.Mask());
}

void GpTimer::Restart(uint64_t nowNs) {
  syncedNs_ = nowNs;
  partialNs_ = 0;
}

void GpTimer::Reset() {
  ResetAll();
  // The reset changes flags and enables without going through RaiseFlags or ClearFlags, so the
  // line has to be worked out again here.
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
  // The sink hears changes of level only; a second flag raised while the line is already high
  // causes no call.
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

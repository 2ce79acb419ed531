/*
 * Acts as the consumer of the timer architectural protocol. Locate has to succeed before a
 * protocol member is called, because the calls go to the address it stores; Start does this and
 * registers the notify function in one step. Run then moves board time, the core logs the notify
 * calls that arrive, and the reporting methods read that log from the point where this client was
 * made.
 */
#include "Clients/TimerServices.h"

#include <algorithm>
#include <stdexcept>

#include <Protocol/Timer.h>

#include "Base/ServiceMap.h"
#include "Base/Util.h"

namespace vb {

namespace {
const Guid kTimerArch =
    Guid::From(0x26BACCB3, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81});
}

// Notes how long the core's log already is, so that earlier notify calls are not counted as this
// client's ticks.
TimerServices::TimerServices(Core& core)
    : Client(core), firstTick_(core.TimerNotifyCalls().size()) {}

uint32_t TimerServices::Locate() {
  auto found = core().Locate(kTimerArch);
  // On failure, the address from an earlier successful Locate stays in place.
  if (!found)
    return status::NotFound;
  protocol_ = *found;
  return status::Success;
}

uint32_t TimerServices::Start() {
  uint32_t located = Locate();
  return located == status::Success ? RegisterNotify() : located;
}

Addr TimerServices::NotifyFunction() const {
  return engine().ServiceEntry(service::Number(service::board::TimerNotify));
}

uint32_t TimerServices::Member(unsigned slot, std::initializer_list<Arg> args) {
  if (!protocol_)
    throw std::logic_error("timer services: the timer architectural protocol was not located");
  return MemberStatus(protocol_, slot, args);
}

uint32_t TimerServices::RegisterHandler(Addr function) {
  return Member(TimerArchRegisterHandler, {W(protocol_), W(function)});
}

uint32_t TimerServices::SetTimerPeriod(uint64_t period) {
  return Member(TimerArchSetTimerPeriod, {W(protocol_), Q(period)});
}

uint32_t TimerServices::GetTimerPeriodInto(Addr out) {
  return Member(TimerArchGetTimerPeriod, {W(protocol_), W(out)});
}

TimerServices::Period TimerServices::GetTimerPeriod() {
  const Addr out = Scratch(sizeof(uint64_t));
  // A value no call stores, so a member that reports success without storing shows.
  engine().WriteValue<uint64_t>(out, 0xA5A5A5A5A5A5A5A5ull);
  uint32_t status = GetTimerPeriodInto(out);
  return {status, engine().ReadValue<uint64_t>(out)};
}

uint32_t TimerServices::GenerateSoftInterrupt() {
  return Member(TimerArchGenerateSoftInterrupt, {W(protocol_)});
}

void TimerServices::Run(uint64_t ns) {
  core().RunFor(ns);
}

std::span<const Core::TimerNotifyCall> TimerServices::Ticks() const {
  std::span<const Core::TimerNotifyCall> all = core().TimerNotifyCalls();
  // The span looks into the core's own vector. Another notify call may reallocate that vector, so
  // ask for the ticks again after Run.
  return all.subspan(std::min(firstTick_, all.size()));
}

std::vector<std::pair<uint64_t, uint64_t>> TimerServices::PeriodsSeen() const {
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (const auto& tick : Ticks()) {
    // Only neighbours are merged: periods 5, 5, 7, 5 give {5, 2}, {7, 1}, {5, 1}.
    if (runs.empty() || runs.back().first != tick.period)
      runs.emplace_back(tick.period, 0);
    ++runs.back().second;
  }
  return runs;
}

std::string TimerServices::Summary(uint64_t ranNs) const {
  size_t ticks = Ticks().size();
  std::string text = Str("%zu tick%s in ", ticks, ticks == 1 ? "" : "s");
  // 100000000 prints as "100 ms", but 1500000 stays "1500000 ns", so no fraction is lost.
  if (ranNs % 1'000'000 == 0)
    text += Str("%llu ms", static_cast<unsigned long long>(ranNs / 1'000'000));
  else
    text += Str("%llu ns", static_cast<unsigned long long>(ranNs));
  text += " of board time";
  auto runs = PeriodsSeen();
  // Without ticks there are no runs, and the text ends at the board time.
  if (runs.size() == 1) {
    text += Str(", period %llu", static_cast<unsigned long long>(runs[0].first));
  } else if (runs.size() > 1) {
    text += ", periods";
    for (size_t i = 0; i < runs.size(); ++i)
      text += Str("%s %llu x%llu", i ? "," : "", static_cast<unsigned long long>(runs[i].first),
                  static_cast<unsigned long long>(runs[i].second));
  }
  return text;
}

std::string TimerServices::TakeTick(Core& core, uint64_t ns) {
  TimerServices timer(core);
  try {
    if (uint32_t s = timer.Start(); s != status::Success)
      return "the timer services could not take the tick: " + status::Name(s);
    timer.Run(ns);
  } catch (const ImageStop& stop) {
    return Str("the tick stopped the image: %s", stop.what());
  }
  return timer.Summary(ns);
}

} // namespace vb

/*
 * Routes register accesses to the device mapped at their address and accounts for them in the
 * budget, the trace and board time. Read and Write take the same steps in order: find the region,
 * check its register table, pass its gate, charge the budget, call the device, record, then move
 * time. A read that the device says will repeat is kept in poll_, and later reads are answered
 * from it until a write or a clock event ends it. The debugger's accesses take the same checks but
 * neither charge the budget nor move time.
 */
#include "Base/Bus.h"

#include <algorithm>
#include <utility>

#include "Base/Clock.h"
#include "Base/Util.h"

namespace vb {

std::string AccessText(uint32_t address, unsigned width, Dir dir) {
  return Str("%s of %u byte%s at 0x%08X", dir == Dir::Read ? "read" : "write", width,
             width == 1 ? "" : "s", address);
}

namespace {
std::string Where(uint32_t address, unsigned width, Dir dir) {
  return AccessText(address, width, dir);
}
} // namespace

uint16_t Bus::AddSource(std::string name) {
  for (size_t i = 0; i < sources_.size(); ++i)
    if (sources_[i] == name)
      return static_cast<uint16_t>(i);
  // Ids are 16-bit indexes: with 65535 names the new one gets id 65535, the last that fits, and
  // one more throws.
  if (sources_.size() > UINT16_MAX)
    throw std::logic_error("bus: too many access sources");
  sources_.push_back(std::move(name));
  return static_cast<uint16_t>(sources_.size() - 1);
}

void Bus::Map(std::string name, uint32_t base, uint32_t size, Device& device) {
  // The sum is taken in 64 bits: base 0xFFFFF000 with size 0x1000 ends exactly at 2^32 and is
  // accepted, where 32 bits would wrap to 0.
  if (size == 0 || uint64_t{base} + size > (uint64_t{1} << 32))
    throw std::invalid_argument(
        Str("bus: %s at 0x%08X with size 0x%X does not fit the bus", name.c_str(), base, size));
  auto at = std::lower_bound(regions_.begin(), regions_.end(), base,
                             [](const Region& r, uint32_t b) { return r.base < b; });
  auto overlaps = [&](const Region& r) {
    return uint64_t{base} < uint64_t{r.base} + r.size && uint64_t{r.base} < uint64_t{base} + size;
  };
  // The regions are sorted and disjoint, so a new range that overlaps any of them overlaps one of
  // its two neighbours.
  if ((at != regions_.end() && overlaps(*at)) || (at != regions_.begin() && overlaps(*(at - 1))))
    throw std::invalid_argument(
        Str("bus: %s at 0x%08X overlaps %s", name.c_str(), base,
            (at != regions_.end() && overlaps(*at) ? *at : *(at - 1)).name.c_str()));
  device.Validate();
  regions_.insert(
      at, Region{std::move(name), base, size, &device, dynamic_cast<TimedDevice*>(&device)});
  // The insert may move the regions in memory, which would leave the cached pointer dangling.
  last_ = nullptr;
}

void Bus::Gate(uint32_t base, const ModuleGate& gate) {
  for (Region& r : regions_)
    if (r.base == base) {
      r.gate = &gate;
      return;
    }
  throw std::invalid_argument(Str("bus: no block at 0x%08X to gate", base));
}

void Bus::PassGate(const Region& region, uint32_t address, unsigned width, Dir dir, bool mayWait) {
  if (std::string why = region.gate->closed(mayWait); !why.empty())
    throw BusFault(Str("bus fault: %s: %s", Where(address, width, dir).c_str(), why.c_str()));
}

const Bus::Region& Bus::Find(uint32_t address, unsigned width, Dir dir) const {
  // The width is checked first, as a width of 0 would make the alignment test below divide by
  // zero.
  if (width != 1 && width != 2 && width != 4)
    throw BusFault(Str("bus fault: %s: accesses are 1, 2 or 4 bytes wide",
                       Where(address, width, dir).c_str()));
  if (address % width != 0)
    throw BusFault(Str("bus fault: %s: not naturally aligned", Where(address, width, dir).c_str()));
  auto claims = [&](const Region& r) {
    // The whole access must fit: 4 bytes at offset 4 of a 6-byte region end at 8 and are refused.
    return address >= r.base && uint64_t{address} + width <= uint64_t{r.base} + r.size;
  };
  // Drivers hammer one block at a time (polls, data ports), so the last hit usually hits again.
  if (last_ && claims(*last_))
    return *last_;
  auto after = std::upper_bound(regions_.begin(), regions_.end(), address,
                                [](uint32_t a, const Region& r) { return a < r.base; });
  if (after == regions_.begin() || !claims(*(after - 1)))
    throw BusFault(Str("bus fault: %s: no device", Where(address, width, dir).c_str()));
  last_ = &*(after - 1);
  return *last_;
}

void Bus::Charge(uint32_t address, unsigned width, Dir dir) {
  if (used_ >= budget_)
    throw BusFault(Str("access budget exhausted: %llu register accesses in this call; the next "
                       "would be a %s",
                       static_cast<unsigned long long>(used_), Where(address, width, dir).c_str()));
  ++used_;
  ++total_;
}

const Register* Bus::Check(const Region& region, uint32_t address, unsigned width, Dir dir) const {
  const RegisterMap* map = region.device->Registers();
  return map ? &map->Check(address, address - region.base, width, dir) : nullptr;
}

bool Bus::Record(const Region& region, const Register* reg, uint32_t address, unsigned width,
                 Dir dir, uint32_t value, uint64_t timeNs) {
  // The note is taken even when nothing is traced, so that it does not stick to the next access,
  // and because a read with a note must not start a poll.
  std::string note = region.device->TakeNote();
  const bool noted = !note.empty();
  if (!tracing_)
    return noted;
  if (trace_.size() >= traceLimit_) {
    ++traceDropped_;
    return noted;
  }
  Access a{address, static_cast<uint8_t>(width), dir, value, Tpl()};
  a.source = source_;
  a.timeNs = a.lastNs = timeNs;
  a.name = reg ? region.device->NameOf(*reg, dir) : "";
  if (noted) {
    a.note = static_cast<uint32_t>(notes_.size());
    notes_.push_back(std::move(note));
  }
  trace_.push_back(a);
  return noted;
}

// Reschedule comes before Advance so that an event the access has just caused is already queued
// when the access's own time passes.
void Bus::Pass(const Region& region) {
  // The access may have moved the block's next event (a timer started, a command issued).
  if (region.timed)
    region.timed->Reschedule();
  if (clock_ && accessNs_)
    clock_->Advance(accessNs_);
}

uint64_t Bus::NowNs() const {
  return clock_ ? clock_->NowNs() : 0;
}

uint64_t Bus::NextEventNs() const {
  return clock_ ? clock_->NextEventNs() : UINT64_MAX;
}

uint64_t Bus::EventsRun() const {
  return clock_ ? clock_->EventsRun() : 0;
}

// A changed event count means some model may have changed state, so the value no longer holds. The
// priority level matters only while tracing, since the repeats share one trace entry that holds
// one level.
bool Bus::PollHit(uint32_t address, unsigned width) const {
  return poll_.valid && poll_.address == address && poll_.width == width &&
         poll_.source == source_ && poll_.events == EventsRun() &&
         (!tracing_ || poll_.tpl == Tpl());
}

void Bus::CountRepeats(uint64_t count, uint64_t lastNs) {
  used_ += count;
  total_ += count;
  if (!tracing_)
    return;
  // The poll's first read is the trace's last entry, unless the trace was full.
  if (traceDropped_ != 0 || trace_.empty() || trace_.back().repeat > UINT32_MAX - count) {
    traceDropped_ += count;
    return;
  }
  trace_.back().repeat += static_cast<uint32_t>(count);
  trace_.back().lastNs = lastNs;
}

bool Bus::RepeatPoll(uint64_t count) {
  if (count == 0 || !fastForward_ || !poll_.valid || poll_.events != EventsRun() ||
      count > budget_ - std::min(budget_, used_))
    return false;
  const uint64_t now = clock_ ? clock_->NowNs() : 0;
  // With 5 reads of 10 ns the span is 40: the last read arrives at now + 40, and an event due then
  // refuses the lot because it would run before that read. An event at now + 45 is no obstacle; it
  // runs as time moves on by the full 50.
  const uint64_t span = (count - 1) * accessNs_;
  if (clock_ && (span > VirtualClock::Never - now || clock_->NextEventNs() <= now + span))
    return false;
  CountRepeats(count, now + span);
  if (clock_ && accessNs_)
    clock_->Advance(count * accessNs_);
  return true;
}

bool Bus::SkipToNextEvent() {
  if (!clock_)
    return false;
  const uint64_t now = clock_->NowNs(), next = clock_->NextEventNs();
  if (next == VirtualClock::Never)
    return false;
  // An event posted for a time already past still runs on a move of 0 ns.
  clock_->Advance(next > now ? next - now : 0);
  return true;
}

uint32_t Bus::ReadAccess(uint32_t address, unsigned width) {
  if (fastForward_ && PollHit(address, width)) {
    if (used_ >= budget_)
      Charge(address, width, Dir::Read);
    const uint64_t now = clock_ ? clock_->NowNs() : 0;
    CountRepeats(1, now);
    if (clock_ && accessNs_)
      clock_->Advance(accessNs_);
    return poll_.value;
  }
  // Cleared before the checks, so a read that faults leaves no poll behind.
  poll_.valid = false;
  const Region& region = Find(address, width, Dir::Read);
  const Register* reg = Check(region, address, width, Dir::Read);
  if (region.gate && !region.gate->open)
    PassGate(region, address, width, Dir::Read, true);
  Charge(address, width, Dir::Read);
  // Taken after the gate, which may have let time run, and before the access's own cost.
  const uint64_t now = clock_ ? clock_->NowNs() : 0;
  uint32_t value = region.device->Read(address - region.base, width);
  // A width of 2 gives the mask 0xFFFF; a width of 4 is left out because shifting 32 bits by 32 is
  // undefined.
  if (width < 4)
    value &= (uint32_t{1} << (8 * width)) - 1;
  const bool noted = Record(region, reg, address, width, Dir::Read, value, now);
  // The event count is stored before Pass moves time: if this access's own time runs an event, the
  // counts differ and the next read asks the device again.
  if (fastForward_ && reg && !noted && region.device->RepeatsRead(*reg, value))
    poll_ = {true,
             address,
             value,
             static_cast<uint8_t>(width),
             source_,
             EventsRun(),
             tracing_ ? Tpl() : uint8_t{0}};
  Pass(region);
  return value;
}

void Bus::Write(uint32_t address, unsigned width, uint32_t value) {
  // A write to one register may change what another reads, so it ends the poll whatever its
  // address.
  poll_.valid = false;
  const Region& region = Find(address, width, Dir::Write);
  const Register* reg = Check(region, address, width, Dir::Write);
  if (region.gate && !region.gate->open)
    PassGate(region, address, width, Dir::Write, true);
  Charge(address, width, Dir::Write);
  const uint64_t now = clock_ ? clock_->NowNs() : 0;
  // Tampering comes before the mask, so the device and the trace both get its result cut to the
  // access width.
  if (tamper_)
    value = tamper_(address, width, value);
  if (width < 4)
    value &= (uint32_t{1} << (8 * width)) - 1;
  region.device->Write(address - region.base, width, value);
  Record(region, reg, address, width, Dir::Write, value, now);
  Pass(region);
}

std::vector<Bus::Block> Bus::Blocks() const {
  std::vector<Block> blocks;
  for (const Region& r : regions_)
    blocks.push_back({r.name, r.base, r.size, *r.device});
  return blocks;
}

uint32_t Bus::DebugRead(uint32_t address, unsigned width) {
  const Region& region = Find(address, width, Dir::Read);
  const Register* reg = Check(region, address, width, Dir::Read);
  if (region.gate && !region.gate->open)
    PassGate(region, address, width, Dir::Read, false);
  // Record takes the source from source_, so the debugger's id stands there during the access, and
  // the old one is put back whether the device returns or throws.
  const uint16_t source = std::exchange(source_, AddSource("debugger"));
  uint32_t value = 0;
  try {
    value = region.device->Read(address - region.base, width);
  } catch (...) {
    source_ = source;
    throw;
  }
  if (width < 4)
    value &= (uint32_t{1} << (8 * width)) - 1;
  Record(region, reg, address, width, Dir::Read, value, clock_ ? clock_->NowNs() : 0);
  source_ = source;
  return value;
}

// Unlike Write, this skips the tamper hook, so the device gets the debugger's value with nothing
// but the mask applied.
void Bus::DebugWrite(uint32_t address, unsigned width, uint32_t value) {
  const Region& region = Find(address, width, Dir::Write);
  const Register* reg = Check(region, address, width, Dir::Write);
  if (region.gate && !region.gate->open)
    PassGate(region, address, width, Dir::Write, false);
  if (width < 4)
    value &= (uint32_t{1} << (8 * width)) - 1;
  const uint16_t source = std::exchange(source_, AddSource("debugger"));
  try {
    region.device->Write(address - region.base, width, value);
  } catch (...) {
    source_ = source;
    throw;
  }
  Record(region, reg, address, width, Dir::Write, value, clock_ ? clock_->NowNs() : 0);
  source_ = source;
}

std::string Bus::Format(const Access& a) {
  const char* dir = a.dir == Dir::Read ? "R" : "W";
  // A fast-forwarded poll shows how many reads it stands for.
  const std::string times = a.repeat > 1 ? Str(" \u00D7%u", a.repeat) : std::string();
  switch (a.width) {
  case 1:
    return Str("%s8 0x%08X = 0x%02X%s  tpl %u", dir, a.address, a.value & 0xFF, times.c_str(),
               a.tpl);
  case 2:
    return Str("%s16 0x%08X = 0x%04X%s  tpl %u", dir, a.address, a.value & 0xFFFF, times.c_str(),
               a.tpl);
  default:
    return Str("%s32 0x%08X = 0x%08X%s  tpl %u", dir, a.address, a.value, times.c_str(), a.tpl);
  }
}

std::string Bus::Describe(const Access& a) const {
  std::string line = Format(a);
  line += Str("  %s  t=%lluns", *a.name ? a.name : "-", static_cast<unsigned long long>(a.timeNs));
  if (a.repeat > 1)
    line += Str("..%lluns", static_cast<unsigned long long>(a.lastNs));
  line += Str("  %s", a.source < sources_.size() ? sources_[a.source].c_str() : "?");
  if (a.note != 0 && a.note < notes_.size())
    line += "  " + notes_[a.note];
  return line;
}

std::string Bus::RegionName(uint32_t address) const {
  auto after = std::upper_bound(regions_.begin(), regions_.end(), address,
                                [](uint32_t a, const Region& r) { return a < r.base; });
  if (after == regions_.begin())
    return {};
  const Region& r = *(after - 1);
  // The region starts at or below the address, so the difference cannot wrap. Unlike in Find, a
  // miss gives an empty name instead of a fault.
  return address - r.base < r.size ? r.name : std::string{};
}

} // namespace vb

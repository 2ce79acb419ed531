// The core's one entry for service calls: each number of the service-number map is routed to
// the part of the core that serves it. The boot services that are the core's own business (task
// priority levels, Stall, CopyMem and SetMem) and the CPU architectural protocol live here; the
// tables, memory, the handle database, interrupts and images each have a file of their own.
#include "Core/Core.h"

#include <stdexcept>
#include <vector>

#include "Base/Bus.h"
#include "Base/ServiceMap.h"
#include "Base/Util.h"
#include "Core/Region.h"

namespace vb {

namespace {
// Counts a service call in progress for as long as it runs.
struct Serving {
  // A counter and not a flag, because scopes nest: a Stall service call holds one in Serve and
  // another in Stall. The destructor also runs when Refuse throws, so the count comes back right
  // after a stopped image.
  explicit Serving(unsigned& depth) : depth(depth) { ++depth; }
  ~Serving() { --depth; }
  unsigned& depth;
};
} // namespace

Core::Core(Bus& bus, VirtualClock& clock) : bus_(bus), clock_(clock) {
  // The callback captures this core, so the destructor has to clear it before the bus could call
  // into a dead object. The bus must outlive the core.
  bus_.SetTplSource([this] { return tpl_; });
}

Core::~Core() {
  bus_.SetTplSource(nullptr);
}

void Core::AttachEngine(Engine& engine) {
  if (engine_)
    throw std::logic_error("core: an engine is already attached");
  engine_ = &engine;
  // The order matters: the engine pointer comes first because the next steps build in its memory,
  // then the arena, then the tables placed in it. The two interface addresses installed below are
  // still 0 before the tables are built.
  CarveArena();
  BuildTables();
  // Starting from 0 makes Install create a new handle for each of the two protocols.
  Addr cpuHandle = 0, interruptHandle = 0;
  Install(cpuHandle, guids::CpuArch, cpuArch_, "core");
  Install(interruptHandle, guids::HardwareInterrupt, hwInterrupt_, "core");
}

// ---------------------------------------------------------------------------------------------
// Service dispatch

void Core::Refuse(const std::string& what) const {
  throw ImageStop(ImageStop::Kind::Fault, what);
}

// Unlike Refuse, this records the misuse and lets the image go on. The image's name is put in
// front when one is current.
void Core::Defect(std::string what) {
  if (!currentImage_.empty())
    what = currentImage_ + ": " + what;
  defects_.push_back(std::move(what));
}

// RaiseTPL returns the old level and the others listed have no result, so their return values must
// not be read as a status. A number missing from the map counts as returning one.
bool Core::ReturnsStatus(unsigned number) const {
  const std::optional<service::Member> member = service::Find(number);
  return !member || (*member != service::boot::RaiseTPL && *member != service::boot::RestoreTPL &&
                     *member != service::boot::CopyMem && *member != service::boot::SetMem &&
                     *member != service::board::TimerNotify);
}

uint64_t Core::Serve(unsigned number, ArgReader& args) {
  Serving serving(serving_);
  const std::optional<service::Member> member = service::Find(number);
  if (!member)
    Refuse(Str("image called service %u, which the board does not provide", number));
  switch (member->table) {
  case service::Table::Boot:
    return ServeBoot(member->slot, args);
  case service::Table::Cpu:
    return ServeCpu(member->slot, args);
  case service::Table::Interrupt:
    return ServeInterrupt(member->slot, args);
  case service::Table::Runtime:
    Refuse(Str("image called runtime service %s, which the board does not provide",
               service::Name(*member)));
  case service::Table::Dxe:
    Refuse(Str("image called DXE service %s, which the board does not provide",
               service::Name(*member)));
  // Board numbers leave the switch and are handled below as the timer notify call.
  case service::Table::Board:
    break;
  }
  // The firmware core's timer notify function.
  const uint64_t period = args.Quad();
  // The call is only logged, with the level, time and trace length as they stand on arrival.
  timerNotifyCalls_.push_back({period, tpl_, clock_.NowNs(), bus_.Trace().size()});
  return 0;
}

// The reader hands out arguments in call order. Each case therefore reads into locals first and
// leaves at most one read inside the final call, since C++ does not fix the order in which
// function arguments are evaluated.
uint64_t Core::ServeBoot(unsigned slot, ArgReader& args) {
  switch (slot) {
  case service::boot::RaiseTPL.slot:
    return RaiseTpl(args.Word());
  case service::boot::RestoreTPL.slot:
    RestoreTpl(args.Word());
    return 0;
  case service::boot::AllocatePages.slot: {
    const auto type = static_cast<uint32_t>(args.Word());
    const auto memoryType = static_cast<uint32_t>(args.Word());
    const uint64_t pages = args.Word();
    return AllocatePagesCall(type, memoryType, pages, args.Word());
  }
  case service::boot::FreePages.slot: {
    // FreePages takes a physical address by value, which is 64 bits wide even on a 32-bit target.
    // AllocatePages gets a pointer to one instead, hence a word there.
    const Addr memory = args.Quad();
    return FreePagesCall(memory, args.Word());
  }
  case service::boot::AllocatePool.slot: {
    const auto memoryType = static_cast<uint32_t>(args.Word());
    const uint64_t size = args.Word();
    return AllocatePoolCall(memoryType, size, args.Word());
  }
  case service::boot::FreePool.slot:
    return FreePool(args.Word());
  case service::boot::InstallProtocolInterface.slot: {
    const Addr handle = args.Word(), protocol = args.Word();
    const uint64_t type = args.Word();
    return InstallCall(handle, protocol, type, args.Word());
  }
  case service::boot::ReinstallProtocolInterface.slot: {
    const Addr handle = args.Word(), protocol = args.Word(), oldInterface = args.Word();
    return ReinstallCall(handle, protocol, oldInterface, args.Word());
  }
  case service::boot::HandleProtocol.slot: {
    const Addr handle = args.Word(), protocol = args.Word();
    return HandleProtocolCall(handle, protocol, args.Word());
  }
  case service::boot::Stall.slot:
    return Stall(args.Word());
  case service::boot::LocateProtocol.slot: {
    const Addr protocol = args.Word(), registration = args.Word();
    return LocateProtocolCall(protocol, registration, args.Word());
  }
  case service::boot::InstallMultipleProtocolInterfaces.slot:
    // The argument list has no fixed length, so the reader itself is passed on.
    return InstallMultipleCall(args);
  case service::boot::CopyMem.slot: {
    const Addr destination = args.Word(), source = args.Word();
    const uint64_t length = args.Word();
    // With length 0 neither address is touched, so null pointers do no harm.
    if (length) {
      // Through a copy, so overlapping ranges move as CopyMem promises.
      std::vector<uint8_t> bytes(length);
      engine_->Read(source, bytes);
      engine_->Write(destination, bytes);
    }
    return 0;
  }
  case service::boot::SetMem.slot: {
    // SetMem takes the size before the value, the reverse of C's memset. Only the low byte of the
    // value counts: 0x1FF fills with 0xFF.
    const Addr buffer = args.Word();
    const uint64_t size = args.Word();
    const auto value = static_cast<uint8_t>(args.Word());
    if (size) {
      std::vector<uint8_t> bytes(size, value);
      engine_->Write(buffer, bytes);
    }
    return 0;
  }
  default:
    Refuse(Str("image called boot service %s, which the board does not provide",
               service::Name({service::Table::Boot, slot})));
  }
}

uint64_t Core::Stall(uint64_t us) {
  Serving serving(serving_);
  if (us > UINT64_MAX / 1000 - clock_.NowNs())
    Refuse(Str("image stalled for %llu microseconds, past the end of board time",
               static_cast<unsigned long long>(us)));
  // One stall of 5 and then fifty of 10 are kept as {5, 1}, {10, 50}, with stallCount_ at 51.
  if (!stallRuns_.empty() && stallRuns_.back().us == us)
    ++stallRuns_.back().count;
  else
    stallRuns_.push_back({us, 1});
  ++stallCount_;
  // Time advances in one step unless interrupts are enabled and the engine can take them during a
  // call. The engine pointer is tested because Stall is public and may run before AttachEngine.
  if (cpuInterrupts_ && engine_ && engine_->InterruptsInCalls())
    StallTakingInterrupts(us * 1000);
  else
    clock_.Advance(us * 1000);
  return status::Success;
}

const std::vector<uint64_t>& Core::Stalls() const {
  // Each Stall adds one to the count, so a list of equal length is up to date. Otherwise it is
  // rebuilt in place, which invalidates iterators from an earlier call.
  if (stalls_.size() != stallCount_) {
    stalls_.clear();
    for (const StallRun& run : stallRuns_)
      stalls_.insert(stalls_.end(), run.count, run.us);
  }
  return stalls_;
}

// ---------------------------------------------------------------------------------------------
// Task priority level

uint32_t Core::RaiseTpl(uint64_t level) {
  if (level > tpl::HighLevel)
    Refuse(Str("image raised the task priority level to %llu, above TPL_HIGH_LEVEL",
               static_cast<unsigned long long>(level)));
  // Raising to the current level is allowed and logged like any other change. Levels between the
  // named ones, such as 5, pass too.
  if (level < tpl_)
    Refuse(Str("image raised the task priority level from %u to the lower level %llu", tpl_,
               static_cast<unsigned long long>(level)));
  const uint8_t old = tpl_;
  tplLog_.push_back({old, static_cast<uint8_t>(level)});
  tpl_ = static_cast<uint8_t>(level);
  // The caller keeps the old level to hand it back to RestoreTPL.
  return old;
}

void Core::RestoreTpl(uint64_t level) {
  // Equal levels pass here as well. Whatever gets through is at most tpl_, so the narrowing casts
  // below lose nothing.
  if (level > tpl_)
    Refuse(Str("image restored the task priority level from %u to the higher level %llu", tpl_,
               static_cast<unsigned long long>(level)));
  tplLog_.push_back({tpl_, static_cast<uint8_t>(level)});
  tpl_ = static_cast<uint8_t>(level);
}

// ---------------------------------------------------------------------------------------------
// CPU architectural protocol

uint64_t Core::ServeCpu(unsigned member, ArgReader& args) {
  switch (member) {
  case service::cpu::FlushDataCache.slot:
    // The board's memory has no cache to write back.
    return status::Success;
  case service::cpu::EnableInterrupt.slot:
    SetCpuInterrupts(true);
    return status::Success;
  case service::cpu::DisableInterrupt.slot:
    cpuInterrupts_ = false;
    return status::Success;
  case service::cpu::GetInterruptState.slot: {
    // Read only to move the reader on to the next argument.
    args.Word(); // This
    const Addr state = args.Word();
    if (!state)
      return status::InvalidParameter;
    // The out-parameter is a one-byte BOOLEAN, so exactly one byte is stored.
    engine_->WriteValue<uint8_t>(state, cpuInterrupts_ ? 1 : 0);
    return status::Success;
  }
  case service::cpu::SetMemoryAttributes.slot:
    break;
  default:
    Refuse(Str("image called CPU architectural protocol member %s, which the board does not "
               "provide",
               service::Name({service::Table::Cpu, member})));
  }
  args.Word(); // This
  // These three are 64-bit values in the protocol whatever the pointer size, so reading them as
  // words would misplace the later ones on a 32-bit target.
  const uint64_t base = args.Quad(), length = args.Quad(), attributes = args.Quad();
  // No attribute is applied to memory; the request is logged with the status it gets. That status
  // is 0, success, unless a fault was set.
  memAttr_.push_back({base, length, attributes, faults_.setMemoryAttributesStatus});
  return faults_.setMemoryAttributesStatus;
}

} // namespace vb

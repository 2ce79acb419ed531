/*
 * Gives each service number's member a printable name and supplies the default ServiceHost::Stall.
 * The name tables are built at compile time, one array per service table, indexed by slot and
 * sized by Members, so a missing or surplus name stops the build. Where the headers name the
 * members, slots come from structure offsets; elsewhere the order of the list decides. Name picks
 * the array by table, while Stall wraps its argument in a reader and goes through Serve.
 */
#include "Base/ServiceMap.h"

#include "Base/Types.h"

namespace vb::service {
namespace {

struct Named {
  unsigned slot;
  const char* name;
};

// The names of a table's members, placed by slot; a slot named twice or not at all does not
// compile.
template <unsigned N>
consteval std::array<const char*, N> BySlot(std::initializer_list<Named> members) {
  // Null marks a slot not yet filled; both checks below depend on it.
  std::array<const char*, N> names{};
  for (const Named& m : members) {
    // The range test comes first so that the index after it is valid. Reaching a throw during
    // constant evaluation is what turns a bad list into a compile error.
    if (m.slot >= N || names[m.slot])
      throw "a slot named twice or out of the table";
    names[m.slot] = m.name;
  }
  // Catches a member left out of the list, which would otherwise stay a null name.
  for (const char* name : names)
    if (!name)
      throw "a slot without a name";
  return names;
}

// Names from the structures themselves, where the firmware's headers name the members.
#define VB_BOOT(Name)                                                                              \
  Named {                                                                                          \
    SlotAt(offsetof(EFI_BOOT_SERVICES, Name), kHeader), #Name                                      \
  }
// No header size is passed, unlike for the boot table, because these protocols begin directly with
// function pointers. One macro argument gives both the offset and the text, so the two cannot
// disagree.
#define VB_CPU(Name)                                                                               \
  Named {                                                                                          \
    SlotAt(offsetof(EFI_CPU_ARCH_PROTOCOL, Name)), #Name                                           \
  }
#define VB_INTERRUPT(Name)                                                                         \
  Named {                                                                                          \
    SlotAt(offsetof(EFI_HARDWARE_INTERRUPT_PROTOCOL, Name)), #Name                                 \
  }

// The order of the entries does not matter, since each carries its slot. With 8-byte pointers,
// Stall lies 224 bytes past the table header, which makes it slot 28.
constexpr auto kBoot = BySlot<Members(Table::Boot)>({
    VB_BOOT(RaiseTPL),
    VB_BOOT(RestoreTPL),
    VB_BOOT(AllocatePages),
    VB_BOOT(FreePages),
    VB_BOOT(GetMemoryMap),
    VB_BOOT(AllocatePool),
    VB_BOOT(FreePool),
    VB_BOOT(CreateEvent),
    VB_BOOT(SetTimer),
    VB_BOOT(WaitForEvent),
    VB_BOOT(SignalEvent),
    VB_BOOT(CloseEvent),
    VB_BOOT(CheckEvent),
    VB_BOOT(InstallProtocolInterface),
    VB_BOOT(ReinstallProtocolInterface),
    VB_BOOT(UninstallProtocolInterface),
    VB_BOOT(HandleProtocol),
    VB_BOOT(Reserved),
    VB_BOOT(RegisterProtocolNotify),
    VB_BOOT(LocateHandle),
    VB_BOOT(LocateDevicePath),
    VB_BOOT(InstallConfigurationTable),
    VB_BOOT(LoadImage),
    VB_BOOT(StartImage),
    VB_BOOT(Exit),
    VB_BOOT(UnloadImage),
    VB_BOOT(ExitBootServices),
    VB_BOOT(GetNextMonotonicCount),
    VB_BOOT(Stall),
    VB_BOOT(SetWatchdogTimer),
    VB_BOOT(ConnectController),
    VB_BOOT(DisconnectController),
    VB_BOOT(OpenProtocol),
    VB_BOOT(CloseProtocol),
    VB_BOOT(OpenProtocolInformation),
    VB_BOOT(ProtocolsPerHandle),
    VB_BOOT(LocateHandleBuffer),
    VB_BOOT(LocateProtocol),
    VB_BOOT(InstallMultipleProtocolInterfaces),
    VB_BOOT(UninstallMultipleProtocolInterfaces),
    VB_BOOT(CalculateCrc32),
    VB_BOOT(CopyMem),
    VB_BOOT(SetMem),
    VB_BOOT(CreateEventEx),
});

// Members stops counting at NumberOfTimers, so the protocol's data members after the function
// pointers need no name.
constexpr auto kCpu = BySlot<Members(Table::Cpu)>({
    VB_CPU(FlushDataCache),
    VB_CPU(EnableInterrupt),
    VB_CPU(DisableInterrupt),
    VB_CPU(GetInterruptState),
    VB_CPU(Init),
    VB_CPU(RegisterInterruptHandler),
    VB_CPU(GetTimerValue),
    VB_CPU(SetMemoryAttributes),
});

constexpr auto kInterrupt = BySlot<Members(Table::Interrupt)>({
    VB_INTERRUPT(RegisterInterruptSource),
    VB_INTERRUPT(EnableInterruptSource),
    VB_INTERRUPT(DisableInterruptSource),
    VB_INTERRUPT(GetInterruptSourceState),
    VB_INTERRUPT(EndOfInterrupt),
});

#undef VB_BOOT
#undef VB_CPU
#undef VB_INTERRUPT

// The runtime and DXE services tables are opaque rows of slots in the firmware's headers; their
// names are the standards'.
template <unsigned N>
consteval std::array<const char*, N> InOrder(std::initializer_list<const char*> names) {
  // Only the count can be checked here. The position of a name is its slot, so two names swapped
  // would still compile. The check also keeps the loop below inside the array.
  if (names.size() != N)
    throw "not one name per slot";
  std::array<const char*, N> out{};
  unsigned i = 0;
  for (const char* name : names)
    out[i++] = name;
  return out;
}

// Counted from 0: "GetTime" is slot 0 and "QueryVariableInfo" slot 13.
constexpr auto kRuntime = InOrder<Members(Table::Runtime)>({
    "GetTime",
    "SetTime",
    "GetWakeupTime",
    "SetWakeupTime",
    "SetVirtualAddressMap",
    "ConvertPointer",
    "GetVariable",
    "GetNextVariableName",
    "SetVariable",
    "GetNextHighMonotonicCount",
    "ResetSystem",
    "UpdateCapsule",
    "QueryCapsuleCapabilities",
    "QueryVariableInfo",
});

// Position matters here as well: "Dispatch" has thirteen names before it and so is slot 13.
constexpr auto kDxe = InOrder<Members(Table::Dxe)>({
    "AddMemorySpace",
    "AllocateMemorySpace",
    "FreeMemorySpace",
    "RemoveMemorySpace",
    "GetMemorySpaceDescriptor",
    "SetMemorySpaceAttributes",
    "GetMemorySpaceMap",
    "AddIoSpace",
    "AllocateIoSpace",
    "FreeIoSpace",
    "RemoveIoSpace",
    "GetIoSpaceDescriptor",
    "GetIoSpaceMap",
    "Dispatch",
    "Schedule",
    "Trust",
    "ProcessFirmwareVolume",
    "SetMemorySpaceCapabilities",
});

constexpr auto kBoard = InOrder<Members(Table::Board)>({"TimerNotify"});

} // namespace

const char* Name(Member member) {
  // The arrays are sized by the same Members count, so this one test keeps the unchecked indexing
  // below in range for each table.
  if (member.slot >= Members(member.table))
    throw std::out_of_range("service: no such member");
  switch (member.table) {
  case Table::Boot:
    return kBoot[member.slot];
  case Table::Runtime:
    return kRuntime[member.slot];
  case Table::Dxe:
    return kDxe[member.slot];
  case Table::Cpu:
    return kCpu[member.slot];
  case Table::Interrupt:
    return kInterrupt[member.slot];
  case Table::Board:
    return kBoard[member.slot];
  }
  // Each enumerator has returned by now; this covers the path past the switch.
  return "?";
}

} // namespace vb::service

namespace vb {

// Lets a plain value pass through the same Serve path as an image's call. The reader lives on this
// stack frame, so it must not be kept after Serve returns.
uint64_t ServiceHost::Stall(uint64_t microseconds) {
  class One final : public ArgReader {
  public:
    explicit One(uint64_t value) : value_(value) {}
    // A single value is already at hand, so word and 64-bit reads need no different treatment and
    // share one read-once flag.
    uint64_t Word() override { return Next(); }
    uint64_t Quad() override { return Next(); }

  private:
    uint64_t Next() {
      // A second read means the service expects more arguments than Stall has; stopping the run
      // avoids handing out the same value twice.
      if (read_)
        throw ImageStop(ImageStop::Kind::Fault, "Stall takes one argument");
      read_ = true;
      return value_;
    }
    uint64_t value_;
    bool read_ = false;
  } reader(microseconds);
  // The boot table's numbers start at 0, so Stall's service number equals its slot, 28.
  return Serve(service::Number(service::boot::Stall), reader);
}

} // namespace vb

// One number for every function the board serves to the images: each member of the boot, runtime
// and DXE services tables and of the platform's CPU and hardware-interrupt protocols, then the
// board's own functions that images are handed. The core serves by these numbers, the native
// engine has one trampoline and the ARM engine one trap for each, and nothing else numbers
// services. A member's slot is its offset in the firmware's own structure over the pointer size,
// so the board and the headers the images are built from cannot disagree about which is which.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>

#include <Library/DxeServicesTableLib.h>
#include <Protocol/Cpu.h>
#include <Protocol/HardwareInterrupt.h>
#include <Uefi.h>

namespace vb::service {

// The tables, in the order their numbers run.
enum class Table : uint8_t { Boot, Runtime, Dxe, Cpu, Interrupt, Board };

// One member of one table; slots count function pointers from the table's first one.
struct Member {
  Table table;
  unsigned slot;
  constexpr bool operator==(const Member&) const = default;
};

// The slot of the function pointer at `offset` of a structure whose function pointers begin at
// `first`. An offset that is not one does not compile.
consteval unsigned SlotAt(size_t offset, size_t first = 0) {
  if (offset < first || (offset - first) % sizeof(VOID*) != 0)
    throw "not a function-pointer slot";
  return static_cast<unsigned>((offset - first) / sizeof(VOID*));
}

inline constexpr size_t kHeader = sizeof(EFI_TABLE_HEADER);

// Members per table.
inline constexpr std::array<unsigned, 6> kMembers = {
    SlotAt(sizeof(EFI_BOOT_SERVICES), kHeader),
    SlotAt(sizeof(EFI_RUNTIME_SERVICES), kHeader),
    SlotAt(sizeof(EFI_DXE_SERVICES), kHeader),
    SlotAt(offsetof(EFI_CPU_ARCH_PROTOCOL, NumberOfTimers)),
    SlotAt(sizeof(EFI_HARDWARE_INTERRUPT_PROTOCOL)),
    1, // the firmware core's timer notify function
};

constexpr unsigned Members(Table table) {
  return kMembers[static_cast<size_t>(table)];
}
constexpr unsigned First(Table table) {
  unsigned first = 0;
  for (size_t i = 0; i < static_cast<size_t>(table); ++i)
    first += kMembers[i];
  return first;
}
// Service numbers run from 0 to Count - 1.
inline constexpr unsigned Count = First(Table::Board) + Members(Table::Board);

constexpr unsigned Number(Member member) {
  if (member.slot >= Members(member.table))
    throw std::out_of_range("service: no such member");
  return First(member.table) + member.slot;
}
constexpr std::optional<Member> Find(unsigned number) {
  for (size_t i = 0; i < kMembers.size(); ++i) {
    const auto table = static_cast<Table>(i);
    if (number >= First(table) && number - First(table) < Members(table))
      return Member{table, number - First(table)};
  }
  return std::nullopt;
}

// The member's name as its table has it: "RaiseTPL", "GetTime", "SetMemoryAttributes", ...
const char* Name(Member member);

// The members the board serves.
namespace boot {
inline constexpr Member RaiseTPL{Table::Boot,
                                 SlotAt(offsetof(EFI_BOOT_SERVICES, RaiseTPL), kHeader)};
inline constexpr Member RestoreTPL{Table::Boot,
                                   SlotAt(offsetof(EFI_BOOT_SERVICES, RestoreTPL), kHeader)};
inline constexpr Member AllocatePages{Table::Boot,
                                      SlotAt(offsetof(EFI_BOOT_SERVICES, AllocatePages), kHeader)};
inline constexpr Member FreePages{Table::Boot,
                                  SlotAt(offsetof(EFI_BOOT_SERVICES, FreePages), kHeader)};
inline constexpr Member AllocatePool{Table::Boot,
                                     SlotAt(offsetof(EFI_BOOT_SERVICES, AllocatePool), kHeader)};
inline constexpr Member FreePool{Table::Boot,
                                 SlotAt(offsetof(EFI_BOOT_SERVICES, FreePool), kHeader)};
inline constexpr Member InstallProtocolInterface{
    Table::Boot, SlotAt(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface), kHeader)};
inline constexpr Member ReinstallProtocolInterface{
    Table::Boot, SlotAt(offsetof(EFI_BOOT_SERVICES, ReinstallProtocolInterface), kHeader)};
inline constexpr Member HandleProtocol{
    Table::Boot, SlotAt(offsetof(EFI_BOOT_SERVICES, HandleProtocol), kHeader)};
inline constexpr Member Stall{Table::Boot, SlotAt(offsetof(EFI_BOOT_SERVICES, Stall), kHeader)};
inline constexpr Member LocateProtocol{
    Table::Boot, SlotAt(offsetof(EFI_BOOT_SERVICES, LocateProtocol), kHeader)};
inline constexpr Member InstallMultipleProtocolInterfaces{
    Table::Boot, SlotAt(offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces), kHeader)};
inline constexpr Member CopyMem{Table::Boot, SlotAt(offsetof(EFI_BOOT_SERVICES, CopyMem), kHeader)};
inline constexpr Member SetMem{Table::Boot, SlotAt(offsetof(EFI_BOOT_SERVICES, SetMem), kHeader)};
} // namespace boot

namespace cpu {
inline constexpr Member FlushDataCache{Table::Cpu,
                                       SlotAt(offsetof(EFI_CPU_ARCH_PROTOCOL, FlushDataCache))};
inline constexpr Member EnableInterrupt{Table::Cpu,
                                        SlotAt(offsetof(EFI_CPU_ARCH_PROTOCOL, EnableInterrupt))};
inline constexpr Member DisableInterrupt{Table::Cpu,
                                         SlotAt(offsetof(EFI_CPU_ARCH_PROTOCOL, DisableInterrupt))};
inline constexpr Member GetInterruptState{
    Table::Cpu, SlotAt(offsetof(EFI_CPU_ARCH_PROTOCOL, GetInterruptState))};
inline constexpr Member SetMemoryAttributes{
    Table::Cpu, SlotAt(offsetof(EFI_CPU_ARCH_PROTOCOL, SetMemoryAttributes))};
} // namespace cpu

namespace interrupt {
inline constexpr Member RegisterInterruptSource{
    Table::Interrupt, SlotAt(offsetof(EFI_HARDWARE_INTERRUPT_PROTOCOL, RegisterInterruptSource))};
inline constexpr Member EnableInterruptSource{
    Table::Interrupt, SlotAt(offsetof(EFI_HARDWARE_INTERRUPT_PROTOCOL, EnableInterruptSource))};
inline constexpr Member DisableInterruptSource{
    Table::Interrupt, SlotAt(offsetof(EFI_HARDWARE_INTERRUPT_PROTOCOL, DisableInterruptSource))};
inline constexpr Member GetInterruptSourceState{
    Table::Interrupt, SlotAt(offsetof(EFI_HARDWARE_INTERRUPT_PROTOCOL, GetInterruptSourceState))};
inline constexpr Member EndOfInterrupt{
    Table::Interrupt, SlotAt(offsetof(EFI_HARDWARE_INTERRUPT_PROTOCOL, EndOfInterrupt))};
} // namespace interrupt

namespace board {
// The firmware core's timer notify function, which a timer driver is handed through
// RegisterHandler.
inline constexpr Member TimerNotify{Table::Board, 0};
} // namespace board

// Pinned to the order the UEFI and PI standards give the tables: a header whose layout drifted
// stops the build here instead of sending an image's call to the wrong service.
static_assert(Members(Table::Boot) == 44 && Members(Table::Runtime) == 14 &&
              Members(Table::Dxe) == 18 && Members(Table::Cpu) == 8 &&
              Members(Table::Interrupt) == 5);
static_assert(boot::RaiseTPL.slot == 0 && boot::RestoreTPL.slot == 1 &&
              boot::AllocatePages.slot == 2 && boot::FreePages.slot == 3 &&
              boot::AllocatePool.slot == 5 && boot::FreePool.slot == 6 &&
              boot::InstallProtocolInterface.slot == 13 && boot::HandleProtocol.slot == 16 &&
              boot::Stall.slot == 28 && boot::LocateProtocol.slot == 37 &&
              boot::InstallMultipleProtocolInterfaces.slot == 38 && boot::CopyMem.slot == 41 &&
              boot::SetMem.slot == 42);
static_assert(cpu::FlushDataCache.slot == 0 && cpu::EnableInterrupt.slot == 1 &&
              cpu::DisableInterrupt.slot == 2 && cpu::GetInterruptState.slot == 3 &&
              cpu::SetMemoryAttributes.slot == 7);
static_assert(interrupt::RegisterInterruptSource.slot == 0 &&
              interrupt::EnableInterruptSource.slot == 1 &&
              interrupt::DisableInterruptSource.slot == 2 &&
              interrupt::GetInterruptSourceState.slot == 3 && interrupt::EndOfInterrupt.slot == 4);
static_assert(Number(boot::RaiseTPL) == 0 && Find(Count - 1) == board::TimerNotify && !Find(Count));

} // namespace vb::service

// EFI_HARDWARE_INTERRUPT_PROTOCOL, produced by the platform's interrupt-controller driver.
#pragma once

#include <Uefi.h>

// Gives drivers the table through which they hook, enable, disable, query and complete hardware
// interrupt sources, together with the GUID that names it. A caller passes the table back as This
// with a source number, and the handler it registers receives that number along with the
// interrupted context. Callers depend on member order, so the assertions at the end pin the 32-bit
// ARM layout.
inline constexpr EFI_GUID gHardwareInterruptProtocolGuid = {
    0x2890B3EA, 0x053D, 0x1643, {0xAD, 0x0C, 0xD6, 0x48, 0x08, 0xDA, 0x3F, 0xF1}};

typedef UINTN HARDWARE_INTERRUPT_SOURCE;
// Untyped on purpose of the interface: a handler has to cast it to the processor's own context
// record before reading registers.
typedef VOID* EFI_SYSTEM_CONTEXT;

typedef VOID(EFIAPI* HARDWARE_INTERRUPT_HANDLER)(IN HARDWARE_INTERRUPT_SOURCE Source,
                                                 IN EFI_SYSTEM_CONTEXT SystemContext);

// Declared ahead because the function types below take a pointer to the table whose members have
// those same types.
struct EFI_HARDWARE_INTERRUPT_PROTOCOL;

typedef EFI_STATUS(EFIAPI* HARDWARE_INTERRUPT_REGISTER)(IN EFI_HARDWARE_INTERRUPT_PROTOCOL* This,
                                                        IN HARDWARE_INTERRUPT_SOURCE Source,
                                                        IN HARDWARE_INTERRUPT_HANDLER Handler);
typedef EFI_STATUS(EFIAPI* HARDWARE_INTERRUPT_ENABLE)(IN EFI_HARDWARE_INTERRUPT_PROTOCOL* This,
                                                      IN HARDWARE_INTERRUPT_SOURCE Source);
typedef EFI_STATUS(EFIAPI* HARDWARE_INTERRUPT_DISABLE)(IN EFI_HARDWARE_INTERRUPT_PROTOCOL* This,
                                                       IN HARDWARE_INTERRUPT_SOURCE Source);
// The state comes back through InterruptState; the return value carries only the status of the
// query.
typedef EFI_STATUS(EFIAPI* HARDWARE_INTERRUPT_INTERRUPT_STATE)(
    IN EFI_HARDWARE_INTERRUPT_PROTOCOL* This, IN HARDWARE_INTERRUPT_SOURCE Source,
    OUT BOOLEAN* InterruptState);
typedef EFI_STATUS(EFIAPI* HARDWARE_INTERRUPT_END_OF_INTERRUPT)(
    IN EFI_HARDWARE_INTERRUPT_PROTOCOL* This, IN HARDWARE_INTERRUPT_SOURCE Source);

struct EFI_HARDWARE_INTERRUPT_PROTOCOL {
  HARDWARE_INTERRUPT_REGISTER RegisterInterruptSource;
  HARDWARE_INTERRUPT_ENABLE EnableInterruptSource;
  HARDWARE_INTERRUPT_DISABLE DisableInterruptSource;
  HARDWARE_INTERRUPT_INTERRUPT_STATE GetInterruptSourceState;
  HARDWARE_INTERRUPT_END_OF_INTERRUPT EndOfInterrupt;
};

#if defined(__arm__)
static_assert(sizeof(HARDWARE_INTERRUPT_SOURCE) == 4);
static_assert(sizeof(EFI_HARDWARE_INTERRUPT_PROTOCOL) == 20);
// Four 4-byte pointers come first, so this member starts at 4 * 4 = 16 and the table ends at 20.
static_assert(offsetof(EFI_HARDWARE_INTERRUPT_PROTOCOL, EndOfInterrupt) == 16);
#endif

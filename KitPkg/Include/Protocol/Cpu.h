// EFI_CPU_ARCH_PROTOCOL, produced by the platform's CPU driver.
#pragma once

#include <Uefi.h>

inline constexpr EFI_GUID gEfiCpuArchProtocolGuid = {
    0x26BACCB1, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

// Declared ahead because the function type below takes a pointer to the structure that holds it.
struct EFI_CPU_ARCH_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_CPU_SET_MEMORY_ATTRIBUTES)(IN EFI_CPU_ARCH_PROTOCOL* This,
                                                          IN EFI_PHYSICAL_ADDRESS BaseAddress,
                                                          IN UINT64 Length, IN UINT64 Attributes);

// The member order is the binary interface. Services typed EFI_UNUSED_SERVICE are there to hold
// their slots, so removing one would shift SetMemoryAttributes and the two numbers after it.
struct EFI_CPU_ARCH_PROTOCOL {
  EFI_UNUSED_SERVICE FlushDataCache;
  EFI_UNUSED_SERVICE EnableInterrupt;
  EFI_UNUSED_SERVICE DisableInterrupt;
  EFI_UNUSED_SERVICE GetInterruptState;
  EFI_UNUSED_SERVICE Init;
  EFI_UNUSED_SERVICE RegisterInterruptHandler;
  EFI_UNUSED_SERVICE GetTimerValue;
  EFI_CPU_SET_MEMORY_ATTRIBUTES SetMemoryAttributes;
  UINT32 NumberOfTimers;
  UINT32 DmaBufferAlignment;
};

#if defined(__arm__)
// Seven 4-byte slots come first, giving 7 * 4 = 28; NumberOfTimers then sits at 32 and
// DmaBufferAlignment at 36.
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, SetMemoryAttributes) == 28);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, DmaBufferAlignment) == 36);
static_assert(sizeof(EFI_CPU_ARCH_PROTOCOL) == 40);
#endif

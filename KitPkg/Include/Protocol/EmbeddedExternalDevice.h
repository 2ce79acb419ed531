// EMBEDDED_EXTERNAL_DEVICE: register-level access to a device outside the processor. The
// register argument names both the device and the register (see PmicRegister.h for the PMIC).
#pragma once

#include <Uefi.h>

inline constexpr EFI_GUID gEmbeddedExternalDeviceProtocolGuid = {
    0x735F8C64, 0xD696, 0x44D0, {0xBD, 0xF2, 0x44, 0x7F, 0xD0, 0x5A, 0x54, 0x06}};

struct EMBEDDED_EXTERNAL_DEVICE;

typedef EFI_STATUS(EFIAPI* EMBEDDED_EXTERNAL_DEVICE_READ)(IN EMBEDDED_EXTERNAL_DEVICE* This,
                                                          IN UINTN Register, IN UINTN Length,
                                                          OUT VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EMBEDDED_EXTERNAL_DEVICE_WRITE)(IN EMBEDDED_EXTERNAL_DEVICE* This,
                                                           IN UINTN Register, IN UINTN Length,
                                                           IN VOID* Buffer);

struct EMBEDDED_EXTERNAL_DEVICE {
  EMBEDDED_EXTERNAL_DEVICE_READ Read;
  EMBEDDED_EXTERNAL_DEVICE_WRITE Write;
};

// Member numbers, for callers that reach the table by slot.
enum EMBEDDED_EXTERNAL_DEVICE_SLOT : UINT32 {
  ExternalDeviceSlotRead = 0,
  ExternalDeviceSlotWrite = 1,
  ExternalDeviceSlotCount = 2,
};

static_assert(offsetof(EMBEDDED_EXTERNAL_DEVICE, Write) == ExternalDeviceSlotWrite * sizeof(VOID*));
static_assert(sizeof(EMBEDDED_EXTERNAL_DEVICE) == ExternalDeviceSlotCount * sizeof(VOID*));
#if defined(__arm__)
static_assert(sizeof(EMBEDDED_EXTERNAL_DEVICE) == 8);
#endif

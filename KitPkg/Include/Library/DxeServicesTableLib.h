#pragma once

#include <Uefi.h>

inline constexpr EFI_GUID gEfiDxeServicesTableGuid = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};

// The DXE services table is only looked up and kept; no driver calls through it.
struct EFI_DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_UNUSED_SERVICE Services[18];
};

#if defined(__arm__)
static_assert(sizeof(EFI_DXE_SERVICES) == 24 + 18 * 4);
#endif

extern "C" {
extern EFI_DXE_SERVICES* gDS;
}

// The library constructors an image's entry glue runs before the driver's entry point, in the
// order the image's build lists them. Each returns a status the glue checks.
#pragma once

#include <Uefi.h>

extern "C" {
// Initialises the console UART.
EFI_STATUS EFIAPI DebugLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable);
// gImageHandle, gST, gBS.
EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor(IN EFI_HANDLE ImageHandle,
                                                      IN EFI_SYSTEM_TABLE* SystemTable);
// gRT.
EFI_STATUS EFIAPI UefiRuntimeServicesTableLibConstructor(IN EFI_HANDLE ImageHandle,
                                                         IN EFI_SYSTEM_TABLE* SystemTable);
// Nothing to set up.
EFI_STATUS EFIAPI UefiLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable);
// gDS from the system table's configuration table.
EFI_STATUS EFIAPI DxeServicesTableLibConstructor(IN EFI_HANDLE ImageHandle,
                                                 IN EFI_SYSTEM_TABLE* SystemTable);
// Both locate the CPU architectural protocol; the DMA one also takes the DMA buffer alignment.
EFI_STATUS EFIAPI UncachedMemoryAllocationLibConstructor(IN EFI_HANDLE ImageHandle,
                                                         IN EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI DmaLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable);
}

#pragma once

#include <Uefi/UefiBaseType.h>

extern "C" {
// Boot-services data pool; null when the pool is exhausted.
VOID* EFIAPI AllocatePool(IN UINTN AllocationSize);
VOID* EFIAPI AllocateZeroPool(IN UINTN AllocationSize);
VOID* EFIAPI AllocateCopyPool(IN UINTN AllocationSize, IN CONST VOID* Buffer);
VOID EFIAPI FreePool(IN VOID* Buffer);
}

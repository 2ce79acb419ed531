// Boot-services data pool through the firmware's boot services.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

extern "C" {

VOID* EFIAPI AllocatePool(IN UINTN AllocationSize) {
  VOID* Memory = nullptr;
  const EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, AllocationSize, &Memory);
  // Callers see only null on failure; the status code is dropped here.
  return EFI_ERROR(Status) ? nullptr : Memory;
}

VOID* EFIAPI AllocateZeroPool(IN UINTN AllocationSize) {
  VOID* Memory = AllocatePool(AllocationSize);
  if (Memory != nullptr) {
    ZeroMem(Memory, AllocationSize);
  }
  return Memory;
}

VOID* EFIAPI AllocateCopyPool(IN UINTN AllocationSize, IN CONST VOID* Buffer) {
  ASSERT(Buffer != nullptr);
  // The test repeats the assertion because DebugAssert can return, and a null source must not
  // reach CopyMem.
  if (Buffer == nullptr) {
    return nullptr;
  }
  VOID* Memory = AllocatePool(AllocationSize);
  if (Memory != nullptr) {
    CopyMem(Memory, Buffer, AllocationSize);
  }
  return Memory;
}

VOID EFIAPI FreePool(IN VOID* Buffer) {
  const EFI_STATUS Status = gBS->FreePool(Buffer);
  // FreePool returns nothing, so a pointer the firmware rejects shows up only through this
  // assertion.
  ASSERT_EFI_ERROR(Status);
}

} // extern "C"

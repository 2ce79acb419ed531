/*
 * At start-up, finds the DXE services table among the system table's configuration entries by its
 * GUID and publishes the address in gDS.
 */
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DxeServicesTableLib.h>
#include <Library/KitConstructors.h>

extern "C" {

EFI_DXE_SERVICES* gDS = nullptr;

EFI_STATUS EFIAPI DxeServicesTableLibConstructor(IN EFI_HANDLE ImageHandle,
                                                 IN EFI_SYSTEM_TABLE* SystemTable) {
  (VOID) ImageHandle;
  // Stays the result when there is no table to search or no entry matches; gDS then remains null
  // and both assertions below fail.
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (SystemTable != nullptr && SystemTable->ConfigurationTable != nullptr) {
    for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; ++Index) {
      const EFI_CONFIGURATION_TABLE& Entry = SystemTable->ConfigurationTable[Index];
      if (CompareGuid(&Entry.VendorGuid, &gEfiDxeServicesTableGuid)) {
        gDS = static_cast<EFI_DXE_SERVICES*>(Entry.VendorTable);
        Status = EFI_SUCCESS;
        break;
      }
    }
  }
  ASSERT_EFI_ERROR(Status);
  // clang-format off
  ASSERT (gDS != ((void *) 0));
  // clang-format on
  return Status;
}

} // extern "C"

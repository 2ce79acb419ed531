#include <Library/DebugLib.h>
#include <Library/KitConstructors.h>
#include <Library/UefiBootServicesTableLib.h>

extern "C" {

EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE* gST = nullptr;
EFI_BOOT_SERVICES* gBS = nullptr;

EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor(IN EFI_HANDLE ImageHandle,
                                                      IN EFI_SYSTEM_TABLE* SystemTable) {
  // The texts of these checks are what the console shows; keep them as written.
  // clang-format off
  gImageHandle = ImageHandle;
  ASSERT (gImageHandle != ((void *) 0));

  gST = SystemTable;
  ASSERT (gST != ((void *) 0));

  gBS = SystemTable != nullptr ? SystemTable->BootServices : nullptr;
  ASSERT (gBS != ((void *) 0));
  // clang-format on
  return EFI_SUCCESS;
}

} // extern "C"

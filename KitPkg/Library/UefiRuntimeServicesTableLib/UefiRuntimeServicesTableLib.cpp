/*
 * Takes the runtime services pointer from the system table at start-up and publishes it in gRT.
 */
#include <Library/DebugLib.h>
#include <Library/KitConstructors.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

extern "C" {

EFI_RUNTIME_SERVICES* gRT = nullptr;

EFI_STATUS EFIAPI UefiRuntimeServicesTableLibConstructor(IN EFI_HANDLE ImageHandle,
                                                         IN EFI_SYSTEM_TABLE* SystemTable) {
  (VOID) ImageHandle;
  // clang-format off
  gRT = SystemTable != nullptr ? SystemTable->RuntimeServices : nullptr;
  // A null pointer fails this check, yet the constructor still returns success.
  ASSERT (gRT != ((void *) 0));
  // clang-format on
  return EFI_SUCCESS;
}

} // extern "C"

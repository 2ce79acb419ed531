/*
 * Gives this library a constructor that does nothing and reports success.
 */
#include <Library/KitConstructors.h>

extern "C" {

EFI_STATUS EFIAPI UefiLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  return EFI_SUCCESS;
}

} // extern "C"

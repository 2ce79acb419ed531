// The host backend of the register accessors: every access goes to the board through the
// operations it attached. The target backend is inline in IoLib.h.
#if defined(KIT_HOST_BUILD)

#include <KitHost.h>
#include <Library/IoLib.h>

extern "C" {

CONST KIT_HOST_OPS* gKitHostOps = nullptr;

__attribute__((visibility("default"))) VOID KitHostAttach(CONST KIT_HOST_OPS* Ops) {
  gKitHostOps = Ops;
}

UINT8 EFIAPI MmioRead8(IN UINTN Address) {
  return static_cast<UINT8>(gKitHostOps->MmioRead(Address, 1));
}
UINT8 EFIAPI MmioWrite8(IN UINTN Address, IN UINT8 Value) {
  gKitHostOps->MmioWrite(Address, 1, Value);
  return Value;
}
UINT16 EFIAPI MmioRead16(IN UINTN Address) {
  return static_cast<UINT16>(gKitHostOps->MmioRead(Address, 2));
}
UINT16 EFIAPI MmioWrite16(IN UINTN Address, IN UINT16 Value) {
  gKitHostOps->MmioWrite(Address, 2, Value);
  return Value;
}
UINT32 EFIAPI MmioRead32(IN UINTN Address) {
  return gKitHostOps->MmioRead(Address, 4);
}
UINT32 EFIAPI MmioWrite32(IN UINTN Address, IN UINT32 Value) {
  gKitHostOps->MmioWrite(Address, 4, Value);
  return Value;
}

} // extern "C"

#endif

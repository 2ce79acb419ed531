// Register accessors. The target build performs volatile accesses, inline so that a polling
// loop or a data-port copy costs one load per register read; the host build hands each access
// to the board the image runs on (KitHost.h).
#pragma once

#include <Uefi/UefiBaseType.h>

extern "C" {

#if defined(KIT_HOST_BUILD)

UINT8 EFIAPI MmioRead8(IN UINTN Address);
UINT8 EFIAPI MmioWrite8(IN UINTN Address, IN UINT8 Value);
UINT16 EFIAPI MmioRead16(IN UINTN Address);
UINT16 EFIAPI MmioWrite16(IN UINTN Address, IN UINT16 Value);
UINT32 EFIAPI MmioRead32(IN UINTN Address);
UINT32 EFIAPI MmioWrite32(IN UINTN Address, IN UINT32 Value);

#else

inline UINT8 EFIAPI MmioRead8(IN UINTN Address) {
  return *reinterpret_cast<volatile UINT8*>(Address);
}
inline UINT8 EFIAPI MmioWrite8(IN UINTN Address, IN UINT8 Value) {
  *reinterpret_cast<volatile UINT8*>(Address) = Value;
  return Value;
}
inline UINT16 EFIAPI MmioRead16(IN UINTN Address) {
  return *reinterpret_cast<volatile UINT16*>(Address);
}
inline UINT16 EFIAPI MmioWrite16(IN UINTN Address, IN UINT16 Value) {
  *reinterpret_cast<volatile UINT16*>(Address) = Value;
  return Value;
}
inline UINT32 EFIAPI MmioRead32(IN UINTN Address) {
  return *reinterpret_cast<volatile UINT32*>(Address);
}
inline UINT32 EFIAPI MmioWrite32(IN UINTN Address, IN UINT32 Value) {
  *reinterpret_cast<volatile UINT32*>(Address) = Value;
  return Value;
}

#endif

// Read-modify-write forms: one read, then one write of the combined value, which is returned.
inline UINT8 EFIAPI MmioOr8(IN UINTN Address, IN UINT8 OrData) {
  return MmioWrite8(Address, static_cast<UINT8>(MmioRead8(Address) | OrData));
}
inline UINT8 EFIAPI MmioAnd8(IN UINTN Address, IN UINT8 AndData) {
  return MmioWrite8(Address, static_cast<UINT8>(MmioRead8(Address) & AndData));
}
inline UINT8 EFIAPI MmioAndThenOr8(IN UINTN Address, IN UINT8 AndData, IN UINT8 OrData) {
  return MmioWrite8(Address, static_cast<UINT8>((MmioRead8(Address) & AndData) | OrData));
}
inline UINT16 EFIAPI MmioOr16(IN UINTN Address, IN UINT16 OrData) {
  return MmioWrite16(Address, static_cast<UINT16>(MmioRead16(Address) | OrData));
}
inline UINT16 EFIAPI MmioAnd16(IN UINTN Address, IN UINT16 AndData) {
  return MmioWrite16(Address, static_cast<UINT16>(MmioRead16(Address) & AndData));
}
inline UINT16 EFIAPI MmioAndThenOr16(IN UINTN Address, IN UINT16 AndData, IN UINT16 OrData) {
  return MmioWrite16(Address, static_cast<UINT16>((MmioRead16(Address) & AndData) | OrData));
}
inline UINT32 EFIAPI MmioOr32(IN UINTN Address, IN UINT32 OrData) {
  return MmioWrite32(Address, MmioRead32(Address) | OrData);
}
inline UINT32 EFIAPI MmioAnd32(IN UINTN Address, IN UINT32 AndData) {
  return MmioWrite32(Address, MmioRead32(Address) & AndData);
}
inline UINT32 EFIAPI MmioAndThenOr32(IN UINTN Address, IN UINT32 AndData, IN UINT32 OrData) {
  return MmioWrite32(Address, (MmioRead32(Address) & AndData) | OrData);
}

} // extern "C"

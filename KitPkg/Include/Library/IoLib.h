// Register accessors. The target build performs volatile accesses; the host build hands each
// access to the board the image runs on.
#pragma once

#include <Uefi/UefiBaseType.h>

extern "C" {
UINT8 EFIAPI MmioRead8(IN UINTN Address);
UINT8 EFIAPI MmioWrite8(IN UINTN Address, IN UINT8 Value);
UINT8 EFIAPI MmioOr8(IN UINTN Address, IN UINT8 OrData);
UINT8 EFIAPI MmioAnd8(IN UINTN Address, IN UINT8 AndData);
UINT8 EFIAPI MmioAndThenOr8(IN UINTN Address, IN UINT8 AndData, IN UINT8 OrData);
UINT16 EFIAPI MmioRead16(IN UINTN Address);
UINT16 EFIAPI MmioWrite16(IN UINTN Address, IN UINT16 Value);
UINT16 EFIAPI MmioOr16(IN UINTN Address, IN UINT16 OrData);
UINT16 EFIAPI MmioAnd16(IN UINTN Address, IN UINT16 AndData);
UINT16 EFIAPI MmioAndThenOr16(IN UINTN Address, IN UINT16 AndData, IN UINT16 OrData);
UINT32 EFIAPI MmioRead32(IN UINTN Address);
UINT32 EFIAPI MmioWrite32(IN UINTN Address, IN UINT32 Value);
UINT32 EFIAPI MmioOr32(IN UINTN Address, IN UINT32 OrData);
UINT32 EFIAPI MmioAnd32(IN UINTN Address, IN UINT32 AndData);
UINT32 EFIAPI MmioAndThenOr32(IN UINTN Address, IN UINT32 AndData, IN UINT32 OrData);
}

/*
 * Raw memory and GUID helpers: they act on the pointers and byte counts given, with no buffer size
 * to check against.
 */
#pragma once

#include <Uefi/UefiBaseType.h>

extern "C" {
// Correct for overlapping source and destination.
VOID* EFIAPI CopyMem(OUT VOID* Destination, IN CONST VOID* Source, IN UINTN Length);
// Length comes before Value, the reverse of the standard memset.
VOID* EFIAPI SetMem(OUT VOID* Buffer, IN UINTN Length, IN UINT8 Value);
VOID* EFIAPI ZeroMem(OUT VOID* Buffer, IN UINTN Length);
EFI_GUID* EFIAPI CopyGuid(OUT EFI_GUID* DestinationGuid, IN CONST EFI_GUID* SourceGuid);
BOOLEAN EFIAPI CompareGuid(IN CONST EFI_GUID* Guid1, IN CONST EFI_GUID* Guid2);
}

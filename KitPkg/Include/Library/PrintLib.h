#pragma once

#include <stdarg.h>
#include <Uefi/UefiBaseType.h>

extern "C" {
// ASCII formatting into a buffer of BufferSize bytes, always terminated; returns the number of
// characters written, not counting the terminator. Conversions: %a %s %c %d %i %u %x %X %p %r %%,
// with the flags 0, -, l and widths; a line feed is written as carriage return, line feed.
UINTN EFIAPI AsciiVSPrint(OUT CHAR8* StartOfBuffer, IN UINTN BufferSize,
                          IN CONST CHAR8* FormatString, IN va_list Marker);
UINTN EFIAPI AsciiSPrint(OUT CHAR8* StartOfBuffer, IN UINTN BufferSize,
                         IN CONST CHAR8* FormatString, ...);
}

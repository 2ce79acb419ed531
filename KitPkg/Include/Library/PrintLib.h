#pragma once

#include <stdarg.h>
#include <Uefi/UefiBaseType.h>

extern "C" {
// ASCII formatting into a buffer of BufferSize bytes, always terminated (unless BufferSize is 0);
// returns the number of characters written, not counting the terminator. Output beyond the
// buffer is dropped.
//
// Conversions: %a ASCII string, %s UCS-2 string, %c character, %d %i signed, %u unsigned,
// %x hexadecimal (digits 0-9 A-F), %X hexadecimal zero-padded to the width, %p pointer, %r
// EFI_STATUS by name (eight hexadecimal digits where it has none), %% a percent sign. Numbers are
// 32 bits wide unless 'l' or 'L' is given (then 64). Flags '-' (left-justify) and '0' (zero-pad),
// a width and a precision (digits or '*'). A null string prints "<null string>". Any other
// conversion is written as it stands.
//
// A line feed of the format is written as carriage return, line feed; "\r\n" and "\n\r" as one
// such pair; a lone carriage return stays alone.
UINTN EFIAPI AsciiVSPrint(OUT CHAR8* StartOfBuffer, IN UINTN BufferSize,
                          IN CONST CHAR8* FormatString, IN va_list Marker);
UINTN EFIAPI AsciiSPrint(OUT CHAR8* StartOfBuffer, IN UINTN BufferSize,
                         IN CONST CHAR8* FormatString, ...);
}

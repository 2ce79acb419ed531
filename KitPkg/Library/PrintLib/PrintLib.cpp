// ASCII formatting for the debug console. Line feeds of the format string come out as carriage
// return, line feed; characters from arguments are copied as they are. Output stops at the
// buffer's end, which always holds the terminator.
#include <Library/BaseLib.h>
#include <Library/PrintLib.h>

namespace {

// Next never passes Last, since PrintChar alone advances it and drops characters once the two
// meet. The terminator can therefore always be stored at Next.
struct PRINT_OUTPUT {
  CHAR8* Next;
  CHAR8* Last; // the terminator's place
};

inline VOID PrintChar(PRINT_OUTPUT& Out, CHAR8 Character) {
  if (Out.Next < Out.Last) {
    *Out.Next++ = Character;
  }
}

inline VOID PrintRepeat(PRINT_OUTPUT& Out, CHAR8 Character, UINTN Count) {
  for (UINTN Index = 0; Index < Count; ++Index) {
    PrintChar(Out, Character);
  }
}

// Precision is the most characters taken from a text, but the fewest digits shown for a number.
// HasPrecision tells an explicit 0 from none given, so %.0a prints no characters and %a the whole
// text.
struct PRINT_FIELD {
  BOOLEAN LeftJustify = FALSE;
  BOOLEAN ZeroPad = FALSE;
  UINTN Width = 0;
  BOOLEAN HasPrecision = FALSE;
  UINTN Precision = 0;
};

constexpr const CHAR8* kNullString = "<null string>";

// One text argument: ASCII, or UCS-2 written as its low bytes.
template <typename CHARACTER>
__attribute__((noinline)) VOID PrintText(PRINT_OUTPUT& Out, const PRINT_FIELD& Field,
                                         const CHARACTER* Text) {
  // Width and precision still apply to the substitute. The second call takes the ASCII instance
  // with a non-null text, so it goes no deeper.
  if (Text == nullptr) {
    PrintText(Out, Field, kNullString);
    return;
  }
  UINTN Length = 0;
  while (Text[Length] != 0 && (!Field.HasPrecision || Length < Field.Precision)) {
    ++Length;
  }
  // Text is padded with spaces even when ZeroPad is set. The test keeps the unsigned subtraction
  // from wrapping when the text is longer than Width.
  const UINTN Padding = Field.Width > Length ? Field.Width - Length : 0;
  if (!Field.LeftJustify) {
    PrintRepeat(Out, ' ', Padding);
  }
  for (UINTN Index = 0; Index < Length; ++Index) {
    PrintChar(Out, static_cast<CHAR8>(Text[Index]));
  }
  if (Field.LeftJustify) {
    PrintRepeat(Out, ' ', Padding);
  }
}

// Digits of Value, least significant first. A value beyond 32 bits goes through the kit's
// division, since the target has no runtime for a 64-bit '/'.
UINTN DecimalDigits(UINT64 Value, CHAR8* Reversed) {
  UINTN Count = 0;
  // The body runs before the test so that 0 still gives one digit.
  do {
    UINT32 Digit;
    // Tested again on each pass, so only the leading steps need the kit's division: 4294967296
    // gives digit 6 and leaves 429496729, which fits in 32 bits.
    if ((Value >> 32) != 0) {
      Value = DivU64x32Remainder(Value, 10, &Digit);
    } else {
      const UINT32 Small = static_cast<UINT32>(Value);
      Digit = Small % 10;
      Value = Small / 10;
    }
    Reversed[Count++] = static_cast<CHAR8>('0' + Digit);
  } while (Value != 0);
  return Count;
}

UINTN HexDigits(UINT64 Value, CHAR8* Reversed) {
  UINTN Count = 0;
  do {
    Reversed[Count++] = "0123456789ABCDEF"[Value & 0xF];
    Value >>= 4;
  } while (Value != 0);
  return Count;
}

__attribute__((noinline)) VOID PrintNumber(PRINT_OUTPUT& Out, const PRINT_FIELD& Field,
                                           BOOLEAN Negative, UINT64 Magnitude,
                                           BOOLEAN Hexadecimal) {
  // The largest UINT64, 18446744073709551615, has 20 decimal digits, and hexadecimal needs at most
  // 16. No terminator is stored; the returned count bounds the reading.
  CHAR8 Reversed[20];
  const UINTN Digits =
      Hexadecimal ? HexDigits(Magnitude, Reversed) : DecimalDigits(Magnitude, Reversed);
  const UINTN Zeros = Field.HasPrecision && Field.Precision > Digits ? Field.Precision - Digits : 0;
  const UINTN Length = (Negative ? 1 : 0) + Zeros + Digits;
  const UINTN Padding = Field.Width > Length ? Field.Width - Length : 0;
  // Spaces go before the sign and zeros after it. For -42 with %08d, Length is 3 and Padding 5,
  // giving -0000042; %8d puts the five spaces ahead of -42. LeftJustify overrides ZeroPad.
  if (!Field.LeftJustify && !Field.ZeroPad) {
    PrintRepeat(Out, ' ', Padding);
  }
  if (Negative) {
    PrintChar(Out, '-');
  }
  if (!Field.LeftJustify && Field.ZeroPad) {
    PrintRepeat(Out, '0', Padding);
  }
  PrintRepeat(Out, '0', Zeros);
  for (UINTN Index = Digits; Index != 0; --Index) {
    PrintChar(Out, Reversed[Index - 1]);
  }
  if (Field.LeftJustify) {
    PrintRepeat(Out, ' ', Padding);
  }
}

constexpr const CHAR8* kWarningNames[] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
};

// Indexed by the status code without its top bit, so the order is fixed by the EFI error numbers.
// Code 0 has no name, and PrintStatus sends it to the hexadecimal form.
constexpr const CHAR8* kErrorNames[] = {
    nullptr,           "Load Error",       "Invalid Parameter", "Unsupported",
    "Bad Buffer Size", "Buffer Too Small", "Not Ready",         "Device Error",
    "Write Protected", "Out of Resources", "Volume Corrupt",    "Volume Full",
    "No Media",        "Media changed",    "Not Found",         "Access Denied",
    "No Response",     "No mapping",       "Time out",          "Not started",
    "Already started", "Aborted",          "ICMP Error",        "TFTP Error",
    "Protocol Error",
};
static_assert(sizeof(kWarningNames) / sizeof(kWarningNames[0]) == 5);
static_assert(sizeof(kErrorNames) / sizeof(kErrorNames[0]) == 25);

__attribute__((noinline)) VOID PrintStatus(PRINT_OUTPUT& Out, const PRINT_FIELD& Field,
                                           EFI_STATUS Status) {
  const BOOLEAN Error = EFI_ERROR(Status);
  // MAX_BIT is the top bit of a UINTN and marks errors. On the 32-bit target 0x8000000E loses it
  // and becomes 14, Not Found.
  const UINTN Code = Status & ~MAX_BIT;
  if (Error && Code >= 1 && Code < sizeof(kErrorNames) / sizeof(kErrorNames[0])) {
    PrintText(Out, Field, kErrorNames[Code]);
  } else if (!Error && Code < sizeof(kWarningNames) / sizeof(kWarningNames[0])) {
    PrintText(Out, Field, kWarningNames[Code]);
  } else {
    // Eight digits in the 32-bit form, also where the host's statuses are 64 bits wide.
    const UINT32 Value = (Error ? 0x80000000u : 0u) | static_cast<UINT32>(Code & 0x7FFFFFFF);
    // Formatted on its own first so that the caller's field applies to the finished text: an error
    // with code 0x99 becomes 80000099, and %12r then pads it with four spaces.
    PRINT_FIELD Hex;
    Hex.ZeroPad = TRUE;
    Hex.Width = 8;
    CHAR8 Text[9];
    PRINT_OUTPUT Digits = {Text, Text + sizeof(Text) - 1};
    PrintNumber(Digits, Hex, FALSE, Value, TRUE);
    *Digits.Next = 0;
    PrintText(Out, Field, Text);
  }
}

} // namespace

extern "C" {

UINTN EFIAPI AsciiVSPrint(OUT CHAR8* StartOfBuffer, IN UINTN BufferSize,
                          IN CONST CHAR8* FormatString, IN va_list Marker) {
  if (StartOfBuffer == nullptr || BufferSize == 0) {
    return 0;
  }
  PRINT_OUTPUT Out = {StartOfBuffer, StartOfBuffer + BufferSize - 1};
  if (FormatString == nullptr) {
    *Out.Next = 0;
    return 0;
  }
  va_list Args;
  va_copy(Args, Marker);
  for (const CHAR8* Format = FormatString; *Format != 0; ++Format) {
    const CHAR8 Character = *Format;
    if (Character == '\n' || Character == '\r') {
      // CR LF and LF CR each count as one line end, so a pair that is already complete is not
      // doubled. A carriage return alone passes through unchanged.
      const CHAR8 Partner = Character == '\n' ? '\r' : '\n';
      if (Character == '\r' && Format[1] != '\n') {
        PrintChar(Out, '\r');
        continue;
      }
      PrintChar(Out, '\r');
      PrintChar(Out, '\n');
      if (Format[1] == Partner) {
        ++Format;
      }
      continue;
    }
    if (Character != '%') {
      PrintChar(Out, Character);
      continue;
    }

    const CHAR8* Conversion = Format;
    PRINT_FIELD Field;
    BOOLEAN Long = FALSE;
    ++Format;
    for (;; ++Format) {
      if (*Format == '-') {
        Field.LeftJustify = TRUE;
      } else if (*Format == '0') {
        Field.ZeroPad = TRUE;
      } else {
        break;
      }
    }
    if (*Format == '*') {
      const int Width = va_arg(Args, int);
      if (Width < 0) {
        Field.LeftJustify = TRUE;
      }
      // Negating after the cast keeps even the smallest int defined; -8 gives a left-justified
      // width of 8.
      Field.Width = Width < 0 ? 0u - static_cast<UINTN>(Width) : static_cast<UINTN>(Width);
      ++Format;
    } else {
      for (; *Format >= '0' && *Format <= '9'; ++Format) {
        Field.Width = Field.Width * 10 + static_cast<UINTN>(*Format - '0');
      }
    }
    if (*Format == '.') {
      Field.HasPrecision = TRUE;
      ++Format;
      if (*Format == '*') {
        const int Precision = va_arg(Args, int);
        // A negative precision counts as 0 here, whereas the C library treats it as absent.
        Field.Precision = Precision < 0 ? 0 : static_cast<UINTN>(Precision);
        ++Format;
      } else {
        for (; *Format >= '0' && *Format <= '9'; ++Format) {
          Field.Precision = Field.Precision * 10 + static_cast<UINTN>(*Format - '0');
        }
      }
    }
    while (*Format == 'l' || *Format == 'L') {
      // One l already selects a 64-bit argument, also where long has 32 bits, so callers must pass
      // an INT64 or UINT64.
      Long = TRUE;
      ++Format;
    }

    switch (*Format) {
    case '%':
      PrintChar(Out, '%');
      break;
    case 'c': {
      const CHAR8 Text[2] = {static_cast<CHAR8>(va_arg(Args, int)), 0};
      PRINT_FIELD One = Field;
      One.HasPrecision = FALSE;
      PrintText(Out, One, Text[0] != 0 ? Text : "");
      break;
    }
    case 'a':
      PrintText(Out, Field, va_arg(Args, const CHAR8*));
      break;
    case 's':
      PrintText(Out, Field, va_arg(Args, const CHAR16*));
      break;
    case 'd':
    case 'i': {
      const INT64 Value = Long ? va_arg(Args, INT64) : va_arg(Args, int);
      const UINT64 Magnitude =
          Value < 0 ? 0 - static_cast<UINT64>(Value) : static_cast<UINT64>(Value);
      PrintNumber(Out, Field, Value < 0, Magnitude, FALSE);
      break;
    }
    case 'u':
      PrintNumber(Out, Field, FALSE, Long ? va_arg(Args, UINT64) : va_arg(Args, unsigned), FALSE);
      break;
    case 'X':
      // X differs from x only in the padding, as both print A to F: 0x1F is 001F with %4X, but two
      // spaces and 1F with %4x.
      Field.ZeroPad = TRUE;
      [[fallthrough]];
    case 'x':
      PrintNumber(Out, Field, FALSE, Long ? va_arg(Args, UINT64) : va_arg(Args, unsigned), TRUE);
      break;
    case 'p':
      Field.ZeroPad = TRUE;
      // Replaces any width given: eight digits for a 32-bit pointer.
      Field.Width = sizeof(VOID*) * 2;
      PrintNumber(Out, Field, FALSE, reinterpret_cast<UINTN>(va_arg(Args, VOID*)), TRUE);
      break;
    case 'r':
      PrintStatus(Out, Field, va_arg(Args, EFI_STATUS));
      break;
    // The loop's own increment follows the switch; without the step back it would move past the
    // terminator and read on.
    case 0:
      // A lone '%' at the end: nothing to convert.
      --Format;
      break;
    default:
      // Not a conversion of this library: written as it stands, taking no argument.
      for (const CHAR8* Text = Conversion; Text <= Format; ++Text) {
        PrintChar(Out, *Text);
      }
      break;
    }
  }
  va_end(Args);
  *Out.Next = 0;
  // Counts the characters stored, without the terminator or those dropped, so DebugPrint and
  // DebugAssert can pass it on as the length to send.
  return static_cast<UINTN>(Out.Next - StartOfBuffer);
}

UINTN EFIAPI AsciiSPrint(OUT CHAR8* StartOfBuffer, IN UINTN BufferSize,
                         IN CONST CHAR8* FormatString, ...) {
  va_list Marker;
  va_start(Marker, FormatString);
  const UINTN Count = AsciiVSPrint(StartOfBuffer, BufferSize, FormatString, Marker);
  va_end(Marker);
  return Count;
}

} // extern "C"

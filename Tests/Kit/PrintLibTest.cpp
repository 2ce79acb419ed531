// The print library: conversions, line endings, status names and the buffer limit.
#include "Kit/KitTest.h"

#include <cstdarg>

namespace kit {
namespace {

// Formats text through the print library and compares it with the exact characters expected. This
// helper formats into 256 bytes and also checks that the returned count equals the string's
// length, so the tests that use it cover the count without its terminator too. Its output must
// stay below the buffer size and hold no zero byte, or that check would not mean what it says. The
// buffer limit test calls AsciiSPrint directly instead, because it needs to choose the size and
// look at the bytes behind the text.
std::string Print(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  const UINTN count = AsciiVSPrint(buffer, sizeof buffer, format, args);
  va_end(args);
  EXPECT_EQ(count, std::strlen(buffer));
  return buffer;
}

TEST(PrintLibTest, LineFeedsOfTheFormatBecomeCarriageReturnLineFeed) {
  struct Case {
    const char* format;
    const char* written;
  };
  // A feed and a return next to each other, in either order, count as one ending. "\n\r\n" is thus
  // "\n\r" followed by "\n" and gives two endings, while in "\r\r\n" the first return stands alone
  // and is copied.
  const Case cases[] = {
      {"end\n", "end\r\n"},   {"end\r\n", "end\r\n"}, {"end\n\r", "end\r\n"},
      {"a\rb", "a\rb"},       {"\n\n", "\r\n\r\n"},   {"\r\n\r\n", "\r\n\r\n"},
      {"\n\r\n", "\r\n\r\n"}, {"\r\r\n", "\r\r\n"},   {"no ending", "no ending"},
      {"\r", "\r"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Print(c.format), c.written) << "format \"" << c.format << "\"";
  // Text from arguments is copied as it is.
  EXPECT_EQ(Print("%a|\n", "x\ny"), "x\ny|\r\n");
}

TEST(PrintLibTest, StatusNamesCoverTheWholeTable) {
  // Codes without the error bit index this table from 0, so code 4 prints "Warning Buffer Too
  // Small".
  const char* warnings[] = {"Success", "Warning Unknown Glyph", "Warning Delete Failure",
                            "Warning Write Failure", "Warning Buffer Too Small"};
  const char* errors[] = {
      "Load Error",  "Invalid Parameter", "Unsupported",     "Bad Buffer Size",  "Buffer Too Small",
      "Not Ready",   "Device Error",      "Write Protected", "Out of Resources", "Volume Corrupt",
      "Volume Full", "No Media",          "Media changed",   "Not Found",        "Access Denied",
      "No Response", "No mapping",        "Time out",        "Not started",      "Already started",
      "Aborted",     "ICMP Error",        "TFTP Error",      "Protocol Error"};
  for (UINTN code = 0; code < std::size(warnings); ++code)
    EXPECT_EQ(Print("%r", static_cast<EFI_STATUS>(code)), warnings[code]) << code;
  // Error codes start at 1, hence the index code - 1: error 1 is "Load Error" and error 24 is
  // "Protocol Error".
  for (UINTN code = 1; code <= std::size(errors); ++code)
    EXPECT_EQ(Print("%r", EncodeError(code)), errors[code - 1]) << code;
  // The library's own constants tie the table to its real numbering, so a list shifted as a whole
  // would fail here.
  EXPECT_EQ(Print("%r", EFI_NOT_FOUND), "Not Found");
  EXPECT_EQ(Print("%r", EFI_TIMEOUT), "Time out");
}

TEST(PrintLibTest, StatusWithoutANameIsEightHexDigits) {
  // The names end at 24, so 25 (0x19) is the first error without one and prints as a number with
  // the error bit on top.
  EXPECT_EQ(Print("%r", EncodeError(25)), "80000019");
  EXPECT_EQ(Print("%r", EncodeError(0)), "80000000");
  EXPECT_EQ(Print("%r", EncodeError(0x7FFFFFFF)), "FFFFFFFF");
  // 5 is the first code past the named warnings 0 to 4; the number is filled up with zeros to
  // eight digits.
  EXPECT_EQ(Print("%r", static_cast<EFI_STATUS>(5)), "00000005");
  EXPECT_EQ(Print("%r", static_cast<EFI_STATUS>(0x1234ABCD)), "1234ABCD");
  EXPECT_EQ(Print("(%r)", EncodeError(0x19)), "(80000019)");
}

TEST(PrintLibTest, NumbersAndStrings) {
  struct Case {
    std::string written, expected;
  };
  const CHAR16 wide[] = u"wide";
  int local = 0;
  char pointer[32];
  // The address differs from run to run, so the expected text is built here: two upper-case digits
  // for each byte of a pointer, 16 on a 64-bit host.
  std::snprintf(pointer, sizeof pointer, "%0*llX", static_cast<int>(sizeof(void*) * 2),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&local)));
  // The sign counts towards the width, so -42 under "%05d" is "-0042". Both %x and %X print
  // upper-case digits, but %X also pads with zeros: "%4X" of 0x1A is "001A". An unknown conversion
  // is copied and takes no argument, which leaves the 3 in "%5q|%d" for the %d. A lone percent
  // sign at the end is dropped.
  const Case cases[] = {
      {Print("%d", 0), "0"},
      {Print("%d", -42), "-42"},
      {Print("%i", 2147483647), "2147483647"},
      {Print("%d", static_cast<int>(0x80000000u)), "-2147483648"},
      {Print("%u", 4294967295u), "4294967295"},
      {Print("%5d|", 42), "   42|"},
      {Print("%-5d|", 42), "42   |"},
      {Print("%05d", -42), "-0042"},
      {Print("%*d", 4, 7), "   7"},
      {Print("%x", 0x1Au), "1A"},
      {Print("%x", 0xDEADBEEFu), "DEADBEEF"},
      {Print("%08x", 0x1Au), "0000001A"},
      {Print("%X", 0x1Au), "1A"},
      {Print("%4X", 0x1Au), "001A"},
      {Print("%08X", 0x80000019u), "80000019"},
      {Print("%lx", 0x123456789ABCDEF0ull), "123456789ABCDEF0"},
      {Print("%ld", -1234567890123456789ll), "-1234567890123456789"},
      {Print("%lu", 18446744073709551615ull), "18446744073709551615"},
      {Print("%ld", 4294967296ll), "4294967296"},
      {Print("%c%c", 'o', 'k'), "ok"},
      {Print("%a", "ascii"), "ascii"},
      {Print("%6a|%-6a|", "ab", "cd"), "    ab|cd    |"},
      {Print("%.3a", "abcdef"), "abc"},
      {Print("%s", wide), "wide"},
      {Print("%a", static_cast<const char*>(nullptr)), "<null string>"},
      {Print("%p", static_cast<void*>(&local)), pointer},
      {Print("100%%"), "100%"},
      {Print("%q"), "%q"},
      {Print("%5q|%d", 3), "%5q|3"},
      {Print("trailing %"), "trailing "},
      {Print("LBA: 0x%x, Length: 0x%x", 0x10u, 0x200u), "LBA: 0x10, Length: 0x200"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.written, c.expected);
}

// 32-bit conversions take a 32-bit argument, as the kit's do: 'l' is needed for 64 bits.
TEST(PrintLibTest, ArgumentsAreReadAtTheirSize) {
  // Each format ends in a further 32-bit value: where arguments are passed in 32-bit units,
  // reading an earlier one at the wrong size would shift it.
  EXPECT_EQ(Print("%x %x", 0x11u, 0x22u), "11 22");
  EXPECT_EQ(Print("%lx %x", 0x1111222233334444ull, 0x55u), "1111222233334444 55");
  EXPECT_EQ(Print("%d %ld %d", 1, 2ll, 3), "1 2 3");
}

TEST(PrintLibTest, OutputStopsAtTheBufferEnd) {
  char buffer[8];
  // The filler makes any write behind the permitted size visible.
  std::memset(buffer, '#', sizeof buffer);
  // The size includes the terminator: 6 leaves five characters and a zero at index 5, so index 6
  // keeps its filler. The count is what was stored, not the eight characters of the full text.
  EXPECT_EQ(AsciiSPrint(buffer, 6, "%a", "abcdefgh"), 5u);
  EXPECT_STREQ(buffer, "abcde");
  EXPECT_EQ(buffer[6], '#');

  std::memset(buffer, '#', sizeof buffer);
  // With a size of 1 there is room for the terminator alone.
  EXPECT_EQ(AsciiSPrint(buffer, 1, "abc"), 0u);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], '#');

  std::memset(buffer, '#', sizeof buffer);
  // With a size of 0 not even the terminator may be written.
  EXPECT_EQ(AsciiSPrint(buffer, 0, "abc"), 0u);
  EXPECT_EQ(buffer[0], '#');

  EXPECT_EQ(AsciiSPrint(nullptr, 8, "abc"), 0u);
  std::memset(buffer, '#', sizeof buffer);
  // A null format still leaves a valid empty string behind, unlike a size of 0.
  EXPECT_EQ(AsciiSPrint(buffer, sizeof buffer, nullptr), 0u);
  EXPECT_EQ(buffer[0], '\0');

  // A number or a line ending cut in the middle keeps what fits.
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(AsciiSPrint(buffer, 5, "ab%d", 12345), 4u);
  EXPECT_STREQ(buffer, "ab12");
  // The feed expands to two characters, making five in all; only four fit, so the return stays
  // without its feed.
  EXPECT_EQ(AsciiSPrint(buffer, 5, "abc\n"), 4u);
  EXPECT_STREQ(buffer, "abc\r");
}

} // namespace
} // namespace kit

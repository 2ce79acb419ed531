// GUID text of the build's declarations, "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (braces allowed),
// into the 16 bytes of the UEFI byte order: the first three groups little-endian, the rest as
// written.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kit {

// Strips a matched pair of braces, checks length and dashes, then decodes the digits into one
// array through a shared write position, so the order of the appends is the byte order of the
// result. A misplaced dash or a character that is not a hex digit gives nullopt, never a partly
// filled array.
inline std::optional<std::array<uint8_t, 16>> ParseGuid(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, 36);
  // The length is tested first, which keeps these indexes and every later read in hex inside the
  // text; a lone brace makes 37 characters and fails here.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    return std::nullopt;
  auto hex = [&](size_t at, size_t digits) -> std::optional<uint32_t> {
    uint32_t value = 0;
    for (size_t i = at; i < at + digits; ++i) {
      const char c = text[i];
      unsigned digit;
      if (c >= '0' && c <= '9')
        digit = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        digit = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        digit = static_cast<unsigned>(c - 'A' + 10);
      else
        return std::nullopt;
      // At most eight digits are asked for, so nothing is shifted out of the 32 bits.
      value = (value << 4) | digit;
    }
    return value;
  };
  std::array<uint8_t, 16> bytes{};
  size_t next = 0;
  // Lowest byte first: 0x1234 with size 2 appends 34, then 12.
  auto little = [&](uint32_t value, unsigned size) {
    for (unsigned i = 0; i < size; ++i)
      bytes[next++] = static_cast<uint8_t>(value >> (8 * i));
  };
  const auto d1 = hex(0, 8), d2 = hex(9, 4), d3 = hex(14, 4);
  if (!d1 || !d2 || !d3)
    return std::nullopt;
  little(*d1, 4);
  little(*d2, 2);
  little(*d3, 2);
  // Starts of the digit pairs: two in the fourth group, then six after the dash at 23.
  for (size_t at : {19, 21, 24, 26, 28, 30, 32, 34}) {
    const auto byte = hex(at, 2);
    if (!byte)
      return std::nullopt;
    bytes[next++] = static_cast<uint8_t>(*byte);
  }
  return bytes;
}

} // namespace kit

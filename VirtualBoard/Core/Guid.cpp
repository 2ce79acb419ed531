#include "Core/Guid.h"

#include "Base/Util.h"

namespace vb {

std::optional<Guid> Guid::Parse(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, 36);
  if (text.size() != 36)
    return std::nullopt;
  // Digits of each group in text order; groups 1 to 3 are little-endian numbers in memory,
  // the last two groups are plain bytes.
  std::array<uint8_t, 16> parsed{};
  unsigned n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-')
        return std::nullopt;
      continue;
    }
    char c = text[i];
    unsigned v;
    if (c >= '0' && c <= '9')
      v = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    parsed[n / 2] = static_cast<uint8_t>(parsed[n / 2] << 4 | v);
    ++n;
  }
  Guid g;
  constexpr std::array<unsigned, 16> order = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (unsigned i = 0; i < 16; ++i)
    g.bytes[i] = parsed[order[i]];
  return g;
}

std::string Guid::ToString() const {
  const auto& b = bytes;
  return Str("%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[3], b[2],
             b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
             b[15]);
}

} // namespace vb

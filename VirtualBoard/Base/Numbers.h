// The numbers a user types: every number the board tool takes, an option's value or a fault's
// @N, is read by one rule.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace vb {

// The range a number must lie in, both ends included.
struct Range {
  uint64_t min = 0;
  uint64_t max = std::numeric_limits<uint64_t>::max();
  bool operator==(const Range&) const = default;
};

// Hexadecimal with 0x (or 0X) or decimal, with nothing around it (no sign, no space), within
// `range`.
std::optional<uint64_t> ParseNumber(std::string_view text, Range range = {});
// Why ParseNumber refused `text`, which it quotes as given: "'0x' is not a number from 0 to 255".
std::string NotANumber(std::string_view text, Range range = {});

} // namespace vb

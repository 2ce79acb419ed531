/*
 * Turns typed text into a range-checked number, and words the refusal for text that fails.
 */
#include "Base/Numbers.h"

#include <charconv>

#include "Base/Util.h"

namespace vb {

std::optional<uint64_t> ParseNumber(std::string_view text, Range range) {
  std::string_view digits = text;
  int base = 10;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    digits.remove_prefix(2);
    base = 16;
  }
  uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [stop, error] = std::from_chars(digits.data(), end, value, base);
  // Empty digits catch a bare "0x", stopping before the end catches "12k", and a value past 64
  // bits arrives as an error.
  if (digits.empty() || error != std::errc() || stop != end || value < range.min ||
      value > range.max)
    return std::nullopt;
  return value;
}

std::string NotANumber(std::string_view text, Range range) {
  const std::string quoted =
      Str("'%.*s' is not a number", static_cast<int>(text.size()), text.data());
  // The default range excludes no 64-bit value, so the message leaves it out.
  if (range == Range{})
    return quoted;
  return quoted + Str(" from %llu to %llu", static_cast<unsigned long long>(range.min),
                      static_cast<unsigned long long>(range.max));
}

} // namespace vb

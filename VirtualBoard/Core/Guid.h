#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace vb {

// A GUID in the UEFI byte order, as it lies in target memory.
struct Guid {
  std::array<uint8_t, 16> bytes{};

  static Guid From(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4);
  // "26BACCB1-6F42-11D4-BCE7-0080C73C8881", with or without braces.
  static std::optional<Guid> Parse(std::string_view text);
  std::string ToString() const;
  auto operator<=>(const Guid&) const = default;
};

} // namespace vb

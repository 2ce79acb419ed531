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

  static constexpr Guid From(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4) {
    Guid g;
    for (unsigned i = 0; i < 4; ++i)
      g.bytes[i] = static_cast<uint8_t>(d1 >> (8 * i));
    for (unsigned i = 0; i < 2; ++i) {
      g.bytes[4 + i] = static_cast<uint8_t>(d2 >> (8 * i));
      g.bytes[6 + i] = static_cast<uint8_t>(d3 >> (8 * i));
    }
    for (unsigned i = 0; i < 8; ++i)
      g.bytes[8 + i] = d4[i];
    return g;
  }
  // "26BACCB1-6F42-11D4-BCE7-0080C73C8881", with or without braces.
  static std::optional<Guid> Parse(std::string_view text);
  std::string ToString() const;
  auto operator<=>(const Guid&) const = default;
};

// The GUIDs the board knows by name.
namespace guids {
inline constexpr Guid EmbeddedGpio =
    Guid::From(0x17A0A3D7, 0xC0A5, 0x4635, {0xBB, 0xD5, 0x07, 0x21, 0x87, 0xDF, 0xE2, 0xEE});
inline constexpr Guid TimerArch =
    Guid::From(0x26BACCB3, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81});
inline constexpr Guid SmbusHc =
    Guid::From(0xE49D33ED, 0x513D, 0x4634, {0xB6, 0x98, 0x6F, 0x55, 0xAA, 0x75, 0x1C, 0x1B});
inline constexpr Guid EmbeddedExternalDevice =
    Guid::From(0x735F8C64, 0xD696, 0x44D0, {0xBD, 0xF2, 0x44, 0x7F, 0xD0, 0x5A, 0x54, 0x06});
inline constexpr Guid MmcHost =
    Guid::From(0x3E591C00, 0x9E4A, 0x11DF, {0x92, 0x44, 0x00, 0x02, 0xA5, 0xD5, 0xC5, 0x1B});
inline constexpr Guid CpuArch =
    Guid::From(0x26BACCB1, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81});
inline constexpr Guid HardwareInterrupt =
    Guid::From(0x2890B3EA, 0x053D, 0x1643, {0xAD, 0x0C, 0xD6, 0x48, 0x08, 0xDA, 0x3F, 0xF1});
inline constexpr Guid GraphicsOutput =
    Guid::From(0x9042A9DE, 0x23DC, 0x4A38, {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A});
inline constexpr Guid DxeServicesTable =
    Guid::From(0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9});
inline constexpr Guid LoadedImage =
    Guid::From(0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B});
} // namespace guids

} // namespace vb

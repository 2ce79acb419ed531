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

// The GUIDs the board knows by name. Those the firmware's headers define are converted from
// their definitions there; the loaded image protocol, which only the core produces, is the
// board's own.
namespace guids {
extern const Guid EmbeddedGpio;
extern const Guid TimerArch;
extern const Guid SmbusHc;
extern const Guid EmbeddedExternalDevice;
extern const Guid MmcHost;
extern const Guid CpuArch;
extern const Guid HardwareInterrupt;
extern const Guid GraphicsOutput;
extern const Guid DxeServicesTable;
extern const Guid SerialIo;
extern const Guid DevicePath;
extern const Guid LoadedImage;
} // namespace guids

} // namespace vb

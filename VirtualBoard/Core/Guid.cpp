/*
 * Defines the GUID constants that the board refers to by name and converts GUIDs to and from text.
 * All but one of the constants are built at compile time from the firmware's EFI_GUID definitions,
 * which Guid::From lays out as they would lie in target memory. Parse and ToString apply the same
 * byte order in opposite directions, so text written by one is read back by the other as the same
 * GUID.
 */
#include "Core/Guid.h"

#include <Library/DxeServicesTableLib.h>
#include <Protocol/Cpu.h>
#include <Protocol/EmbeddedExternalDevice.h>
#include <Protocol/EmbeddedGpio.h>
#include <Protocol/GraphicsOutput.h>
#include <Protocol/HardwareInterrupt.h>
#include <Protocol/MmcHost.h>
#include <Protocol/SerialIo.h>
#include <Protocol/SmbusHc.h>
#include <Protocol/Timer.h>

#include "Base/Util.h"

namespace vb {

namespace {
constexpr Guid FromFirmware(const EFI_GUID& g) {
  return Guid::From(g.Data1, g.Data2, g.Data3,
                    {g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                     g.Data4[6], g.Data4[7]});
}
} // namespace

namespace guids {
// constinit makes the compiler reject an initializer that would have to run at startup, so static
// objects in other source files can use these constants in any order.
constinit const Guid EmbeddedGpio = FromFirmware(gEmbeddedGpioProtocolGuid);
constinit const Guid TimerArch = FromFirmware(gEfiTimerArchProtocolGuid);
constinit const Guid SmbusHc = FromFirmware(gEfiSmbusHcProtocolGuid);
constinit const Guid EmbeddedExternalDevice = FromFirmware(gEmbeddedExternalDeviceProtocolGuid);
constinit const Guid MmcHost = FromFirmware(gEfiMmcHostProtocolGuid);
constinit const Guid CpuArch = FromFirmware(gEfiCpuArchProtocolGuid);
constinit const Guid HardwareInterrupt = FromFirmware(gHardwareInterruptProtocolGuid);
constinit const Guid GraphicsOutput = FromFirmware(gEfiGraphicsOutputProtocolGuid);
constinit const Guid DxeServicesTable = FromFirmware(gEfiDxeServicesTableGuid);
constinit const Guid SerialIo = FromFirmware(gEfiSerialIoProtocolGuid);
constinit const Guid DevicePath = FromFirmware(gEfiDevicePathProtocolGuid);
// EFI_LOADED_IMAGE_PROTOCOL_GUID
constinit const Guid LoadedImage =
    Guid::From(0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B});
} // namespace guids

std::optional<Guid> Guid::Parse(std::string_view text) {
  // Braces count only as a pair: text with just one has 37 characters and fails the length test.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, 36);
  if (text.size() != 36)
    return std::nullopt;
  // Digits of each group in text order; groups 1 to 3 are little-endian numbers in memory,
  // the last two groups are plain bytes.
  std::array<uint8_t, 16> parsed{};
  // Counts hex digits without the dashes. With 36 characters and four fixed dashes it ends at 32,
  // so n / 2 stays within the 16 bytes.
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
    // The first digit of a pair moves to the high half when the second arrives: "4F" gives 0x04,
    // then 0x4F.
    parsed[n / 2] = static_cast<uint8_t>(parsed[n / 2] << 4 | v);
    ++n;
  }
  Guid g;
  // Text starting 26BACCB1 is parsed as 26 BA CC B1, and the order 3, 2, 1, 0 stores it as B1 CC
  // BA 26.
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

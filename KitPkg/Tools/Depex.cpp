// Writes an image's PI dependency expression: depex OUTPUT [PROTOCOL ...]
//
// Every PROTOCOL must be installed before the image may start: PUSH each one, AND them together,
// END. An image that needs nothing gets TRUE, END. A protocol is named as the kit's headers name
// its GUID (gEfiSmbusHcProtocolGuid), so that the value is written in one place only, or given
// as GUID text.
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <Protocol/Cpu.h>
#include <Protocol/EmbeddedExternalDevice.h>
#include <Protocol/EmbeddedGpio.h>
#include <Protocol/GraphicsOutput.h>
#include <Protocol/HardwareInterrupt.h>
#include <Protocol/MmcHost.h>
#include <Protocol/SmbusHc.h>
#include <Protocol/Timer.h>

#include "ToolGuid.h"

namespace {

constexpr uint8_t kPush = 0x02, kAnd = 0x03, kTrue = 0x06, kEnd = 0x08;

struct Protocol {
  std::string_view name;
  const EFI_GUID& guid;
};
// The name is the header's own: a misspelt one does not compile.
#define KIT_PROTOCOL(guid)                                                                         \
  Protocol {                                                                                       \
#guid, guid                                                                                    \
  }
constexpr Protocol kProtocols[] = {
    KIT_PROTOCOL(gEfiCpuArchProtocolGuid),        KIT_PROTOCOL(gEmbeddedExternalDeviceProtocolGuid),
    KIT_PROTOCOL(gEmbeddedGpioProtocolGuid),      KIT_PROTOCOL(gEfiGraphicsOutputProtocolGuid),
    KIT_PROTOCOL(gHardwareInterruptProtocolGuid), KIT_PROTOCOL(gEfiMmcHostProtocolGuid),
    KIT_PROTOCOL(gEfiSmbusHcProtocolGuid),        KIT_PROTOCOL(gEfiTimerArchProtocolGuid),
};
#undef KIT_PROTOCOL

// The GUID in the UEFI byte order: the first three fields little-endian, the rest as they are.
std::array<uint8_t, 16> Bytes(const EFI_GUID& guid) {
  std::array<uint8_t, 16> bytes{};
  for (unsigned i = 0; i < 4; ++i)
    bytes[i] = static_cast<uint8_t>(guid.Data1 >> (8 * i));
  for (unsigned i = 0; i < 2; ++i) {
    bytes[4 + i] = static_cast<uint8_t>(guid.Data2 >> (8 * i));
    bytes[6 + i] = static_cast<uint8_t>(guid.Data3 >> (8 * i));
  }
  for (unsigned i = 0; i < 8; ++i)
    bytes[8 + i] = guid.Data4[i];
  return bytes;
}

std::optional<std::array<uint8_t, 16>> Lookup(std::string_view text) {
  if (auto guid = kit::ParseGuid(text))
    return guid;
  for (const Protocol& protocol : kProtocols)
    if (protocol.name == text)
      return Bytes(protocol.guid);
  return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT [PROTOCOL ...]\n", argv[0]);
    return 2;
  }
  std::vector<uint8_t> expression;
  for (int i = 2; i < argc; ++i) {
    const auto guid = Lookup(argv[i]);
    if (!guid) {
      std::fprintf(stderr, "%s: '%s' is neither a GUID nor a protocol of the kit's headers\n",
                   argv[0], argv[i]);
      return 1;
    }
    expression.push_back(kPush);
    expression.insert(expression.end(), guid->begin(), guid->end());
    if (i > 2)
      expression.push_back(kAnd);
  }
  if (argc == 2)
    expression.push_back(kTrue);
  expression.push_back(kEnd);

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(expression.data()),
            static_cast<std::streamsize>(expression.size()));
  if (!out) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}

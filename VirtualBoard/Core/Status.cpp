#include "Core/Status.h"

#include <array>

#include "Base/Util.h"

namespace vb {

namespace status {
std::string Name(uint32_t status) {
  static constexpr std::array<const char*, 25> errors = {
      nullptr,
      "EFI_LOAD_ERROR",
      "EFI_INVALID_PARAMETER",
      "EFI_UNSUPPORTED",
      "EFI_BAD_BUFFER_SIZE",
      "EFI_BUFFER_TOO_SMALL",
      "EFI_NOT_READY",
      "EFI_DEVICE_ERROR",
      "EFI_WRITE_PROTECTED",
      "EFI_OUT_OF_RESOURCES",
      "EFI_VOLUME_CORRUPTED",
      "EFI_VOLUME_FULL",
      "EFI_NO_MEDIA",
      "EFI_MEDIA_CHANGED",
      "EFI_NOT_FOUND",
      "EFI_ACCESS_DENIED",
      "EFI_NO_RESPONSE",
      "EFI_NO_MAPPING",
      "EFI_TIMEOUT",
      "EFI_NOT_STARTED",
      "EFI_ALREADY_STARTED",
      "EFI_ABORTED",
      "EFI_ICMP_ERROR",
      "EFI_TFTP_ERROR",
      "EFI_PROTOCOL_ERROR",
  };
  static constexpr std::array<const char*, 5> warnings = {
      "EFI_SUCCESS", "EFI_WARN_UNKNOWN_GLYPH", "EFI_WARN_DELETE_FAILURE", "EFI_WARN_WRITE_FAILURE",
      "EFI_WARN_BUFFER_TOO_SMALL"};
  const uint32_t code = status & 0x7FFFFFFF;
  if ((status & 0x80000000u) && code > 0 && code < errors.size())
    return errors[code];
  if (!(status & 0x80000000u) && code < warnings.size())
    return warnings[code];
  return Str("0x%08X", status);
}
} // namespace status

} // namespace vb

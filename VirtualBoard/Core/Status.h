// EFI_STATUS values as the board speaks them, whichever engine runs: the canonical 32-bit form,
// errors with bit 31 set.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vb {

namespace status {

struct Code {
  uint32_t value;
  std::string_view name;
};

// Success, the warnings and the errors of the UEFI standard: each value with its name, once.
inline constexpr std::array<Code, 30> kCodes = {{
    {0x00000000, "EFI_SUCCESS"},
    {0x00000001, "EFI_WARN_UNKNOWN_GLYPH"},
    {0x00000002, "EFI_WARN_DELETE_FAILURE"},
    {0x00000003, "EFI_WARN_WRITE_FAILURE"},
    {0x00000004, "EFI_WARN_BUFFER_TOO_SMALL"},
    {0x80000001, "EFI_LOAD_ERROR"},
    {0x80000002, "EFI_INVALID_PARAMETER"},
    {0x80000003, "EFI_UNSUPPORTED"},
    {0x80000004, "EFI_BAD_BUFFER_SIZE"},
    {0x80000005, "EFI_BUFFER_TOO_SMALL"},
    {0x80000006, "EFI_NOT_READY"},
    {0x80000007, "EFI_DEVICE_ERROR"},
    {0x80000008, "EFI_WRITE_PROTECTED"},
    {0x80000009, "EFI_OUT_OF_RESOURCES"},
    {0x8000000A, "EFI_VOLUME_CORRUPTED"},
    {0x8000000B, "EFI_VOLUME_FULL"},
    {0x8000000C, "EFI_NO_MEDIA"},
    {0x8000000D, "EFI_MEDIA_CHANGED"},
    {0x8000000E, "EFI_NOT_FOUND"},
    {0x8000000F, "EFI_ACCESS_DENIED"},
    {0x80000010, "EFI_NO_RESPONSE"},
    {0x80000011, "EFI_NO_MAPPING"},
    {0x80000012, "EFI_TIMEOUT"},
    {0x80000013, "EFI_NOT_STARTED"},
    {0x80000014, "EFI_ALREADY_STARTED"},
    {0x80000015, "EFI_ABORTED"},
    {0x80000016, "EFI_ICMP_ERROR"},
    {0x80000017, "EFI_TFTP_ERROR"},
    {0x80000018, "EFI_PROTOCOL_ERROR"},
}};

// The value of a status by its name; a name not in the table does not compile.
consteval uint32_t Named(std::string_view name) {
  for (const Code& code : kCodes)
    if (code.name == name)
      return code.value;
  throw "no status of that name";
}

inline constexpr uint32_t Success = Named("EFI_SUCCESS");
inline constexpr uint32_t LoadError = Named("EFI_LOAD_ERROR");
inline constexpr uint32_t InvalidParameter = Named("EFI_INVALID_PARAMETER");
inline constexpr uint32_t Unsupported = Named("EFI_UNSUPPORTED");
inline constexpr uint32_t BufferTooSmall = Named("EFI_BUFFER_TOO_SMALL");
inline constexpr uint32_t NotReady = Named("EFI_NOT_READY");
inline constexpr uint32_t DeviceError = Named("EFI_DEVICE_ERROR");
inline constexpr uint32_t OutOfResources = Named("EFI_OUT_OF_RESOURCES");
inline constexpr uint32_t NoMedia = Named("EFI_NO_MEDIA");
inline constexpr uint32_t NotFound = Named("EFI_NOT_FOUND");
inline constexpr uint32_t Timeout = Named("EFI_TIMEOUT");
inline constexpr uint32_t AlreadyStarted = Named("EFI_ALREADY_STARTED");

// The name kCodes gives the value ("EFI_SUCCESS", "EFI_NOT_FOUND", ...); any other value as
// "0x80000019".
std::string Name(uint32_t status);

} // namespace status

} // namespace vb

// EFI_STATUS values as the board speaks them, whichever engine runs.
#pragma once

#include <cstdint>
#include <string>

namespace vb {

// Canonical 32-bit status values, as both engines report them.
namespace status {
constexpr uint32_t Success = 0;
constexpr uint32_t LoadError = 0x80000001;
constexpr uint32_t InvalidParameter = 0x80000002;
constexpr uint32_t Unsupported = 0x80000003;
constexpr uint32_t BufferTooSmall = 0x80000005;
constexpr uint32_t NotReady = 0x80000006;
constexpr uint32_t DeviceError = 0x80000007;
constexpr uint32_t OutOfResources = 0x80000009;
constexpr uint32_t NoMedia = 0x8000000C;
constexpr uint32_t NotFound = 0x8000000E;
constexpr uint32_t Timeout = 0x80000012;
constexpr uint32_t AlreadyStarted = 0x80000014;
// "EFI_SUCCESS", "EFI_NOT_FOUND", ... for success, the warnings 1 to 4 and the errors 1 to 24;
// any other value as "0x80000019".
std::string Name(uint32_t status);
} // namespace status

} // namespace vb

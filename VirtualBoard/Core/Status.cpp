/*
 * Looks a status up in kCodes, falling back to eight hex digits.
 */
#include "Core/Status.h"

#include "Base/Util.h"

namespace vb::status {

std::string Name(uint32_t status) {
  for (const Code& code : kCodes)
    if (code.value == status)
      return std::string(code.name);
  return Str("0x%08X", status);
}

} // namespace vb::status

// Writes an image's PI dependency expression: depex OUTPUT [GUID ...]
//
// Every GUID is a protocol that must be installed before the image may start: PUSH each one,
// AND them together, END. An image that needs nothing gets TRUE, END.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ToolGuid.h"

namespace {

constexpr uint8_t kPush = 0x02, kAnd = 0x03, kTrue = 0x06, kEnd = 0x08;

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT [PROTOCOL-GUID ...]\n", argv[0]);
    return 2;
  }
  std::vector<uint8_t> expression;
  for (int i = 2; i < argc; ++i) {
    const auto guid = kit::ParseGuid(argv[i]);
    if (!guid) {
      std::fprintf(stderr, "%s: '%s' is not a GUID\n", argv[0], argv[i]);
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

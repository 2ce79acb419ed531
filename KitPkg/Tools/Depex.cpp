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

namespace {

constexpr uint8_t kPush = 0x02, kAnd = 0x03, kTrue = 0x06, kEnd = 0x08;

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", braces allowed, into the UEFI byte order.
std::optional<std::vector<uint8_t>> ParseGuid(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, 36);
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    return std::nullopt;
  auto hex = [&](size_t at, size_t digits) -> std::optional<uint32_t> {
    uint32_t value = 0;
    for (size_t i = at; i < at + digits; ++i) {
      const char c = text[i];
      unsigned digit;
      if (c >= '0' && c <= '9')
        digit = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        digit = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        digit = static_cast<unsigned>(c - 'A' + 10);
      else
        return std::nullopt;
      value = (value << 4) | digit;
    }
    return value;
  };
  std::vector<uint8_t> bytes;
  auto little = [&](std::optional<uint32_t> value, unsigned size) {
    for (unsigned i = 0; i < size; ++i)
      bytes.push_back(static_cast<uint8_t>(*value >> (8 * i)));
  };
  const auto d1 = hex(0, 8), d2 = hex(9, 4), d3 = hex(14, 4);
  if (!d1 || !d2 || !d3)
    return std::nullopt;
  little(d1, 4);
  little(d2, 2);
  little(d3, 2);
  for (size_t at : {19, 21, 24, 26, 28, 30, 32, 34}) {
    const auto byte = hex(at, 2);
    if (!byte)
      return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(*byte));
  }
  return bytes;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT [PROTOCOL-GUID ...]\n", argv[0]);
    return 2;
  }
  std::vector<uint8_t> expression;
  for (int i = 2; i < argc; ++i) {
    const auto guid = ParseGuid(argv[i]);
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

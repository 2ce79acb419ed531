// The console's whole path with a real image: a set-up the line does not carry (pads, divisor,
// frame format) leaves the transcript saying why, not the image's text. (A module clock left off
// is a bus fault: Tests/Clocks.)
#include <functional>
#include <string>

#include "Common/BoardTest.h"
#include "Common/ConsoleUart.h"

namespace vb {
namespace {

using U = test::ConsoleUart;

class ConsoleLine : public BoardTest {};

// PowerChip without Smbus halts with an assertion report: text on the console.
TEST_P(ConsoleLine, ASetUpTheLineDoesNotCarryLeavesTheReason) {
  struct Case {
    const char* what;
    uint32_t address;
    std::function<uint32_t(uint32_t)> change; // the value the set-up's write carries instead
    const char* reason;                       // empty: the text comes through
  } cases[] = {
      {"as the image sets it up", 0, {}, ""},
      {"pads left in another mode", U::Pad, [](uint32_t v) { return v | 0x00030003; },
       "the console pads are not in UART 3's mode"},
      {"divisor for twice the rate", U::Base + U::Dll, [](uint32_t) { return 13u; },
       "UART 3 sends at 230769 baud (divisor 13, 16x sampling), the console listens at 115200"},
      {"seven data bits", U::Base + U::Lcr, [](uint32_t v) { return v == U::Lcr8N1 ? 0x02u : v; },
       "UART 3 sends 7N1 frames, the console takes 8N1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board b(BoardOptions{GetParam()});
    if (c.change)
      b.bus().SetWriteTamper([&c](uint32_t address, unsigned, uint32_t value) {
        return address == c.address ? c.change(value) : value;
      });
    b.Boot({"PowerChip"}, /*inOrder=*/true);
    const std::string console = b.Console();
    if (*c.reason == 0) {
      EXPECT_NE(console.find("ASSERT_EFI_ERROR (Status = Not Found)"), std::string::npos)
          << console;
      continue;
    }
    EXPECT_EQ(console.find("ASSERT"), std::string::npos) << console;
    EXPECT_NE(console.find(std::string("not decoded: ") + c.reason + "]"), std::string::npos)
        << console;
  }
}

INSTANTIATE_BOTH_ENGINES(ConsoleLine);

} // namespace
} // namespace vb

// The console UART model on its own: the terminal decodes a byte only when the UART puts it on
// the line at the terminal's rate and in its frame format, and the transcript says where bytes
// came that it could not decode.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Base/Bus.h"
#include "Base/Clock.h"
#include "Common/ConsoleUart.h"
#include "Soc/Uart.h"

namespace vb {
namespace {

using U = test::ConsoleUart;

struct UartRig {
  UartRig() {
    bus.SetClock(&clock, 250);
    bus.Map("UART 3", Uart::Base, Uart::Size, uart);
  }
  void W(uint32_t offset, uint32_t value) { bus.Write(U::Base + offset, 4, value); }
  uint32_t R8(uint32_t offset) { return bus.Read(U::Base + offset, 1); }
  // The serial port's set-up, with one step changed by `tweak` before the UART is enabled.
  void SetUp(const std::function<void(UartRig&)>& tweak = {}) {
    W(U::Mdr1, U::Mdr1Disable);
    W(U::Lcr, U::LcrDivisorLatch);
    W(U::Dll, U::Divisor115200);
    W(U::Dlh, 0);
    W(U::Lcr, U::Lcr8N1);
    W(U::Mcr, U::McrDtrRts);
    W(U::Fcr, U::FcrEnableClearBoth);
    W(U::Mdr1, U::Mdr1Uart16x);
    if (tweak)
      tweak(*this);
  }
  void Send(const std::string& text) {
    for (char c : text)
      bus.Write(U::Base + U::Thr, 1, static_cast<uint8_t>(c));
  }
  // Until the last character has left the shift register.
  void Drain() { clock.Advance(1'000'000); }
  VirtualClock clock;
  Bus bus;
  Uart uart{&clock};
};

TEST(UartModel, OnlyTheTerminalsRateAndFormatAreDecoded) {
  struct Case {
    const char* what;
    std::function<void(UartRig&)> tweak;
    const char* transcript;
  } cases[] = {
      {"as set up", {}, "ok"},
      {"twice the rate",
       [](UartRig& r) {
         r.W(U::Lcr, U::LcrDivisorLatch);
         r.W(U::Dll, 13);
         r.W(U::Lcr, U::Lcr8N1);
       },
       "[console: 2 bytes not decoded: UART 3 sends at 230769 baud (divisor 13, 16x sampling), "
       "the console listens at 115200]"},
      {"13x sampling at the 16x divisor", [](UartRig& r) { r.W(U::Mdr1, 3); },
       "[console: 2 bytes not decoded: UART 3 sends at 142011 baud (divisor 26, 13x sampling), "
       "the console listens at 115200]"},
      {"seven data bits", [](UartRig& r) { r.W(U::Lcr, 0x02); },
       "[console: 2 bytes not decoded: UART 3 sends 7N1 frames, the console takes 8N1]"},
      {"even parity", [](UartRig& r) { r.W(U::Lcr, 0x1B); },
       "[console: 2 bytes not decoded: UART 3 sends 8E1 frames, the console takes 8N1]"},
      // Disabled, it sends nothing at all; the trace says where the bytes went.
      {"left disabled", [](UartRig& r) { r.W(U::Mdr1, U::Mdr1Disable); }, ""},
      {"pads elsewhere",
       [](UartRig& r) { r.uart.SetLinePath([] { return std::string("the pads are elsewhere"); }); },
       "[console: 2 bytes not decoded: the pads are elsewhere]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UartRig r;
    r.SetUp(c.tweak);
    r.Send("ok");
    r.Drain();
    EXPECT_EQ(r.uart.Transcript(), c.transcript);
    EXPECT_EQ(r.uart.FramingErrors(), *c.transcript == '[' ? 2u : 0u);
  }
}

TEST(UartModel, ADisabledUartSaysInTheTraceWhereTheByteWent) {
  UartRig r;
  r.SetUp([](UartRig& rig) { rig.W(U::Mdr1, U::Mdr1Disable); });
  r.Send("o");
  const Access& last = r.bus.Trace().back();
  // Nine writes of 250 ns before it.
  EXPECT_EQ(r.bus.Describe(last), "W8 0x48020000 = 0x6F  tpl 0  UART_THR  t=2250ns  board  UART 3 "
                                  "is disabled (MDR1 7): the byte goes nowhere");
}

TEST(UartModel, DecodingResumesOnceTheLineIsRight) {
  UartRig r;
  r.SetUp([](UartRig& rig) { rig.W(U::Lcr, 0x1B); });
  r.Send("xy");
  // A character still in the FIFO would leave in the new format: wait for the line to empty.
  while (!(r.R8(U::Lsr) & 0x40)) {
  }
  r.W(U::Lcr, U::Lcr8N1);
  r.Send("ok");
  EXPECT_EQ(r.uart.Transcript(),
            "[console: 2 bytes not decoded: UART 3 sends 8E1 frames, the console takes 8N1]ok");
}

} // namespace
} // namespace vb

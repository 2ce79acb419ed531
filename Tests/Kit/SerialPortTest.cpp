// The console serial port at register level.
#include "Common/ConsoleUart.h"
#include "Kit/KitTest.h"

namespace kit {
namespace {

using U = vb::test::ConsoleUart;

// Drives the serial port functions against a simulated bus and compares the register accesses they
// make, in order, with an expected trace. A test prepares the device through preset registers, the
// lineStatus value or an onRead hook, which answers chosen addresses and returns std::nullopt for
// the others. Bytes written to the transmitter come back through Console().
class SerialPortTest : public KitTest {};

TEST_F(SerialPortTest, InitializeProgramsPadClockAndUartInOrder) {
  // The pad and clock registers start with other bits set, to show that each is read, changed in
  // its own bits alone and written back.
  bus().registers[kConsolePad] = 0x01070107;
  bus().registers[kUart3Clock] = 0x00000100;
  EXPECT_EQ(SerialPortInitialize(), RETURN_SUCCESS);
  // The order matters: the UART is disabled first and enabled last, so it never runs half
  // configured. The divisor registers are reachable only while the latch bit in LCR is set, so
  // both are written before LCR gets the 8N1 value.
  const std::vector<BusAccess> expected = {
      R(kConsolePad, 4, 0x01070107),
      W(kConsolePad, 4, 0x01070107 & ~U::PadMuxModes),
      R(kUart3Clock, 4, 0x00000100),
      W(kUart3Clock, 4, 0x00000100 | U::ClockModuleEnable),
      W(kUart3 + U::Mdr1, 4, U::Mdr1Disable),
      W(kUart3 + U::Lcr, 4, U::LcrDivisorLatch),
      W(kUart3 + U::Dll, 4, U::Divisor115200),
      W(kUart3 + U::Dlh, 4, 0),
      W(kUart3 + U::Lcr, 4, U::Lcr8N1),
      W(kUart3 + U::Mcr, 4, U::McrDtrRts),
      W(kUart3 + U::Fcr, 4, U::FcrEnableClearBoth),
      W(kUart3 + U::Mdr1, 4, U::Mdr1Uart16x),
  };
  EXPECT_EQ(bus().trace, expected);
}

TEST_F(SerialPortTest, WriteWaitsForTheTransmitterBeforeEachByte) {
  // Ready only on every third look.
  unsigned looks = 0;
  // Only reads of the line status advance the counter, so two bytes take exactly six looks.
  bus().onRead = [&](uint32_t address, unsigned) -> std::optional<uint32_t> {
    if (address != kUartLsr)
      return std::nullopt;
    return ++looks % 3 == 0 ? U::LsrTransmitEmpty : 0x00;
  };
  UINT8 bytes[] = {'o', 'k'};
  EXPECT_EQ(SerialPortWrite(bytes, 2), 2u);
  // Each byte has its own wait: the ready state seen for 'o' must not be reused for 'k'.
  const std::vector<BusAccess> expected = {
      R(kUartLsr, 1, 0), R(kUartLsr, 1, 0), R(kUartLsr, 1, U::LsrTransmitEmpty), W(kUart3, 1, 'o'),
      R(kUartLsr, 1, 0), R(kUartLsr, 1, 0), R(kUartLsr, 1, U::LsrTransmitEmpty), W(kUart3, 1, 'k'),
  };
  EXPECT_EQ(bus().trace, expected);
}

TEST_F(SerialPortTest, WriteSendsBytesUntranslated) {
  UINT8 bytes[] = {'a', '\n', 0, 0xFF};
  EXPECT_EQ(SerialPortWrite(bytes, sizeof bytes), sizeof bytes);
  // The length is explicit because the text contains a zero byte. The feed gets no return added,
  // as that belongs to the print library.
  EXPECT_EQ(Console(), std::string("a\n\0\xFF", 4));
}

TEST_F(SerialPortTest, WriteOfNothingTouchesNothing) {
  UINT8 byte = 'x';
  EXPECT_EQ(SerialPortWrite(&byte, 0), 0u);
  // A null buffer gives a count of 0 before the line status is even polled.
  EXPECT_EQ(SerialPortWrite(nullptr, 5), 0u);
  EXPECT_TRUE(bus().trace.empty());
}

TEST_F(SerialPortTest, ReadWaitsForEachByte) {
  const std::string incoming = "hi";
  size_t next = 0;
  bool ready = false;
  bus().onRead = [&](uint32_t address, unsigned) -> std::optional<uint32_t> {
    if (address == kUartLsr) {
      // The flag starts false and flips before it is used, so 'h' is ready on the first look and
      // 'i' needs two.
      ready = !ready; // data ready on every second look
      return ready ? U::LsrTransmitEmpty | U::LsrDataReady : U::LsrTransmitEmpty;
    }
    if (address == kUart3)
      return static_cast<uint8_t>(incoming[next++]);
    return std::nullopt;
  };
  UINT8 buffer[2] = {};
  EXPECT_EQ(SerialPortRead(buffer, 2), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 2), "hi");
  const std::vector<BusAccess> expected = {
      R(kUartLsr, 1, U::LsrTransmitEmpty | U::LsrDataReady),
      R(kUart3, 1, 'h'),
      R(kUartLsr, 1, U::LsrTransmitEmpty),
      R(kUartLsr, 1, U::LsrTransmitEmpty | U::LsrDataReady),
      R(kUart3, 1, 'i'),
  };
  EXPECT_EQ(bus().trace, expected);
  EXPECT_EQ(SerialPortRead(nullptr, 1), 0u);
}

TEST_F(SerialPortTest, PollAndControlFollowDataReady) {
  struct Case {
    uint8_t lineStatus;
    BOOLEAN pending;
    UINT32 control;
  };
  // Only bit 0 of the line status counts. 0x20 and 0x00 give the same answers, and 0x0100 is part
  // of the control value exactly when bit 0 is clear.
  const Case cases[] = {
      {0x20, FALSE, 0x0300}, {0x21, TRUE, 0x0200}, {0x00, FALSE, 0x0300}, {0x01, TRUE, 0x0200}};
  for (const Case& c : cases) {
    bus().lineStatus = c.lineStatus;
    EXPECT_EQ(SerialPortPoll(), c.pending) << int{c.lineStatus};
    // A junk start value shows that the result is overwritten as a whole, not merged.
    UINT32 control = 0xDEAD;
    EXPECT_EQ(SerialPortGetControl(&control), RETURN_SUCCESS);
    EXPECT_EQ(control, c.control) << int{c.lineStatus};
  }
  // Asking for the state may read nothing but the line status, since reading the data register
  // would consume the waiting byte. The value is copied from the access itself, so just the
  // address, width and direction are compared.
  for (const BusAccess& a : bus().trace)
    EXPECT_EQ(a, R(kUartLsr, 1, a.value));
}

TEST_F(SerialPortTest, GetControlRefusesANullResult) {
  EXPECT_EQ(SerialPortGetControl(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(bus().trace.empty());
}

TEST_F(SerialPortTest, LineSettingsCannotBeChanged) {
  // Both setters report success without a register access, so the line keeps its settings whatever
  // the arguments.
  EXPECT_EQ(SerialPortSetAttributes(9600, 0, 0, EvenParity, 7, TwoStopBits), RETURN_SUCCESS);
  EXPECT_EQ(SerialPortSetControl(0xFFFFFFFF), RETURN_SUCCESS);
  EXPECT_TRUE(bus().trace.empty());
}

} // namespace
} // namespace kit

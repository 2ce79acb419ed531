// UartSerial on both engines: the serial-I/O protocol and its device path as a terminal driver
// meets them, against the UART model's transmitter, receiver and FIFOs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Base/Util.h"
#include "Common/BoardTest.h"
#include "Common/ConsoleUart.h"
#include "Common/ToolRun.h"
#include "Core/Status.h"
#include "Soc/Uart.h"
#include "Tool/Run.h"

namespace vb {
namespace {

using U = test::ConsoleUart;

// EFI_SERIAL_IO_PROTOCOL's members after its 32-bit revision (a pointer slot of its own), as the
// UEFI definition lays them out, and its control bits.
struct Member {
  // Each number counts pointer-sized slots from the start of the interface, slot 0 being the
  // revision. Mode() turns its slot into a byte offset with PointerSize, so slot 7 is byte 28
  // where pointers take 4 bytes.
  static constexpr unsigned Reset = 1, SetAttributes = 2, SetControl = 3, GetControl = 4, Write = 5,
                            Read = 6, Mode = 7;
};
// The tests below hand SetControl the DTR, RTS, loopback and flow-control bits; CTS, DSR and the
// two empty bits turn up only in what GetControl reports.
constexpr uint32_t kDtr = 0x0001, kRts = 0x0002, kCts = 0x0010, kDsr = 0x0020, kInputEmpty = 0x0100,
                   kOutputEmpty = 0x0200, kHardwareLoopback = 0x1000, kSoftwareLoopback = 0x2000,
                   kFlowControl = 0x4000;
// EFI_PARITY_TYPE and EFI_STOP_BITS_TYPE.
constexpr uint32_t kDefaultParity = 0, kNoParity = 1, kEvenParity = 2, kOddParity = 3;
constexpr uint32_t kDefaultStop = 0, kOneStop = 1, kOneFiveStop = 2, kTwoStop = 3;

// Serves both as a request and as what Mode() reads back. In a request a zero asks for the
// driver's default, so a zero never comes back from the Mode record: parity 0 reads back as
// kNoParity, stop bits 0 as kOneStop.
struct Attributes {
  uint64_t baud;
  uint32_t fifo, timeout, parity, dataBits, stopBits;
};

class SerialIo : public BoardTest {
protected:
  // The driver must be loaded first, since its entry point installs the protocol looked up next.
  // size_ gets 8 bytes so that a count of either pointer width fits, and buffer_ limits one
  // transfer to 512 bytes, which the helpers do not check.
  void SetUp() override {
    image_ = board().Load("UartSerial");
    io_ = Protocol(guids::SerialIo);
    size_ = Scratch(8);
    buffer_ = Scratch(512);
    control_ = Scratch(4);
  }
  // Puts the interface pointer in front as the This argument, so callers list only what follows
  // it. The status is made canonical before it is returned, which lets one expected value serve
  // both engines.
  uint32_t Call(unsigned member, std::initializer_list<Arg> args) {
    std::vector<Arg> all = {W(io_)};
    all.insert(all.end(), args);
    return engine().CanonicalStatus(engine().CallMember(io_, member, all));
  }
  uint32_t SetAttributes(const Attributes& a) {
    return Call(Member::SetAttributes,
                {Q(a.baud), W(a.fifo), W(a.timeout), W(a.parity), W(a.dataBits), W(a.stopBits)});
  }
  // Write or Read through the protocol: the status and the count it left in BufferSize.
  std::pair<uint32_t, uint64_t> Write(const std::string& text) {
    engine().Write(buffer_, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    // BufferSize goes in as the length asked for and comes out as the count transferred, so it has
    // to be set again before each call.
    engine().WritePointer(size_, text.size());
    const uint32_t s = Call(Member::Write, {W(size_), W(buffer_)});
    return {s, engine().ReadPointer(size_)};
  }
  std::pair<uint32_t, std::string> Read(uint64_t count) {
    engine().WritePointer(size_, count);
    const uint32_t s = Call(Member::Read, {W(size_), W(buffer_)});
    // Only as many bytes as the driver reported are taken. The buffer is not cleared between
    // calls, so anything beyond that count may be left over from an earlier Write or Read.
    const auto bytes = ReadBuffer(buffer_, engine().ReadPointer(size_));
    return {s, std::string(bytes.begin(), bytes.end())};
  }
  // Not a neutral look: the driver reads the line status for it, and that read clears a pending
  // overrun in the UART. If the call fails, the value returned is whatever control_ held before.
  uint32_t GetControl() {
    EXPECT_EQ(Call(Member::GetControl, {W(control_)}), status::Success);
    return engine().ReadValue<uint32_t>(control_);
  }
  // The Mode record: ControlMask, Timeout, BaudRate, ReceiveFifoDepth, DataBits, Parity, StopBits.
  Attributes Mode() {
    const Addr mode = engine().ReadPointer(io_ + Member::Mode * engine().PointerSize());
    // The values are picked in the order of Attributes, not of the record, which is why parity at
    // offset 24 comes before data bits at 20. The 64-bit baud rate sits at offset 8.
    return {engine().ReadValue<uint64_t>(mode + 8),  engine().ReadValue<uint32_t>(mode + 16),
            engine().ReadValue<uint32_t>(mode + 4),  engine().ReadValue<uint32_t>(mode + 24),
            engine().ReadValue<uint32_t>(mode + 20), engine().ReadValue<uint32_t>(mode + 28)};
  }
  // Takes the first device path in the handle database, which is the driver's as long as no other
  // handle carries one. The 43 bytes are the 20-byte vendor node, the 19-byte UART node and the
  // 4-byte end node. On failure the result is empty, so check its size before indexing.
  std::vector<uint8_t> DevicePath() {
    for (const HandleEntry& h : core().Handles())
      for (const ProtocolEntry& p : h.protocols)
        if (p.guid == guids::DevicePath)
          return ReadBuffer(p.interface, 43);
    ADD_FAILURE() << "no device path installed";
    return {};
  }
  // Tests usually drop the returned pointer at the end of the statement; the share handed to the
  // UART keeps the input alive while the characters arrive in board time.
  std::shared_ptr<TypedInput> Keyboard() {
    auto keys = std::make_shared<TypedInput>();
    board().uart().SetInput(keys);
    return keys;
  }
  // The index the next bus access will get in the trace; a test that keeps it can later walk just
  // the accesses made since.
  size_t Mark() { return board().bus().Trace().size(); }

  ImageResult image_;
  Addr io_ = 0, size_ = 0, buffer_ = 0, control_ = 0;
};

TEST_P(SerialIo, InstallsTheProtocolAndAUartDevicePathOnANewHandle) {
  EXPECT_EQ(image_.status, status::Success);
  const std::vector<Addr> handles = core().HandlesWith(guids::SerialIo);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_NE(handles[0], image_.imageHandle);
  // Comparing the whole lists shows two things: both protocols sit on the same handle, and no
  // second handle has a device path, which DevicePath() relies on.
  EXPECT_EQ(core().HandlesWith(guids::DevicePath), handles);
  EXPECT_EQ(engine().ReadValue<uint32_t>(io_), 0x00010000u) << "revision";
  const Attributes mode = Mode();
  EXPECT_EQ(mode.baud, 115200u);
  EXPECT_EQ(mode.fifo, 64u);
  EXPECT_EQ(mode.timeout, 1000000u);
  EXPECT_EQ(mode.parity, kNoParity);
  EXPECT_EQ(mode.dataBits, 8u);
  EXPECT_EQ(mode.stopBits, kOneStop);
  // VenHw(EA6A0119-BCA0-4B41-9C00-67373E61ABE3)/Uart(115200,8,N,1), then the end node.
  const std::vector<uint8_t> expected = {
      0x01, 0x04, 20,   0,    0x19, 0x01, 0x6A, 0xEA, 0xA0, 0xBC, 0x41, 0x4B, 0x9C, 0x00, 0x67,
      0x37, 0x3E, 0x61, 0xAB, 0xE3, 0x03, 0x0E, 19,   0,    0,    0,    0,    0,    0x00, 0xC2,
      0x01, 0x00, 0,    0,    0,    0,    8,    1,    1,    0x7F, 0xFF, 4,    0};
  // The UART node starts at byte 20 and its baud rate at 28: 00 C2 01 00 is 0x0001C200, or 115200,
  // in little-endian order. Data bits, parity and stop bits follow at 36, 37 and 38, where the
  // SetAttributes test reads them again.
  EXPECT_EQ(DevicePath(), expected);
  EXPECT_EQ(board().Console(), "") << "the entry prints nothing";
}

TEST_P(SerialIo, WriteWaitsForRoomAndTakesTheLinesTime) {
  // Five lines of 46 characters make 230, far more than the 64 the FIFO holds, so the driver
  // cannot finish without waiting for room.
  std::string text;
  for (int i = 0; i < 5; ++i)
    text += "The quick brown fox jumps over the lazy dog.\r\n";
  const uint64_t start = board().clock().NowNs();
  EXPECT_EQ(Write(text), std::make_pair(status::Success, uint64_t{text.size()}));
  // Write returns with up to 65 characters still on their way, about 5.6 ms of line time; 100 ms
  // lets them all reach the console before it is compared.
  board().clock().Advance(100'000'000);
  EXPECT_EQ(board().Console(), text);
  EXPECT_TRUE(board().uart().Problems().empty()) << board().uart().Problems().front();
  // It returns once the last byte is in the FIFO: all but those and the one in the shift
  // register have left by then.
  const uint64_t characterNs = 86'666;
  // A character is ten bits, and divisor 26 gives 3,000,000 / 26 = 115,385 baud, hence 86,666 ns
  // rounded down. The bound is (230 - 65) * 86,666, about 14.3 ms, with the 100 ms added above
  // taken off again.
  EXPECT_GE(board().clock().NowNs() - start - 100'000'000, (text.size() - 65) * characterNs);
}

TEST_P(SerialIo, ReadTakesWhatTheTerminalSentAndTimesOutWhenItStops) {
  // The time-out is in microseconds, so 1000 replaces the default of one second by 1 ms; the zeros
  // leave the line at its defaults.
  ASSERT_EQ(SetAttributes({0, 0, 1000, kDefaultParity, 0, kDefaultStop}), status::Success);
  Keyboard()->Type("dir\r");
  EXPECT_EQ(Read(4), std::make_pair(status::Success, std::string("dir\r")));
  // Nothing more comes: one character's time-out (1 ms) passes in stalls, then EFI_TIMEOUT.
  const uint64_t before = board().clock().NowNs();
  EXPECT_EQ(Read(2), std::make_pair(status::Timeout, std::string()));
  const uint64_t waited = board().clock().NowNs() - before;
  EXPECT_GE(waited, 1'000'000u);
  // The read gives up at the first character that fails to come. Waiting once for each of the two
  // requested would take 2 ms and fail here.
  EXPECT_LT(waited, 2'000'000u);
}

TEST_P(SerialIo, AFullReceiveFifoOverrunsAndReadSaysSo) {
  ASSERT_EQ(SetAttributes({0, 0, 1000, kDefaultParity, 0, kDefaultStop}), status::Success);
  std::string typed;
  for (int i = 0; i < 100; ++i)
    typed += static_cast<char>('0' + i % 10);
  Keyboard()->Type(typed);
  // A hundred characters take about 8.7 ms at this rate, so 20 ms is ample.
  board().clock().Advance(20'000'000); // every character arrives; nobody reads
  Uart& uart = board().uart();
  EXPECT_EQ(uart.ReceiveLevel(), 64u);
  // The FIFO keeps the first 64 of the 100 and the other 36 find it full.
  EXPECT_EQ(uart.Overruns(), 36u);
  EXPECT_EQ(GetControl() & kInputEmpty, 0u) << "data waiting";
  // The overrun is reported first, even though GetControl's look at the status cleared it.
  EXPECT_EQ(Read(100), std::make_pair(status::Timeout, std::string()));
  // The first Read returned the overrun without taking any data, so the 64 characters are still
  // there. This one collects them, then times out waiting for the 65th.
  EXPECT_EQ(Read(100), std::make_pair(status::Timeout, typed.substr(0, 64)));
  EXPECT_EQ(uart.ReceiveLevel(), 0u);
  EXPECT_NE(GetControl() & kInputEmpty, 0u);
}

TEST_P(SerialIo, WithoutFifosOneCharacterWaitsAndTheNextOverruns) {
  ASSERT_EQ(SetAttributes({0, 16, 1000, kDefaultParity, 0, kDefaultStop}), status::Success);
  EXPECT_EQ(Mode().fifo, 1u) << "the largest depth the UART has that is not above 16";
  EXPECT_EQ(board().uart().FifoControl() & 1, 0u) << "FIFOs off";
  Keyboard()->Type("ab");
  // Two characters need less than 0.2 ms, so both have arrived: the first is held and the second
  // has nowhere to go.
  board().clock().Advance(1'000'000);
  EXPECT_EQ(board().uart().Overruns(), 1u);
  EXPECT_EQ(Read(2), std::make_pair(status::Timeout, std::string()));
  EXPECT_EQ(Read(2), std::make_pair(status::Timeout, std::string("a")));
}

TEST_P(SerialIo, ACharacterSentAtAnotherRateIsADeviceError) {
  ASSERT_EQ(SetAttributes({9600, 0, 1000, kDefaultParity, 0, kDefaultStop}), status::Success);
  Keyboard()->Type("x"); // the terminal stays at 115200
  EXPECT_EQ(Read(1), std::make_pair(status::DeviceError, std::string()));
  // Had it stayed in the FIFO, the next Read would meet the same error again.
  EXPECT_EQ(board().uart().ReceiveLevel(), 0u) << "the bad character was taken";
}

TEST_P(SerialIo, SetAttributesProgramsWhatTheUartCanDoAndRefusesTheRest) {
  struct Case {
    const char* what;
    Attributes asked;
    uint32_t status;
    uint16_t divisor; // as programmed (26 = left as it was)
    uint32_t lineControl;
    Attributes mode; // timeout 0: not compared
  } cases[] = {
      {"defaults",
       {0, 0, 0, kDefaultParity, 0, kDefaultStop},
       status::Success,
       26,
       0x03,
       {115200, 64, 1000000, kNoParity, 8, kOneStop}},
      {"9600 baud",
       {9600, 0, 0, kNoParity, 8, kOneStop},
       status::Success,
       313,
       0x03,
       {9600, 64, 1000000, kNoParity, 8, kOneStop}},
      {"7E2",
       {115200, 200, 50, kEvenParity, 7, kTwoStop},
       status::Success,
       26,
       0x1E,
       {115200, 64, 50, kEvenParity, 7, kTwoStop}},
      {"5O1.5",
       {115200, 64, 0, kOddParity, 5, kOneFiveStop},
       status::Success,
       26,
       0x0C,
       {115200, 64, 1000000, kOddParity, 5, kOneFiveStop}},
      {"45 baud: no divisor is that large",
       {45, 0, 0, kNoParity, 8, kOneStop},
       status::InvalidParameter,
       26,
       0x03,
       {}},
      {"4 Mbaud: 3 Mbaud is the nearest",
       {4000000, 0, 0, kNoParity, 8, kOneStop},
       status::InvalidParameter,
       26,
       0x03,
       {}},
      {"four data bits",
       {115200, 0, 0, kNoParity, 4, kOneStop},
       status::InvalidParameter,
       26,
       0x03,
       {}},
      {"nine data bits",
       {115200, 0, 0, kNoParity, 9, kOneStop},
       status::InvalidParameter,
       26,
       0x03,
       {}},
      {"1.5 stop bits with 8 data bits",
       {115200, 0, 0, kNoParity, 8, kOneFiveStop},
       status::InvalidParameter,
       26,
       0x03,
       {}},
      {"2 stop bits with 5 data bits",
       {115200, 0, 0, kNoParity, 5, kTwoStop},
       status::InvalidParameter,
       26,
       0x03,
       {}},
      {"an unknown parity", {115200, 0, 0, 6, 8, kOneStop}, status::InvalidParameter, 26, 0x03, {}},
  };
  // Each case starts from the console's default line: an accepted one restores it at the end of
  // the loop body, and a refused one must have left it untouched.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Attributes before = Mode();
    const size_t mark = Mark();
    // Sampled anew for each case because restoring the defaults at the end of the previous one may
    // itself have reinstalled the device path.
    const unsigned reinstalls = core().Reinstalls();
    EXPECT_EQ(SetAttributes(c.asked), c.status);
    // The divisor is 3,000,000 / baud, rounded to the nearest: 9600 gives 312.5, so 313, and
    // 115200 gives 26.04, so 26. For 45 baud it would be 66,667, more than 16 bits hold.
    EXPECT_EQ(board().uart().Divisor(), c.divisor);
    // Bits 0 and 1 hold the data bits less five, bit 2 asks for the longer stop, bit 3 enables
    // parity and bit 4 makes it even. So 7E2 is 2 + 4 + 8 + 16 = 0x1E, and 5O1.5 is 0 + 4 + 8 =
    // 0x0C.
    EXPECT_EQ(board().uart().LineControl(), c.lineControl);
    const Attributes now = Mode();
    const Attributes& want = c.status == status::Success ? c.mode : before;
    EXPECT_EQ(now.baud, want.baud);
    EXPECT_EQ(now.fifo, want.fifo);
    EXPECT_EQ(now.timeout, want.timeout);
    EXPECT_EQ(now.parity, want.parity);
    EXPECT_EQ(now.dataBits, want.dataBits);
    EXPECT_EQ(now.stopBits, want.stopBits);
    if (c.status != status::Success) {
      // Reads are allowed, since the driver may look at the UART before it refuses; a single write
      // after the mark fails the case.
      for (size_t i = mark; i < board().bus().Trace().size(); ++i)
        EXPECT_EQ(board().bus().Trace()[i].dir, Dir::Read)
            << "a refused setting writes no register: " << Bus::Format(board().bus().Trace()[i]);
      continue;
    }
    // The device path's UART node follows the line, and a change is announced on the handle.
    const std::vector<uint8_t> path = DevicePath();
    // Must be an ASSERT: DevicePath() returns an empty vector when it finds nothing, and the lines
    // below index up to byte 38.
    ASSERT_EQ(path.size(), 43u);
    uint64_t baud = 0;
    for (int i = 7; i >= 0; --i)
      baud = baud << 8 | path[28 + i];
    EXPECT_EQ(baud, want.baud);
    EXPECT_EQ(path[36], want.dataBits);
    EXPECT_EQ(path[37], want.parity);
    EXPECT_EQ(path[38], want.stopBits);
    // FIFO depth and time-out are not part of the UART node, so a change in those alone must not
    // reinstall it. The "defaults" case changes nothing and expects no reinstall; "9600 baud"
    // expects one.
    const bool changed = before.baud != want.baud || before.parity != want.parity ||
                         before.dataBits != want.dataBits || before.stopBits != want.stopBits;
    EXPECT_EQ(core().Reinstalls(), reinstalls + (changed ? 1 : 0));
    // Back to the console's line for the next case.
    ASSERT_EQ(SetAttributes({0, 0, 0, kDefaultParity, 0, kDefaultStop}), status::Success);
  }
}

TEST_P(SerialIo, GetControlReportsTheLinesAndSetControlSetsWhatTheUartHas) {
  EXPECT_EQ(GetControl(), kDtr | kRts | kInputEmpty | kOutputEmpty);
  struct Case {
    // SetControl replaces the whole set of outputs, so a bit left out of `set` is switched off:
    // the case with 0 drops DTR and RTS. `reported` is unused where the call is refused.
    uint32_t set;
    uint32_t status;
    uint32_t reported;
  } cases[] = {
      {0, status::Success, kInputEmpty | kOutputEmpty},
      {kDtr, status::Success, kDtr | kInputEmpty | kOutputEmpty},
      // In loopback the modem outputs come back on the inputs: RTS as CTS, DTR as DSR.
      {kDtr | kRts | kHardwareLoopback, status::Success,
       kDtr | kRts | kHardwareLoopback | kCts | kDsr | kInputEmpty | kOutputEmpty},
      {kSoftwareLoopback, status::Unsupported, 0},
      {kFlowControl | kDtr, status::Unsupported, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    // The cases build on each other. The refused ones follow the loopback case, so they must leave
    // loopback and its mirrored CTS and DSR exactly as they were.
    const uint32_t before = GetControl();
    EXPECT_EQ(Call(Member::SetControl, {W(c.set)}), c.status);
    EXPECT_EQ(GetControl(), c.status == status::Success ? c.reported : before);
  }
  EXPECT_EQ(Call(Member::GetControl, {W(0)}), status::InvalidParameter);
}

TEST_P(SerialIo, InHardwareLoopbackWhatIsWrittenIsReadAndNothingReachesTheLine) {
  ASSERT_EQ(SetAttributes({0, 0, 1000, kDefaultParity, 0, kDefaultStop}), status::Success);
  ASSERT_EQ(Call(Member::SetControl, {W(kDtr | kRts | kHardwareLoopback)}), status::Success);
  Keyboard()->Type("ignored"); // the receive pin is cut from the line
  EXPECT_EQ(Write("ping"), std::make_pair(status::Success, uint64_t{4}));
  // Has to come straight after the Write: four characters take only about 0.35 ms to send, and the
  // bit would be set again after that.
  EXPECT_EQ(GetControl() & kOutputEmpty, 0u) << "still sending";
  EXPECT_EQ(Read(4), std::make_pair(status::Success, std::string("ping")));
  EXPECT_EQ(board().Console(), "");
  // Reset gives the console its line back.
  EXPECT_EQ(Call(Member::Reset, {}), status::Success);
  EXPECT_EQ(GetControl() & kHardwareLoopback, 0u);
  EXPECT_EQ(Write("ok"), std::make_pair(status::Success, uint64_t{2}));
  EXPECT_EQ(board().Console(), "ok");
}

TEST_P(SerialIo, AStuckTransmitterTimesTheWriteOut) {
  // With 100 microseconds the driver gives up soon instead of waiting out the default second.
  ASSERT_EQ(SetAttributes({0, 0, 100, kDefaultParity, 0, kDefaultStop}), status::Success);
  board().uart().faults().transmitterStuck = true;
  EXPECT_EQ(Write("lost"), std::make_pair(status::Timeout, uint64_t{0}));
}

// The TEST_P bodies above run only for the engines supplied here, once for each.
INSTANTIATE_BOTH_ENGINES(SerialIo);

// A driver that writes without looking at the line status fills the transmit FIFO and loses
// what comes after; the model names it.
TEST(UartTransmitter, AWriterThatDoesNotWaitLosesCharactersAndIsNamed) {
  VirtualClock clock;
  Bus bus;
  bus.SetClock(&clock, 250);
  Uart uart(&clock);
  bus.Map("UART 3", Uart::Base, Uart::Size, uart);
  // The order matters: the divisor registers are reached only while the latch bit in Lcr is set,
  // and the second Lcr write closes the latch so that offset 0 is the transmit register again.
  // Mdr1 comes last and switches the UART on.
  for (auto [offset, value] : {std::pair{U::Lcr, U::LcrDivisorLatch},
                               {U::Dll, U::Divisor115200},
                               {U::Dlh, 0u},
                               {U::Lcr, U::Lcr8N1},
                               {U::Fcr, U::FcrEnableClearBoth},
                               {U::Mdr1, U::Mdr1Uart16x}})
    bus.Write(U::Base + offset, 4, value);
  std::string text(70, 'x');
  for (char c : text)
    bus.Write(U::Base + U::Thr, 1, static_cast<uint8_t>(c));
  // One character went straight to the shift register, 64 wait in the FIFO, five are lost.
  EXPECT_EQ(bus.Read(U::Base + 0x68, 1), 64u) << "UART_TXFIFO_LVL";
  EXPECT_EQ(bus.Read(U::Base + 0x44, 1) & 1, 1u) << "UART_SSR: TX FIFO full";
  EXPECT_EQ(bus.Read(U::Base + U::Lsr, 1) & 0x60, 0u);
  EXPECT_EQ(uart.TransmitLost(), 5u);
  // Five characters were lost but the list holds one entry: the same problem is named once, while
  // TransmitLost() keeps the count.
  EXPECT_EQ(uart.Problems(), std::vector<std::string>{"the transmit FIFO is full (64 characters): "
                                                      "characters written without waiting for "
                                                      "room are lost"});
  // The character time is rounded up here, from 86,666.7 ns, so that the last of the 65 has surely
  // left when the status is read.
  clock.Advance(65 * 86'667);
  EXPECT_EQ(bus.Read(U::Base + U::Lsr, 1) & 0x60, 0x60u) << "all sent";
  EXPECT_EQ(uart.Transcript(), std::string(65, 'x'));
  // A FIFO clear with characters still waiting loses them too.
  bus.Write(U::Base + U::Thr, 1, 'a');
  // The 'a' has gone to the idle shift register, so only this one waits in the FIFO and is lost to
  // the clear: 5 + 1 = 6.
  bus.Write(U::Base + U::Thr, 1, 'b');
  bus.Write(U::Base + U::Fcr, 4, U::FcrEnableClearBoth);
  EXPECT_EQ(uart.TransmitLost(), 6u);
  EXPECT_EQ(uart.Problems().back(), "the transmit FIFO was cleared with characters in it not yet "
                                    "sent");
  // Relies on the FIFO clear being the latest bus access; a bus read added in between would become
  // the last trace entry instead.
  EXPECT_NE(bus.Describe(bus.Trace().back())
                .find("the transmit FIFO is cleared with 1 character not yet sent"),
            std::string::npos)
      << bus.Describe(bus.Trace().back());
  clock.Advance(1'000'000);
  // Clearing the FIFO does not touch the shift register, so the 'a' still goes out.
  EXPECT_EQ(uart.Transcript(), std::string(65, 'x') + "a");
}

// The board's verdict on a run where characters were lost on the console's way out: exit 4 and
// what was lost, after the images' own outcome.
TEST(UartTransmitter, ARunThatLosesConsoleCharactersEndsWithTheProblemsNamed) {
  // The hook stays set beyond this test's run, so it is taken out again right after RunTool;
  // otherwise later runs of the tool in this process would start with the same 70 characters.
  tool::SetBoardPreparation([](Board& b) {
    // Before Gpio starts: 70 characters written into the console's UART without a look at its
    // line status.
    b.bus().Write(U::Clock, 4, U::ClockModuleEnable);
    for (auto [offset, value] : {std::pair{U::Lcr, U::LcrDivisorLatch},
                                 {U::Dll, U::Divisor115200},
                                 {U::Dlh, 0u},
                                 {U::Lcr, U::Lcr8N1},
                                 {U::Fcr, U::FcrEnableClearBoth},
                                 {U::Mdr1, U::Mdr1Uart16x}})
      b.bus().Write(U::Base + offset, 4, value);
    for (int i = 0; i < 70; ++i)
      b.bus().Write(U::Base + U::Thr, 1, 'x');
  });
  const test::ToolOutput run = test::RunTool("boot", {"--images", "Gpio"});
  tool::SetBoardPreparation({});
  EXPECT_EQ(run.exit, tool::kExitProblems) << run.out << run.err;
  // Five found the FIFO full; Gpio's console set-up cleared what still waited in it.
  EXPECT_NE(run.out.find("Problems the models named:\n  UART 3: the transmit FIFO is full (64 "
                         "characters): characters written without waiting for room are lost\n"
                         "  UART 3: the transmit FIFO was cleared with characters in it not yet "
                         "sent\n"),
            std::string::npos)
      << run.out;
}

} // namespace
} // namespace vb

/*
 * Turns bus activity that the device models have already timed into timed signal changes in a
 * waveform capture, for I2C, SD, UART, LCD and GPIO pins. Where the outcome of a transfer is known
 * only later, an opening call stores its start time and puts a hold on the capture source, and the
 * describing call then places edges relative to that stored time and releases the hold. SD times
 * are counted in card clocks and converted to nanoseconds, while UART frames are queued behind the
 * previous frame on the same line. LCD output is drawn for a single frame.
 */
#include "Soc/Waves.h"

#include <array>

#include "Base/Util.h"
#include "Soc/SdCard.h"

namespace vb {

namespace {

// CRC16 of the SD data lines (x^16 + x^12 + x^5 + 1, from 0), over one line's bits.
uint16_t Crc16(std::span<const uint8_t> bits) {
  // Bits enter in transmission order, and feedback compares the register's top bit with the
  // incoming bit. A lone 1 bit from zero gives 0x1021; an empty span gives 0.
  uint16_t crc = 0;
  for (uint8_t bit : bits) {
    const bool feedback = ((crc >> 15) & 1) != (bit & 1);
    crc = static_cast<uint16_t>(crc << 1);
    if (feedback)
      crc ^= 0x1021;
  }
  return crc;
}

void PushBits(std::vector<uint8_t>& bits, uint64_t value, unsigned count) {
  // Appends the most significant of the low `count` bits first: value 5 with count 3 gives 1, 0,
  // 1. Higher bits are dropped, and a count of 0 adds nothing.
  for (unsigned i = count; i-- > 0;)
    bits.push_back(static_cast<uint8_t>((value >> i) & 1));
}

} // namespace

// ---- I2C ----

I2cWave::I2cWave(WaveCapture& capture) : capture_(capture), source_(capture.AddSource()) {
  scl_ = capture_.Declare(WaveGroup::I2c1, "scl", 1, 1);
  sda_ = capture_.Declare(WaveGroup::I2c1, "sda", 1, 1);
}

void I2cWave::Begin(uint64_t atNs) {
  // Address, Byte and Stop measure from this time, so each needs its own Begin first.
  beginNs_ = atNs;
  capture_.Hold(source_, atNs);
}

// Leaves SCL high; the caller's next bit or closing edge ends the high phase. SDA moves only while
// SCL is low, since a change during the high phase would read as a start or stop condition.
void I2cWave::Bit(uint64_t at, uint64_t bitNs, uint64_t lowNs, bool level) {
  capture_.Change(scl_, at, 0);
  capture_.Change(sda_, at + lowNs / 2, level);
  capture_.Change(scl_, at + lowNs, 1);
  (void)bitNs;
}

// Spans ten bit times: slot 0 is the start condition, slots 1 to 8 the address byte, slot 9 the
// acknowledge.
void I2cWave::Address(uint64_t bitNs, uint64_t lowNs, uint8_t address, bool read, bool ack) {
  const uint64_t at = beginNs_;
  // A start condition: SDA falls while SCL is high (from a bus held low: a repeated start).
  capture_.Change(sda_, at + lowNs / 2, 1);
  capture_.Change(scl_, at + lowNs, 1);
  capture_.Change(sda_, at + lowNs + (bitNs - lowNs) / 2, 0);
  // The direction bit sits below the 7-bit address: 0x50 with read set gives 0xA1.
  const unsigned byte = (unsigned{address} << 1) | (read ? 1 : 0);
  for (unsigned i = 0; i < 8; ++i)
    Bit(at + (1 + i) * bitNs, bitNs, lowNs, (byte >> (7 - i)) & 1);
  // An acknowledge is SDA pulled low, hence the inversion.
  Bit(at + 9 * bitNs, bitNs, lowNs, !ack);
  // Parks SCL low, the state in which the bus waits for the next phase.
  capture_.Change(scl_, at + 10 * bitNs, 0);
  capture_.Release(source_);
}

void I2cWave::Byte(uint64_t bitNs, uint64_t lowNs, uint8_t value, bool ack) {
  const uint64_t at = beginNs_;
  for (unsigned i = 0; i < 8; ++i)
    Bit(at + i * bitNs, bitNs, lowNs, (value >> (7 - i)) & 1);
  Bit(at + 8 * bitNs, bitNs, lowNs, !ack);
  capture_.Change(scl_, at + 9 * bitNs, 0);
  capture_.Release(source_);
}

void I2cWave::Stop(uint64_t bitNs, uint64_t lowNs) {
  const uint64_t at = beginNs_;
  // SDA rises while SCL is high.
  capture_.Change(scl_, at, 0);
  // SDA may have been left high by a refused acknowledge, so it is pulled low first; otherwise
  // there would be no rising edge to mark the stop.
  capture_.Change(sda_, at + lowNs / 2, 0);
  capture_.Change(scl_, at + lowNs, 1);
  capture_.Change(sda_, at + lowNs + (bitNs - lowNs) / 2, 1);
  capture_.Release(source_);
}

// ---- SD ----

SdWave::SdWave(WaveCapture& capture) : capture_(capture), source_(capture.AddSource()) {
  clk_ = capture_.Declare(WaveGroup::Mmc1, "clk", 1, 0);
  cmd_ = capture_.Declare(WaveGroup::Mmc1, "cmd", 1, 1);
  for (unsigned i = 0; i < 4; ++i)
    dat_[i] = capture_.Declare(WaveGroup::Mmc1, Str("dat%u", i), 1, 1);
}

void SdWave::InitStream(uint64_t atNs, ClockPeriod clock, uint64_t clocks) {
  capture_.Change(cmd_, atNs, 1);
  capture_.Clock(clk_, atNs, clock.num, clock.den, clocks + TrailingClocks);
}

std::vector<uint8_t> SdWave::ShortResponse(uint8_t index, uint32_t value, bool crcOnes,
                                           bool corrupt) {
  const std::array<uint8_t, 5> bytes = {
      static_cast<uint8_t>(index & 0x3F), static_cast<uint8_t>(value >> 24),
      static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
      static_cast<uint8_t>(value)};
  // With `crcOnes` the CRC field is 0x7F, as in responses that carry no checksum. Corrupting flips
  // all seven bits, so that field then becomes 0.
  uint8_t crc = crcOnes ? 0x7F : SdCard::Crc7(bytes);
  if (corrupt)
    crc ^= 0x7F;
  std::vector<uint8_t> bits;
  // The fields add up to 2 + 6 + 32 + 7 + 1 = 48 bits; the CRC covers the first 40.
  PushBits(bits, 0, 2); // start bit, transmission bit: the card
  PushBits(bits, index, 6);
  PushBits(bits, value, 32);
  PushBits(bits, crc, 7);
  PushBits(bits, 1, 1);
  return bits;
}

std::vector<uint8_t> SdWave::LongResponse(std::span<const uint32_t, 4> words, bool corrupt) {
  std::vector<uint8_t> bits;
  PushBits(bits, 0, 2);
  PushBits(bits, 0x3F, 6);
  // words[3] holds the register's top bits and goes first. With the 8 header bits the token is 136
  // bits long, so `corrupt` flips indexes 128 to 134 and spares the end bit at 135.
  for (unsigned w = 4; w-- > 0;)
    PushBits(bits, words[w], 32);
  if (corrupt)
    for (size_t i = bits.size() - 8; i < bits.size() - 1; ++i)
      bits[i] ^= 1; // the register's own CRC7, before the end bit
  return bits;
}

void SdWave::Command(uint64_t atNs, ClockPeriod clock, unsigned index, uint32_t argument,
                     uint64_t turnaround, std::span<const uint8_t> response, uint64_t window) {
  const std::array<uint8_t, 5> bytes = {
      static_cast<uint8_t>(0x40 | (index & 0x3F)), static_cast<uint8_t>(argument >> 24),
      static_cast<uint8_t>(argument >> 16), static_cast<uint8_t>(argument >> 8),
      static_cast<uint8_t>(argument)};
  std::vector<uint8_t> bits;
  // The 0x40 is the transmission bit that marks the host as sender: index 17 gives 0x51. This byte
  // must match bytes[0], over which the CRC is computed.
  PushBits(bits, 0x40 | (index & 0x3F), 8);
  PushBits(bits, argument, 32);
  PushBits(bits, SdCard::Crc7(bytes), 7);
  PushBits(bits, 1, 1);
  for (size_t k = 0; k < bits.size(); ++k)
    capture_.Change(cmd_, At(atNs, clock, k), bits[k]);
  // Counts card clocks from the start of the burst. A 48-bit response after a turnaround of 5
  // starts at clock 53 and ends at 101, so the card clock runs for 109 cycles with the trailing
  // ones.
  uint64_t cycles = bits.size();
  if (!response.empty()) {
    cycles += turnaround;
    capture_.Change(cmd_, At(atNs, clock, cycles), 1);
    for (size_t k = 0; k < response.size(); ++k)
      capture_.Change(cmd_, At(atNs, clock, cycles + k), response[k]);
    cycles += response.size();
  } else {
    cycles += window;
  }
  capture_.Change(cmd_, At(atNs, clock, cycles), 1);
  capture_.Clock(clk_, atNs, clock.num, clock.den, cycles + TrailingClocks);
}

void SdWave::Lines(uint64_t atNs, ClockPeriod clock, std::span<const uint8_t> data, unsigned width,
                   bool corrupt) {
  // A width of 4 or more uses four lines, anything less uses DAT0 alone.
  const unsigned lines = width >= 4 ? 4 : 1;
  // Each line's bits: line i carries bit i of each group of `lines` bits, MSB group first.
  std::array<std::vector<uint8_t>, 4> stream;
  // On four lines each byte takes two clocks, high nibble first, with DAT3 carrying each nibble's
  // top bit: 0xA5 puts 1, 0 on DAT3 and 0, 1 on DAT0. On one line the same loop sends bits 7 down
  // to 0.
  for (uint8_t byte : data)
    for (unsigned shift = 8; shift >= lines; shift -= lines)
      for (unsigned i = 0; i < lines; ++i)
        stream[i].push_back(static_cast<uint8_t>((byte >> (shift - lines + i)) & 1));
  for (unsigned i = 0; i < lines; ++i) {
    // Each line has a CRC over its own data bits only; the start bit added below is not covered.
    uint16_t crc = Crc16(stream[i]);
    if (corrupt)
      crc = static_cast<uint16_t>(~crc);
    std::vector<uint8_t> bits{0};
    bits.insert(bits.end(), stream[i].begin(), stream[i].end());
    PushBits(bits, crc, 16);
    bits.push_back(1);
    for (size_t k = 0; k < bits.size(); ++k)
      capture_.Change(dat_[i], At(atNs, clock, k), bits[k]);
  }
}

void SdWave::BeginReadBlock(uint64_t atNs, ClockPeriod clock, uint64_t clocks) {
  // ReadBlock gets neither time nor clock, so both are kept here for it.
  blockNs_ = atNs;
  blockClock_ = clock;
  capture_.Hold(source_, atNs);
  capture_.Clock(clk_, atNs, clock.num, clock.den, clocks + TrailingClocks);
}

void SdWave::ReadBlock(std::span<const uint8_t> data, unsigned width, bool corrupt) {
  Lines(blockNs_, blockClock_, data, width, corrupt);
  capture_.Release(source_);
}

void SdWave::BeginWriteBlock(uint64_t atNs, ClockPeriod clock, std::span<const uint8_t> data,
                             unsigned width, uint64_t turnaround, uint64_t statusClocks) {
  // Clocks for start bit, data, CRC16 and end bit on each line: 512 bytes on four lines take 1 +
  // 1024 + 16 + 1 = 1042. `width` must be 1 or 4 for this to agree with the frame Lines draws.
  const uint64_t blockClocks = 1 + data.size() * 8 / width + 16 + 1;
  Lines(At(atNs, clock, turnaround), clock, data, width, false);
  capture_.Clock(clk_, atNs, clock.num, clock.den,
                 turnaround + blockClocks + statusClocks + TrailingClocks);
  blockClock_ = clock;
  statusNs_ = At(atNs, clock, turnaround + blockClocks);
  // The host's data is already known and written; only what follows the block waits for
  // WriteStatus.
  capture_.Hold(source_, statusNs_);
}

void SdWave::WriteStatus(bool answered, bool accepted, uint64_t endNs) {
  if (answered) {
    // Two clocks after the block, the card's CRC status on DAT0: start bit, 010 (taken) or 101
    // (refused), end bit; then DAT0 low while it is busy.
    const uint8_t token[] = {0, static_cast<uint8_t>(!accepted), static_cast<uint8_t>(accepted),
                             static_cast<uint8_t>(!accepted), 1};
    // The five token bits occupy clocks 2 to 6 after the block: 0, 0, 1, 0, 1 when accepted and 0,
    // 1, 0, 1, 1 when refused.
    for (size_t k = 0; k < std::size(token); ++k)
      capture_.Change(dat_[0], At(statusNs_, blockClock_, 2 + k), token[k]);
    // Busy starts at clock 7 or at `endNs`, whichever is earlier. A refused block ends on the high
    // end bit and shows no busy phase.
    if (accepted)
      capture_.Change(dat_[0], std::min(endNs, At(statusNs_, blockClock_, 2 + std::size(token))),
                      0);
  }
  // Needed without an answer too, or the hold set by BeginWriteBlock would remain.
  capture_.Release(source_);
}

void SdWave::Ready(uint64_t atNs) {
  capture_.Change(dat_[0], atNs, 1);
}

// ---- UART ----

UartWave::UartWave(WaveCapture& capture) : capture_(capture) {
  tx_ = capture_.Declare(WaveGroup::Uart3, "tx", 1, 1);
  rx_ = capture_.Declare(WaveGroup::Uart3, "rx", 1, 1);
}

void UartWave::Transmit(uint64_t atNs, uint64_t bitNs, uint8_t byte, unsigned dataBits, int parity,
                        unsigned stopBits) {
  // A frame requested before the previous one has ended is pushed back to that end, so frames on
  // one line never overlap.
  txFreeNs_ = Frame(tx_, std::max(atNs, txFreeNs_), bitNs, byte, dataBits, parity, stopBits);
}

void UartWave::Receive(uint64_t atNs, uint64_t bitNs, uint8_t byte) {
  rxFreeNs_ = Frame(rx_, std::max(atNs, rxFreeNs_), bitNs, byte, 8, -1, 1);
}

uint64_t UartWave::Frame(WaveCapture::Signal line, uint64_t at, uint64_t bitNs, uint8_t byte,
                         unsigned dataBits, int parity, unsigned stopBits) {
  std::vector<uint8_t> bits{0};
  unsigned ones = 0;
  for (unsigned i = 0; i < dataBits; ++i) {
    bits.push_back((byte >> i) & 1);
    ones += (byte >> i) & 1;
  }
  // Parity 0 makes the total number of ones odd, 1 makes it even. For 0x41, which has two ones,
  // odd parity sends 1 and even parity sends 0.
  switch (parity) {
  case 0:
    bits.push_back((ones & 1) == 0);
    break;
  case 1:
    bits.push_back(ones & 1);
    break;
  case 2:
    bits.push_back(1);
    break;
  case 3:
    bits.push_back(0);
    break;
  default:
    break;
  }
  for (unsigned i = 0; i < stopBits; ++i)
    bits.push_back(1);
  for (size_t k = 0; k < bits.size(); ++k)
    capture_.Change(line, at + k * bitNs, bits[k]);
  // The end of the last stop bit, which the callers keep as the time the line is free: ten bit
  // times for 8N1.
  return at + bits.size() * bitNs;
}

// ---- LCD ----

LcdWave::LcdWave(WaveCapture& capture) : capture_(capture) {
  hsync_ = capture_.Declare(WaveGroup::Lcd, "hsync", 1, 0);
  vsync_ = capture_.Declare(WaveGroup::Lcd, "vsync", 1, 0);
  de_ = capture_.Declare(WaveGroup::Lcd, "de", 1, 0);
  pclk_ = capture_.Declare(WaveGroup::Lcd, "pclk", 1, 0);
}

void LcdWave::Scan(uint64_t atNs, const Frame& f) {
  // A zero pixel clock would divide by zero below. It returns without setting shown_, so a later
  // call with a usable clock can still draw the frame.
  if (shown_ || f.pixelHz == 0)
    return;
  const uint64_t lineClocks = uint64_t{f.hSync} + f.hBack + f.width + f.hFront;
  const uint64_t lines = uint64_t{f.vSync} + f.vBack + f.height + f.vFront;
  const uint64_t num = 1'000'000'000, den = f.pixelHz;
  // Captures atNs by reference: once the start is moved to a later frame below, every edge moves
  // with it.
  auto at = [&](uint64_t clock) { return atNs + (clock * num + den - 1) / den; };
  // The first frame that starts inside the window, when one is asked for.
  const uint64_t frameNs = at(lineClocks * lines) - atNs;
  const uint64_t from = capture_.Settings().fromNs;
  // Rounds up to a whole number of frames: with atNs 0, frames of 100 ns and a window from 250,
  // the start becomes 300.
  if (from > atNs && frameNs != 0)
    atNs += (from - atNs + frameNs - 1) / frameNs * frameNs;
  shown_ = true;
  // Lines run in the order sync, back porch, picture, front porch. HSYNC pulses on every line, DE
  // only on picture lines.
  for (uint64_t line = 0; line < lines; ++line) {
    const uint64_t start = line * lineClocks;
    if (line == 0)
      capture_.Change(vsync_, at(start), 1);
    if (line == f.vSync)
      capture_.Change(vsync_, at(start), 0);
    capture_.Change(hsync_, at(start), 1);
    capture_.Change(hsync_, at(start + f.hSync), 0);
    if (line >= uint64_t{f.vSync} + f.vBack && line < uint64_t{f.vSync} + f.vBack + f.height) {
      capture_.Change(de_, at(start + f.hSync + f.hBack), 1);
      capture_.Change(de_, at(start + f.hSync + f.hBack + f.width), 0);
    }
  }
  capture_.Clock(pclk_, atNs, num, den, lineClocks * lines);
}

// ---- GPIO ----

GpioWave::GpioWave(WaveCapture& capture) : capture_(capture) {
  for (const auto& [bank, pin] : capture_.Settings().gpioPins)
    pins_.push_back(
        {bank, pin, capture_.Declare(WaveGroup::Gpio, Str("gpio%u_%u", bank, pin), 1, 0, 1)});
}

void GpioWave::Pins(unsigned bank, uint32_t levels, uint32_t inputs) {
  // Pins of the bank that were not chosen in the settings are ignored. A set bit in `inputs` marks
  // the pin as undriven, whatever its bit in `levels`.
  for (const Pin& p : pins_)
    if (p.bank == bank)
      capture_.Change(p.signal, capture_.NowNs(), (levels >> p.pin) & 1, (inputs >> p.pin) & 1);
}

} // namespace vb

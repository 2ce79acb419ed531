// What each bus puts on its pins, for a waveform capture: the models call these at the points
// where they already work out their bus timing, with the times they worked out, and these turn
// a start condition, a byte, a command token or a frame into edges. A model without a probe
// (no capture) pays nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Base/Wave.h"

namespace vb {

// SCL and SDA of the first I2C bus. A bit is SCL low for `lowNs` (SDA changes in its middle)
// and high for the rest of the bit; the bus waits with SCL low between bytes.
class I2cWave {
public:
  explicit I2cWave(WaveCapture& capture);
  // A phase of `bits` bits starts on the wires at `atNs`: nothing from then on is written
  // until the phase is described.
  void Begin(uint64_t atNs);
  // The phase that began last, as it went: a start condition and the address byte with the
  // slave's acknowledge; a data byte and its acknowledge (from the slave when the master
  // writes, from the master when it reads); a stop condition.
  void Address(uint64_t bitNs, uint64_t lowNs, uint8_t address, bool read, bool ack);
  void Byte(uint64_t bitNs, uint64_t lowNs, uint8_t value, bool ack);
  void Stop(uint64_t bitNs, uint64_t lowNs);
  // The transaction ends; a phase begun and never described put nothing on the wires.
  void End() { capture_.Release(source_); }

private:
  void Bit(uint64_t at, uint64_t bitNs, uint64_t lowNs, bool level);

  WaveCapture& capture_;
  unsigned source_;
  WaveCapture::Signal scl_, sda_;
  uint64_t beginNs_ = 0;
};

// CLK, CMD and DAT0-3 of the SD card slot. The host runs the card clock only while something
// crosses the bus (a command, its response, a data block, the CRC status), counted in card
// clocks, and a few cycles after; between them the clock rests low. Card clock k of a burst from
// `atNs` starts at atNs + ceil(k * num / den) ns (the controller's divisor, as a fraction).
class SdWave {
public:
  // After each burst the clock runs on this many cycles (or until the next burst): the clocks
  // a card needs after a command or response before the next one (Nrc, Ncc).
  static constexpr uint64_t TrailingClocks = 8;
  struct ClockPeriod {
    uint64_t num, den;
  };
  explicit SdWave(WaveCapture& capture);

  // The initialization stream: clocks with CMD high.
  void InitStream(uint64_t atNs, ClockPeriod clock, uint64_t clocks);
  // A command token (CRC7 computed here), then after `turnaround` clocks the response, or
  // `window` clocks of nothing. `response` holds the response token's 48 or 136 bits, MSB
  // first, built by ResponseBits; empty for none.
  void Command(uint64_t atNs, ClockPeriod clock, unsigned index, uint32_t argument,
               uint64_t turnaround, std::span<const uint8_t> response, uint64_t window);
  // Response bits of a short response (index, 32 bits, CRC7 or all ones, end bit) or of a long
  // one (the 128 register bits with their own CRC and end bit). `corrupt` inverts the CRC.
  static std::vector<uint8_t> ShortResponse(uint8_t index, uint32_t value, bool crcOnes,
                                            bool corrupt);
  static std::vector<uint8_t> LongResponse(std::span<const uint32_t, 4> words, bool corrupt);

  // A read block starts crossing the bus: written once it is over (ReadBlock).
  void BeginReadBlock(uint64_t atNs, ClockPeriod clock, uint64_t clocks);
  // The block that began last, on `width` lines with its CRC16 (inverted when `corrupt`).
  void ReadBlock(std::span<const uint8_t> data, unsigned width, bool corrupt);
  // A write block from the host after `turnaround` clocks; the card's CRC status follows in the
  // last `statusClocks` clocks, told by WriteStatus when the block is over.
  void BeginWriteBlock(uint64_t atNs, ClockPeriod clock, std::span<const uint8_t> data,
                       unsigned width, uint64_t turnaround, uint64_t statusClocks);
  // accepted: the card's CRC status says so, and it holds DAT0 low (busy) from `endNs` until
  // Ready; !answered: no CRC status at all.
  void WriteStatus(bool answered, bool accepted, uint64_t endNs);
  void Ready(uint64_t atNs);

private:
  void Lines(uint64_t atNs, ClockPeriod clock, std::span<const uint8_t> data, unsigned width,
             bool corrupt);
  static uint64_t At(uint64_t startNs, ClockPeriod clock, uint64_t k) {
    return startNs + (k * clock.num + clock.den - 1) / clock.den;
  }

  WaveCapture& capture_;
  unsigned source_;
  WaveCapture::Signal clk_, cmd_;
  WaveCapture::Signal dat_[4];
  uint64_t blockNs_ = 0;
  ClockPeriod blockClock_{1, 1};
  uint64_t statusNs_ = 0; // where the CRC status of the write in progress starts
};

// TX and RX of the console UART: each character a frame of start bit, data bits LSB first,
// parity and stop bits at the UART's own bit time.
class UartWave {
public:
  explicit UartWave(WaveCapture& capture);
  // A character the transmitter puts on TX from `atNs` (or when the last one has left).
  // `parity`: -1 none, 0 odd, 1 even, 2 always 1, 3 always 0.
  void Transmit(uint64_t atNs, uint64_t bitNs, uint8_t byte, unsigned dataBits, int parity,
                unsigned stopBits);
  // A character the terminal sends on RX from `atNs`, 8N1.
  void Receive(uint64_t atNs, uint64_t bitNs, uint8_t byte);

private:
  uint64_t Frame(WaveCapture::Signal line, uint64_t atNs, uint64_t bitNs, uint8_t byte,
                 unsigned dataBits, int parity, unsigned stopBits);

  WaveCapture& capture_;
  WaveCapture::Signal tx_, rx_;
  uint64_t txFreeNs_ = 0, rxFreeNs_ = 0;
};

// The LCD output's HSYNC, VSYNC, DE and PCLK for the first frame after its settings take
// effect (or the window's): the syncs and porches as programmed, at the pixel clock.
class LcdWave {
public:
  struct Frame {
    uint64_t pixelHz;
    uint32_t width, height;
    uint32_t hSync, hFront, hBack, vSync, vFront, vBack;
  };
  explicit LcdWave(WaveCapture& capture);
  void Scan(uint64_t atNs, const Frame& frame);

private:
  WaveCapture& capture_;
  WaveCapture::Signal hsync_, vsync_, de_, pclk_;
  bool shown_ = false;
};

// The chosen GPIO pins, one wire each ("gpio6_10"): the level an output drives, z on an input
// (what its outside drives is not the board's to show).
class GpioWave {
public:
  explicit GpioWave(WaveCapture& capture);
  // Bank 1 to 6 shows these levels from now on.
  void Pins(unsigned bank, uint32_t levels, uint32_t inputs);

private:
  struct Pin {
    unsigned bank, pin;
    WaveCapture::Signal signal;
  };
  WaveCapture& capture_;
  std::vector<Pin> pins_;
};

} // namespace vb

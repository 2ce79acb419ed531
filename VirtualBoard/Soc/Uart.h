// UART 3, the console: a 16550-style register set, one register every 4 bytes, and the terminal
// on its line. The terminal listens at 115200 baud, 8 data bits, no parity, 1 stop bit; it
// decodes a byte only when the UART puts it on the line in that form (module clock on, pads in
// UART mode, UART mode with a divisor that gives the rate within 3 %, 8N1 frames). Anything
// else reaches it as framing errors, and the transcript says so where they happened.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "Base/Bus.h"
#include "Soc/Waves.h"

namespace vb {

struct UartFaults {
  bool transmitterStuck = false; // line status bit 5 (transmitter empty) never sets
};

class Uart final : public Device {
public:
  static constexpr uint32_t Base = 0x48020000;
  static constexpr uint32_t Size = 0x1000;
  // The UART's reference clock after the 16x (or 13x) sampling is 48 MHz / 16 = 3 MHz.
  static constexpr uint32_t ReferenceClockHz = 48'000'000;
  static constexpr uint32_t ConsoleBaud = 115200;
  // How far the line's rate may be from the terminal's before its sampling slips a bit within
  // a frame.
  static constexpr unsigned BaudTolerancePermille = 30;

  uint32_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint32_t value) override;
  const RegisterMap* Registers() const override;
  const char* NameOf(const Register& reg, Dir dir) const override;

  // Why nothing of UART 3 reaches the line outside the UART (its pads not muxed to it, its
  // module clock off), or "" when the path is there.
  void SetLinePath(std::function<std::string()> problem) { linePath_ = std::move(problem); }

  // What the terminal decoded, with a note in brackets where bytes came that it could not.
  const std::string& Transcript() const { return transcript_; }
  void ClearTranscript() {
    transcript_.clear();
    lossAt_ = std::string::npos;
  }
  // Bytes that arrive on the receive line.
  void Inject(const std::string& bytes);

  UartFaults& faults() { return faults_; }

  uint16_t Divisor() const { return static_cast<uint16_t>(dll_ | (dlh_ << 8)); }
  uint32_t LineControl() const { return lcr_; }
  uint32_t ModemControl() const { return mcr_; }
  uint32_t FifoControl() const { return fcr_; }
  uint32_t Mode() const { return mdr1_; }
  // Bytes the UART did not put on the line in a form the terminal decodes.
  uint64_t FramingErrors() const { return framingErrors_; }
  uint64_t FifoClears() const { return fifoClears_; }
  // Why a byte written now would not reach the terminal as that byte, or "".
  std::string LineProblem() const;
  // One bit on the line at the programmed divisor and sampling; 0 while the baud clock stands.
  uint64_t BitNs() const;
  // Where the line's edges go for a waveform capture; null for none.
  void SetWave(UartWave* wave) { wave_ = wave; }

private:
  bool DivisorLatchOpen() const { return (lcr_ & 0x80) != 0; }
  void Transmit(uint8_t byte);

  UartFaults faults_;
  UartWave* wave_ = nullptr;
  std::function<std::string()> linePath_;
  std::string transcript_;
  std::deque<uint8_t> rx_;
  uint32_t dll_ = 0, dlh_ = 0, ier_ = 0, fcr_ = 0, lcr_ = 0, mcr_ = 0;
  uint32_t mdr1_ = 7; // reset: disabled
  uint64_t framingErrors_ = 0, fifoClears_ = 0;
  // The note about the bytes lost since the last decoded one: where it starts in the
  // transcript, why, and how many.
  size_t lossAt_ = std::string::npos;
  std::string lossWhy_;
  uint64_t lossCount_ = 0;
};

} // namespace vb

// UART 3, the console: a 16550-style register set, one register every 4 bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "Base/Bus.h"

namespace vb {

class Uart final : public Device {
public:
  static constexpr uint32_t Base = 0x48020000;
  static constexpr uint32_t Size = 0x1000;

  uint32_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint32_t value) override;

  // Everything transmitted while the UART ran in UART mode.
  const std::string& Transcript() const { return transcript_; }
  void ClearTranscript() { transcript_.clear(); }
  // Bytes that arrive on the receive line.
  void Inject(const std::string& bytes);
  // A transmitter that never becomes ready (line status bit 5 stays clear).
  void SetTransmitterStuck(bool stuck) { stuck_ = stuck; }

  uint16_t Divisor() const { return static_cast<uint16_t>(dll_ | (dlh_ << 8)); }
  uint32_t LineControl() const { return lcr_; }
  uint32_t ModemControl() const { return mcr_; }
  uint32_t FifoControl() const { return fcr_; }
  uint32_t Mode() const { return mdr1_; }
  uint64_t DroppedBytes() const { return dropped_; }
  uint64_t FifoClears() const { return fifoClears_; }

private:
  bool DivisorLatchOpen() const { return (lcr_ & 0x80) != 0; }

  std::string transcript_;
  std::deque<uint8_t> rx_;
  bool stuck_ = false;
  uint32_t dll_ = 0, dlh_ = 0, ier_ = 0, fcr_ = 0, lcr_ = 0, mcr_ = 0;
  uint32_t mdr1_ = 7; // reset: disabled
  uint64_t dropped_ = 0, fifoClears_ = 0;
};

} // namespace vb

#include "Soc/Uart.h"

#include "Base/Util.h"

namespace vb {

namespace {
constexpr uint32_t kThrRhrDll = 0x00, kIerDlh = 0x04, kFcrIir = 0x08, kLcr = 0x0C, kMcr = 0x10,
                   kLsr = 0x14, kMdr1 = 0x20;

void CheckWidth(uint32_t offset, unsigned width) {
  if (width != 1 && width != 4)
    throw BusFault(Str("bus fault: UART 3 register 0x%02X takes 8- or 32-bit accesses, "
                       "not %u-byte",
                       offset, width));
}
} // namespace

void Uart::Inject(const std::string& bytes) {
  for (char c : bytes)
    rx_.push_back(static_cast<uint8_t>(c));
}

uint32_t Uart::Read(uint32_t offset, unsigned width) {
  CheckWidth(offset, width);
  switch (offset) {
  case kThrRhrDll:
    if (DivisorLatchOpen())
      return dll_;
    if (rx_.empty())
      return 0;
    {
      uint8_t byte = rx_.front();
      rx_.pop_front();
      return byte;
    }
  case kIerDlh:
    return DivisorLatchOpen() ? dlh_ : ier_;
  case kFcrIir:
    return 0x01; // no interrupt pending
  case kLcr:
    return lcr_;
  case kMcr:
    return mcr_;
  case kLsr: {
    uint32_t lsr = 0;
    if (!rx_.empty())
      lsr |= 0x01;
    if (!stuck_)
      lsr |= 0x60; // transmit holding register and transmitter empty
    return lsr;
  }
  case kMdr1:
    return mdr1_;
  default:
    throw BusFault(Str("bus fault: UART 3 has no register at offset 0x%02X", offset));
  }
}

void Uart::Write(uint32_t offset, unsigned width, uint32_t value) {
  CheckWidth(offset, width);
  switch (offset) {
  case kThrRhrDll:
    if (DivisorLatchOpen()) {
      dll_ = value & 0xFF;
    } else if (mdr1_ == 0 && !stuck_) {
      transcript_.push_back(static_cast<char>(value & 0xFF));
    } else {
      ++dropped_; // a disabled or busy transmitter loses the byte, as the hardware would
    }
    return;
  case kIerDlh:
    (DivisorLatchOpen() ? dlh_ : ier_) = value & 0xFF;
    return;
  case kFcrIir:
    fcr_ = value & 0xFF;
    if (value & 0x02)
      rx_.clear();
    if (value & 0x06)
      ++fifoClears_;
    return;
  case kLcr:
    lcr_ = value & 0xFF;
    return;
  case kMcr:
    mcr_ = value & 0xFF;
    return;
  case kMdr1:
    mdr1_ = value & 0x07;
    return;
  default:
    throw BusFault(Str("bus fault: UART 3 has no register at offset 0x%02X", offset));
  }
}

} // namespace vb

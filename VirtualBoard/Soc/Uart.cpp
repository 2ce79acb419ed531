#include "Soc/Uart.h"

#include <cstdlib>

#include "Base/Util.h"

namespace vb {

namespace {
constexpr uint32_t kThrRhrDll = 0x00, kIerDlh = 0x04, kFcrIir = 0x08, kLcr = 0x0C, kMcr = 0x10,
                   kLsr = 0x14, kMdr1 = 0x20;
constexpr uint8_t kByteOrWord = widths::W8 | widths::W32;

const RegisterMap kRegisters{
    "UART 3",
    {
        {kThrRhrDll, "UART_RHR", kByteOrWord, RegisterKind::ReadWrite, 0, 0xFF, "UART_THR"},
        {kIerDlh, "UART_IER", kByteOrWord, RegisterKind::ReadWrite, 0, 0xFF},
        {kFcrIir, "UART_IIR", kByteOrWord, RegisterKind::ReadWrite, 0x01, 0xFF, "UART_FCR"},
        {kLcr, "UART_LCR", kByteOrWord, RegisterKind::ReadWrite, 0, 0xFF},
        {kMcr, "UART_MCR", kByteOrWord, RegisterKind::ReadWrite, 0, 0xFF},
        {kLsr, "UART_LSR", kByteOrWord, RegisterKind::ReadOnly, 0x60, 0},
        {kMdr1, "UART_MDR1", kByteOrWord, RegisterKind::ReadWrite, 0x07, 0x07},
    }};

const char* Parity(uint32_t lcr) {
  if (!(lcr & 0x08))
    return "N";
  switch ((lcr >> 4) & 3) {
  case 0:
    return "O";
  case 1:
    return "E";
  case 2:
    return "M"; // forced 1
  default:
    return "S"; // forced 0
  }
}
} // namespace

const RegisterMap* Uart::Registers() const {
  return &kRegisters;
}

const char* Uart::NameOf(const Register& reg, Dir dir) const {
  if (DivisorLatchOpen() && reg.offset == kThrRhrDll)
    return "UART_DLL";
  if (DivisorLatchOpen() && reg.offset == kIerDlh)
    return "UART_DLH";
  return reg.NameFor(dir);
}

void Uart::Inject(const std::string& bytes) {
  for (char c : bytes)
    rx_.push_back(static_cast<uint8_t>(c));
}

std::string Uart::LineProblem() const {
  if (mdr1_ != 0 && mdr1_ != 3)
    return Str("UART 3 is not in UART mode (MDR1 %u)", mdr1_);
  if (linePath_) {
    if (std::string problem = linePath_(); !problem.empty())
      return problem;
  }
  const unsigned sampling = mdr1_ == 3 ? 13 : 16;
  if (Divisor() == 0)
    return "UART 3's divisor is 0: its baud clock is stopped";
  const uint64_t baud = ReferenceClockHz / sampling / Divisor();
  const uint64_t off = baud > ConsoleBaud ? baud - ConsoleBaud : ConsoleBaud - baud;
  if (off * 1000 > uint64_t{ConsoleBaud} * BaudTolerancePermille)
    return Str("UART 3 sends at %llu baud (divisor %u, %ux sampling), the console listens at %u",
               static_cast<unsigned long long>(baud), Divisor(), sampling, ConsoleBaud);
  if ((lcr_ & 0x0F) != 0x03 || (lcr_ & 0x40))
    return Str("UART 3 sends %u%s%u frames%s, the console takes 8N1", 5 + (lcr_ & 3), Parity(lcr_),
               (lcr_ & 0x04) ? 2 : 1, (lcr_ & 0x40) ? " under a break" : "");
  return "";
}

uint64_t Uart::BitNs() const {
  const uint64_t sampling = mdr1_ == 3 ? 13 : 16;
  return uint64_t{Divisor()} * sampling * 1'000'000'000 / ReferenceClockHz;
}

void Uart::Transmit(uint8_t byte) {
  // The UART's own format goes out on its pins, whether or not the terminal takes it.
  if (wave_ && (mdr1_ == 0 || mdr1_ == 3) && Divisor() != 0 && (!linePath_ || linePath_().empty()))
    wave_->Transmit(BitNs(), byte, 5 + (lcr_ & 3), (lcr_ & 0x08) ? int((lcr_ >> 4) & 3) : -1,
                    (lcr_ & 0x04) ? 2 : 1);
  const std::string problem = LineProblem();
  if (problem.empty()) {
    transcript_.push_back(static_cast<char>(byte));
    lossAt_ = std::string::npos;
    return;
  }
  ++framingErrors_;
  if (lossAt_ == std::string::npos || problem != lossWhy_) {
    lossAt_ = transcript_.size();
    lossWhy_ = problem;
    lossCount_ = 0;
  }
  ++lossCount_;
  transcript_.resize(lossAt_);
  transcript_ +=
      Str("[console: %llu byte%s not decoded: %s]", static_cast<unsigned long long>(lossCount_),
          lossCount_ == 1 ? "" : "s", problem.c_str());
}

uint32_t Uart::Read(uint32_t offset, unsigned) {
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
    if (!faults_.transmitterStuck)
      lsr |= 0x60; // transmit holding register and transmitter empty
    return lsr;
  }
  case kMdr1:
    return mdr1_;
  default:
    return 0; // the table admits nothing else
  }
}

void Uart::Write(uint32_t offset, unsigned, uint32_t value) {
  const uint32_t v = value & kRegisters.At(offset).writable;
  switch (offset) {
  case kThrRhrDll:
    if (DivisorLatchOpen())
      dll_ = v;
    else if (mdr1_ == 7)
      Note("UART 3 is disabled (MDR1 7): the byte goes nowhere");
    else if (!faults_.transmitterStuck)
      Transmit(static_cast<uint8_t>(v));
    // A disabled or stuck transmitter sends nothing: the byte is gone.
    return;
  case kIerDlh:
    (DivisorLatchOpen() ? dlh_ : ier_) = v;
    return;
  case kFcrIir:
    fcr_ = v;
    if (v & 0x02)
      rx_.clear();
    if (v & 0x06)
      ++fifoClears_;
    return;
  case kLcr:
    lcr_ = v;
    return;
  case kMcr:
    mcr_ = v;
    return;
  case kMdr1:
    mdr1_ = v;
    return;
  default:
    return;
  }
}

} // namespace vb

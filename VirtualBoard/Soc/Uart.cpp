#include "Soc/Uart.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "Base/Util.h"

namespace vb {

namespace {
constexpr uint32_t kThrRhrDll = 0x00, kIerDlh = 0x04, kFcrIir = 0x08, kLcr = 0x0C, kMcr = 0x10,
                   kLsr = 0x14, kMsr = 0x18, kSpr = 0x1C, kMdr1 = 0x20, kSsr = 0x44,
                   kRxFifoLevel = 0x64, kTxFifoLevel = 0x68;
constexpr uint8_t kByteOrWord = widths::W8 | widths::W32;

// UART_LSR.
constexpr uint32_t kDataReady = 0x01, kOverrun = 0x02, kFramingError = 0x08, kThrEmpty = 0x20,
                   kTxEmpty = 0x40, kRxFifoError = 0x80;

const RegisterMap kRegisters{
    "UART 3",
    {
        {kThrRhrDll, "UART_RHR", kByteOrWord, RegisterKind::ReadWrite, 0, 0xFF, "UART_THR"},
        {kIerDlh, "UART_IER", kByteOrWord, RegisterKind::ReadWrite, 0, 0xFF},
        {kFcrIir, "UART_IIR", kByteOrWord, RegisterKind::ReadWrite, 0x01, 0xFF, "UART_FCR"},
        {kLcr, "UART_LCR", kByteOrWord, RegisterKind::ReadWrite, 0, 0xFF},
        {kMcr, "UART_MCR", kByteOrWord, RegisterKind::ReadWrite, 0, 0xFF},
        {kLsr, "UART_LSR", kByteOrWord, RegisterKind::ReadOnly, 0x60, 0},
        {kMsr, "UART_MSR", kByteOrWord, RegisterKind::ReadOnly, 0, 0},
        {kSpr, "UART_SPR", kByteOrWord, RegisterKind::ReadWrite, 0, 0xFF},
        {kMdr1, "UART_MDR1", kByteOrWord, RegisterKind::ReadWrite, 0x07, 0x07},
        {kSsr, "UART_SSR", kByteOrWord, RegisterKind::ReadOnly, 0, 0},
        {kRxFifoLevel, "UART_RXFIFO_LVL", kByteOrWord, RegisterKind::ReadOnly, 0, 0},
        {kTxFifoLevel, "UART_TXFIFO_LVL", kByteOrWord, RegisterKind::ReadOnly, 0, 0},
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

// The receive FIFO's trigger levels (UART_FCR bits 6-7, with UART_TLR and UART_SCR at reset).
constexpr unsigned kRxTrigger[] = {8, 16, 56, 60};
} // namespace

// ---------------------------------------------------------------------------------------------
// Input sources

void TypedInput::Type(std::string_view text, uint64_t atNs) {
  for (char c : text)
    keys_.push_back({static_cast<uint8_t>(c), atNs});
  Changed();
}

uint64_t TypedInput::NextAt(uint64_t fromNs, uint64_t) {
  if (keys_.empty())
    return UINT64_MAX;
  uint64_t at = std::max(fromNs, keys_.front().atNs);
  if (sentAny_)
    at = std::max(at, lastNs_ + gapNs_);
  return at;
}

uint8_t TypedInput::Take() {
  const Key key = keys_.front();
  keys_.pop_front();
  sentAny_ = true;
  lastNs_ = std::max(lastNs_, key.atNs);
  return key.byte;
}

uint64_t FdInput::NextAt(uint64_t fromNs, uint64_t nowNs) {
  if (buffer_.empty() && !ended_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      uint8_t chunk[256];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0)
        buffer_.insert(buffer_.end(), chunk, chunk + n);
      else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        ended_ = true;
    }
  }
  return buffer_.empty() ? UINT64_MAX : std::max(fromNs, nowNs);
}

uint8_t FdInput::Take() {
  const uint8_t byte = buffer_.front();
  buffer_.pop_front();
  return byte;
}

// ---------------------------------------------------------------------------------------------
// The UART

Uart::Uart(VirtualClock* clock) : clock_(clock) {
  if (clock_)
    clock_->Attach(*this);
}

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

// The input may outlive the UART (a test's or the command's source): it must not call back.
Uart::~Uart() {
  if (input_)
    input_->OnChange(nullptr);
}

void Uart::SetInput(std::shared_ptr<SerialInput> input) {
  Sync();
  if (input_)
    input_->OnChange(nullptr);
  input_ = std::move(input);
  lineFreeNs_ = std::max(lineFreeNs_, Now());
  if (input_)
    input_->OnChange([this] {
      if (clock_)
        clock_->Reschedule(*this);
    });
}

uint64_t Uart::Now() const {
  return clock_ ? clock_->NowNs() : 0;
}

bool Uart::Running() const {
  return (mdr1_ == 0 || mdr1_ == 3) && Divisor() != 0;
}

uint64_t Uart::CharacterNs() const {
  // In half bits: start, data and parity bits, then 1, 1.5 (5 data bits) or 2 stop bits.
  const uint64_t dataBits = 5 + (lcr_ & 3);
  const uint64_t halfBits =
      2 * (1 + dataBits + ((lcr_ & 0x08) ? 1 : 0)) + ((lcr_ & 0x04) ? (dataBits == 5 ? 3 : 4) : 2);
  const uint64_t sampling = mdr1_ == 3 ? 13 : 16;
  return halfBits * sampling * Divisor() * 1'000'000'000ull / (2ull * ReferenceClockHz);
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

void Uart::Decode(uint8_t byte, const std::string& problem, std::string& out, Loss& loss) {
  if (problem.empty()) {
    out.push_back(static_cast<char>(byte));
    loss.at = std::string::npos;
    return;
  }
  if (loss.at == std::string::npos || problem != loss.why) {
    loss.at = out.size();
    loss.why = problem;
    loss.count = 0;
  }
  ++loss.count;
  out.resize(loss.at);
  out += Str("[console: %llu byte%s not decoded: %s]", static_cast<unsigned long long>(loss.count),
             loss.count == 1 ? "" : "s", problem.c_str());
}

std::string Uart::Transcript() const {
  if (txFifo_.empty() || !Running() || faults_.transmitterStuck || Loopback())
    return transcript_;
  // What the running transmitter will still send, as the line is set now.
  std::string out = transcript_;
  Loss loss = loss_;
  const std::string problem = LineProblem();
  for (uint8_t byte : txFifo_)
    Decode(byte, problem, out, loss);
  return out;
}

void Uart::Drain() {
  Sync();
  while (!txFifo_.empty() && Running() && !faults_.transmitterStuck) {
    const uint64_t at = shifting_ ? shiftEndNs_ : Now();
    if (shifting_ && shiftingToReceiver_)
      Receive(shiftByte_, /*fromLine=*/false);
    shifting_ = false;
    StartTransmit(at);
  }
}

void Uart::StartTransmit(uint64_t atNs) {
  if (shifting_ || txFifo_.empty() || !Running() || faults_.transmitterStuck)
    return;
  shiftByte_ = txFifo_.front();
  txFifo_.pop_front();
  shifting_ = true;
  shiftEndNs_ = atNs + CharacterNs();
  shiftingToReceiver_ = Loopback();
  if (!shiftingToReceiver_) {
    // The UART's own format goes out on its pins, whether or not the terminal takes it.
    if (wave_ && (!linePath_ || linePath_().empty()))
      wave_->Transmit(atNs, BitNs(), shiftByte_, 5 + (lcr_ & 3),
                      (lcr_ & 0x08) ? int((lcr_ >> 4) & 3) : -1, (lcr_ & 0x04) ? 2 : 1);
    // Once on the wire the character reaches the terminal as the line carries it now.
    const std::string problem = LineProblem();
    if (!problem.empty())
      ++framingErrors_;
    Decode(shiftByte_, problem, transcript_, loss_);
  }
}

void Uart::Receive(uint8_t byte, bool fromLine) {
  if (!Running())
    return; // a disabled receiver samples nothing
  uint8_t errors = 0;
  if (fromLine && !LineProblem().empty()) {
    // The receiver samples the terminal's frame at its own rate and format.
    errors = kFramingError;
    byte = static_cast<uint8_t>(byte & ((1u << (5 + (lcr_ & 3))) - 1));
  }
  if (rxFifo_.size() >= Capacity()) {
    overrun_ = true;
    ++overruns_;
    return;
  }
  rxFifo_.push_back({byte, errors});
  lastReceiveNs_ = Now();
}

void Uart::Sync() {
  const uint64_t now = Now();
  while (shifting_ && shiftEndNs_ <= now) {
    shifting_ = false;
    if (shiftingToReceiver_)
      Receive(shiftByte_, /*fromLine=*/false);
    StartTransmit(shiftEndNs_);
  }
  // The receive pin is cut from the line in loopback: the terminal's characters go nowhere.
  while (input_) {
    if (arriving_) {
      if (arrivalNs_ > now)
        break;
      arriving_ = false;
      lineFreeNs_ = arrivalNs_;
      if (!Loopback())
        Receive(arrivingByte_, /*fromLine=*/true);
    }
    const uint64_t start = input_->NextAt(lineFreeNs_, now);
    if (start > now)
      break;
    arrivingByte_ = input_->Take();
    arriving_ = true;
    arrivalNs_ = start + TerminalCharacterNs;
    if (wave_)
      wave_->Receive(start, TerminalCharacterNs / 10, arrivingByte_);
  }
}

uint64_t Uart::NextEventNs(uint64_t nowNs) const {
  uint64_t next = shifting_ ? shiftEndNs_ : UINT64_MAX;
  if (arriving_)
    next = std::min(next, arrivalNs_);
  else if (input_)
    next = std::min(next, input_->NextAt(lineFreeNs_, nowNs));
  return next;
}

void Uart::AdvanceTo(uint64_t) {
  if (shifting_ || input_)
    Sync();
}

uint32_t Uart::LineStatus() {
  uint32_t lsr = 0;
  if (!rxFifo_.empty()) {
    lsr |= kDataReady | rxFifo_.front().errors;
    for (const Received& r : rxFifo_)
      if (r.errors && FifosOn())
        lsr |= kRxFifoError;
  }
  if (overrun_)
    lsr |= kOverrun;
  overrun_ = false; // reading the line status clears it
  if (!faults_.transmitterStuck && txFifo_.empty()) {
    lsr |= kThrEmpty;
    if (!shifting_)
      lsr |= kTxEmpty;
  }
  return lsr;
}

uint32_t Uart::InterruptIdentification() const {
  const uint32_t fifos = FifosOn() ? 0xC0 : 0x00;
  const bool lineError = overrun_ || (!rxFifo_.empty() && rxFifo_.front().errors);
  if ((ier_ & 0x04) && lineError)
    return fifos | 0x06;
  if (ier_ & 0x01) {
    const size_t trigger = FifosOn() ? kRxTrigger[(fcr_ >> 6) & 3] : 1;
    if (rxFifo_.size() >= trigger)
      return fifos | 0x04;
    // Fewer than the trigger level, and nothing for four characters' time.
    if (!rxFifo_.empty() && Now() - lastReceiveNs_ >= 4 * TerminalCharacterNs)
      return fifos | 0x0C;
  }
  if ((ier_ & 0x02) && txFifo_.empty())
    return fifos | 0x02;
  return fifos | 0x01;
}

uint32_t Uart::ModemStatus() const {
  if (!Loopback())
    return 0; // no modem line of UART 3 is wired
  // The outputs read back on the inputs: RTS as CTS, DTR as DSR, OUT1 as RI, OUT2 as DCD.
  return ((mcr_ & 0x02) << 3) | ((mcr_ & 0x01) << 5) | ((mcr_ & 0x04) << 4) | ((mcr_ & 0x08) << 4);
}

uint32_t Uart::Read(uint32_t offset, unsigned) {
  Sync();
  switch (offset) {
  case kThrRhrDll:
    if (DivisorLatchOpen())
      return dll_;
    if (rxFifo_.empty())
      return 0;
    {
      const uint8_t byte = rxFifo_.front().byte;
      rxFifo_.pop_front();
      lastReceiveNs_ = Now();
      return byte;
    }
  case kIerDlh:
    return DivisorLatchOpen() ? dlh_ : ier_;
  case kFcrIir:
    return InterruptIdentification();
  case kLcr:
    return lcr_;
  case kMcr:
    return mcr_;
  case kLsr:
    return LineStatus();
  case kMsr:
    return ModemStatus();
  case kSpr:
    return spr_;
  case kMdr1:
    return mdr1_;
  case kSsr:
    return txFifo_.size() >= Capacity() ? 0x01 : 0x00;
  case kRxFifoLevel:
    return static_cast<uint32_t>(rxFifo_.size());
  case kTxFifoLevel:
    return static_cast<uint32_t>(txFifo_.size());
  default:
    return 0; // the table admits nothing else
  }
}

void Uart::Write(uint32_t offset, unsigned, uint32_t value) {
  Sync();
  const uint32_t v = value & kRegisters.At(offset).writable;
  switch (offset) {
  case kThrRhrDll:
    if (DivisorLatchOpen()) {
      dll_ = v;
    } else if (mdr1_ == 7) {
      Note("UART 3 is disabled (MDR1 7): the byte goes nowhere");
    } else if (faults_.transmitterStuck) {
      // A stuck transmitter sends nothing: the byte is gone.
    } else if (txFifo_.size() >= Capacity()) {
      Note(Str("the transmit FIFO is full: 0x%02X is lost", v));
      Report(Str("the transmit FIFO is full (%zu characters): characters written without waiting "
                 "for room are lost",
                 txFifo_.size()));
      ++transmitLost_;
    } else {
      txFifo_.push_back(static_cast<uint8_t>(v));
    }
    break;
  case kIerDlh:
    (DivisorLatchOpen() ? dlh_ : ier_) = v;
    break;
  case kFcrIir: {
    const bool toggled = ((fcr_ ^ v) & 0x01) != 0;
    fcr_ = v;
    // Switching the FIFOs on or off empties both, as clearing them does.
    if ((v & 0x02) || toggled) {
      rxFifo_.clear();
      overrun_ = false;
    }
    if (((v & 0x04) || toggled) && !txFifo_.empty()) {
      Note(Str("the transmit FIFO is cleared with %zu character%s not yet sent", txFifo_.size(),
               txFifo_.size() == 1 ? "" : "s"));
      Report("the transmit FIFO was cleared with characters in it not yet sent");
      transmitLost_ += txFifo_.size();
      txFifo_.clear();
    }
    if (v & 0x06)
      ++fifoClears_;
    break;
  }
  case kLcr:
    lcr_ = v;
    break;
  case kMcr:
    mcr_ = v;
    break;
  case kSpr:
    spr_ = v;
    break;
  case kMdr1:
    mdr1_ = v;
    break;
  default:
    break;
  }
  // A character waiting for an idle shift register or a running UART goes now.
  StartTransmit(Now());
}

} // namespace vb

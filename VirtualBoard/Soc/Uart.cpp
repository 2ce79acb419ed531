/*
 * Models a UART as a set of registers joined to a serial line that runs on simulated time. Read
 * and Write first call Sync, which replays what the line did up to the present, then find the
 * register in the map for the current mode; registers without side effects live by name in plain_,
 * the others are handled in a switch. Written bytes pass through txFifo_ and one shift register
 * into the transcript, or back to the receiver in loopback. Bytes from a SerialInput take one
 * character time to arrive and then join rxFifo_.
 */
#include "Soc/Uart.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "Base/Util.h"

namespace vb {

namespace {
using U = Uart;
using K = RegisterKind;
constexpr uint8_t kByteOrWord = widths::W8 | widths::W32;
constexpr uint8_t R = acts::OnRead, W = acts::OnWrite, RW = acts::Both;

// One 8-bit register; `behaviour` acts::None keeps what is written.
Register Reg(uint32_t offset, const char* name, K kind, uint32_t reset, uint8_t behaviour,
             const char* writeName = nullptr, uint32_t writable = 0xFF) {
  // A read-only register gets an empty write mask, so Write reduces any value meant for it to 0.
  return {offset,    name, kByteOrWord, kind, reset, kind == K::ReadOnly ? 0 : writable,
          writeName, {},   behaviour};
}

// Operational mode (and configuration mode A, where 0x00 and 0x04 are DLL and DLH).
std::vector<Register> Operational() {
  // An entry with acts::None is served from plain_ under its name. One with a behaviour is served
  // by the switches in Read and Write, so adding one here needs a case there. Where the write name
  // differs, the two names have separate storage: a value written to UART_TXFLL does not show in
  // UART_SFLSR.
  return {
      Reg(U::RHR, "UART_RHR", K::ReadWrite, 0, RW, "UART_THR"),
      Reg(U::IER, "UART_IER", K::ReadWrite, 0, RW),
      Reg(U::IIR, "UART_IIR", K::ReadWrite, 0x01, RW, "UART_FCR"),
      Reg(U::LCR, "UART_LCR", K::ReadWrite, 0, RW),
      Reg(U::MCR, "UART_MCR", K::ReadWrite, 0, RW, nullptr, 0x7F),
      Reg(U::LSR, "UART_LSR", K::ReadOnly, 0x60, R),
      Reg(U::MSR, "UART_MSR", K::ReadOnly, 0, R),
      Reg(U::SPR, "UART_SPR", K::ReadWrite, 0, RW),
      Reg(U::MDR1, "UART_MDR1", K::ReadWrite, U::ModeDisabled, RW, nullptr, 0xFF),
      Reg(U::MDR2, "UART_MDR2", K::ReadWrite, 0, acts::None, nullptr, 0x7F),
      // IrDA status on reads, frame lengths on writes.
      Reg(U::SFLSR, "UART_SFLSR", K::ReadWrite, 0, acts::None, "UART_TXFLL"),
      Reg(U::RESUME, "UART_RESUME", K::ReadWrite, 0, acts::None, "UART_TXFLH"),
      Reg(U::SFREGL, "UART_SFREGL", K::ReadWrite, 0, acts::None, "UART_RXFLL"),
      Reg(U::SFREGH, "UART_SFREGH", K::ReadWrite, 0, acts::None, "UART_RXFLH"),
      Reg(U::BLR, "UART_BLR", K::ReadWrite, 0x40, acts::None, nullptr, 0xC0),
      Reg(U::ACREG, "UART_ACREG", K::ReadWrite, 0, acts::None),
      Reg(U::SCR, "UART_SCR", K::ReadWrite, 0, acts::None),
      Reg(U::SSR, "UART_SSR", K::ReadOnly, 0, R),
      Reg(U::EBLR, "UART_EBLR", K::ReadWrite, 0, acts::None),
      Reg(U::MVR, "UART_MVR", K::ReadOnly, 0, acts::None),
      Reg(U::SYSC, "UART_SYSC", K::ReadWrite, 0, W, nullptr, 0x1D),
      Reg(U::SYSS, "UART_SYSS", K::ReadOnly, 0x01, R),
      Reg(U::WER, "UART_WER", K::ReadWrite, 0x7F, acts::None, nullptr, 0x7F),
      Reg(U::CFPS, "UART_CFPS", K::ReadWrite, 0x69, acts::None),
      Reg(U::RXFIFO_LVL, "UART_RXFIFO_LVL", K::ReadOnly, 0, R),
      Reg(U::TXFIFO_LVL, "UART_TXFIFO_LVL", K::ReadOnly, 0, R),
      Reg(U::IER2, "UART_IER2", K::ReadWrite, 0, acts::None, nullptr, 0x03),
      Reg(U::ISR2, "UART_ISR2", K::ReadWrite, 0, acts::None, nullptr, 0x03),
      Reg(U::FREQ_SEL, "UART_FREQ_SEL", K::ReadWrite, 0x1A, acts::None),
      Reg(U::MDR3, "UART_MDR3", K::ReadWrite, 0, acts::None, nullptr, 0x07),
      Reg(U::TX_DMA_THRESHOLD, "UART_TX_DMA_THRESHOLD", K::ReadWrite, 0, acts::None, nullptr, 0x3F),
  };
}

// The table with the registers of another mode in place of those at their offsets.
std::vector<Register> With(std::vector<Register> table, std::initializer_list<Register> others) {
  // Matching is by offset alone, and a replacement whose offset is not in the table is dropped
  // silently.
  for (const Register& other : others)
    for (Register& reg : table)
      if (reg.offset == other.offset)
        reg = other;
  return table;
}

// These must stay above kMaps: objects at namespace scope in one source file are initialised in
// order of definition, and kMaps copies them.
const Register kTcr = Reg(U::MSR, "UART_TCR", K::ReadWrite, 0x0F, acts::None),
               kTlr = Reg(U::SPR, "UART_TLR", K::ReadWrite, 0, acts::None);

std::vector<Register> ConfigB() {
  // UART_XON1_ADDR1 hides MCR here and has acts::None, so a write to that offset in this mode
  // leaves mcr_, and with it the TCR and TLR selection, unchanged.
  return With(Operational(), {Reg(U::IIR, "UART_EFR", K::ReadWrite, 0, W),
                              Reg(U::MCR, "UART_XON1_ADDR1", K::ReadWrite, 0, acts::None),
                              Reg(U::LSR, "UART_XON2_ADDR2", K::ReadWrite, 0, acts::None),
                              Reg(U::MSR, "UART_XOFF1", K::ReadWrite, 0, acts::None),
                              Reg(U::SPR, "UART_XOFF2", K::ReadWrite, 0, acts::None),
                              Reg(U::BLR, "UART_UASR", K::ReadOnly, 0, acts::None)});
}

// By mode: operational, operational with TCR and TLR, configuration mode B, mode B with TCR
// and TLR.
const RegisterMap kMaps[] = {
    {"UART 3", Operational()},
    {"UART 3", With(Operational(), {kTcr, kTlr})},
    {"UART 3", ConfigB()},
    {"UART 3", With(ConfigB(), {kTcr, kTlr})},
};

const char* ParityText(uint32_t lcr) {
  if (!U::PARITY_EN.Get(lcr))
    return "N";
  switch (U::PARITY_TYPE.Get(lcr)) {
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

// UART_IIR: no interrupt pending, or the type of the one that is.
constexpr BitField IT_PENDING{U::IIR, "IT_PENDING", 0}, IT_TYPE{U::IIR, "IT_TYPE", 1, 5},
    FCR_MIRROR{U::IIR, "FCR_MIRROR", 6, 2};
// Values for IT_TYPE, which starts at bit 1: a receive timeout reads as 6 << 1 = 0x0C, or 0xCC
// with the FIFOs on, when FCR_MIRROR adds 3 << 6.
constexpr uint32_t kThrInterrupt = 1, kRhrInterrupt = 2, kLineInterrupt = 3, kRxTimeout = 6;

uint32_t DataBits(uint32_t lcr) {
  // The field counts up from 5 bits, so a value of 3 means 8 data bits.
  return 5 + U::CHAR_LENGTH.Get(lcr);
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

// Only the front key is looked at, so a key with a late time holds back those queued behind it.
// UINT64_MAX means that nothing is waiting. The present time is ignored because typed keys carry
// their own times.
uint64_t TypedInput::NextAt(uint64_t fromNs, uint64_t) {
  if (keys_.empty())
    return UINT64_MAX;
  uint64_t at = std::max(fromNs, keys_.front().atNs);
  if (sentAny_)
    at = std::max(at, lastNs_ + gapNs_);
  return at;
}

// Needs a key in the queue. Sync meets this by calling it only after NextAt gave a time that has
// come, which the UINT64_MAX of an empty queue never is.
uint8_t TypedInput::Take() {
  const Key key = keys_.front();
  keys_.pop_front();
  sentAny_ = true;
  lastNs_ = std::max(lastNs_, key.atNs);
  return key.byte;
}

// Asks the descriptor for more only once the buffer is used up, and polls with a zero timeout so
// that the simulation never waits for a key.
uint64_t FdInput::NextAt(uint64_t fromNs, uint64_t nowNs) {
  if (buffer_.empty() && !ended_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      uint8_t chunk[256];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      // End of file, or an error other than EAGAIN and EINTR, ends the input for good; after those
      // two the next call tries again.
      if (n > 0)
        buffer_.insert(buffer_.end(), chunk, chunk + n);
      else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        ended_ = true;
    }
  }
  // Real input has no simulated time of its own, so a byte starts now at the earliest, or when the
  // line is free if that is later.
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
  // Fills plain_ and sets the mode before the clock gets hold of the UART.
  ResetRegisters();
  if (clock_)
    clock_->Attach(*this);
}

const RegisterMap* Uart::Registers() const {
  // The index follows the order of kMaps: configuration mode B with TCR and TLR selected gives 2 +
  // 1 = 3.
  return &kMaps[(ConfigB() ? 2 : 0) + (TcrTlr() ? 1 : 0)];
}

bool Uart::TcrTlr() const {
  // Both bits are needed. They are read from the held values, so the answer is the same whichever
  // register the current map shows at those offsets.
  return ENHANCED_EN.Get(efr_) && TCR_TLR.Get(mcr_);
}

// The divisor latches have no entries in the maps: they share the offsets of RHR and IER, so their
// names are put in here for messages.
const char* Uart::NameOf(const Register& reg, Dir dir) const {
  if (DivisorLatchOpen() && reg.offset == RHR)
    return "UART_DLL";
  if (DivisorLatchOpen() && reg.offset == IER)
    return "UART_DLH";
  return reg.NameFor(dir);
}

// The name must be one that ResetRegisters listed, otherwise this throws. The reference holds only
// until the next ResetRegisters, which rebuilds the list.
uint32_t& Uart::Plain(const char* name) {
  for (auto& [key, value] : plain_)
    if (key == name)
      return value;
  throw std::logic_error(Str("UART 3: no register %s", name));
}

uint32_t Uart::Plain(const char* name) const {
  return const_cast<Uart*>(this)->Plain(name);
}

// Restores register values only. The FIFOs, the shift register, the transcript and the counters
// are left alone; a soft reset clears the first two itself in Write.
void Uart::ResetRegisters() {
  plain_.clear();
  for (const RegisterMap& map : kMaps)
    for (const Register& reg : map.All())
      for (const char* name : {reg.name, reg.writeName}) {
        if (reg.behaviour != acts::None || name == nullptr)
          continue;
        // The same name occurs in several maps but gets one entry, so its value survives a change
        // of mode.
        bool known = false;
        for (const auto& entry : plain_)
          known = known || entry.first == name;
        if (!known)
          plain_.push_back({name, reg.reset});
      }
  // SYSC is kept here too, though writing it acts.
  plain_.push_back({"UART_SYSC", 0});
  dll_ = dlh_ = ier_ = fcr_ = lcr_ = mcr_ = spr_ = efr_ = 0;
  mdr1_ = ModeDisabled;
}

// The input may outlive the UART (a test's or the command's source): it must not call back.
Uart::~Uart() {
  if (input_)
    input_->OnChange(nullptr);
}

void Uart::SetInput(std::shared_ptr<SerialInput> input) {
  // Settles what the old source sent up to now before it is replaced.
  Sync();
  if (input_)
    input_->OnChange(nullptr);
  input_ = std::move(input);
  // A new source cannot send into the past: a key timed before this moment starts now at the
  // earliest.
  lineFreeNs_ = std::max(lineFreeNs_, Now());
  if (input_)
    input_->OnChange([this] {
      // New input may come before the event the clock is waiting for, so the clock has to plan
      // again.
      if (clock_)
        clock_->Reschedule(*this);
    });
}

uint64_t Uart::Now() const {
  // Without a clock time stands at 0, and characters move on through Drain rather than through
  // Sync.
  return clock_ ? clock_->NowNs() : 0;
}

// A zero divisor counts as stopped. It would otherwise give characters that take no time, so
// StartTransmit and Receive both ask here first.
bool Uart::Running() const {
  const uint32_t mode = MODE_SELECT.Get(mdr1_);
  return (mode == ModeUart16x || mode == ModeUart13x) && Divisor() != 0;
}

uint64_t Uart::CharacterNs() const {
  // In half bits: start, data and parity bits, then 1, 1.5 (5 data bits) or 2 stop bits.
  const uint64_t dataBits = DataBits(lcr_);
  // Counting half bits keeps 1.5 stop bits a whole number. 8N1 is 2 * (1 + 8) + 2 = 20 half bits;
  // at 16x sampling with divisor 26 that is 10 * 16 * 26 = 4160 periods of the reference clock.
  const uint64_t halfBits =
      2 * (1 + dataBits + PARITY_EN.Get(lcr_)) + (NB_STOP.Get(lcr_) ? (dataBits == 5 ? 3 : 4) : 2);
  const uint64_t sampling = MODE_SELECT.Get(mdr1_) == ModeUart13x ? 13 : 16;
  return halfBits * sampling * Divisor() * 1'000'000'000ull / (2ull * ReferenceClockHz);
}

// Gives the first reason why terminal and UART cannot understand each other, or an empty string if
// they can. StartTransmit uses it for bytes going out and Receive for bytes coming in.
std::string Uart::LineProblem() const {
  const uint32_t mode = MODE_SELECT.Get(mdr1_);
  if (mode != ModeUart16x && mode != ModeUart13x)
    return Str("UART 3 is not in UART mode (MDR1 %u)", mode);
  if (linePath_) {
    if (std::string problem = linePath_(); !problem.empty())
      return problem;
  }
  const unsigned sampling = mode == ModeUart13x ? 13 : 16;
  // Has to come before the baud rate is worked out, which divides by the divisor.
  if (Divisor() == 0)
    return "UART 3's divisor is 0: its baud clock is stopped";
  const uint64_t baud = ReferenceClockHz / sampling / Divisor();
  const uint64_t off = baud > ConsoleBaud ? baud - ConsoleBaud : ConsoleBaud - baud;
  // Compares in thousandths without fractions: for a console at 100000 baud and a tolerance of 30,
  // a difference of 3000 passes and 3001 does not.
  if (off * 1000 > uint64_t{ConsoleBaud} * BaudTolerancePermille)
    return Str("UART 3 sends at %llu baud (divisor %u, %ux sampling), the console listens at %u",
               static_cast<unsigned long long>(baud), Divisor(), sampling, ConsoleBaud);
  if (DataBits(lcr_) != 8 || PARITY_EN.Get(lcr_) || NB_STOP.Get(lcr_) || BREAK_EN.Get(lcr_))
    return Str("UART 3 sends %u%s%u frames%s, the console takes 8N1", DataBits(lcr_),
               ParityText(lcr_), NB_STOP.Get(lcr_) ? 2 : 1,
               BREAK_EN.Get(lcr_) ? " under a break" : "");
  return "";
}

uint64_t Uart::BitNs() const {
  const uint64_t sampling = MODE_SELECT.Get(mdr1_) == ModeUart13x ? 13 : 16;
  return uint64_t{Divisor()} * sampling * 1'000'000'000 / ReferenceClockHz;
}

// Turns a run of bytes lost for the same reason into one note that is rewritten for each byte.
// loss.at is where the note begins in out: with "ok" already there it is 2, and the third lost
// byte cuts out back to "ok" and writes the note again with a count of 3. So out and loss belong
// together, and nothing else may append to out during a run.
void Uart::Decode(uint8_t byte, const std::string& problem, std::string& out, Loss& loss) {
  if (problem.empty()) {
    out.push_back(static_cast<char>(byte));
    // A decoded byte ends the run, so the next loss starts a new note after it.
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
  // Works on copies of both the text and the run, so that looking ahead changes nothing. The byte
  // in the shift register needs no handling: StartTransmit decoded it when it started.
  Loss loss = loss_;
  const std::string problem = LineProblem();
  for (uint8_t byte : txFifo_)
    Decode(byte, problem, out, loss);
  return out;
}

// Empties the transmit FIFO without waiting for the clock. Each pass takes one byte out, so the
// loop ends; the last byte is left in the shift register with its end time possibly still ahead.
void Uart::Drain() {
  Sync();
  while (!txFifo_.empty() && Running() && !faults_.transmitterStuck) {
    // Each character starts where the one before it ends, which keeps them back to back even
    // though the clock stands still.
    const uint64_t at = shifting_ ? shiftEndNs_ : Now();
    if (shifting_ && shiftingToReceiver_)
      Receive(shiftByte_, /*fromLine=*/false);
    shifting_ = false;
    StartTransmit(at);
  }
}

// Does nothing unless the shift register is idle, a byte waits and the transmitter runs, so
// callers need not check. atNs may lie in the past when Sync catches up.
void Uart::StartTransmit(uint64_t atNs) {
  if (shifting_ || txFifo_.empty() || !Running() || faults_.transmitterStuck)
    return;
  shiftByte_ = txFifo_.front();
  txFifo_.pop_front();
  shifting_ = true;
  shiftEndNs_ = atNs + CharacterNs();
  // Fixed at the start of the character: switching loopback on or off halfway does not redirect
  // it.
  shiftingToReceiver_ = Loopback();
  if (!shiftingToReceiver_) {
    // The UART's own format goes out on its pins, whether or not the terminal takes it.
    if (wave_ && (!linePath_ || linePath_().empty()))
      wave_->Transmit(atNs, BitNs(), shiftByte_, DataBits(lcr_),
                      PARITY_EN.Get(lcr_) ? int(PARITY_TYPE.Get(lcr_)) : -1,
                      NB_STOP.Get(lcr_) ? 2 : 1);
    // Once on the wire the character reaches the terminal as the line carries it now.
    const std::string problem = LineProblem();
    if (!problem.empty())
      ++framingErrors_;
    Decode(shiftByte_, problem, transcript_, loss_);
  }
}

// A byte from loopback was sent in the UART's own format, so only bytes from the line can have a
// framing error.
void Uart::Receive(uint8_t byte, bool fromLine) {
  if (!Running())
    return; // a disabled receiver samples nothing
  uint8_t errors = 0;
  if (fromLine && !LineProblem().empty()) {
    // The receiver samples the terminal's frame at its own rate and format.
    errors = static_cast<uint8_t>(RX_FE.Mask());
    // Keeps as many low bits as the UART is set to take: with 7 data bits 0xE1 becomes 0x61.
    byte = static_cast<uint8_t>(byte & ((1u << DataBits(lcr_)) - 1));
  }
  // When full, the new byte is lost and the waiting ones stay. overrun_ lasts until the line
  // status is read or the receiver is cleared, while overruns_ keeps counting.
  if (rxFifo_.size() >= Capacity()) {
    overrun_ = true;
    ++overruns_;
    return;
  }
  rxFifo_.push_back({byte, errors});
  lastReceiveNs_ = Now();
}

// Brings both directions up to the present, however many characters that takes. With three queued
// characters of 100 ns each, started at 0, a call at 250 finishes those ending at 100 and 200 and
// leaves the third running until 300.
void Uart::Sync() {
  const uint64_t now = Now();
  while (shifting_ && shiftEndNs_ <= now) {
    // Must be cleared first, as StartTransmit returns at once while a character is shifting.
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
      // The next character may start only where this one ended, so arrivals never overlap.
      lineFreeNs_ = arrivalNs_;
      if (!Loopback())
        Receive(arrivingByte_, /*fromLine=*/true);
    }
    const uint64_t start = input_->NextAt(lineFreeNs_, now);
    if (start > now)
      break;
    arrivingByte_ = input_->Take();
    arriving_ = true;
    // Arrival is timed by the terminal's own rate, whatever the UART is set to.
    arrivalNs_ = start + TerminalCharacterNs;
    if (wave_)
      wave_->Receive(start, TerminalCharacterNs / 10, arrivingByte_);
  }
}

// UINT64_MAX means that no event is due. While a character is arriving the source is not asked for
// the next one, since its start depends on this one's end.
uint64_t Uart::NextEventNs(uint64_t nowNs) const {
  uint64_t next = shifting_ ? shiftEndNs_ : UINT64_MAX;
  if (arriving_)
    next = std::min(next, arrivalNs_);
  else if (input_)
    next = std::min(next, input_->NextAt(lineFreeNs_, nowNs));
  return next;
}

// The time passed in is not used, as Sync reads the clock itself.
void Uart::AdvanceTo(uint64_t) {
  if (shifting_ || input_)
    Sync();
}

// Not a plain read: it clears the overrun flag. Error bits describe the oldest byte in the FIFO,
// whereas RX_FIFO_STS tells of an error anywhere in it and is given only with the FIFOs on.
uint32_t Uart::LineStatus() {
  uint32_t lsr = 0;
  if (!rxFifo_.empty()) {
    lsr |= RX_FIFO_E.Mask() | rxFifo_.front().errors;
    for (const Received& r : rxFifo_)
      if (r.errors && FifosOn())
        lsr |= RX_FIFO_STS.Mask();
  }
  if (overrun_)
    lsr |= RX_OE.Mask();
  overrun_ = false; // reading the line status clears it
  // A stuck transmitter never reports empty. Otherwise TX_FIFO_E comes as soon as the FIFO is
  // empty, and TX_SR_E only when the last character has left the shift register too.
  if (!faults_.transmitterStuck && txFifo_.empty()) {
    lsr |= TX_FIFO_E.Mask();
    if (!shifting_)
      lsr |= TX_SR_E.Mask();
  }
  return lsr;
}

// The order of the tests is the priority: line error, received data, receive timeout, transmitter
// empty. Nothing is acknowledged here, so a cause is reported until it goes away or is disabled.
uint32_t Uart::InterruptIdentification() const {
  const uint32_t fifos = FCR_MIRROR.Of(FifosOn() ? 3 : 0);
  const bool lineError = overrun_ || (!rxFifo_.empty() && rxFifo_.front().errors);
  if (LINE_STS_IT.Get(ier_) && lineError)
    return fifos | IT_TYPE.Of(kLineInterrupt);
  if (RHR_IT.Get(ier_)) {
    // With the FIFOs off a single byte is enough, so the timeout below matters only with them on.
    const size_t trigger = FifosOn() ? kRxTrigger[RX_FIFO_TRIG.Get(fcr_)] : 1;
    if (rxFifo_.size() >= trigger)
      return fifos | IT_TYPE.Of(kRhrInterrupt);
    // Fewer than the trigger level, and nothing for four characters' time.
    if (!rxFifo_.empty() && Now() - lastReceiveNs_ >= 4 * TerminalCharacterNs)
      return fifos | IT_TYPE.Of(kRxTimeout);
  }
  if (THR_IT.Get(ier_) && txFifo_.empty())
    return fifos | IT_TYPE.Of(kThrInterrupt);
  return fifos | IT_PENDING.Mask();
}

// The line status changes with a write or at the transmitter's events, and its read clears only
// the overrun flag: a read without it is repeated by the next. A terminal's keys, though, arrive
// between the clock's events (they are looked for at each access).
bool Uart::RepeatsRead(const Register& reg, uint32_t value) const {
  return reg.offset == LSR && !ConfigB() && !(value & RX_OE.Mask()) && !input_;
}

uint32_t Uart::ModemStatus() const {
  if (!Loopback())
    return 0; // no modem line of UART 3 is wired
  // The outputs read back on the inputs: RTS as CTS, DTR as DSR, OUT1 as RI, OUT2 as DCD.
  return CTS_STS.Of(RTS.Get(mcr_)) | DSR_STS.Of(DTR.Get(mcr_)) | RI_STS.Of(RI_STS_CH.Get(mcr_)) |
         NCD_STS.Of(CD_STS_CH.Get(mcr_));
}

uint32_t Uart::Read(uint32_t offset, unsigned) {
  Sync();
  const Register& reg = Registers()->At(offset);
  if (reg.behaviour == acts::None)
    return Plain(reg.name);
  switch (offset) {
  case RHR:
    if (DivisorLatchOpen())
      return dll_;
    if (rxFifo_.empty())
      return 0;
    {
      const uint8_t byte = rxFifo_.front().byte;
      rxFifo_.pop_front();
      // Taking a byte restarts the wait for the receive timeout, just as receiving one does.
      lastReceiveNs_ = Now();
      return byte;
    }
  case IER:
    return DivisorLatchOpen() ? dlh_ : ier_;
  case IIR:
    return ConfigB() ? efr_ : InterruptIdentification();
  case LCR:
    return lcr_;
  case MCR:
    return mcr_;
  case LSR:
    return LineStatus();
  case MSR:
    return ModemStatus();
  case SPR:
    return spr_;
  case MDR1:
    return mdr1_;
  case SSR:
    return TX_FIFO_FULL.Of(txFifo_.size() >= Capacity());
  case SYSC:
    return Plain("UART_SYSC");
  case SYSS:
    // Reads stay possible during a soft reset, so software can poll this bit before it writes
    // again.
    return RESETDONE.Of(!Resetting());
  case RXFIFO_LVL:
    return static_cast<uint32_t>(rxFifo_.size());
  case TXFIFO_LVL:
    return static_cast<uint32_t>(txFifo_.size());
  default:
    return 0; // the table admits nothing else
  }
}

void Uart::Write(uint32_t offset, unsigned, uint32_t value) {
  Sync();
  const Register& reg = Registers()->At(offset);
  if (Resetting()) {
    const std::string text =
        Str("%s was written while the soft reset (UART_SYSC SOFTRESET) ran: the write was lost",
            NameOf(reg, Dir::Write));
    Note("problem: " + text);
    Report(text);
    return;
  }
  const uint32_t v = value & reg.writable;
  if (reg.behaviour == acts::None) {
    // Stored under the write name, which is a different entry from the one Read uses when the
    // offset has two names.
    Plain(reg.NameFor(Dir::Write)) = v;
    return;
  }
  switch (offset) {
  case RHR:
    if (DivisorLatchOpen()) {
      dll_ = v;
    } else if (MODE_SELECT.Get(mdr1_) == ModeDisabled) {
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
      // Accepted even while the divisor is 0; the byte then waits here until the UART runs.
      txFifo_.push_back(static_cast<uint8_t>(v));
    }
    break;
  case IER:
    (DivisorLatchOpen() ? dlh_ : ier_) = v;
    break;
  case IIR: {
    if (ConfigB()) {
      efr_ = v;
      break;
    }
    // The exclusive or leaves FIFO_EN set only if old and new differ, so it must be taken before
    // fcr_ is replaced.
    const bool toggled = FIFO_EN.Get(fcr_ ^ v) != 0;
    fcr_ = v;
    // Switching the FIFOs on or off empties both, as clearing them does.
    if (RX_FIFO_CLEAR.Get(v) || toggled) {
      rxFifo_.clear();
      overrun_ = false;
    }
    // Only waiting bytes are lost; the character in the shift register is still sent.
    if ((TX_FIFO_CLEAR.Get(v) || toggled) && !txFifo_.empty()) {
      Note(Str("the transmit FIFO is cleared with %zu character%s not yet sent", txFifo_.size(),
               txFifo_.size() == 1 ? "" : "s"));
      Report("the transmit FIFO was cleared with characters in it not yet sent");
      transmitLost_ += txFifo_.size();
      txFifo_.clear();
    }
    // Counts writes that ask for a clear, once even if both bits are set; a switch of FIFO_EN
    // alone is not counted.
    if (RX_FIFO_CLEAR.Get(v) || TX_FIFO_CLEAR.Get(v))
      ++fifoClears_;
    break;
  }
  case LCR:
    // Applies from the next character on: the one being shifted had its end time and decoding
    // settled when it started.
    lcr_ = v;
    break;
  case MCR:
    mcr_ = v;
    break;
  case SPR:
    spr_ = v;
    break;
  case MDR1:
    mdr1_ = v;
    break;
  case SYSC:
    // SOFTRESET reads 0: it is no stored bit.
    if (SOFTRESET.Get(value)) {
      if (!txFifo_.empty()) {
        Report("the transmit FIFO was cleared with characters in it not yet sent");
        transmitLost_ += txFifo_.size();
      }
      txFifo_.clear();
      rxFifo_.clear();
      // Characters halfway out or halfway in are abandoned and are not added to transmitLost_.
      shifting_ = arriving_ = overrun_ = false;
      ResetRegisters();
      // Without a clock a waiting period would never pass, so none is set.
      resetUntilNs_ = clock_ ? Now() + SoftResetNs : 0;
    } else {
      Plain("UART_SYSC") = v;
    }
    break;
  default:
    break;
  }
  // A character waiting for an idle shift register or a running UART goes now.
  StartTransmit(Now());
}

} // namespace vb

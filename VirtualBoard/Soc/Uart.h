// UART 3, the console: a 16550-style register set, one register every 4 bytes, and the terminal
// on its line. The terminal listens at 115200 baud, 8 data bits, no parity, 1 stop bit; it
// decodes a byte only when the UART puts it on the line in that form (module clock on, pads in
// UART mode, UART mode with a divisor that gives the rate within 3 %, 8N1 frames). Anything
// else reaches it as framing errors, and the transcript says so where they happened.
//
// In board time: a character leaves the transmitter in the time its frame takes at the
// programmed rate (start, data, parity and stop bits of 16 or 13 sampling clocks times the
// divisor at 48 MHz: 86.7 us for 8N1 at divisor 26). Behind the shift register the transmit FIFO
// holds 64 characters (one with the FIFOs off); UART_LSR's THR-empty bit is set while it is
// empty, TX-empty while the shift register is idle too. A byte written into a full FIFO is lost
// and named as a problem, as are bytes a FIFO clear takes before they were sent.
//
// The receiver takes what the terminal sends: 8N1 characters at 115200 baud, one after another
// from the board's input (SetInput). Each lands in the 64-character receive FIFO (one with the
// FIFOs off) when its stop bit has passed; a character that finds the FIFO full is lost and sets
// the overrun flag, which reading UART_LSR clears. A line the UART is not programmed to receive
// as sent (another rate or frame, pads or clock missing) gives characters with the framing-error
// flag; a disabled UART receives nothing. UART_LSR's data-ready, parity, framing and break bits
// describe the character at the head of the FIFO, bit 7 any error in it; UART_RXFIFO_LVL and
// UART_TXFIFO_LVL count the characters in each FIFO, UART_SSR bit 0 says the transmit FIFO is
// full. With UART_MCR's loopback bit the transmitter feeds the receiver instead of the line, and
// UART_MSR reflects the modem outputs; otherwise no modem line is wired and UART_MSR reads 0.
//
// Every register of the block is there, at the offset, width and reset value of the reference
// manual, those with no behaviour here (IrDA and CIR, wake-up, flow-control characters) keeping
// what is written. LCR 0xBF (configuration mode B) switches 0x08-0x1C to UART_EFR and the XON and
// XOFF characters, EFR's enhanced bit with MCR's TCR_TLR bit 0x18 and 0x1C to UART_TCR and
// UART_TLR. UART_SYSC's SOFTRESET puts every register back and runs for SoftResetNs: UART_SYSS
// reads RESETDONE 0 meanwhile, and a write is lost and named.
//
// Feeding the board's input: hand the UART a source before the run,
//   auto keys = std::make_shared<TypedInput>();       // a script, typed as the run needs it
//   board.uart().SetInput(keys);
//   keys->Type("ls fs0:\\\r");                         // sent from now on, back to back
// or FdInput(STDIN_FILENO) for the user's terminal (put it in raw mode first, so that keys come
// one by one and Enter as "\r"). The terminal does not wait for the receiver: bytes typed faster
// than the firmware reads them overrun the FIFO, as on the real line, so a script is best typed
// a line at a time when the firmware is ready for it (TypedInput's gap paces the characters).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Base/Bus.h"
#include "Base/Clock.h"
#include "Base/Problems.h"
#include "Soc/Waves.h"

namespace vb {

// Where the terminal's keystrokes come from.
class SerialInput {
public:
  virtual ~SerialInput() = default;
  // The board time at which the terminal starts sending its next byte: not before `fromNs`
  // (when its line is free) and, for a source that learns of bytes only as they come, not
  // before `nowNs`; UINT64_MAX while it has none.
  virtual uint64_t NextAt(uint64_t fromNs, uint64_t nowNs) = 0;
  // Takes that byte, once its time has come.
  virtual uint8_t Take() = 0;
  // Called by the UART that reads it: a source that gains bytes between the UART's own events
  // calls it, so that the clock asks the UART for its next event again.
  void OnChange(std::function<void()> changed) { changed_ = std::move(changed); }

protected:
  void Changed() {
    if (changed_)
      changed_();
  }

private:
  std::function<void()> changed_;
};

// Text handed over by the board's side (a script): each byte is sent once the one before it is
// and `gapNs` more have passed (0: back to back at the line's rate), never before the board time
// it was typed at.
class TypedInput final : public SerialInput {
public:
  explicit TypedInput(uint64_t gapNs = 0) : gapNs_(gapNs) {}
  void Type(std::string_view text, uint64_t atNs = 0);
  // Bytes typed and not yet sent.
  size_t Pending() const { return keys_.size(); }
  uint64_t NextAt(uint64_t fromNs, uint64_t nowNs) override;
  uint8_t Take() override;

private:
  struct Key {
    uint8_t byte;
    uint64_t atNs;
  };
  std::deque<Key> keys_;
  uint64_t gapNs_;
  uint64_t lastNs_ = 0;
  bool sentAny_ = false;
};

// A file descriptor (the user's terminal, a pipe): what it has can be read without waiting is
// sent at once; end of file ends the input.
class FdInput final : public SerialInput {
public:
  explicit FdInput(int fd) : fd_(fd) {}
  bool Ended() const { return ended_ && buffer_.empty(); }
  uint64_t NextAt(uint64_t fromNs, uint64_t nowNs) override;
  uint8_t Take() override;

private:
  int fd_;
  bool ended_ = false;
  std::deque<uint8_t> buffer_;
};

struct UartFaults {
  bool transmitterStuck = false; // line status bit 5 never sets; nothing leaves the transmitter
};

class Uart final : public Device, public TimedDevice, public ProblemLog {
public:
  static constexpr uint32_t Base = 0x48020000;
  static constexpr uint32_t Size = 0x1000;
  // The UART's reference clock after the 16x (or 13x) sampling is 48 MHz / 16 = 3 MHz.
  static constexpr uint32_t ReferenceClockHz = 48'000'000;
  static constexpr uint32_t ConsoleBaud = 115200;
  // How far the line's rate may be from the terminal's before its sampling slips a bit within
  // a frame.
  static constexpr unsigned BaudTolerancePermille = 30;
  // Characters each FIFO holds.
  static constexpr unsigned FifoDepth = 64;
  // One 8N1 character from the terminal at 115200 baud: ten bits.
  static constexpr uint64_t TerminalCharacterNs = 10 * 1'000'000'000ull / ConsoleBaud;
  // How long a soft reset (UART_SYSC SOFTRESET) runs before UART_SYSS shows it done.
  static constexpr uint64_t SoftResetNs = 1'000;

  // Register offsets, by the name of the register in operational mode (the others of an offset
  // in the comment).
  static constexpr uint32_t RHR = 0x00, // THR, DLL
      IER = 0x04,                       // DLH
      IIR = 0x08,                       // FCR, EFR
      LCR = 0x0C, MCR = 0x10,           // XON1_ADDR1
      LSR = 0x14,                       // XON2_ADDR2
      MSR = 0x18,                       // TCR, XOFF1
      SPR = 0x1C,                       // TLR, XOFF2
      MDR1 = 0x20, MDR2 = 0x24,
                            SFLSR = 0x28, // TXFLL
      RESUME = 0x2C,                      // TXFLH
      SFREGL = 0x30,                      // RXFLL
      SFREGH = 0x34,                      // RXFLH
      BLR = 0x38,                         // UASR
      ACREG = 0x3C, SCR = 0x40, SSR = 0x44, EBLR = 0x48, MVR = 0x50, SYSC = 0x54, SYSS = 0x58,
                            WER = 0x5C, CFPS = 0x60, RXFIFO_LVL = 0x64, TXFIFO_LVL = 0x68,
                            IER2 = 0x6C, ISR2 = 0x70, FREQ_SEL = 0x74, MDR3 = 0x80,
                            TX_DMA_THRESHOLD = 0x84;
  // Fields. UART_LCR:
  static constexpr BitField CHAR_LENGTH{LCR, "CHAR_LENGTH", 0, 2}, NB_STOP{LCR, "NB_STOP", 2},
      PARITY_EN{LCR, "PARITY_EN", 3}, PARITY_TYPE{LCR, "PARITY_TYPE", 4, 2},
      BREAK_EN{LCR, "BREAK_EN", 6}, DIV_EN{LCR, "DIV_EN", 7};
  // UART_FCR (written at UART_IIR's offset):
  static constexpr BitField FIFO_EN{IIR, "FIFO_EN", 0}, RX_FIFO_CLEAR{IIR, "RX_FIFO_CLEAR", 1},
      TX_FIFO_CLEAR{IIR, "TX_FIFO_CLEAR", 2}, RX_FIFO_TRIG{IIR, "RX_FIFO_TRIG", 6, 2};
  // UART_IER:
  static constexpr BitField RHR_IT{IER, "RHR_IT", 0}, THR_IT{IER, "THR_IT", 1},
      LINE_STS_IT{IER, "LINE_STS_IT", 2};
  // UART_MCR:
  static constexpr BitField DTR{MCR, "DTR", 0}, RTS{MCR, "RTS", 1}, RI_STS_CH{MCR, "RI_STS_CH", 2},
      CD_STS_CH{MCR, "CD_STS_CH", 3}, LOOPBACK_EN{MCR, "LOOPBACK_EN", 4},
      TCR_TLR{MCR, "TCR_TLR", 6};
  // UART_LSR:
  static constexpr BitField RX_FIFO_E{LSR, "RX_FIFO_E", 0}, RX_OE{LSR, "RX_OE", 1},
      RX_FE{LSR, "RX_FE", 3}, TX_FIFO_E{LSR, "TX_FIFO_E", 5}, TX_SR_E{LSR, "TX_SR_E", 6},
      RX_FIFO_STS{LSR, "RX_FIFO_STS", 7};
  // UART_MSR (the modem inputs), UART_MDR1, UART_SSR, UART_EFR, UART_SYSC, UART_SYSS:
  static constexpr BitField CTS_STS{MSR, "CTS_STS", 4}, DSR_STS{MSR, "DSR_STS", 5},
      RI_STS{MSR, "RI_STS", 6}, NCD_STS{MSR, "NCD_STS", 7}, MODE_SELECT{MDR1, "MODE_SELECT", 0, 3},
      TX_FIFO_FULL{SSR, "TX_FIFO_FULL", 0}, ENHANCED_EN{IIR, "ENHANCED_EN", 4},
      SOFTRESET{SYSC, "SOFTRESET", 1}, RESETDONE{SYSS, "RESETDONE", 0};
  // LCR's value that opens configuration mode B; MDR1's modes.
  static constexpr uint32_t ConfigModeB = 0xBF, ModeUart16x = 0, ModeUart13x = 3, ModeDisabled = 7;

  // Without a clock, no time passes: a character stays in the shift register.
  explicit Uart(VirtualClock* clock = nullptr);
  ~Uart() override;
  Uart(const Uart&) = delete;
  Uart& operator=(const Uart&) = delete;

  uint32_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint32_t value) override;
  const RegisterMap* Registers() const override;
  bool RepeatsRead(const Register& reg, uint32_t value) const override;
  const char* NameOf(const Register& reg, Dir dir) const override;

  // TimedDevice: the next character to leave the transmitter or to arrive.
  uint64_t NextEventNs(uint64_t nowNs) const override;
  void AdvanceTo(uint64_t nowNs) override;

  // Why nothing of UART 3 reaches the line outside the UART (its pads not muxed to it, its
  // module clock off), or "" when the path is there.
  void SetLinePath(std::function<std::string()> problem) { linePath_ = std::move(problem); }

  // What the terminal decoded, with a note in brackets where bytes came that it could not. The
  // characters still in the transmit FIFO of a running transmitter are part of it: nothing but
  // a FIFO clear can stop them.
  std::string Transcript() const;
  void ClearTranscript() {
    transcript_.clear();
    loss_ = {};
  }

  // The terminal's keystrokes; null for none.
  void SetInput(std::shared_ptr<SerialInput> input);
  // Bytes a stand-in for a serial driver put on the console's line without the UART's
  // registers (the firmware platform's serial I/O): the transcript shows them as sent.
  void Record(std::string_view bytes) { transcript_.append(bytes); }

  UartFaults& faults() { return faults_; }

  uint16_t Divisor() const { return static_cast<uint16_t>(dll_ | (dlh_ << 8)); }
  uint32_t LineControl() const { return lcr_; }
  uint32_t ModemControl() const { return mcr_; }
  uint32_t FifoControl() const { return fcr_; }
  uint32_t Mode() const { return mdr1_; }
  // Bytes the UART did not put on the line in a form the terminal decodes.
  uint64_t FramingErrors() const { return framingErrors_; }
  uint64_t FifoClears() const { return fifoClears_; }
  size_t ReceiveLevel() const { return rxFifo_.size(); }
  size_t TransmitLevel() const { return txFifo_.size(); }
  // Characters that arrived at a full receive FIFO.
  uint64_t Overruns() const { return overruns_; }
  // Characters lost on the way out: written into a full transmit FIFO, cleared from it unsent.
  // Each way is named once in Problems() (the board's verdict) and each character in the trace.
  uint64_t TransmitLost() const { return transmitLost_; }
  // The characters still in the transmit FIFO go out on the line now, as they would with board
  // time running on (the end of a run: the transcript and a waveform then hold them).
  void Drain();
  // Why a byte written now would not reach the terminal as that byte, or "".
  std::string LineProblem() const;
  // One bit on the line at the programmed divisor and sampling; 0 while the baud clock stands.
  uint64_t BitNs() const;
  // Where the line's edges go for a waveform capture; null for none.
  void SetWave(UartWave* wave) { wave_ = wave; }

private:
  struct Received {
    uint8_t byte;
    uint8_t errors; // UART_LSR's parity, framing and break bits
  };
  // Where the bytes lost since the last decoded one are noted in the transcript: the note's
  // start, why, and how many.
  struct Loss {
    size_t at = std::string::npos;
    std::string why;
    uint64_t count = 0;
  };

  bool DivisorLatchOpen() const { return DIV_EN.Get(lcr_) != 0; }
  bool FifosOn() const { return FIFO_EN.Get(fcr_) != 0; }
  bool Loopback() const { return LOOPBACK_EN.Get(mcr_) != 0; }
  // The registers an offset reaches in the mode LCR, EFR and MCR select: configuration mode B's,
  // or TCR and TLR.
  bool ConfigB() const { return lcr_ == ConfigModeB; }
  bool TcrTlr() const;
  // A register with no behaviour here keeps what is written, by its name in the table.
  uint32_t& Plain(const char* name);
  uint32_t Plain(const char* name) const;
  void ResetRegisters();
  bool Resetting() const { return Now() < resetUntilNs_; }
  size_t Capacity() const { return FifosOn() ? FifoDepth : 1; }
  // The UART runs (UART mode, a baud clock): characters move.
  bool Running() const;
  uint64_t CharacterNs() const;
  uint64_t Now() const;
  // Brings transmitter and receiver to the current board time.
  void Sync();
  void StartTransmit(uint64_t atNs);
  void Receive(uint8_t byte, bool fromLine);
  static void Decode(uint8_t byte, const std::string& problem, std::string& out, Loss& loss);
  uint32_t LineStatus();
  uint32_t InterruptIdentification() const;
  uint32_t ModemStatus() const;

  VirtualClock* clock_;
  UartFaults faults_;
  UartWave* wave_ = nullptr;
  std::function<std::string()> linePath_;
  std::shared_ptr<SerialInput> input_;
  std::string transcript_;
  Loss loss_;
  uint64_t transmitLost_ = 0;

  uint32_t dll_ = 0, dlh_ = 0, ier_ = 0, fcr_ = 0, lcr_ = 0, mcr_ = 0, spr_ = 0, efr_ = 0;
  uint32_t mdr1_ = ModeDisabled;
  std::vector<std::pair<const char*, uint32_t>> plain_; // name, value
  uint64_t resetUntilNs_ = 0;

  std::deque<uint8_t> txFifo_;
  bool shifting_ = false;
  bool shiftingToReceiver_ = false; // the character in the shift register loops back
  uint8_t shiftByte_ = 0;
  uint64_t shiftEndNs_ = 0;

  std::deque<Received> rxFifo_;
  bool overrun_ = false;
  bool arriving_ = false;
  uint8_t arrivingByte_ = 0;
  uint64_t arrivalNs_ = 0;
  uint64_t lineFreeNs_ = 0; // the terminal's line is free from then
  uint64_t lastReceiveNs_ = 0;

  uint64_t framingErrors_ = 0, fifoClears_ = 0, overruns_ = 0;
};

} // namespace vb

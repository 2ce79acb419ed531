// The first I2C controller as a bus master, and the I2C bus it drives, in board time. The
// controller runs a transaction the way the hardware does: I2C_CNT bytes between a start and a
// stop requested in one control write, each bit taking the SCL low and high times that the
// prescaler and I2C_SCLL/I2C_SCLH give from the functional clock. The bus timing is latched when
// the module is enabled (as the hardware wants the clock registers written while it is
// disabled). XRDY rises when the transmit register can take the next byte, RRDY when a byte has
// been clocked in, NACK at the acknowledge bit a slave left high, ARDY after the stop condition;
// each reaches I2C_STAT only where I2C_IE enables it, and is cleared by writing 1. A disabled
// controller, or one not in master mode, moves nothing.
//
// Between I2C_DATA and the wires sit two FIFOs of FifoDepth bytes (I2C_BUFSTAT's FIFODEPTH).
// XRDY rises when the transmit FIFO has room for the threshold I2C_BUF's XTRSH sets (XTRSH + 1
// bytes) and the transaction wants that many more, XDR when it wants fewer and has room for
// them; RRDY when the receive FIFO holds RTRSH + 1 bytes, RDR when the transaction's last bytes
// are in it and they are fewer. A byte written into a full transmit FIFO is lost and named; a
// full receive FIFO holds the bus (SCL low, ROVR) until the driver reads. I2C_BUFSTAT counts the
// bytes the driver has still to write (TXSTAT) and those waiting to be read (RXSTAT); I2C_BUF's
// clear bits empty the FIFOs.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "Base/RegisterFile.h"
#include "Base/Clock.h"
#include "Base/Strikes.h"
#include "Soc/Waves.h"

namespace vb {

// A device on the I2C bus. Addresses are 7 bits.
class I2cDevice {
public:
  virtual ~I2cDevice() = default;
  // The fastest SCL the device follows; above it, it sees no address of its own.
  virtual uint64_t MaxClockHz() const = 0;
  // The fastest SCL its data sheet allows without the high-speed handshake; above it the board
  // says so (once a run, a note, not a problem).
  virtual uint64_t RatedClockHz() const { return MaxClockHz(); }
  // Address phase: true when the device acknowledges this address in this direction.
  virtual bool Start(uint8_t address, bool read) = 0;
  // One byte from the master to the addressed device; false is a NACK.
  virtual bool WriteByte(uint8_t address, uint8_t value) = 0;
  // One byte from the addressed device to the master.
  virtual uint8_t ReadByte(uint8_t address) = 0;
  virtual void Stop(uint8_t address) = 0;
};

// One transaction as it went over the wires.
struct I2cTransaction {
  uint8_t address = 0;
  bool read = false;
  bool addressNack = false; // no device acknowledged the address
  bool dataNack = false;    // the last byte in `bytes` was not acknowledged
  bool stopped = false;     // ended by a stop condition
  std::vector<uint8_t> bytes;

  // "START 0x48 W [9A E1] STOP"; a refused address or byte is followed by NACK, and a
  // transaction that never ended has no STOP.
  std::string Format() const;
};

struct I2cFaults {
  // These of XRDY, RRDY and ARDY are never raised; the transaction stalls where it needs them.
  uint16_t neverRaise = 0;
  // The N-th data byte written from now on (1 = the next) is not acknowledged.
  Countdowns nackByte;
};

class I2cController final : public RegisterFile, public TimedDevice {
public:
  static constexpr uint32_t Base = 0x48070000, Size = 0x1000;
  // The functional clock the board gives the controller.
  static constexpr uint64_t FunctionalClockHz = 96'000'000;

  // Register offsets.
  static constexpr uint32_t REVNB_LO = 0x00, REVNB_HI = 0x04, SYSC = 0x10, EOI = 0x20,
                            IRQSTATUS_RAW = 0x24, IRQSTATUS = 0x28, IRQENABLE_SET = 0x2C,
                            IRQENABLE_CLR = 0x30, WE = 0x34, DMARXENABLE_SET = 0x38,
                            DMATXENABLE_SET = 0x3C, DMARXENABLE_CLR = 0x40, DMATXENABLE_CLR = 0x44,
                            DMARXWAKE_EN = 0x48, DMATXWAKE_EN = 0x4C, IE = 0x84, STAT = 0x88,
                            SYSS = 0x90, BUF = 0x94, CNT = 0x98, DATA = 0x9C, CON = 0xA4, OA = 0xA8,
                            SA = 0xAC, PSC = 0xB0, SCLL = 0xB4, SCLH = 0xB8, SYSTEST = 0xBC,
                            BUFSTAT = 0xC0, OA1 = 0xC4, OA2 = 0xC8, OA3 = 0xCC, ACTOA = 0xD0,
                            SBLOCK = 0xD4;
  static constexpr BitField SRST{SYSC, "SRST", 1}, RDONE{SYSS, "RDONE", 0};
  // I2C_BUF and I2C_BUFSTAT.
  static constexpr BitField XTRSH{BUF, "XTRSH", 0, 6}, TXFIFO_CLR{BUF, "TXFIFO_CLR", 6},
      XDMA_EN{BUF, "XDMA_EN", 7}, RTRSH{BUF, "RTRSH", 8, 6}, RXFIFO_CLR{BUF, "RXFIFO_CLR", 14},
      RDMA_EN{BUF, "RDMA_EN", 15};
  static constexpr BitField TXSTAT{BUFSTAT, "TXSTAT", 0, 6}, RXSTAT{BUFSTAT, "RXSTAT", 8, 6},
      FIFODEPTH{BUFSTAT, "FIFODEPTH", 14, 2};
  // FIFODEPTH 2: each FIFO holds 32 bytes.
  static constexpr uint32_t FifoDepthCode = 2, FifoDepth = 8u << FifoDepthCode;
  // How long a soft reset (I2C_SYSC SRST) runs before I2C_SYSS shows it done.
  static constexpr uint64_t SoftResetNs = 1'000;
  // I2C_STAT bits.
  static constexpr uint16_t AL = 0x0001, NACK = 0x0002, ARDY = 0x0004, RRDY = 0x0008, XRDY = 0x0010,
                            XUDF = 0x0400, ROVR = 0x0800, BB = 0x1000, RDR = 0x2000, XDR = 0x4000;
  // I2C_CON bits.
  static constexpr uint16_t I2C_EN = 0x8000, MST = 0x0400, TRX = 0x0200, STP = 0x0002, STT = 0x0001;
  // The slave address as 7-bit addressing (I2C_CON XSA 0) takes it.
  static constexpr BitField SA_7BIT{SA, "SA", 0, 7};

  explicit I2cController(VirtualClock& clock);

  // TimedDevice: the bus moves with board time (the end of the phase on the wire is its next
  // event); nothing here raises an interrupt line.
  uint64_t NextEventNs(uint64_t) const override {
    return active_ && wire_ != Wire::Idle ? wireEndNs_ : UINT64_MAX;
  }
  void AdvanceTo(uint64_t nowNs) override;

  void MapOn(Bus& bus);
  // Devices answer in the order attached; the first to acknowledge an address takes it.
  void Attach(I2cDevice& device) { devices_.push_back(&device); }

  // Register state, as a test would read it off the hardware.
  uint16_t Con() const { return Reg(CON); }
  uint16_t Stat() const { return Reg(STAT); }
  uint16_t Ie() const { return Reg(IE); }
  uint16_t Cnt() const { return Reg(CNT); }
  uint16_t Sa() const { return Reg(SA); }
  uint16_t Psc() const { return Reg(PSC); }
  uint16_t Scll() const { return Reg(SCLL); }
  uint16_t Sclh() const { return Reg(SCLH); }
  // One SCL period as latched at the last enable, in board time; and its rate.
  uint64_t BitNs() const;
  uint64_t SclHz() const;
  // The part of a bit SCL is low.
  uint64_t SclLowNs() const;
  // Raises status bits as the hardware would (a stale flag before a transaction, say).
  void SetStatBits(uint16_t bits) { Set(STAT, Stat() | bits); }

  I2cFaults& faults() { return faults_; }
  // Where the wires' edges go for a waveform capture; null for none.
  void SetWave(I2cWave* wave) { wave_ = wave; }
  // For tests about how many bytes a transaction moves rather than when: the bytes take no time
  // on the wires (the stop still does, and the programmed rate still decides which slave
  // answers).
  void SetTimeless(bool on) { timeless_ = on; }

  // Decoded traffic: every transaction started since the last clear, the current one last.
  const std::vector<I2cTransaction>& Transactions() const { return transactions_; }
  std::vector<std::string> DecodedTrace() const;
  void ClearTransactions() { transactions_.clear(); }
  // What the bus did that is worth a word but is no fault (a device run beyond its rating).
  const std::vector<std::string>& Notes() const { return notes_; }
  // Data-register accesses with no byte to move (nothing wanted or nothing received).
  unsigned StrayDataAccesses() const { return stray_; }

private:
  enum class Wire { Idle, Address, Byte, Stop };
  void SoftReset();
  bool Resetting() const { return clock_.NowNs() < resetUntilNs_; }
  uint8_t ReadData();
  void WriteData(uint8_t value);
  void WriteBuf(uint32_t value);
  uint32_t BufStat() const;
  // Raises XRDY or XDR when the transmit FIFO has room for what the threshold asks, RRDY or RDR
  // when the receive FIFO holds it.
  void OfferRoom();
  void OfferBytes();
  uint32_t TxThreshold() const { return Get(XTRSH) + 1; }
  uint32_t RxThreshold() const { return Get(RTRSH) + 1; }
  void WriteCon(uint16_t value);
  void StartTransaction(uint64_t now);
  void Step(uint64_t at); // the wire phase that ends at `at` has ended
  void NextByte(uint64_t at);
  void BeginStop(uint64_t at, bool completed);
  void Abandon();
  void Raise(uint16_t flag) {
    if (!(faults_.neverRaise & flag))
      SetStatBits(flag & Ie());
  }
  void ClearStat(uint16_t bits) { Set(STAT, Stat() & ~uint32_t{bits}); }
  void ClearCon(uint16_t bits) { Set(CON, Con() & ~uint32_t{bits}); }
  uint16_t Reg(uint32_t offset) const { return static_cast<uint16_t>(Get(offset)); }
  I2cTransaction& Current() { return transactions_.back(); }

  uint64_t WireNs(uint64_t bits) const { return timeless_ ? 0 : bits * BitNs(); }

  VirtualClock& clock_;
  I2cFaults faults_;
  I2cWave* wave_ = nullptr;
  bool timeless_ = false;
  // The timing in force, latched when the module was enabled.
  uint16_t runPsc_ = 0, runScll_ = 0, runSclh_ = 0;
  unsigned stray_ = 0;
  uint64_t resetUntilNs_ = 0;

  // The transaction in progress.
  bool active_ = false;
  Wire wire_ = Wire::Idle;
  uint64_t wireEndNs_ = 0; // when the phase on the wire ends
  bool completed_ = false; // the stop on the wire ends a transaction that moved every byte
  std::deque<uint8_t> txFifo_, rxFifo_;
  uint32_t toWrite_ = 0;   // write: bytes the host has still to hand over
  uint8_t lastRead_ = 0;   // what I2C_DATA reads with the receive FIFO empty
  uint8_t shift_ = 0;      // write: the byte on the wires
  uint32_t remaining_ = 0; // bytes still to cross the wire
  I2cDevice* device_ = nullptr;

  std::vector<I2cDevice*> devices_;
  std::vector<std::string> notes_;
  std::vector<I2cTransaction> transactions_;
};

} // namespace vb

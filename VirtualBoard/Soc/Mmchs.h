// The first MMC/SD host controller (MMCHS) at 0x4809C000, with the SD card on its bus, in board
// time: soft reset and the SRA/SRC/SRD line resets, the internal clock and the card clock (the
// 96 MHz reference divided by CLKD), bus power, status flags latched only where MMCHS_IE enables
// them and cleared by writing 1. A command takes its 48 bits, the card's turnaround and its
// response at the card clock before CC (or CTO 64 clocks after the command, when nothing
// answers); a read block crosses the bus at the programmed width after the card's access time
// and raises BRR once it is in the buffer, TC once the host has read it out; a written block
// crosses after the host has filled the buffer, and TC follows when the card has programmed it
// and released the data line. DCRC, DEB and DTO come where the bus would show them, DTO after
// the number of card clocks that MMCHS_SYSCTL's DTO field gives. A data-port access while the
// buffer is not open for it sets BADA and is noted in the trace. Every register takes 32-bit
// accesses only; registers the SD driver has no business with are not modelled and fault.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "Base/Bus.h"
#include "Base/Clock.h"
#include "Soc/SdCard.h"
#include "Soc/Waves.h"

namespace vb {

struct MmchsFaults {
  // What happens to a command.
  enum class Command {
    None,
    Timeout,        // nothing reaches the card: command time-out
    CrcError,       // the card acts on the command, its response arrives corrupted
    NeverCompletes, // no flag at all
    StrayFlag,      // transfer complete instead of command complete, and nothing else
  };
  // Each counts the commands it matches on its own; the first that strikes a command decides
  // what happens to it.
  struct CommandFault {
    Command kind = Command::None;
    int index = -1;              // only commands with this index; -1: every command
    uint64_t count = UINT64_MAX; // how many matching commands are hit; UINT64_MAX: all
    uint64_t skip = 0;           // matching commands that pass untouched before the first hit
  };
  std::vector<CommandFault> commands;
  bool dataNeverArrives = false;         // read data never comes: the data time-out follows
  bool initStreamNeverCompletes = false; // no CC after an initialization stream
  bool bufferNeverWritable = false;      // a write's buffer never opens (no BWR)
  bool softResetNeverCompletes = false;
  bool resetAllNeverCompletes = false;  // SRA
  bool resetLinesNeverComplete = false; // SRC and SRD stay set
  bool clockNeverStable = false;        // ICS
  bool busPowerNeverOn = false;         // SDBP
};

class Mmchs final : public Device, public TimedDevice {
public:
  static constexpr uint32_t Base = 0x4809C000, Size = 0x1000;
  static constexpr uint32_t SYSCONFIG = 0x110, SYSSTATUS = 0x114, CON = 0x12C, BLK = 0x204,
                            ARG = 0x208, CMD = 0x20C, RSP10 = 0x210, RSP32 = 0x214, RSP54 = 0x218,
                            RSP76 = 0x21C, DATA = 0x220, PSTATE = 0x224, HCTL = 0x228,
                            SYSCTL = 0x22C, STAT = 0x230, IE = 0x234, ISE = 0x238, CAPA = 0x240;
  // MMCHS_STAT flags.
  static constexpr uint32_t CC = 1u << 0, TC = 1u << 1, BWR = 1u << 4, BRR = 1u << 5,
                            ERRI = 1u << 15, CTO = 1u << 16, CCRC = 1u << 17, CEB = 1u << 18,
                            CIE = 1u << 19, DTO = 1u << 20, DCRC = 1u << 21, DEB = 1u << 22,
                            CERR = 1u << 28, BADA = 1u << 29;
  // MMCHS_SYSCTL and MMCHS_HCTL fields.
  static constexpr uint32_t ICE = 1u << 0, ICS = 1u << 1, CEN = 1u << 2, SRA = 1u << 24,
                            SRC = 1u << 25, SRD = 1u << 26, DTW = 1u << 1, SDBP = 1u << 8;
  // MMCHS_PSTATE bits.
  static constexpr uint32_t CMDI = 1u << 0, DATI = 1u << 1, DLA = 1u << 2, WTA = 1u << 8,
                            RTA = 1u << 9, BWE = 1u << 10, BRE = 1u << 11;
  static constexpr uint32_t ReferenceClockHz = 96'000'000;
  // Card clocks on the bus around a command: the command itself, the card's turnaround before
  // its response, how long the controller waits for a response, the initialization stream, the
  // host's pause before a write block and the card's CRC status after it.
  static constexpr uint64_t CommandBits = 48, ResponseTurnaround = 2, ResponseWindow = 64,
                            InitStreamClocks = 80, WriteTurnaround = 2, CrcStatusClocks = 8;

  // Attaches itself to `clock` (the card's bus runs in board time).
  Mmchs(VirtualClock& clock, SdCard& card);

  uint32_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint32_t value) override;
  const RegisterMap* Registers() const override;

  // TimedDevice: the card's bus moves with board time (a command's outcome or the end of a data
  // phase is its next event); no interrupt line is driven.
  uint64_t NextEventNs(uint64_t) const override;
  void AdvanceTo(uint64_t nowNs) override;

  // A register as a read would show it, without a read's effects.
  uint32_t Peek(uint32_t offset) const;
  unsigned Clkd() const { return (sysctl_ >> 6) & 0x3FF; }
  bool CardClockRunning() const;
  uint64_t CardClockHz() const; // 0 while the card clock is off
  unsigned DataWidth() const;   // 1, 4 or 8 bits
  bool BusPowered() const { return sdbp_; }
  unsigned BusVoltageCode() const { return (hctl_ >> 9) & 7; } // SDVS: 5 1.8 V, 6 3.0 V, 7 3.3 V
  // Board time `clocks` card clocks take at the divisor in force: ceil(clocks * num / den).
  uint64_t ClocksNs(uint64_t clocks) const;
  SdWave::ClockPeriod CardClockPeriod() const;
  // Card clocks a block of `bytes` takes on the data lines at the programmed width: start bit,
  // data, CRC16 and end bit on each line.
  uint64_t BlockClocks(uint64_t bytes) const;
  // The data time-out in card clocks, as MMCHS_SYSCTL's DTO field gives it.
  uint64_t DataTimeoutClocks() const;

  // Every write of MMCHS_CMD: what went out and which flags it raised (before IE masking).
  struct CommandRecord {
    unsigned index;
    uint32_t argument;
    uint32_t word;
    bool initStream;
    uint32_t events;
    uint64_t issuedNs = 0, doneNs = 0; // board time of the write and of its outcome
  };
  const std::vector<CommandRecord>& Commands() const { return commands_; }
  void ClearCommands() { commands_.clear(); }
  // Data-port accesses the buffer was not open for.
  uint64_t BadAccesses() const { return badAccesses_; }

  MmchsFaults& faults() { return faults_; }
  // Where the card bus's edges go for a waveform capture; null for none.
  void SetWave(SdWave* wave) { wave_ = wave; }

private:
  // When the data phase in progress ends on its own, or UINT64_MAX.
  uint64_t DataDueNs() const;
  // An operation that ends after a number of reads of its register or a stretch of board
  // time, whichever comes first.
  struct Countdown {
    bool active = false;
    unsigned reads = 0;
    uint64_t deadlineNs = 0;
    void Start(unsigned count, uint64_t now, uint64_t ns, bool never);
    bool Tick(uint64_t now); // true when the operation has just ended
  };
  // The data lines: what they are doing, and when that ends.
  enum class Phase {
    None,
    ReadAccess,  // the card prepares the block
    ReadBlock,   // the block crosses the bus
    ReadBuffer,  // the block waits in the buffer for the host (BRR)
    WriteBuffer, // the buffer takes the host's words (BWR)
    WriteBlock,  // the block crosses the bus, then the card's CRC status
    WriteBusy,   // the card programs the block and holds DAT0 low
    NoData,      // nothing comes: the data time-out counts down
  };

  void ResetRegisters(bool keepSysconfig);
  void ResetData();
  void Raise(uint32_t events);
  void IssueCommand(uint32_t word, uint64_t now);
  void CompleteCommand();
  void StartData(bool read, uint64_t at);
  void EndPhase(uint64_t at);
  void SetPhase(Phase phase, uint64_t endNs) {
    phase_ = phase;
    phaseEndNs_ = endNs;
  }
  bool DataPathHealthy() const;
  void UpdateBusPower();
  uint32_t Stat() const;
  uint32_t Pstate() const;
  uint32_t Sysctl() const;

  VirtualClock& clock_;
  SdCard& card_;
  MmchsFaults faults_;
  SdWave* wave_ = nullptr;

  uint32_t sysconfig_ = 0, con_ = 0, blk_ = 0, arg_ = 0, cmd_ = 0, hctl_ = 0, sysctl_ = 0,
           stat_ = 0, ie_ = 0, ise_ = 0, capa_ = 0;
  std::array<uint32_t, 4> rsp_{};
  bool sdbp_ = false;
  Countdown softReset_, resetAll_, resetCommand_, resetData_, clockSettle_;

  // The command on the command line: when it ends and what it raises then.
  bool cmdPending_ = false;
  uint64_t cmdDoneNs_ = 0;
  uint32_t cmdEvents_ = 0;
  bool cmdLoadsResponse_ = false, cmdLong_ = false, cmdInitStream_ = false;
  CardResponse cmdResponse_;
  int dataAfterCommand_ = -1; // -1 none, 0 write, 1 read: the data phase the command opens

  Phase phase_ = Phase::None;
  uint64_t phaseEndNs_ = 0;
  std::vector<uint8_t> buffer_;
  size_t position_ = 0;
  uint64_t badAccesses_ = 0;

  std::vector<CommandRecord> commands_;
};

} // namespace vb

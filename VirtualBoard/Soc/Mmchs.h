// The first MMC/SD host controller (MMCHS) at 0x4809C000, with the SD card on its bus, in board
// time: soft reset and the SRA/SRC/SRD line resets, the internal clock and the card clock (the
// 96 MHz reference divided by CLKD), bus power, status flags latched only where MMCHS_IE enables
// them and cleared by writing 1. A command takes its 48 bits, the card's turnaround and its
// response at the card clock before CC (or CTO 64 clocks after the command, when nothing
// answers); a read block crosses the bus at the programmed width after the card's access time
// and raises BRR once it is in the buffer, TC once the host has read it out; a written block
// crosses after the host has filled the buffer, and TC follows when the card has programmed it
// and released the data line; after a response with busy (R1b) TC comes when the card's busy
// ends. DCRC, DEB and DTO come where the bus would show them, DTO after
// the number of card clocks that MMCHS_SYSCTL's DTO field gives. A data-port access while the
// buffer is not open for it sets BADA and is noted in the trace. Every register takes 32-bit
// accesses only.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "Base/RegisterFile.h"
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

class Mmchs final : public RegisterFile, public TimedDevice {
public:
  static constexpr uint32_t Base = 0x4809C000, Size = 0x1000;
  static constexpr uint32_t HL_REV = 0x000, HL_HWINFO = 0x004, HL_SYSCONFIG = 0x010,
                            SYSCONFIG = 0x110, SYSSTATUS = 0x114, CSRE = 0x124, SYSTEST = 0x128,
                            CON = 0x12C, PWCNT = 0x130, SDMASA = 0x200, BLK = 0x204, ARG = 0x208,
                            CMD = 0x20C, RSP10 = 0x210, RSP32 = 0x214, RSP54 = 0x218, RSP76 = 0x21C,
                            DATA = 0x220, PSTATE = 0x224, HCTL = 0x228, SYSCTL = 0x22C,
                            STAT = 0x230, IE = 0x234, ISE = 0x238, AC12 = 0x23C, CAPA = 0x240,
                            CUR_CAPA = 0x248, FE = 0x250, ADMAES = 0x254, ADMASAL = 0x258,
                            ADMASAH = 0x25C, REV = 0x2FC;
  // Fields, named as the reference manual names them. MMCHS_SYSCONFIG and MMCHS_SYSSTATUS:
  static constexpr BitField AUTOIDLE{SYSCONFIG, "AUTOIDLE", 0},
      SOFTRESET{SYSCONFIG, "SOFTRESET", 1}, ENAWAKEUP{SYSCONFIG, "ENAWAKEUP", 2},
      SIDLEMODE{SYSCONFIG, "SIDLEMODE", 3, 2}, CLOCKACTIVITY{SYSCONFIG, "CLOCKACTIVITY", 8, 2},
      STANDBYMODE{SYSCONFIG, "STANDBYMODE", 12, 2}, RESETDONE{SYSSTATUS, "RESETDONE", 0};
  // MMCHS_CON, MMCHS_BLK and MMCHS_CMD:
  static constexpr BitField OD{CON, "OD", 0}, INIT{CON, "INIT", 1}, DW8{CON, "DW8", 5},
      BLEN{BLK, "BLEN", 0, 12}, DDIR{CMD, "DDIR", 4}, RSP_TYPE{CMD, "RSP_TYPE", 16, 2},
      CCCE{CMD, "CCCE", 19}, CICE{CMD, "CICE", 20}, DP{CMD, "DP", 21}, INDX{CMD, "INDX", 24, 6};
  // MMCHS_PSTATE: the command and data inhibits, the transfer states, and the line levels.
  static constexpr BitField CMDI{PSTATE, "CMDI", 0}, DATI{PSTATE, "DATI", 1}, DLA{PSTATE, "DLA", 2},
      WTA{PSTATE, "WTA", 8}, RTA{PSTATE, "RTA", 9}, BWE{PSTATE, "BWE", 10}, BRE{PSTATE, "BRE", 11},
      DLEV{PSTATE, "DLEV", 20, 4}, CLEV{PSTATE, "CLEV", 24};
  // MMCHS_HCTL and MMCHS_SYSCTL (DTO_COUNTER is the manual's DTO field of MMCHS_SYSCTL):
  static constexpr BitField DTW{HCTL, "DTW", 1}, SDBP{HCTL, "SDBP", 8}, SDVS{HCTL, "SDVS", 9, 3},
      ICE{SYSCTL, "ICE", 0}, ICS{SYSCTL, "ICS", 1}, CEN{SYSCTL, "CEN", 2},
      CLKD{SYSCTL, "CLKD", 6, 10}, DTO_COUNTER{SYSCTL, "DTO", 16, 4}, SRA{SYSCTL, "SRA", 24},
      SRC{SYSCTL, "SRC", 25}, SRD{SYSCTL, "SRD", 26};
  // MMCHS_STAT's events; MMCHS_IE and MMCHS_ISE enable them at the same bits. ERRI is the OR of
  // the error events (bits 16 and up).
  static constexpr BitField CC{STAT, "CC", 0}, TC{STAT, "TC", 1}, BWR{STAT, "BWR", 4},
      BRR{STAT, "BRR", 5}, ERRI{STAT, "ERRI", 15}, CTO{STAT, "CTO", 16}, CCRC{STAT, "CCRC", 17},
      CEB{STAT, "CEB", 18}, CIE{STAT, "CIE", 19}, DTO{STAT, "DTO", 20}, DCRC{STAT, "DCRC", 21},
      DEB{STAT, "DEB", 22}, CERR{STAT, "CERR", 28}, BADA{STAT, "BADA", 29};
  // MMCHS_CAPA: high speed, and the voltages the board's software declares.
  static constexpr BitField HSS{CAPA, "HSS", 21}, VS33{CAPA, "VS33", 24}, VS30{CAPA, "VS30", 25},
      VS18{CAPA, "VS18", 26};
  static constexpr uint32_t ReferenceClockHz = 96'000'000;
  // Card clocks on the bus around a command: the command itself, the card's turnaround before
  // its response, how long the controller waits for a response, the initialization stream, the
  // host's pause before a write block and the card's CRC status after it.
  static constexpr uint64_t CommandBits = 48, ResponseTurnaround = 2, ResponseWindow = 64,
                            InitStreamClocks = 80, WriteTurnaround = 2, CrcStatusClocks = 8;

  // Attaches itself to `clock` (the card's bus runs in board time).
  Mmchs(VirtualClock& clock, SdCard& card);

  // TimedDevice: the card's bus moves with board time (a command's outcome or the end of a data
  // phase is its next event); no interrupt line is driven.
  uint64_t NextEventNs(uint64_t) const override;
  void AdvanceTo(uint64_t nowNs) override;

  // A register as a read would show it, without a read's effects.
  uint32_t Peek(uint32_t offset) const;
  unsigned Clkd() const { return Get(CLKD); }
  bool CardClockRunning() const;
  uint64_t CardClockHz() const; // 0 while the card clock is off
  unsigned DataWidth() const;   // 1, 4 or 8 bits
  bool BusPowered() const { return Is(SDBP); }
  unsigned BusVoltageCode() const { return Get(SDVS); } // 5 1.8 V, 6 3.0 V, 7 3.3 V
  // Board time `clocks` card clocks take at the divisor in force.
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
  // An operation of the controller's own that ends at its board time, whether or not anyone
  // reads its status.
  struct Countdown {
    bool active = false;
    uint64_t endNs = 0;
    void Start(uint64_t now, uint64_t ns) {
      active = true;
      endNs = now + ns;
    }
    // When it ends; never while `stuck` (a fault that holds it).
    uint64_t Due(bool stuck = false) const { return active && !stuck ? endNs : UINT64_MAX; }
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
  uint32_t ReadData();
  void WriteData(uint32_t value);
  void WriteSysconfig(uint32_t value);
  void WriteHctl(uint32_t value);
  void WriteSysctl(uint32_t value);
  void EndResets(uint64_t nowNs);
  void ResetData();
  void Raise(uint32_t events);
  void Raise(const BitField& event) { Raise(event.Mask()); }
  void IssueCommand(uint32_t word, uint64_t now);
  void CompleteCommand();
  void StartData(bool read, uint64_t at);
  // The card's busy after a written block or an R1b response: TC at its end, or DTO.
  void WaitOutBusy(uint64_t at);
  // Names a data time-out shorter than the card's read access or programming may take.
  void CheckDataTimeout(bool write);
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

  Countdown softReset_, resetAll_, resetCommand_, resetData_, clockSettle_;

  // The command on the command line: when it ends and what it raises then.
  bool cmdPending_ = false;
  uint64_t cmdIssuedNs_ = 0, cmdDoneNs_ = 0;
  uint32_t cmdEvents_ = 0;
  bool cmdLoadsResponse_ = false, cmdLong_ = false, cmdInitStream_ = false;
  bool cmdWaitsBusy_ = false; // a response with busy (R1b): TC when the card's busy ends
  CardResponse cmdResponse_;
  int dataAfterCommand_ = -1; // -1 none, 0 write, 1 read: the data phase the command opens

  Phase phase_ = Phase::None;
  bool busyTimedOut_ = false; // the write busy outlasts the data time-out
  uint64_t phaseEndNs_ = 0;
  std::vector<uint8_t> buffer_;
  size_t position_ = 0;
  uint64_t badAccesses_ = 0;

  std::vector<CommandRecord> commands_;
};

} // namespace vb

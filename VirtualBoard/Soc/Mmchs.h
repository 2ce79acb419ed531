// The first MMC/SD host controller (MMCHS) at 0x4809C000, with the SD card on its bus: soft
// reset and the SRA/SRC/SRD line resets, the internal and card clocks, bus power, status flags
// latched only where MMCHS_IE enables them and cleared by writing 1, command execution against
// the card with its responses and errors, and single-block data through the 32-bit data port.
// Every register takes 32-bit accesses only; registers the SD driver has no business with are
// not modelled and fault.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "Base/Bus.h"
#include "Base/Clock.h"
#include "Soc/SdCard.h"

namespace vb {

struct MmchsFaults {
  enum class Command {
    None,
    Timeout,        // nothing reaches the card: command time-out
    CrcError,       // the card acts on the command, its response arrives corrupted
    NeverCompletes, // no flag at all
    StrayFlag,      // transfer complete instead of command complete, and nothing else
  };
  Command command = Command::None;
  int commandIndex = -1;         // only commands with this index; -1: every command
  unsigned commandCount = ~0u;   // how many matching commands are hit before the fault clears
  unsigned commandSkip = 0;      // matching commands that pass untouched before the first hit
  bool dataNeverArrives = false; // read data never comes: the data time-out follows
  bool softResetNeverCompletes = false;
  bool resetAllNeverCompletes = false;
  bool resetLinesNeverComplete = false; // SRC and SRD stay set
  bool clockNeverStable = false;
  bool busPowerNeverOn = false;
};

class Mmchs final : public Device {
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
  static constexpr uint32_t ReferenceClockHz = 96'000'000;

  Mmchs(const VirtualClock& clock, SdCard& card);

  uint32_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint32_t value) override;

  // A register as a read would show it, without a read's effects.
  uint32_t Peek(uint32_t offset) const;
  unsigned Clkd() const { return (sysctl_ >> 6) & 0x3FF; }
  bool CardClockRunning() const;
  uint64_t CardClockHz() const; // 0 while the card clock is off
  unsigned DataWidth() const;   // 1, 4 or 8 bits
  bool BusPowered() const { return sdbp_; }
  unsigned BusVoltageCode() const { return (hctl_ >> 9) & 7; } // SDVS: 5 1.8 V, 6 3.0 V, 7 3.3 V

  // Every write of MMCHS_CMD: what went out and which flags it raised (before IE masking).
  struct CommandRecord {
    unsigned index;
    uint32_t argument;
    uint32_t word;
    bool initStream;
    uint32_t events;
  };
  const std::vector<CommandRecord>& Commands() const { return commands_; }
  void ClearCommands() { commands_.clear(); }

  MmchsFaults& faults() { return faults_; }

private:
  // An operation that ends after a number of reads of its register or a stretch of board
  // time, whichever comes first.
  struct Countdown {
    bool active = false;
    unsigned reads = 0;
    uint64_t deadlineNs = 0;
    void Start(unsigned count, uint64_t now, uint64_t ns, bool never);
    bool Tick(uint64_t now); // true when the operation has just ended
  };
  enum class Phase { None, ReadWaiting, ReadBuffer, Write };

  void ResetRegisters(bool keepSysconfig);
  void Raise(uint32_t events);
  void IssueCommand(uint32_t word);
  void StartData(bool read);
  bool DataPathHealthy() const;
  void UpdateBusPower();
  void TickDataTimeout();
  uint32_t Stat() const;
  uint32_t Pstate() const;
  uint32_t Sysctl() const;

  const VirtualClock& clock_;
  SdCard& card_;
  MmchsFaults faults_;

  uint32_t sysconfig_ = 0, con_ = 0, blk_ = 0, arg_ = 0, cmd_ = 0, hctl_ = 0, sysctl_ = 0,
           stat_ = 0, ie_ = 0, ise_ = 0, capa_ = 0;
  std::array<uint32_t, 4> rsp_{};
  bool sdbp_ = false;
  Countdown softReset_, resetAll_, resetCommand_, resetData_, clockSettle_, dataTimeout_;

  Phase phase_ = Phase::None;
  std::vector<uint8_t> buffer_;
  size_t position_ = 0;

  std::vector<CommandRecord> commands_;
};

} // namespace vb

#include "Soc/Mmchs.h"

#include <algorithm>
#include <climits>

#include "Base/Util.h"

namespace vb {
namespace {

constexpr uint32_t SOFTRESET = 1u << 1, RESETDONE = 1u << 0;
constexpr uint32_t SYSCONFIG_WRITABLE = 0x331D;
constexpr uint32_t INIT = 1u << 1, DW8 = 1u << 5;
constexpr uint32_t SYSCTL_STORED = 0x000FFFC5; // ICE, CEN, CLKD, DTO
constexpr uint32_t CLKD_MASK = 0x3FFu << 6;
constexpr uint32_t CAPA_VS33 = 1u << 24, CAPA_VS30 = 1u << 25, CAPA_VS18 = 1u << 26;
constexpr uint32_t CAPA_VS_MASK = CAPA_VS33 | CAPA_VS30 | CAPA_VS18;
// After reset: 1.8 V supported, high speed supported; the board's software declares 3.0 V.
constexpr uint32_t CAPA_RESET = CAPA_VS18 | (1u << 21);
constexpr uint32_t CMD_DP = 1u << 21, CMD_CICE = 1u << 20, CMD_CCCE = 1u << 19, CMD_DDIR = 1u << 4;
constexpr uint32_t ERROR_FLAGS = 0xFFFF0000;
constexpr unsigned SDVS_3V0 = 6;

// How long the controller's own operations take, in reads of the register that shows them or
// in board time. Short enough that the driver's first poll after its settling stall sees them
// done; the clock and line resets need a poll or two.
constexpr unsigned kResetReads = 3;
constexpr uint64_t kResetNs = 10'000;
constexpr unsigned kClockSettleReads = 2;
constexpr uint64_t kClockSettleNs = 1'000;
constexpr unsigned kLineResetReads = 2;
constexpr uint64_t kLineResetNs = 1'000;

using K = RegisterKind;
const RegisterMap kRegisters{
    "MMCHS 1",
    {
        {Mmchs::SYSCONFIG, "MMCHS_SYSCONFIG", widths::W32, K::ReadWrite, 0,
         SYSCONFIG_WRITABLE | SOFTRESET},
        {Mmchs::SYSSTATUS, "MMCHS_SYSSTATUS", widths::W32, K::ReadOnly, RESETDONE, 0},
        {Mmchs::CON, "MMCHS_CON"},
        {Mmchs::BLK, "MMCHS_BLK"},
        {Mmchs::ARG, "MMCHS_ARG"},
        {Mmchs::CMD, "MMCHS_CMD"},
        {Mmchs::RSP10, "MMCHS_RSP10", widths::W32, K::ReadOnly, 0, 0},
        {Mmchs::RSP32, "MMCHS_RSP32", widths::W32, K::ReadOnly, 0, 0},
        {Mmchs::RSP54, "MMCHS_RSP54", widths::W32, K::ReadOnly, 0, 0},
        {Mmchs::RSP76, "MMCHS_RSP76", widths::W32, K::ReadOnly, 0, 0},
        {Mmchs::DATA, "MMCHS_DATA"},
        {Mmchs::PSTATE, "MMCHS_PSTATE", widths::W32, K::ReadOnly, 0x01F00000, 0, nullptr, true},
        {Mmchs::HCTL, "MMCHS_HCTL"},
        {Mmchs::SYSCTL, "MMCHS_SYSCTL", widths::W32, K::ReadWrite, 0,
         SYSCTL_STORED | Mmchs::SRA | Mmchs::SRC | Mmchs::SRD},
        {Mmchs::STAT, "MMCHS_STAT", widths::W32, K::WriteOneToClear, 0, ~Mmchs::ERRI, nullptr,
         true},
        {Mmchs::IE, "MMCHS_IE"},
        {Mmchs::ISE, "MMCHS_ISE"},
        {Mmchs::CAPA, "MMCHS_CAPA", widths::W32, K::ReadWrite, CAPA_RESET, CAPA_VS_MASK},
    }};

} // namespace

void Mmchs::Countdown::Start(unsigned count, uint64_t now, uint64_t ns, bool never) {
  active = true;
  reads = never ? UINT_MAX : count;
  deadlineNs = never ? UINT64_MAX : now + ns;
}

bool Mmchs::Countdown::Tick(uint64_t now) {
  if (!active)
    return false;
  if (reads != UINT_MAX && reads > 0)
    --reads;
  if (reads == 0 || now >= deadlineNs) {
    active = false;
    return true;
  }
  return false;
}

Mmchs::Mmchs(VirtualClock& clock, SdCard& card) : clock_(clock), card_(card) {
  ResetRegisters(false);
  clock_.Attach(*this);
}

const RegisterMap* Mmchs::Registers() const {
  return &kRegisters;
}

void Mmchs::ResetRegisters(bool keepSysconfig) {
  if (!keepSysconfig)
    sysconfig_ = 0;
  con_ = blk_ = arg_ = cmd_ = hctl_ = sysctl_ = stat_ = ie_ = ise_ = 0;
  capa_ = CAPA_RESET;
  rsp_ = {};
  sdbp_ = false;
  cmdPending_ = false;
  dataAfterCommand_ = -1;
  ResetData();
  resetCommand_ = resetData_ = clockSettle_ = {};
  UpdateBusPower();
}

void Mmchs::ResetData() {
  // The card sends a block it has begun whatever the host does, and is back in tran after it.
  if (phase_ == Phase::ReadAccess || phase_ == Phase::ReadBlock) {
    const std::vector<uint8_t> block = card_.TakeReadBlock();
    if (wave_ && phase_ == Phase::ReadBlock)
      wave_->ReadBlock(block, DataWidth(), false);
  }
  if (wave_ && phase_ == Phase::WriteBlock)
    wave_->WriteStatus(false, false, clock_.NowNs());
  if (wave_ && phase_ == Phase::WriteBusy)
    wave_->Ready(std::max(clock_.NowNs(), card_.BusyUntilNs()));
  SetPhase(Phase::None, 0);
  buffer_.clear();
  position_ = 0;
  dataAfterCommand_ = -1;
}

void Mmchs::UpdateBusPower() {
  card_.SetBusPower(sdbp_ && BusVoltageCode() == SDVS_3V0);
}

bool Mmchs::CardClockRunning() const {
  return (sysctl_ & ICE) && !clockSettle_.active && !faults_.clockNeverStable && (sysctl_ & CEN);
}

uint64_t Mmchs::CardClockHz() const {
  if (!CardClockRunning())
    return 0;
  return ReferenceClockHz / std::max(1u, Clkd());
}

SdWave::ClockPeriod Mmchs::CardClockPeriod() const {
  // One card clock is CLKD periods of the 96 MHz reference, 125/12 ns each.
  return {uint64_t{std::max(1u, Clkd())} * 125, 12};
}

uint64_t Mmchs::ClocksNs(uint64_t clocks) const {
  const SdWave::ClockPeriod period = CardClockPeriod();
  return (clocks * period.num + period.den - 1) / period.den;
}

uint64_t Mmchs::BlockClocks(uint64_t bytes) const {
  return 1 + bytes * 8 / DataWidth() + 16 + 1;
}

uint64_t Mmchs::DataTimeoutClocks() const {
  const unsigned dto = std::min(14u, (sysctl_ >> 16) & 0xF); // 15 is reserved
  return uint64_t{1} << (13 + dto);
}

unsigned Mmchs::DataWidth() const {
  if (con_ & DW8)
    return 8;
  return (hctl_ & DTW) ? 4 : 1;
}

void Mmchs::Raise(uint32_t events) {
  stat_ |= events & ie_ & ~ERRI;
}

uint32_t Mmchs::Stat() const {
  return stat_ | ((stat_ & ERROR_FLAGS) ? ERRI : 0);
}

uint32_t Mmchs::Pstate() const {
  uint32_t v = (1u << 24) | (0xFu << 20); // command and data lines idle high
  if (cmdPending_)
    v |= CMDI;
  if (phase_ != Phase::None || dataAfterCommand_ >= 0)
    v |= DATI | DLA;
  switch (phase_) {
  case Phase::WriteBuffer:
    v |= WTA;
    if (position_ < buffer_.size() && !faults_.bufferNeverWritable)
      v |= BWE;
    break;
  case Phase::WriteBlock:
    v |= WTA;
    break;
  case Phase::WriteBusy:
    v &= ~(1u << 20); // the card holds DAT0 low while it programs
    break;
  case Phase::ReadBlock:
    v |= RTA;
    break;
  case Phase::ReadBuffer:
    v |= RTA;
    if (position_ < buffer_.size())
      v |= BRE;
    break;
  default:
    break;
  }
  return v;
}

uint32_t Mmchs::Sysctl() const {
  uint32_t v = sysctl_;
  if ((sysctl_ & ICE) && !clockSettle_.active && !faults_.clockNeverStable)
    v |= ICS;
  if (resetAll_.active)
    v |= SRA;
  if (resetCommand_.active)
    v |= SRC;
  if (resetData_.active)
    v |= SRD;
  return v;
}

uint32_t Mmchs::Peek(uint32_t offset) const {
  switch (offset) {
  case SYSCONFIG:
    return sysconfig_ | (softReset_.active ? SOFTRESET : 0);
  case SYSSTATUS:
    return softReset_.active ? 0 : RESETDONE;
  case CON:
    return con_;
  case BLK:
    return blk_;
  case ARG:
    return arg_;
  case CMD:
    return cmd_;
  case RSP10:
  case RSP32:
  case RSP54:
  case RSP76:
    return rsp_[(offset - RSP10) / 4];
  case DATA:
    return 0;
  case PSTATE:
    return Pstate();
  case HCTL:
    return hctl_ | (sdbp_ ? SDBP : 0);
  case SYSCTL:
    return Sysctl();
  case STAT:
    return Stat();
  case IE:
    return ie_;
  case ISE:
    return ise_;
  case CAPA:
    return capa_;
  default:
    throw BusFault(Str("bus fault: MMCHS register 0x%08X is not modelled", Base + offset));
  }
}

uint64_t Mmchs::DataDueNs() const {
  const bool timed = phase_ == Phase::ReadAccess || phase_ == Phase::ReadBlock ||
                     phase_ == Phase::WriteBlock || phase_ == Phase::WriteBusy ||
                     phase_ == Phase::NoData;
  return timed ? phaseEndNs_ : UINT64_MAX;
}

uint64_t Mmchs::NextEventNs(uint64_t) const {
  return std::min(cmdPending_ ? cmdDoneNs_ : UINT64_MAX, DataDueNs());
}

void Mmchs::AdvanceTo(uint64_t nowNs) {
  for (;;) {
    const uint64_t command = cmdPending_ ? cmdDoneNs_ : UINT64_MAX;
    const uint64_t data = DataDueNs();
    if (std::min(command, data) > nowNs)
      return;
    if (command <= data)
      CompleteCommand();
    else
      EndPhase(phaseEndNs_);
  }
}

uint32_t Mmchs::Read(uint32_t offset, unsigned) {
  const uint64_t now = clock_.NowNs();
  AdvanceTo(now);
  switch (offset) {
  case SYSSTATUS:
    softReset_.Tick(now);
    break;
  case SYSCTL:
    resetAll_.Tick(now);
    if (resetCommand_.Tick(now)) {
      cmdPending_ = false;
      stat_ &= ~CC;
    }
    if (resetData_.Tick(now)) {
      ResetData();
      stat_ &= ~(TC | BWR | BRR);
    }
    clockSettle_.Tick(now);
    break;
  case DATA: {
    if (phase_ != Phase::ReadBuffer || position_ >= buffer_.size()) {
      ++badAccesses_;
      Note("bad access: no block in the buffer (BRR not up)");
      Raise(BADA);
      return 0;
    }
    uint32_t word = 0;
    for (unsigned i = 0; i < 4 && position_ + i < buffer_.size(); ++i)
      word |= uint32_t{buffer_[position_ + i]} << (8 * i);
    position_ += 4;
    if (position_ >= buffer_.size()) {
      SetPhase(Phase::None, 0);
      Raise(TC);
    }
    return word;
  }
  default:
    break;
  }
  return Peek(offset);
}

void Mmchs::Write(uint32_t offset, unsigned, uint32_t value) {
  const uint64_t now = clock_.NowNs();
  AdvanceTo(now);
  switch (offset) {
  case SYSCONFIG:
    if (value & SOFTRESET) {
      ResetRegisters(false);
      sysconfig_ = 0;
      softReset_.Start(kResetReads, now, kResetNs, faults_.softResetNeverCompletes);
    } else {
      sysconfig_ = value & SYSCONFIG_WRITABLE;
    }
    return;
  case CON:
    con_ = value;
    return;
  case BLK:
    blk_ = value;
    return;
  case ARG:
    arg_ = value;
    return;
  case CMD:
    IssueCommand(value, now);
    return;
  case DATA: {
    if (phase_ != Phase::WriteBuffer || faults_.bufferNeverWritable ||
        position_ >= buffer_.size()) {
      ++badAccesses_;
      Note("bad access: the buffer takes no data now (BWR not up)");
      Raise(BADA);
      return;
    }
    for (unsigned i = 0; i < 4 && position_ + i < buffer_.size(); ++i)
      buffer_[position_ + i] = static_cast<uint8_t>(value >> (8 * i));
    position_ += 4;
    if (position_ >= buffer_.size()) {
      // The block goes out, and the card answers with its CRC status.
      SetPhase(Phase::WriteBlock,
               now + ClocksNs(WriteTurnaround + BlockClocks(buffer_.size()) + CrcStatusClocks));
      if (wave_)
        wave_->BeginWriteBlock(now, CardClockPeriod(), buffer_, DataWidth(), WriteTurnaround,
                               CrcStatusClocks);
    }
    return;
  }
  case HCTL: {
    hctl_ = value & ~SDBP;
    unsigned sdvs = BusVoltageCode();
    bool supported = (sdvs == 5 && (capa_ & CAPA_VS18)) || (sdvs == 6 && (capa_ & CAPA_VS30)) ||
                     (sdvs == 7 && (capa_ & CAPA_VS33));
    sdbp_ = (value & SDBP) && supported && !faults_.busPowerNeverOn;
    UpdateBusPower();
    return;
  }
  case SYSCTL: {
    if (value & SRA) {
      ResetRegisters(true);
      resetAll_.Start(kResetReads, now, kResetNs, faults_.resetAllNeverCompletes);
      return;
    }
    uint32_t old = sysctl_;
    sysctl_ = value & SYSCTL_STORED;
    if ((sysctl_ & ICE) && (!(old & ICE) || ((old ^ sysctl_) & CLKD_MASK)))
      clockSettle_.Start(kClockSettleReads, now, kClockSettleNs, false);
    if (value & SRC)
      resetCommand_.Start(kLineResetReads, now, kLineResetNs, faults_.resetLinesNeverComplete);
    if (value & SRD)
      resetData_.Start(kLineResetReads, now, kLineResetNs, faults_.resetLinesNeverComplete);
    return;
  }
  case STAT:
    stat_ &= ~(value & ~ERRI);
    return;
  case IE:
    ie_ = value;
    return;
  case ISE:
    ise_ = value;
    return;
  case CAPA:
    capa_ = (capa_ & ~CAPA_VS_MASK) | (value & CAPA_VS_MASK);
    return;
  default:
    return; // the table lets no other write through
  }
}

bool Mmchs::DataPathHealthy() const {
  return CardClockRunning() && DataWidth() == card_.BusWidth() &&
         CardClockHz() <= card_.MaxClockHz();
}

void Mmchs::IssueCommand(uint32_t word, uint64_t now) {
  cmd_ = word;
  const unsigned index = (word >> 24) & 0x3F;
  commands_.push_back({index, arg_, word, false, 0, now, 0});
  CommandRecord& record = commands_.back();
  if (cmdPending_)
    Note("issued while the last command was still on the line: that one is lost");
  cmdPending_ = false;
  cmdLoadsResponse_ = cmdInitStream_ = false;
  dataAfterCommand_ = -1;
  auto finish = [&](uint64_t clocks, uint32_t events) {
    cmdPending_ = true;
    cmdDoneNs_ = now + ClocksNs(clocks);
    cmdEvents_ = events;
    record.events = events;
    record.doneNs = cmdDoneNs_;
  };

  if (!CardClockRunning()) {
    Note("no card clock: nothing goes out, nothing completes");
    return;
  }
  if (con_ & INIT) {
    // The initialization stream goes out in place of the command; CC marks its end.
    record.initStream = true;
    Note("initialization stream");
    cmdInitStream_ = true;
    if (wave_)
      wave_->InitStream(now, CardClockPeriod(), InitStreamClocks);
    finish(InitStreamClocks, faults_.initStreamNeverCompletes ? 0 : CC);
    return;
  }
  Note(card_.CommandName(index));

  MmchsFaults::Command fault = MmchsFaults::Command::None;
  for (MmchsFaults::CommandFault& f : faults_.commands) {
    if (f.kind == MmchsFaults::Command::None || f.count == 0 ||
        (f.index >= 0 && unsigned(f.index) != index))
      continue;
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    if (fault == MmchsFaults::Command::None)
      fault = f.kind;
    if (f.count != UINT64_MAX)
      --f.count;
  }
  // What goes out on the command line, and what comes back (none: `window` clocks of nothing).
  auto wire = [&](std::span<const uint8_t> response, uint64_t window) {
    if (wave_)
      wave_->Command(now, CardClockPeriod(), index, arg_, ResponseTurnaround, response, window);
  };
  switch (fault) {
  case MmchsFaults::Command::Timeout:
    wire({}, ResponseWindow);
    finish(CommandBits + ResponseWindow, CTO);
    return;
  case MmchsFaults::Command::NeverCompletes:
    wire({}, 0);
    return;
  case MmchsFaults::Command::StrayFlag:
    wire({}, 0);
    finish(CommandBits, TC);
    return;
  default:
    break;
  }

  CardResponse response = card_.Command(index, arg_, CardClockHz(), now);
  const unsigned responseType = (word >> 16) & 3;
  if (responseType == 0) {
    wire({}, 0);
    finish(CommandBits, CC);
    return;
  }
  if (response.length == CardResponse::Length::None) {
    wire({}, ResponseWindow);
    finish(CommandBits + ResponseWindow, CTO);
    return;
  }
  const bool isLong = response.length == CardResponse::Length::Long;
  if (wave_) {
    const bool corrupt = fault == MmchsFaults::Command::CrcError;
    wire(isLong
             ? SdWave::LongResponse(response.words, corrupt)
             : SdWave::ShortResponse(response.index, response.value, !response.crcValid, corrupt),
         0);
  }
  const uint64_t clocks = CommandBits + ResponseTurnaround + (isLong ? 136 : 48);
  if ((responseType == 1) != isLong) {
    finish(clocks, CEB); // a response of the other length ends where no end bit is
    return;
  }
  uint32_t errors = 0;
  if (fault == MmchsFaults::Command::CrcError || ((word & CMD_CCCE) && !response.crcValid))
    errors |= CCRC;
  if ((word & CMD_CICE) && response.index != index)
    errors |= CIE;
  cmdLoadsResponse_ = true;
  cmdLong_ = isLong;
  cmdResponse_ = response;
  finish(clocks, CC | errors);
  if (errors == 0 && (word & CMD_DP))
    dataAfterCommand_ = (word & CMD_DDIR) ? 1 : 0;
}

void Mmchs::CompleteCommand() {
  cmdPending_ = false;
  const uint64_t at = cmdDoneNs_;
  if (cmdInitStream_ && CardClockRunning() && sdbp_)
    card_.InitializationStream();
  if (cmdLoadsResponse_) {
    if (cmdLong_)
      rsp_ = cmdResponse_.words;
    else
      rsp_[0] = cmdResponse_.value;
  }
  Raise(cmdEvents_);
  if (dataAfterCommand_ >= 0) {
    const bool read = dataAfterCommand_ == 1;
    dataAfterCommand_ = -1;
    StartData(read, at);
  }
}

void Mmchs::StartData(bool read, uint64_t at) {
  const size_t length = blk_ & 0xFFF;
  position_ = 0;
  if (read) {
    if (!card_.HasReadData() || faults_.dataNeverArrives)
      SetPhase(Phase::NoData, at + ClocksNs(DataTimeoutClocks()));
    else
      SetPhase(Phase::ReadAccess, at + card_.Options().readAccessNs);
    return;
  }
  if (length == 0 || length > SdCard::BlockSize) {
    SetPhase(Phase::None, 0);
    Raise(DEB);
    return;
  }
  buffer_.assign(length, 0);
  SetPhase(Phase::WriteBuffer, 0);
  if (!faults_.bufferNeverWritable)
    Raise(BWR);
}

void Mmchs::EndPhase(uint64_t at) {
  switch (phase_) {
  case Phase::ReadAccess:
    SetPhase(Phase::ReadBlock, at + ClocksNs(BlockClocks(SdCard::BlockSize)));
    if (wave_)
      wave_->BeginReadBlock(at, CardClockPeriod(), BlockClocks(SdCard::BlockSize));
    return;
  case Phase::ReadBlock: {
    const size_t length = blk_ & 0xFFF;
    if (!DataPathHealthy()) {
      const std::vector<uint8_t> garbled = card_.TakeReadBlock(); // sent, but garbled on the way
      if (wave_)
        wave_->ReadBlock(garbled, DataWidth(), true);
      SetPhase(Phase::None, 0);
      Raise(DCRC);
      return;
    }
    buffer_ = card_.TakeReadBlock();
    if (wave_)
      wave_->ReadBlock(buffer_, DataWidth(), false);
    position_ = 0;
    if (length != buffer_.size()) {
      SetPhase(Phase::None, 0);
      Raise(DEB); // the block's end bit is not where BLEN says
      return;
    }
    SetPhase(Phase::ReadBuffer, 0);
    Raise(BRR);
    return;
  }
  case Phase::WriteBlock:
    if (!card_.AcceptsWriteData()) {
      // No card takes the block: no CRC status comes back.
      if (wave_)
        wave_->WriteStatus(false, false, at);
      SetPhase(Phase::NoData, at + ClocksNs(DataTimeoutClocks()));
      return;
    }
    if (!DataPathHealthy()) {
      if (wave_)
        wave_->WriteStatus(true, false, at);
      SetPhase(Phase::None, 0);
      Raise(DCRC); // the card saw a bad CRC and keeps waiting for the block
      return;
    }
    if (!card_.ReceiveWriteBlock(buffer_, at)) {
      if (wave_)
        wave_->WriteStatus(true, false, at);
      SetPhase(Phase::None, 0);
      Raise(DCRC); // CRC status "write error"
      return;
    }
    if (wave_)
      wave_->WriteStatus(true, true, at);
    SetPhase(Phase::WriteBusy, std::max(at, card_.BusyUntilNs()));
    return;
  case Phase::WriteBusy:
    if (wave_)
      wave_->Ready(at);
    card_.Settle(at);
    SetPhase(Phase::None, 0);
    Raise(TC);
    return;
  case Phase::NoData:
    SetPhase(Phase::None, 0);
    Raise(DTO);
    return;
  default:
    return;
  }
}

} // namespace vb

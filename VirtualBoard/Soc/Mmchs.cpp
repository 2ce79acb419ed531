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
// The data time-out, compressed: it shows after a few status reads rather than after the
// 2^27 clocks that DTO 0xE asks for.
constexpr unsigned kDataTimeoutReads = 4;
constexpr uint64_t kDataTimeoutNs = 1'000'000;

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

Mmchs::Mmchs(const VirtualClock& clock, SdCard& card) : clock_(clock), card_(card) {
  ResetRegisters(false);
}

void Mmchs::ResetRegisters(bool keepSysconfig) {
  if (!keepSysconfig)
    sysconfig_ = 0;
  con_ = blk_ = arg_ = cmd_ = hctl_ = sysctl_ = stat_ = ie_ = ise_ = 0;
  capa_ = CAPA_RESET;
  rsp_ = {};
  sdbp_ = false;
  phase_ = Phase::None;
  buffer_.clear();
  position_ = 0;
  resetCommand_ = resetData_ = clockSettle_ = dataTimeout_ = {};
  UpdateBusPower();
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
  if (phase_ != Phase::None)
    v |= (1u << 1) | (1u << 2); // DATI, DLA
  if (phase_ == Phase::Write) {
    v |= 1u << 8; // WTA
    if (position_ < buffer_.size())
      v |= 1u << 10; // BWE
  }
  if (phase_ == Phase::ReadBuffer) {
    v |= 1u << 9; // RTA
    if (position_ < buffer_.size())
      v |= 1u << 11; // BRE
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

void Mmchs::TickDataTimeout() {
  if (phase_ == Phase::ReadWaiting && dataTimeout_.Tick(clock_.NowNs())) {
    phase_ = Phase::None;
    Raise(DTO);
  }
}

uint32_t Mmchs::Read(uint32_t offset, unsigned width) {
  if (width != 4)
    throw BusFault(Str("bus fault: MMCHS register 0x%08X takes 32-bit accesses, not %u-byte",
                       Base + offset, width));
  uint64_t now = clock_.NowNs();
  switch (offset) {
  case SYSSTATUS:
    softReset_.Tick(now);
    break;
  case SYSCTL:
    resetAll_.Tick(now);
    if (resetCommand_.Tick(now))
      stat_ &= ~CC;
    if (resetData_.Tick(now)) {
      phase_ = Phase::None;
      stat_ &= ~(TC | BWR | BRR);
    }
    clockSettle_.Tick(now);
    break;
  case STAT:
  case PSTATE:
    TickDataTimeout();
    break;
  case DATA: {
    if (phase_ != Phase::ReadBuffer || position_ >= buffer_.size()) {
      Raise(BADA);
      return 0;
    }
    uint32_t word = 0;
    for (unsigned i = 0; i < 4 && position_ + i < buffer_.size(); ++i)
      word |= uint32_t{buffer_[position_ + i]} << (8 * i);
    position_ += 4;
    if (position_ >= buffer_.size()) {
      phase_ = Phase::None;
      Raise(TC);
    }
    return word;
  }
  default:
    break;
  }
  return Peek(offset);
}

void Mmchs::Write(uint32_t offset, unsigned width, uint32_t value) {
  if (width != 4)
    throw BusFault(Str("bus fault: MMCHS register 0x%08X takes 32-bit accesses, not %u-byte",
                       Base + offset, width));
  uint64_t now = clock_.NowNs();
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
  case SYSSTATUS:
  case RSP10:
  case RSP32:
  case RSP54:
  case RSP76:
  case PSTATE:
    return; // read-only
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
    IssueCommand(value);
    return;
  case DATA: {
    if (phase_ != Phase::Write || position_ >= buffer_.size()) {
      Raise(BADA);
      return;
    }
    for (unsigned i = 0; i < 4 && position_ + i < buffer_.size(); ++i)
      buffer_[position_ + i] = static_cast<uint8_t>(value >> (8 * i));
    position_ += 4;
    if (position_ >= buffer_.size()) {
      phase_ = Phase::None;
      if (!card_.AcceptsWriteData())
        Raise(DTO); // no CRC status comes back
      else if (!DataPathHealthy())
        Raise(DCRC); // the card saw a bad CRC and keeps waiting for the block
      else
        Raise(card_.ReceiveWriteBlock(buffer_) ? TC : DCRC);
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
    Peek(offset); // faults
    return;
  }
}

bool Mmchs::DataPathHealthy() const {
  return CardClockRunning() && DataWidth() == card_.BusWidth() &&
         CardClockHz() <= card_.MaxClockHz();
}

void Mmchs::IssueCommand(uint32_t word) {
  cmd_ = word;
  const unsigned index = (word >> 24) & 0x3F;
  CommandRecord record{index, arg_, word, false, 0};
  auto finish = [&](uint32_t events) {
    record.events = events;
    Raise(events);
    commands_.push_back(record);
  };

  if (con_ & INIT) {
    // The initialization stream goes out in place of the command; CC marks its end.
    record.initStream = true;
    if (CardClockRunning() && sdbp_)
      card_.InitializationStream();
    finish(CC);
    return;
  }

  MmchsFaults::Command fault = MmchsFaults::Command::None;
  if (faults_.command != MmchsFaults::Command::None && faults_.commandCount > 0 &&
      (faults_.commandIndex < 0 || unsigned(faults_.commandIndex) == index) &&
      (faults_.commandSkip == 0 || faults_.commandSkip-- == 0)) {
    fault = faults_.command;
    if (faults_.commandCount != ~0u && --faults_.commandCount == 0)
      faults_.command = MmchsFaults::Command::None;
  }
  switch (fault) {
  case MmchsFaults::Command::Timeout:
    finish(CTO);
    return;
  case MmchsFaults::Command::NeverCompletes:
    finish(0);
    return;
  case MmchsFaults::Command::StrayFlag:
    finish(TC);
    return;
  default:
    break;
  }

  if (!CardClockRunning()) {
    finish(CTO); // without a card clock nothing goes out and nothing comes back
    return;
  }
  CardResponse response = card_.Command(index, arg_);
  const unsigned responseType = (word >> 16) & 3;
  if (responseType == 0) {
    finish(CC);
    return;
  }
  if (response.length == CardResponse::Length::None) {
    finish(CTO);
    return;
  }
  if ((responseType == 1) != (response.length == CardResponse::Length::Long)) {
    finish(CEB); // a response of the other length ends where no end bit is
    return;
  }
  if (response.length == CardResponse::Length::Long)
    rsp_ = response.words;
  else
    rsp_[0] = response.value;

  uint32_t errors = 0;
  if (fault == MmchsFaults::Command::CrcError || ((word & CMD_CCCE) && !response.crcValid))
    errors |= CCRC;
  if ((word & CMD_CICE) && response.index != index)
    errors |= CIE;
  finish(CC | errors);
  if (errors == 0 && (word & CMD_DP))
    StartData((word & CMD_DDIR) != 0);
}

void Mmchs::StartData(bool read) {
  const size_t length = blk_ & 0xFFF;
  const uint64_t now = clock_.NowNs();
  position_ = 0;
  if (read) {
    if (!card_.HasReadData() || faults_.dataNeverArrives) {
      phase_ = Phase::ReadWaiting;
      dataTimeout_.Start(kDataTimeoutReads, now, kDataTimeoutNs, false);
      return;
    }
    if (!DataPathHealthy()) {
      card_.TakeReadBlock(); // sent, but garbled on the way
      phase_ = Phase::None;
      Raise(DCRC);
      return;
    }
    buffer_ = card_.TakeReadBlock();
    if (buffer_.empty()) {
      phase_ = Phase::ReadWaiting;
      dataTimeout_.Start(kDataTimeoutReads, now, kDataTimeoutNs, false);
      return;
    }
    if (length != buffer_.size()) {
      phase_ = Phase::None;
      Raise(DEB); // the block's end bit is not where BLEN says
      return;
    }
    phase_ = Phase::ReadBuffer;
    Raise(BRR);
    return;
  }
  if (length == 0 || length > SdCard::BlockSize) {
    phase_ = Phase::None;
    Raise(DEB);
    return;
  }
  buffer_.assign(length, 0);
  phase_ = Phase::Write;
  Raise(BWR);
}

} // namespace vb

/*
 * Models an SD host controller in board time: register writes start commands, data phases and
 * resets, each with an end time on the virtual clock, and AdvanceTo carries out whatever has come
 * due. A command's outcome is worked out when MMCHS_CMD is written, but its response and flags
 * show only when CompleteCommand runs, which may then start a data phase. Data moves through a
 * single block buffer, which the driver fills or drains by MMCHS_DATA while EndPhase plays the
 * timed parts on the wire. Flags reach MMCHS_STAT through Raise, and status that can be worked out
 * from live state is computed at each read instead of being stored. Faults set by a test can hold
 * back or replace the normal outcome at many of these steps.
 */
#include "Soc/Mmchs.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "Base/Util.h"

namespace vb {
namespace {

using M = Mmchs;
using F = FieldKind;
// What MMCHS_SYSCONFIG keeps of a write (SOFTRESET acts instead), and MMCHS_SYSCTL (the resets
// and ICS are the controller's own).
constexpr uint32_t SYSCONFIG_KEPT =
    MaskOf(M::AUTOIDLE, M::ENAWAKEUP, M::SIDLEMODE, M::CLOCKACTIVITY, M::STANDBYMODE);
constexpr uint32_t SYSCTL_KEPT = MaskOf(M::ICE, M::CEN, M::CLKD, M::DTO_COUNTER);
// After reset: 1.8 V supported, high speed supported; the board's software declares 3.0 V.
constexpr uint32_t CAPA_RESET = MaskOf(M::VS18, M::HSS);
// The error events, which ERRI sums up.
constexpr uint32_t ERROR_EVENTS =
    MaskOf(M::CTO, M::CCRC, M::CEB, M::CIE, M::DTO, M::DCRC, M::DEB, M::CERR, M::BADA);
// One list serves MMCHS_STAT, MMCHS_IE and MMCHS_ISE, so the three keep the same fields. ERRI is
// left out because it is no event of its own: Stat() derives it.
constexpr std::initializer_list<BitField> kEvents = {M::CC,   M::TC,   M::BWR, M::BRR, M::CTO,
                                                     M::CCRC, M::CEB,  M::CIE, M::DTO, M::DCRC,
                                                     M::DEB,  M::CERR, M::BADA};
// The MMCHS_HCTL voltage code at which the card gets power; UpdateBusPower compares against it.
constexpr unsigned SDVS_3V0 = 6;
// MMCHS_CMD RSP_TYPE of a 48-bit response with busy (R1b).
constexpr unsigned kResponseWithBusy = 3;

// How long the controller's own operations take in board time, polled or not: the resets and
// the internal clock settle within a few thousand cycles of the interface clock.
constexpr uint64_t kResetNs = 10'000;
// While this runs ICS reads 0 and the card clock counts as stopped, so a command issued in that
// time goes nowhere.
constexpr uint64_t kClockSettleNs = 1'000;
constexpr uint64_t kLineResetNs = 1'000;

using K = RegisterKind;
// A register marked with one of these has the matching OnRead or OnWrite handler installed in the
// constructor; the two places have to be changed together.
constexpr uint8_t R = acts::OnRead, W = acts::OnWrite, RW = acts::Both;
const RegisterMap kRegisters{
    "MMCHS 1",
    {
        {.offset = M::HL_REV, .name = "MMCHS_HL_REV", .kind = K::ReadOnly, .reset = 0x50300800},
        // Retention mode off, 512-byte buffer, merged memories, ADMA.
        {.offset = M::HL_HWINFO, .name = "MMCHS_HL_HWINFO", .kind = K::ReadOnly, .reset = 0x45},
        {.offset = M::HL_SYSCONFIG, .name = "MMCHS_HL_SYSCONFIG", .writable = 0x3E},
        {.offset = M::CSRE, .name = "MMCHS_CSRE"},
        {.offset = M::SYSTEST, .name = "MMCHS_SYSTEST", .writable = 0x0000FFFF},
        {.offset = M::PWCNT, .name = "MMCHS_PWCNT", .writable = 0x0000FFFF},
        {.offset = M::SDMASA, .name = "MMCHS_SDMASA"},
        // No automatic CMD12 runs, so none ever fails.
        {.offset = M::AC12, .name = "MMCHS_AC12", .kind = K::ReadOnly},
        {.offset = M::CUR_CAPA, .name = "MMCHS_CUR_CAPA", .writable = 0x00FFFFFF},
        // Force event: a 1 raises that flag, as the hardware would.
        {.offset = M::FE, .name = "MMCHS_FE", .writable = 0, .behaviour = W},
        {.offset = M::ADMAES, .name = "MMCHS_ADMAES", .kind = K::ReadOnly},
        {.offset = M::ADMASAL, .name = "MMCHS_ADMASAL"},
        {.offset = M::ADMASAH, .name = "MMCHS_ADMASAH"},
        // Specification version 2.0 (SREV 1), vendor version 0x31.
        {.offset = M::REV, .name = "MMCHS_REV", .kind = K::ReadOnly, .reset = 0x31010000},
        {.offset = M::SYSCONFIG,
         .name = "MMCHS_SYSCONFIG",
         .fields = {{M::AUTOIDLE},
                    {M::SOFTRESET},
                    {M::ENAWAKEUP},
                    {M::SIDLEMODE},
                    {M::CLOCKACTIVITY},
                    {M::STANDBYMODE}},
         .behaviour = RW},
        {.offset = M::SYSSTATUS,
         .name = "MMCHS_SYSSTATUS",
         .kind = K::ReadOnly,
         .reset = M::RESETDONE.Mask(),
         .fields = {{M::RESETDONE, F::ReadOnly}},
         .behaviour = R,
         .pureRead = true},
        {.offset = M::CON, .name = "MMCHS_CON"},
        {.offset = M::BLK, .name = "MMCHS_BLK"},
        {.offset = M::ARG, .name = "MMCHS_ARG"},
        {.offset = M::CMD, .name = "MMCHS_CMD", .behaviour = W},
        {.offset = M::RSP10, .name = "MMCHS_RSP10", .kind = K::ReadOnly},
        {.offset = M::RSP32, .name = "MMCHS_RSP32", .kind = K::ReadOnly},
        {.offset = M::RSP54, .name = "MMCHS_RSP54", .kind = K::ReadOnly},
        {.offset = M::RSP76, .name = "MMCHS_RSP76", .kind = K::ReadOnly},
        {.offset = M::DATA, .name = "MMCHS_DATA", .behaviour = RW},
        // The lines idle high.
        {.offset = M::PSTATE,
         .name = "MMCHS_PSTATE",
         .kind = K::ReadOnly,
         .reset = MaskOf(M::DLEV, M::CLEV),
         .fields =
             FieldsAt(M::PSTATE, F::ReadOnly,
                      {M::CMDI, M::DATI, M::DLA, M::WTA, M::RTA, M::BWE, M::BRE, M::DLEV, M::CLEV}),
         .behaviour = R,
         .pureRead = true},
        {.offset = M::HCTL, .name = "MMCHS_HCTL", .behaviour = W},
        {.offset = M::SYSCTL,
         .name = "MMCHS_SYSCTL",
         .fields = {{M::ICE},
                    {M::ICS, F::ReadOnly},
                    {M::CEN},
                    {M::CLKD},
                    {M::DTO_COUNTER},
                    {M::SRA},
                    {M::SRC},
                    {M::SRD}},
         .behaviour = RW,
         .pureRead = true},
        {.offset = M::STAT,
         .name = "MMCHS_STAT",
         .kind = K::WriteOneToClear,
         .fields =
             [] {
               // Writing 1 clears an event, but ERRI cannot be cleared by itself: it goes when the
               // last error event has gone.
               std::vector<FieldSpec> fields = FieldsAt(M::STAT, F::WriteOneToClear, kEvents);
               fields.push_back({M::ERRI, F::ReadOnly});
               return fields;
             }(),
         .behaviour = R,
         .pureRead = true},
        {.offset = M::IE, .name = "MMCHS_IE", .fields = FieldsAt(M::IE, F::ReadWrite, kEvents)},
        {.offset = M::ISE, .name = "MMCHS_ISE", .fields = FieldsAt(M::ISE, F::ReadWrite, kEvents)},
        {.offset = M::CAPA,
         .name = "MMCHS_CAPA",
         .reset = CAPA_RESET,
         .fields = {{M::HSS, F::ReadOnly}, {M::VS33}, {M::VS30}, {M::VS18}}},
    }};

} // namespace

Mmchs::Mmchs(VirtualClock& clock, SdCard& card)
    : RegisterFile(kRegisters), clock_(clock), card_(card) {
  // Puts the registers and the card's bus power in their reset state before the clock or a driver
  // can reach the controller.
  ResetRegisters(false);
  clock_.Attach(*this);
  // Everything already due is carried out before a register is touched, so a driver that polls
  // sees flags and resets as they stand at the present time.
  BeforeAccess([this] { AdvanceTo(clock_.NowNs()); });
  OnRead(SYSCONFIG, [this] { return Peek(SYSCONFIG); });
  OnWrite(SYSCONFIG, [this](uint32_t value) { WriteSysconfig(value); });
  OnRead(SYSSTATUS, [this] { return Peek(SYSSTATUS); });
  // The handler takes the present time as the start of the command; all later times of the
  // transfer are counted on from there.
  OnWrite(CMD, [this](uint32_t value) { IssueCommand(value, clock_.NowNs()); });
  OnRead(DATA, [this] { return ReadData(); });
  OnWrite(DATA, [this](uint32_t value) { WriteData(value); });
  OnRead(PSTATE, [this] { return Pstate(); });
  OnWrite(HCTL, [this](uint32_t value) { WriteHctl(value); });
  OnRead(SYSCTL, [this] { return Sysctl(); });
  // The controller takes no register write while it resets, and no command while its command
  // line resets.
  LoseWritesWhen([this](uint32_t offset) -> std::string {
    // The text returned is the reason the write is lost, and the empty string lets it through. The
    // two resets of the whole controller come first because they block every register, while the
    // line resets block only MMCHS_CMD or MMCHS_DATA.
    if (softReset_.active)
      return "the soft reset (MMCHS_SYSCONFIG SOFTRESET) ran";
    if (resetAll_.active)
      return "the reset of the whole controller (MMCHS_SYSCTL SRA) ran";
    if (offset == CMD && resetCommand_.active)
      return "the command line's reset (MMCHS_SYSCTL SRC) ran";
    if (offset == DATA && resetData_.active)
      return "the data line's reset (MMCHS_SYSCTL SRD) ran";
    return "";
  });
  OnWrite(SYSCTL, [this](uint32_t value) { WriteSysctl(value); });
  OnRead(STAT, [this] { return Stat(); });
  // Forced events take the same way as real ones, so one that MMCHS_IE does not enable leaves no
  // flag.
  OnWrite(FE, [this](uint32_t value) { Raise(value & ~ERRI.Mask()); });
}

// Clears registers and running work at once; the caller then starts the reset timer that the
// driver sees. A command on the line is dropped, so its flags never come. SYSCONFIG is saved
// before ResetAll because SRA must leave it alone, while SOFTRESET clears it too.
void Mmchs::ResetRegisters(bool keepSysconfig) {
  const uint32_t sysconfig = Get(SYSCONFIG);
  ResetAll();
  if (keepSysconfig)
    Set(SYSCONFIG, sysconfig);
  cmdPending_ = false;
  dataAfterCommand_ = -1;
  ResetData();
  resetCommand_ = resetData_ = clockSettle_ = {};
  UpdateBusPower();
}

// Drops the data phase wherever it stands, along with the buffer and any data phase a pending
// command was to start. It raises no flag itself.
void Mmchs::ResetData() {
  // The card sends a block it has begun whatever the host does, and is back in tran after it.
  if (phase_ == Phase::ReadAccess || phase_ == Phase::ReadBlock) {
    const std::vector<uint8_t> block = card_.TakeReadBlock();
    if (wave_ && phase_ == Phase::ReadBlock)
      wave_->ReadBlock(block, DataWidth(), false);
  }
  // An unfinished write still needs its end in the waveform: a block cut off on the wire gets no
  // CRC status, and a busy card lets DAT0 go at its own time, not at the reset.
  if (wave_ && phase_ == Phase::WriteBlock)
    wave_->WriteStatus(false, false, clock_.NowNs());
  if (wave_ && phase_ == Phase::WriteBusy)
    wave_->Ready(std::max(clock_.NowNs(), card_.BusyUntilNs()));
  SetPhase(Phase::None, 0);
  buffer_.clear();
  position_ = 0;
  dataAfterCommand_ = -1;
}

// The card is powered only at 3.0 V. With SDVS 5 (1.8 V) WriteHctl can leave SDBP set, yet the
// card still gets no power.
void Mmchs::UpdateBusPower() {
  card_.SetBusPower(BusPowered() && BusVoltageCode() == SDVS_3V0);
}

// ICE, a settled clock and CEN are all needed. Changing the divider therefore stops the card clock
// until the settle time is over, even with CEN set.
bool Mmchs::CardClockRunning() const {
  return Is(ICE) && !clockSettle_.active && !faults_.clockNeverStable && Is(CEN);
}

// Gives 0 for a stopped clock. CLKD 0 divides by 1 like CLKD 1; CLKD 240 gives 96 MHz / 240 = 400
// kHz.
uint64_t Mmchs::CardClockHz() const {
  if (!CardClockRunning())
    return 0;
  return ReferenceClockHz / std::max(1u, Clkd());
}

// Kept as a fraction because 125/12 ns is no whole number, and rounding each period would add up
// over a block. It depends on CLKD alone, so it is never zero, even with the clock stopped.
SdWave::ClockPeriod Mmchs::CardClockPeriod() const {
  // One card clock is CLKD periods of the 96 MHz reference, 125/12 ns each.
  return {uint64_t{std::max(1u, Clkd())} * 125, 12};
}

// Rounds up, so nothing ends before its last clock has passed. With CLKD 1, one clock is 125/12 =
// 10.4 ns and gives 11; with CLKD 240 a clock is 2500 ns, and 48 of them give 120000.
uint64_t Mmchs::ClocksNs(uint64_t clocks) const {
  const SdWave::ClockPeriod period = CardClockPeriod();
  return (clocks * period.num + period.den - 1) / period.den;
}

// Start bit, data, 16 CRC bits and end bit, as seen on one line; each data line carries its own
// CRC, so only the data part shrinks with the width. 512 bytes take 1 + 4096 + 16 + 1 = 4114
// clocks on one line and 1 + 1024 + 16 + 1 = 1042 on four.
uint64_t Mmchs::BlockClocks(uint64_t bytes) const {
  return 1 + bytes * 8 / DataWidth() + 16 + 1;
}

// DTO 0 gives 2^13 = 8192 clocks and DTO 14 gives 2^27; the reserved 15 is treated as 14.
uint64_t Mmchs::DataTimeoutClocks() const {
  const unsigned dto = std::min(14u, Get(DTO_COUNTER)); // 15 is reserved
  return uint64_t{1} << (13 + dto);
}

// DW8 wins over DTW, so the four-line setting counts only while DW8 is clear.
unsigned Mmchs::DataWidth() const {
  if (Is(DW8))
    return 8;
  return Is(DTW) ? 4 : 1;
}

// An event that MMCHS_IE does not enable at this moment is lost: setting the enable bit later does
// not bring it back. ERRI is masked out so that the stored value holds only real events.
void Mmchs::Raise(uint32_t events) {
  Set(STAT, Get(STAT) | (events & Get(IE) & ~ERRI.Mask()));
}

uint32_t Mmchs::Stat() const {
  const uint32_t stat = Get(STAT);
  return ERRI.Put(stat, (stat & ERROR_EVENTS) != 0);
}

// Built from the live phase at each read; nothing of it is stored. DATI and DLA are already up
// while a data command is still on the command line, since dataAfterCommand_ is set when the
// command is issued.
uint32_t Mmchs::Pstate() const {
  uint32_t v = MaskOf(CLEV, DLEV); // command and data lines idle high
  v = CMDI.Put(v, cmdPending_);
  if (phase_ != Phase::None || dataAfterCommand_ >= 0)
    v |= MaskOf(DATI, DLA);
  if (phase_ == Phase::WriteBusy || card_.Busy(clock_.NowNs()))
    v = DLEV.Put(v, DLEV.Get(v) & ~1u); // the card holds DAT0 low while it is busy
  // BWE and BRE mean that the buffer can be accessed now, and fall with the last word. WTA and RTA
  // show the direction and also cover the time the block is on the wire.
  switch (phase_) {
  case Phase::WriteBuffer:
    v = BWE.Put(v | WTA.Mask(), position_ < buffer_.size() && !faults_.bufferNeverWritable);
    break;
  case Phase::WriteBlock:
    v |= WTA.Mask();
    break;
  case Phase::ReadBlock:
    v |= RTA.Mask();
    break;
  case Phase::ReadBuffer:
    v = BRE.Put(v | RTA.Mask(), position_ < buffer_.size());
    break;
  default:
    break;
  }
  return v;
}

// The reset bits are never stored by WriteSysctl. They read 1 only while their timer runs, which
// is what a driver polling for the end of a reset waits on.
uint32_t Mmchs::Sysctl() const {
  uint32_t v = Get(SYSCTL);
  v = ICS.Put(v, Is(ICE) && !clockSettle_.active && !faults_.clockNeverStable);
  v = SRA.Put(v, resetAll_.active);
  v = SRC.Put(v, resetCommand_.active);
  return SRD.Put(v, resetData_.active);
}

// Shows a register without moving anything on. DATA gives 0 because a real read takes a word out
// of the buffer and may end the transfer.
uint32_t Mmchs::Peek(uint32_t offset) const {
  switch (offset) {
  case SYSCONFIG:
    return Get(SYSCONFIG) | (softReset_.active ? SOFTRESET.Mask() : 0);
  case SYSSTATUS:
    return softReset_.active ? 0 : RESETDONE.Mask();
  case DATA:
    return 0;
  case PSTATE:
    return Pstate();
  case SYSCTL:
    return Sysctl();
  case STAT:
    return Stat();
  default:
    return Get(offset);
  }
}

// The two whole-controller resets only drop their active flag here, as their registers were
// cleared when the write came. The line resets do their clearing now, at the end.
void Mmchs::EndResets(uint64_t nowNs) {
  if (softReset_.Due(faults_.softResetNeverCompletes) <= nowNs)
    softReset_.active = false;
  if (resetAll_.Due(faults_.resetAllNeverCompletes) <= nowNs)
    resetAll_.active = false;
  // A command still on the line is abandoned: its response is not loaded and its events are not
  // raised.
  if (resetCommand_.Due(faults_.resetLinesNeverComplete) <= nowNs) {
    resetCommand_.active = false;
    cmdPending_ = false;
    Set(CC, 0);
  }
  // Only the flags of normal data progress are cleared. Error flags such as DTO or DCRC stay up
  // until the driver writes 1 to them.
  if (resetData_.Due(faults_.resetLinesNeverComplete) <= nowNs) {
    resetData_.active = false;
    ResetData();
    Set(STAT, Get(STAT) & ~MaskOf(TC, BWR, BRR));
  }
  if (clockSettle_.Due() <= nowNs)
    clockSettle_.active = false;
}

// The buffer phases wait for the driver, not for time, and are entered with an end time of 0. Were
// they counted as timed, AdvanceTo would find them due at once and loop forever, since EndPhase
// does nothing for them.
uint64_t Mmchs::DataDueNs() const {
  const bool timed = phase_ == Phase::ReadAccess || phase_ == Phase::ReadBlock ||
                     phase_ == Phase::WriteBlock || phase_ == Phase::WriteBusy ||
                     phase_ == Phase::NoData;
  return timed ? phaseEndNs_ : UINT64_MAX;
}

// Covers the same sources that AdvanceTo works through; UINT64_MAX stands for nothing due. A new
// timed operation has to be added to both.
uint64_t Mmchs::NextEventNs(uint64_t) const {
  // The resets end at their time too, and what they end shows in MMCHS_STAT.
  return std::min({cmdPending_ ? cmdDoneNs_ : UINT64_MAX, DataDueNs(),
                   softReset_.Due(faults_.softResetNeverCompletes),
                   resetAll_.Due(faults_.resetAllNeverCompletes),
                   resetCommand_.Due(faults_.resetLinesNeverComplete),
                   resetData_.Due(faults_.resetLinesNeverComplete), clockSettle_.Due()});
}

void Mmchs::AdvanceTo(uint64_t nowNs) {
  // Resets go first: a command line reset that ends at the same moment as the command drops it.
  EndResets(nowNs);
  // One step can start the next within the time already passed, so the loop goes on until nothing
  // is due. Each step is handed its own due time, not nowNs, so a long jump of the clock yields
  // the same times as many short ones.
  for (;;) {
    const uint64_t command = cmdPending_ ? cmdDoneNs_ : UINT64_MAX;
    const uint64_t data = DataDueNs();
    if (std::min(command, data) > nowNs)
      return;
    // On a tie the command goes first, so its flags are raised before those of the data phase.
    if (command <= data)
      CompleteCommand();
    else
      EndPhase(phaseEndNs_);
  }
}

// Takes up to four bytes, the first in the low bits: 11 22 33 44 reads as 0x44332211. If the block
// ends inside a word, the missing bytes read as 0. TC comes with the word that empties the buffer,
// the 128th for 512 bytes, not when the block has crossed the wire.
uint32_t Mmchs::ReadData() {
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

// With SOFTRESET set, the other bits of the same write are dropped. The bit itself is not stored;
// Peek shows it while the reset runs.
void Mmchs::WriteSysconfig(uint32_t value) {
  if (SOFTRESET.Get(value)) {
    ResetRegisters(false);
    Set(SYSCONFIG, 0);
    softReset_.Start(clock_.NowNs(), kResetNs);
  } else {
    Set(SYSCONFIG, value & SYSCONFIG_KEPT);
  }
}

// The counterpart of ReadData: the low byte goes first, and bytes beyond the block's end are
// ignored. The word that fills the buffer sends the block; there is no separate start.
void Mmchs::WriteData(uint32_t value) {
  if (phase_ != Phase::WriteBuffer || faults_.bufferNeverWritable || position_ >= buffer_.size()) {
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
    const uint64_t now = clock_.NowNs();
    // The phase ends only after the CRC status, because EndPhase decides there whether the card
    // took the block. buffer_ has to stay untouched until then.
    SetPhase(Phase::WriteBlock,
             now + ClocksNs(WriteTurnaround + BlockClocks(buffer_.size()) + CrcStatusClocks));
    if (wave_)
      wave_->BeginWriteBlock(now, CardClockPeriod(), buffer_, DataWidth(), WriteTurnaround,
                             CrcStatusClocks);
  }
}

// SDBP sticks only when MMCHS_CAPA declares the chosen voltage. After reset VS30 is clear, so SDVS
// 6 with SDBP set reads back with SDBP 0 until the driver has written VS30.
void Mmchs::WriteHctl(uint32_t value) {
  const unsigned sdvs = SDVS.Get(value);
  const bool supported =
      (sdvs == 5 && Is(VS18)) || (sdvs == 6 && Is(VS30)) || (sdvs == 7 && Is(VS33));
  const bool powered = SDBP.Get(value) && supported && !faults_.busPowerNeverOn;
  Set(HCTL, SDBP.Put(value, powered));
  UpdateBusPower();
}

void Mmchs::WriteSysctl(uint32_t value) {
  const uint64_t now = clock_.NowNs();
  // SRA overrides the rest of the write: no divider, enable or line reset bit written with it
  // takes effect.
  if (SRA.Get(value)) {
    ResetRegisters(true);
    resetAll_.Start(now, kResetNs);
    return;
  }
  // The old value has to be read before the new one is stored, since both checks below compare the
  // two.
  const uint32_t old = Get(SYSCTL);
  const uint32_t sysctl = value & SYSCTL_KEPT;
  Set(SYSCTL, sysctl);
  // The change is reported but still takes effect.
  if (CEN.Get(old) && CLKD.Get(old) != CLKD.Get(sysctl))
    Violation(Str("CLKD was changed from %u to %u while the card clock ran (MMCHS_SYSCTL CEN set)",
                  CLKD.Get(old), CLKD.Get(sysctl)));
  // Turning the internal clock on or changing its divider makes it settle anew; a write that only
  // changes CEN or DTO does not.
  if (ICE.Get(sysctl) && (!ICE.Get(old) || CLKD.Get(old) != CLKD.Get(sysctl)))
    clockSettle_.Start(now, kClockSettleNs);
  // SRC and SRD may come in one write, and each then runs on its own timer.
  if (SRC.Get(value))
    resetCommand_.Start(now, kLineResetNs);
  if (SRD.Get(value))
    resetData_.Start(now, kLineResetNs);
}

// Both ends must use the same bus width, and the clock must be within the card's limit; otherwise
// a block ends in DCRC. EndPhase asks when a block ends, so the settings at that moment count.
bool Mmchs::DataPathHealthy() const {
  return CardClockRunning() && DataWidth() == card_.BusWidth() &&
         CardClockHz() <= card_.MaxClockHz();
}

// Settles the whole outcome at once and leaves it in the cmd fields for CompleteCommand. A path
// that returns without calling finish leaves nothing pending: no flag ever comes, CMDI reads 0 and
// the next command is accepted.
void Mmchs::IssueCommand(uint32_t word, uint64_t now) {
  if (cmdPending_) {
    Violation("MMCHS_CMD was written while the last command was still on the command line "
              "(MMCHS_PSTATE CMDI): the new command was refused");
    return;
  }
  Set(CMD, word);
  const unsigned index = INDX.Get(word);
  const uint32_t argument = Get(ARG);
  commands_.push_back({index, argument, word, false, 0, now, 0});
  CommandRecord& record = commands_.back();
  cmdPending_ = false;
  // Leftovers from the previous command must go, or a command that loads no response or starts no
  // data would repeat the earlier one's actions.
  cmdLoadsResponse_ = cmdInitStream_ = cmdWaitsBusy_ = false;
  dataAfterCommand_ = -1;
  // Sets when the command ends and which events it then raises. The record keeps the events as
  // produced, even those that MMCHS_IE will filter out.
  auto finish = [&](uint64_t clocks, uint32_t events) {
    cmdPending_ = true;
    cmdIssuedNs_ = now;
    cmdDoneNs_ = now + ClocksNs(clocks);
    cmdEvents_ = events;
    record.events = events;
    record.doneNs = cmdDoneNs_;
  };

  if (!CardClockRunning()) {
    Note("no card clock: nothing goes out, nothing completes");
    return;
  }
  if (Is(INIT)) {
    // The initialization stream goes out in place of the command; CC marks its end.
    record.initStream = true;
    Note("initialization stream");
    cmdInitStream_ = true;
    if (wave_)
      wave_->InitStream(now, CardClockPeriod(), InitStreamClocks);
    finish(InitStreamClocks, faults_.initStreamNeverCompletes ? 0 : CC.Mask());
    return;
  }
  Note(card_.CommandName(index));

  MmchsFaults::Command fault = MmchsFaults::Command::None;
  // Each entry that matches the command uses up its own skip and then its count, though only the
  // first one ready decides the fault. With skip 2 and count 1, the third matching command fails
  // and the fourth goes through. A negative index matches every command, and a count of UINT64_MAX
  // never runs out.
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
      wave_->Command(now, CardClockPeriod(), index, argument, ResponseTurnaround, response, window);
  };
  // These three return before the card is asked, so the card never sees the command and its state
  // does not change. A CRC error goes on below, because there the card does act and only the
  // answer is spoiled.
  switch (fault) {
  case MmchsFaults::Command::Timeout:
    wire({}, ResponseWindow);
    finish(CommandBits + ResponseWindow, CTO.Mask());
    return;
  case MmchsFaults::Command::NeverCompletes:
    wire({}, 0);
    return;
  case MmchsFaults::Command::StrayFlag:
    wire({}, 0);
    finish(CommandBits, TC.Mask());
    return;
  default:
    break;
  }

  // The count from before the call shows whether this command added a problem, so an older one is
  // not noted again.
  const size_t cardProblems = card_.Problems().size();
  CardResponse response = card_.Command(index, argument, CardClockHz(), now);
  if (card_.Problems().size() > cardProblems)
    Note("problem: SD card: " + card_.Problems().back());
  const unsigned responseType = RSP_TYPE.Get(word);
  // The driver expects no response, so CC comes right after the command bits, whatever the card
  // answered.
  if (responseType == 0) {
    wire({}, 0);
    finish(CommandBits, CC.Mask());
    return;
  }
  if (response.length == CardResponse::Length::None) {
    wire({}, ResponseWindow);
    finish(CommandBits + ResponseWindow, CTO.Mask());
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
  // RSP_TYPE 1 is the 136-bit response. On a mismatch neither CC nor a new response value appears,
  // and no data phase follows.
  if ((responseType == 1) != isLong) {
    finish(clocks, CEB.Mask()); // a response of the other length ends where no end bit is
    return;
  }
  // Check errors are raised together with CC, and the response is loaded all the same. An injected
  // CRC error counts even with CCCE clear, while a real mismatch needs CCCE or CICE set.
  uint32_t errors = 0;
  if (fault == MmchsFaults::Command::CrcError || (CCCE.Get(word) && !response.crcValid))
    errors |= CCRC.Mask();
  if (CICE.Get(word) && response.index != index)
    errors |= CIE.Mask();
  cmdLoadsResponse_ = true;
  cmdLong_ = isLong;
  cmdResponse_ = response;
  finish(clocks, CC.Mask() | errors);
  // 1 stands for a read, 0 for a write and -1 for none. A command with an error starts no data
  // phase.
  if (errors == 0 && DP.Get(word))
    dataAfterCommand_ = DDIR.Get(word) ? 1 : 0;
  cmdWaitsBusy_ = errors == 0 && responseType == kResponseWithBusy;
}

// Works from the time the command ended, not the present time, so the data phase starts where the
// response stopped. The response registers are filled before the flags go up, so a driver that
// sees CC finds the new response.
void Mmchs::CompleteCommand() {
  cmdPending_ = false;
  const uint64_t at = cmdDoneNs_;
  // The stream counts for the card only if the clock is still running at its end.
  if (cmdInitStream_ && CardClockRunning())
    card_.InitializationStream(InitStreamClocks, cmdIssuedNs_, at);
  if (cmdLoadsResponse_) {
    if (cmdLong_) {
      for (unsigned i = 0; i < 4; ++i)
        Set(RSP10 + 4 * i, cmdResponse_.words[i]);
    } else {
      Set(RSP10, cmdResponse_.value);
    }
  }
  Raise(cmdEvents_);
  if (std::exchange(cmdWaitsBusy_, false))
    WaitOutBusy(at);
  if (dataAfterCommand_ >= 0) {
    const bool read = dataAfterCommand_ == 1;
    dataAfterCommand_ = -1;
    StartData(read, at);
  }
}

// Compares the time-out with the longest the card may take, not with what this transfer took, so
// it can report a transfer that succeeds. DTO 0 with CLKD 240 gives 8192 clocks of 2500 ns, about
// 20 ms, which is too short for a card allowed 100 ms. It only reports; the transfer goes on.
void Mmchs::CheckDataTimeout(bool write) {
  const uint64_t timeout = ClocksNs(DataTimeoutClocks());
  const uint64_t needed = card_.DataTimeoutNs(write, CardClockHz());
  if (timeout >= needed)
    return;
  Violation(Str("the data time-out (MMCHS_SYSCTL DTO %u: %llu card clocks, %llu us at %llu Hz) "
                "is shorter than the %llu ms the card may take to %s: a slower card's data "
                "would be lost",
                Get(DTO_COUNTER), static_cast<unsigned long long>(DataTimeoutClocks()),
                static_cast<unsigned long long>(timeout / 1000),
                static_cast<unsigned long long>(CardClockHz()),
                static_cast<unsigned long long>(needed / 1'000'000),
                write ? "program a written block" : "send a read block"));
}

// Serves both R1b responses and written blocks. If the card is not busy the phase ends at `at`
// itself, and the loop in AdvanceTo raises TC in the same pass. Letting go exactly at the time-out
// still counts as in time.
void Mmchs::WaitOutBusy(uint64_t at) {
  // The card holds DAT0 low while it is busy; TC comes when it lets go, DTO if that is later
  // than the data time-out.
  const uint64_t busyEnd = card_.Busy(at) ? card_.BusyUntilNs() : at;
  const uint64_t timeout = at + ClocksNs(DataTimeoutClocks());
  busyTimedOut_ = busyEnd > timeout;
  SetPhase(Phase::WriteBusy, std::min(busyEnd, timeout));
}

// Runs when the command has completed without errors. A read waits on the card and raises nothing
// yet; a write opens the buffer for the driver. For a read BLEN is checked only once the block has
// arrived.
void Mmchs::StartData(bool read, uint64_t at) {
  const size_t length = Get(BLEN);
  position_ = 0;
  if (read) {
    CheckDataTimeout(false);
    const uint64_t timeout = ClocksNs(DataTimeoutClocks());
    if (!card_.HasReadData() || faults_.dataNeverArrives) {
      SetPhase(Phase::NoData, at + timeout);
    } else if (card_.Options().readAccessNs > timeout) {
      // The data time-out (MMCHS_SYSCTL DTO) runs out before the card's read access time.
      card_.TakeReadBlock();
      SetPhase(Phase::NoData, at + timeout);
    } else {
      SetPhase(Phase::ReadAccess, at + card_.Options().readAccessNs);
    }
    return;
  }
  // A write block must be 1 to BlockSize bytes long; any other length raises DEB without opening
  // the buffer.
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

// Moves the data phase on: ReadAccess to ReadBlock to ReadBuffer, and WriteBlock to WriteBusy to
// done. Failures go straight to None with an error flag, or through NoData where a time-out has to
// pass first.
void Mmchs::EndPhase(uint64_t at) {
  switch (phase_) {
  case Phase::ReadAccess:
    SetPhase(Phase::ReadBlock, at + ClocksNs(BlockClocks(SdCard::BlockSize)));
    if (wave_)
      wave_->BeginReadBlock(at, CardClockPeriod(), BlockClocks(SdCard::BlockSize));
    return;
  case Phase::ReadBlock: {
    const size_t length = Get(BLEN);
    // The block is still taken from the card, which has sent it, but it never reaches buffer_.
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
    // BRR tells the driver to start reading; the transfer is not complete until ReadData has
    // emptied the buffer.
    SetPhase(Phase::ReadBuffer, 0);
    Raise(BRR);
    return;
  }
  case Phase::WriteBlock:
    // The order of the checks decides the flag: with no card taking the block, DTO comes after the
    // time-out, even if the width or clock is wrong as well.
    if (!card_.AcceptsWriteData()) {
      // No card takes the block: no CRC status comes back.
      if (wave_)
        wave_->WriteStatus(false, false, at);
      SetPhase(Phase::NoData, at + ClocksNs(DataTimeoutClocks()));
      return;
    }
    // The card model is not handed the block here, so nothing is written.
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
    // The data time-out covers the card's busy time too.
    CheckDataTimeout(true);
    WaitOutBusy(at);
    return;
  case Phase::WriteBusy:
    // Ends the transfer for the controller only. MMCHS_PSTATE goes on showing DAT0 low for as long
    // as the card reports itself busy.
    if (busyTimedOut_) {
      busyTimedOut_ = false;
      SetPhase(Phase::None, 0);
      Raise(DTO); // the card programs on and lets DAT0 go when it is done
      return;
    }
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
  // The buffer phases end in ReadData and WriteData, when the driver moves the last word.
  default:
    return;
  }
}

} // namespace vb

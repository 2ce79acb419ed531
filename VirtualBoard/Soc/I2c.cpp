/*
 * Simulates an I2C master and its traffic with attached devices, one wire phase at a time. A write
 * to I2C_CON with start and master set opens a transaction; AdvanceTo then calls Step at the end
 * of each phase, and Step picks the next byte, a hold or the stop. The host feeds and drains the
 * two FIFOs through I2C_DATA, which also resumes a held bus. active_ with an Idle wire means the
 * bus is held, waiting for the host; without active_ no transaction is open. remaining_ counts
 * bytes still to cross the wire, toWrite_ those the host has yet to supply.
 */
#include "Soc/I2c.h"

#include <algorithm>

#include "Base/Util.h"

namespace vb {

namespace {

using K = RegisterKind;
using I = I2cController;
// Most of the registers that date from the older interface take 16-bit accesses only, the newer
// ones 16 or 32 bits; I2C_DATA takes 8.
constexpr uint8_t kHalf = widths::W16, kHalfOrWord = widths::W16 | widths::W32;
constexpr uint8_t R = acts::OnRead, W = acts::OnWrite, RW = acts::Both;
// The event bits of the status and enable registers.
constexpr uint32_t kEvents = 0x7FFF;

// The events, each cleared by writing 1; bus busy follows the wires.
std::vector<FieldSpec> StatFields() {
  // Listed in bit order, since the position of a name becomes its bit number. BB at bit 12 is the
  // one field that a write can't clear.
  static constexpr const char* kNames[] = {"AL",   "NACK", "ARDY", "RRDY", "XRDY",
                                           "GC",   "STC",  "AERR", "BF",   "AAS",
                                           "XUDF", "ROVR", "BB",   "RDR",  "XDR"};
  std::vector<FieldSpec> fields;
  for (uint8_t bit = 0; bit < 15; ++bit)
    fields.push_back({BitField{I::STAT, kNames[bit], bit},
                      bit == 12 ? FieldKind::ReadOnly : FieldKind::WriteOneToClear});
  return fields;
}

// I2C_CON's fields; bits 14, 3 and 2 are reserved.
std::vector<FieldSpec> ConFields() {
  return {{BitField{I::CON, "I2C_EN", 15}}, {BitField{I::CON, "OPMODE", 12, 2}},
          {BitField{I::CON, "STB", 11}},    {BitField{I::CON, "MST", 10}},
          {BitField{I::CON, "TRX", 9}},     {BitField{I::CON, "XSA", 8}},
          {BitField{I::CON, "XOA", 4, 4}},  {BitField{I::CON, "STP", 1}},
          {BitField{I::CON, "STT", 0}}};
}

// The entries are positional: offset, name, access widths, kind, reset value, writable bits, a
// pointer left null, fields, behaviour and the pure-read mark. The behaviour must agree with the
// handlers set up in the constructor.
const RegisterMap kRegisters{
    "I2C controller 1",
    {
        {I::REVNB_LO, "I2C_REVNB_LO", kHalfOrWord, K::ReadOnly, 0x000B, 0},
        {I::REVNB_HI, "I2C_REVNB_HI", kHalfOrWord, K::ReadOnly, 0x5040, 0},
        // AUTOIDLE, SRST, ENAWAKEUP, IDLEMODE, CLKACTIVITY.
        {I::SYSC, "I2C_SYSC", kHalfOrWord, K::ReadWrite, 0, 0x031D, nullptr, {}, W},
        // An end-of-interrupt strobe: nothing stays.
        {I::EOI, "I2C_EOI", kHalfOrWord, K::ReadWrite, 0, 0},
        // The event registers of the newer interface show the same events as I2C_STAT and
        // I2C_IE.
        {I::IRQSTATUS_RAW,
         "I2C_IRQSTATUS_RAW",
         kHalfOrWord,
         K::ReadWrite,
         0,
         kEvents,
         nullptr,
         {},
         RW},
        {I::IRQSTATUS,
         "I2C_IRQSTATUS",
         kHalfOrWord,
         K::WriteOneToClear,
         0,
         kEvents,
         nullptr,
         {},
         RW},
        {I::IRQENABLE_SET,
         "I2C_IRQENABLE_SET",
         kHalfOrWord,
         K::ReadWrite,
         0,
         kEvents,
         nullptr,
         {},
         RW},
        {I::IRQENABLE_CLR,
         "I2C_IRQENABLE_CLR",
         kHalfOrWord,
         K::ReadWrite,
         0,
         kEvents,
         nullptr,
         {},
         RW},
        {I::WE, "I2C_WE", kHalfOrWord, K::ReadWrite, 0x636F, 0x636F},
        {I::DMARXENABLE_SET,
         "I2C_DMARXENABLE_SET",
         kHalfOrWord,
         K::ReadWrite,
         0,
         1,
         nullptr,
         {},
         W},
        {I::DMATXENABLE_SET,
         "I2C_DMATXENABLE_SET",
         kHalfOrWord,
         K::ReadWrite,
         0,
         1,
         nullptr,
         {},
         W},
        {I::DMARXENABLE_CLR,
         "I2C_DMARXENABLE_CLR",
         kHalfOrWord,
         K::ReadWrite,
         0,
         1,
         nullptr,
         {},
         RW},
        {I::DMATXENABLE_CLR,
         "I2C_DMATXENABLE_CLR",
         kHalfOrWord,
         K::ReadWrite,
         0,
         1,
         nullptr,
         {},
         RW},
        {I::DMARXWAKE_EN, "I2C_DMARXWAKE_EN", kHalfOrWord, K::ReadWrite, 0, 0x637F},
        {I::DMATXWAKE_EN, "I2C_DMATXWAKE_EN", kHalfOrWord, K::ReadWrite, 0, 0x637F},
        {I::IE, "I2C_IE", kHalf, K::ReadWrite, 0, kEvents},
        // Bus busy follows the wires.
        {I::STAT, "I2C_STAT", kHalf, K::WriteOneToClear, 0, kEvents & ~uint32_t{I::BB}, nullptr,
         StatFields(), acts::None, true},
        // Reset done, unless a soft reset runs.
        {I::SYSS, "I2C_SYSS", kHalf, K::ReadOnly, 0x0001, 0, nullptr, {}, R},
        // Thresholds and DMA enables; the FIFO clear bits read 0.
        {I::BUF,
         "I2C_BUF",
         kHalf,
         K::ReadWrite,
         0,
         0,
         nullptr,
         {{I::XTRSH}, {I::XDMA_EN}, {I::RTRSH}, {I::RDMA_EN}},
         W},
        {I::CNT, "I2C_CNT", kHalf, K::ReadWrite, 0, 0xFFFF, nullptr, {}, R},
        {I::DATA, "I2C_DATA", widths::W8, K::ReadWrite, 0, 0xFF, nullptr, {}, RW},
        {I::CON, "I2C_CON", kHalf, K::ReadWrite, 0, 0, nullptr, ConFields(), W},
        {I::OA, "I2C_OA", kHalf, K::ReadWrite, 0, 0x3FF},
        {I::SA, "I2C_SA", kHalf, K::ReadWrite, 0x3FF, 0x3FF},
        {I::PSC, "I2C_PSC", kHalf, K::ReadWrite, 0, 0xFF},
        {I::SCLL, "I2C_SCLL", kHalf, K::ReadWrite, 0, 0xFF},
        {I::SCLH, "I2C_SCLH", kHalf, K::ReadWrite, 0, 0xFF},
        // ST_EN, FREE, TMODE and SSB; the line levels are the pins' own.
        {I::SYSTEST, "I2C_SYSTEST", kHalf, K::ReadWrite, 0, 0xF800},
        // Both FIFOs empty.
        {I::BUFSTAT,
         "I2C_BUFSTAT",
         kHalf,
         K::ReadOnly,
         I::FIFODEPTH.Of(I::FifoDepthCode),
         0,
         nullptr,
         {{I::TXSTAT, FieldKind::ReadOnly},
          {I::RXSTAT, FieldKind::ReadOnly},
          {I::FIFODEPTH, FieldKind::ReadOnly}},
         R},
        {I::OA1, "I2C_OA1", kHalf, K::ReadWrite, 0, 0x3FF},
        {I::OA2, "I2C_OA2", kHalf, K::ReadWrite, 0, 0x3FF},
        {I::OA3, "I2C_OA3", kHalf, K::ReadWrite, 0, 0x3FF},
        {I::ACTOA, "I2C_ACTOA", kHalf, K::ReadOnly, 0, 0},
        {I::SBLOCK, "I2C_SBLOCK", kHalf, K::ReadWrite, 0, 0xF},
    }};

// Bits a phase takes on the wire: a start condition and the address byte with its acknowledge;
// a data byte with its acknowledge; a stop condition.
constexpr uint64_t kAddressBits = 10, kByteBits = 9, kStopBits = 1;

} // namespace

// Gives one line per transaction, such as "START 0x48 W [01 02] STOP". A refused address replaces
// the brackets with NACK, and a refused data byte still appears, followed by NACK inside the
// brackets.
std::string I2cTransaction::Format() const {
  std::string line = Str("START 0x%02X %c", address, read ? 'R' : 'W');
  if (addressNack) {
    line += " NACK";
  } else {
    line += " [";
    for (size_t i = 0; i < bytes.size(); ++i)
      line += Str(i ? " %02X" : "%02X", bytes[i]);
    if (dataNack)
      line += bytes.empty() ? "NACK" : " NACK";
    line += "]";
  }
  if (stopped)
    line += " STOP";
  return line;
}

I2cController::I2cController(VirtualClock& clock) : RegisterFile(kRegisters), clock_(clock) {
  clock_.Attach(*this);
  OnRead(DATA, [this] { return ReadData(); });
  OnWrite(DATA, [this](uint32_t value) { WriteData(static_cast<uint8_t>(value)); });
  // During a transaction the count register shows the bytes still to go; afterwards it shows the
  // programmed count again.
  OnRead(CNT, [this] { return active_ ? static_cast<uint16_t>(remaining_) : Cnt(); });
  OnWrite(CON, [this](uint32_t value) { WriteCon(static_cast<uint16_t>(value)); });
  OnWrite(SYSC, [this](uint32_t value) {
    if (value & SRST.Mask())
      SoftReset();
    else
      Store(SYSC, value);
  });
  OnRead(SYSS, [this] { return Resetting() ? 0u : RDONE.Mask(); });
  OnWrite(BUF, [this](uint32_t value) { WriteBuf(value); });
  OnRead(BUFSTAT, [this] { return BufStat(); });
  // The newer event interface: the same events and enables as I2C_STAT and I2C_IE.
  OnRead(IRQSTATUS_RAW, [this] { return uint32_t{Stat()}; });
  // Bus busy is masked out, so the host can raise test events but can't fake a taken bus.
  OnWrite(IRQSTATUS_RAW, [this](uint32_t value) { SetStatBits(value & kEvents & ~BB); });
  OnRead(IRQSTATUS, [this] { return uint32_t{Stat()} & Ie(); });
  // Handed on to I2C_STAT, so that both interfaces clear the same events.
  OnWrite(IRQSTATUS, [this](uint32_t value) { Store(STAT, value); });
  OnRead(IRQENABLE_SET, [this] { return uint32_t{Ie()}; });
  OnWrite(IRQENABLE_SET, [this](uint32_t value) { Set(IE, Ie() | (value & kEvents)); });
  OnRead(IRQENABLE_CLR, [this] { return uint32_t{Ie()}; });
  OnWrite(IRQENABLE_CLR, [this](uint32_t value) { Set(IE, Ie() & ~value); });
  for (const auto& pair :
       {std::pair{DMARXENABLE_SET, DMARXENABLE_CLR}, std::pair{DMATXENABLE_SET, DMATXENABLE_CLR}}) {
    // The set register holds the state, and its clear partner reads and changes that same
    // register.
    const uint32_t set = pair.first, clear = pair.second;
    OnWrite(set, [this, set](uint32_t value) { Set(set, Get(set) | (value & 1)); });
    OnRead(clear, [this, set] { return Get(set); });
    OnWrite(clear, [this, set](uint32_t value) { Set(set, Get(set) & ~value); });
  }
  // Phases that are already due finish first, so the host sees the status and FIFOs of this
  // moment.
  BeforeAccess([this] { AdvanceTo(clock_.NowNs()); });
  // The returned text is the reason a write is lost; an empty one lets the write through.
  LoseWritesWhen([this](uint32_t) {
    return Resetting() ? std::string("the soft reset (I2C_SYSC SRST) ran") : std::string();
  });
}

// Abandon leaves received bytes in place, so they are dropped separately here. The running clock
// dividers go back to 0 too, and until resetUntilNs_ passes, writes are lost and I2C_SYSS reads 0.
void I2cController::SoftReset() {
  Abandon();
  rxFifo_.clear();
  ResetAll();
  runPsc_ = runScll_ = runSclh_ = 0;
  resetUntilNs_ = clock_.NowNs() + SoftResetNs;
}

void I2cController::MapOn(Bus& bus) {
  bus.Map("I2C controller 1", Base, Size, *this);
}

std::vector<std::string> I2cController::DecodedTrace() const {
  std::vector<std::string> lines;
  lines.reserve(transactions_.size());
  for (const auto& t : transactions_)
    lines.push_back(t.Format());
  return lines;
}

// Uses the divider values latched when the module was enabled, not the current registers. With PSC
// 23, SCLL 13 and SCLH 15 a bit takes (13 + 7 + 15 + 5) * 24 = 960 functional clock cycles. The
// result is rounded down to whole nanoseconds.
uint64_t I2cController::BitNs() const {
  // SCL low lasts SCLL + 7 and high SCLH + 5 periods of the prescaled clock.
  const uint64_t cycles = (uint64_t{runScll_} + 7 + runSclh_ + 5) * (uint64_t{runPsc_} + 1);
  return cycles * 1'000'000'000 / FunctionalClockHz;
}

uint64_t I2cController::SclLowNs() const {
  return (uint64_t{runScll_} + 7) * (uint64_t{runPsc_} + 1) * 1'000'000'000 / FunctionalClockHz;
}

uint64_t I2cController::SclHz() const {
  // Works from the rounded bit time: 2500 ns gives 400000 Hz.
  return 1'000'000'000 / BitNs();
}

void I2cController::AdvanceTo(uint64_t nowNs) {
  // One call may finish several phases. Step gets the phase's own end, not nowNs, so the next
  // phase starts exactly there and late calls don't stretch the traffic. The loop stops when the
  // bus is held or the transaction ends.
  while (active_ && wire_ != Wire::Idle && wireEndNs_ <= nowNs)
    Step(wireEndNs_);
}

uint8_t I2cController::ReadData() {
  // An empty FIFO is not fatal: the read is counted and noted, and the host gets the last byte
  // read once more.
  if (rxFifo_.empty()) {
    ++stray_;
    Note("no received byte to read");
    return lastRead_;
  }
  lastRead_ = rxFifo_.front();
  rxFifo_.pop_front();
  // Raises the receive event again if enough bytes are left, so a host that clears the event and
  // reads only some of them is told about the rest.
  OfferBytes();
  // A bus held for want of room goes on.
  if (active_ && wire_ == Wire::Idle && remaining_ > 0)
    NextByte(clock_.NowNs());
  return lastRead_;
}

void I2cController::WriteData(uint8_t value) {
  // Bytes are taken only inside a write transaction and only up to its count, so data written
  // before the start is lost.
  if (!active_ || Current().read || toWrite_ == 0) {
    ++stray_;
    Note("no byte wanted: lost");
    return;
  }
  if (txFifo_.size() >= FifoDepth) {
    Violation(Str("I2C_DATA was written with the transmit FIFO full (%u bytes): 0x%02X is lost",
                  FifoDepth, value));
    return;
  }
  txFifo_.push_back(value);
  // Counted on entry to the FIFO, while remaining_ falls only once the device has acknowledged the
  // byte.
  --toWrite_;
  // A bus held for want of a byte takes it at once.
  if (wire_ == Wire::Idle && device_)
    NextByte(clock_.NowNs());
  else
    OfferRoom();
}

void I2cController::WriteBuf(uint32_t value) {
  Store(BUF, value);
  if (TXFIFO_CLR.Get(value)) {
    // The dropped bytes never reached the wire, so the host owes them again; without this the
    // transaction would wait for bytes that WriteData refuses.
    toWrite_ += static_cast<uint32_t>(txFifo_.size());
    txFifo_.clear();
  }
  if (RXFIFO_CLR.Get(value))
    rxFifo_.clear();
}

uint32_t I2cController::BufStat() const {
  // Limited to the width of the field, as the count can be larger than TXSTAT can show.
  const uint32_t toWrite = std::min<uint32_t>(toWrite_, TXSTAT.Mask() >> TXSTAT.lsb);
  return FIFODEPTH.Of(FifoDepthCode) | TXSTAT.Of(toWrite) |
         RXSTAT.Of(static_cast<uint32_t>(rxFifo_.size()));
}

void I2cController::OfferRoom() {
  const uint32_t room = FifoDepth - static_cast<uint32_t>(txFifo_.size());
  // XRDY asks for a full threshold of bytes, XDR for a shorter tail. With a threshold of 4 and 6
  // bytes to send, XRDY comes first; after 4 are written, XDR asks for the last 2 once there is
  // room for both.
  if (toWrite_ >= TxThreshold() && room >= TxThreshold())
    Raise(XRDY);
  else if (toWrite_ > 0 && toWrite_ < TxThreshold() && room >= toWrite_)
    Raise(XDR);
}

void I2cController::OfferBytes() {
  const uint32_t level = static_cast<uint32_t>(rxFifo_.size());
  // Bytes below the threshold are announced only when no more will come: with a threshold of 4 and
  // 6 bytes to receive, RRDY covers the first 4 and RDR the last 2.
  if (level >= RxThreshold())
    Raise(RRDY);
  else if (level > 0 && remaining_ == 0)
    Raise(RDR);
}

void I2cController::WriteCon(uint16_t value) {
  const bool wasEnabled = (Con() & I2C_EN) != 0;
  Store(CON, value);
  if (!(value & I2C_EN)) {
    // Disabling the module resets its state machine and its status.
    Abandon();
    // Abandon keeps received bytes and most status bits, so both are cleared here. Start and stop
    // requests written together with the disable are dropped as well.
    rxFifo_.clear();
    Set(STAT, 0);
    ClearCon(STT | STP);
    return;
  }
  if (!wasEnabled) {
    // The dividers are latched on the change from disabled to enabled; writes to them while the
    // module runs take effect at the next enable.
    runPsc_ = Psc();
    runScll_ = Scll();
    runSclh_ = Sclh();
  }
  // A start without master mode is stored but opens no transaction.
  if ((value & STT) && (value & MST))
    StartTransaction(clock_.NowNs());
}

void I2cController::StartTransaction(uint64_t now) {
  // A start while a transaction is still open leaves that one unfinished on the wires.
  transactions_.push_back({});
  // Address, direction and count are taken now, so later register writes don't alter the
  // transaction under way.
  Current().address = static_cast<uint8_t>(SA_7BIT.Get(Sa()));
  Current().read = !(Con() & TRX);
  // The start request is used up at once, while the stop request stays set until BeginStop looks
  // at it.
  ClearCon(STT);
  active_ = true;
  completed_ = false;
  txFifo_.clear();
  rxFifo_.clear();
  device_ = nullptr;
  remaining_ = Cnt();
  // For a read the host owes no bytes, so OfferRoom below raises nothing.
  toWrite_ = Current().read ? 0 : Cnt();
  SetStatBits(BB);
  wire_ = Wire::Address;
  wireEndNs_ = now + WireNs(kAddressBits);
  if (wave_)
    wave_->Begin(now);
  // Transmit: the FIFO takes bytes while the address goes out.
  OfferRoom();
}

// Completes the phase that ended at `at` and chooses what follows. The device, the FIFOs and the
// counters are touched here, at the end of the phase.
void I2cController::Step(uint64_t at) {
  switch (wire_) {
  case Wire::Address: {
    I2cTransaction& t = Current();
    // The first device that can follow the clock and accepts the address gets the transaction. The
    // speed is tested first, so a device that is too slow doesn't even see the start.
    for (I2cDevice* d : devices_)
      if (SclHz() <= d->MaxClockHz() && d->Start(t.address, t.read)) {
        device_ = d;
        // Noted only while notes_ is empty, so repeated transactions don't pile up the same
        // remark.
        if (SclHz() > d->RatedClockHz() && notes_.empty())
          notes_.push_back(Str("SCL runs at %llu Hz, beyond the %llu Hz that slave 0x%02X is rated "
                               "for without the high-speed handshake; it answers here",
                               static_cast<unsigned long long>(SclHz()),
                               static_cast<unsigned long long>(d->RatedClockHz()), t.address));
        break;
      }
    if (wave_)
      wave_->Address(BitNs(), SclLowNs(), t.address, t.read, device_ != nullptr);
    if (!device_) {
      t.addressNack = true;
      Raise(NACK);
      // False means not completed: the stop still goes out if requested, but no ARDY follows.
      BeginStop(at, false);
    } else if (remaining_ == 0) {
      BeginStop(at, true);
    } else {
      NextByte(at);
    }
    return;
  }
  case Wire::Byte: {
    I2cTransaction& t = Current();
    if (!t.read) {
      t.bytes.push_back(shift_);
      // The device has already received the byte when an injected fault turns its acknowledge into
      // a refusal. A refused byte is recorded but stays counted in remaining_.
      bool ack = device_->WriteByte(t.address, shift_);
      if (faults_.nackByte.Strike())
        ack = false;
      if (wave_)
        wave_->Byte(BitNs(), SclLowNs(), shift_, ack);
      if (!ack) {
        t.dataNack = true;
        Raise(NACK);
        BeginStop(at, false);
        return;
      }
      if (--remaining_ == 0)
        BeginStop(at, true);
      else
        NextByte(at);
      return;
    }
    const uint8_t byte = device_->ReadByte(t.address);
    t.bytes.push_back(byte);
    // Lowered before OfferBytes, which needs to see 0 to announce a short tail with RDR.
    --remaining_;
    const bool last = remaining_ == 0;
    if (wave_)
      wave_->Byte(BitNs(), SclLowNs(), byte, !last); // the master refuses the last byte
    rxFifo_.push_back(byte);
    OfferBytes();
    if (last)
      BeginStop(at, true); // the master refuses the last byte and stops
    else
      NextByte(at);
    return;
  }
  case Wire::Stop:
    if (wave_)
      wave_->Stop(BitNs(), SclLowNs());
    // Bus busy falls before ARDY is raised, so a host woken by ARDY finds the bus free. The device
    // is told of the stop before Abandon forgets it.
    ClearStat(BB);
    Current().stopped = true;
    if (device_)
      device_->Stop(Current().address);
    if (completed_)
      Raise(ARDY);
    Abandon();
    return;
  case Wire::Idle:
    return;
  }
}

// Starts the next byte, or leaves the wire Idle with active_ still set when the host has to act
// first. ReadData and WriteData call this again with the current time, so the wait lengthens the
// transaction.
void I2cController::NextByte(uint64_t at) {
  if (Current().read) {
    // Timeless wires would outrun any driver: a byte waits until the last one was read.
    if (timeless_ && !rxFifo_.empty()) {
      wire_ = Wire::Idle;
      return;
    }
    // The byte is not fetched from the device until there is room, so nothing received is
    // overwritten.
    if (rxFifo_.size() >= FifoDepth) {
      // SCL held low until the driver makes room.
      wire_ = Wire::Idle;
      Raise(ROVR);
      return;
    }
    wire_ = Wire::Byte;
    wireEndNs_ = at + WireNs(kByteBits);
    if (wave_)
      wave_->Begin(at);
    return;
  }
  if (txFifo_.empty()) {
    wire_ = Wire::Idle; // SCL held low until the host writes the next byte
    Raise(XUDF);
    return;
  }
  // Taken out of the FIFO now but handed to the device only when the phase ends, so clearing the
  // FIFO in between doesn't recall it.
  shift_ = txFifo_.front();
  txFifo_.pop_front();
  wire_ = Wire::Byte;
  wireEndNs_ = at + WireNs(kByteBits);
  if (wave_)
    wave_->Begin(at);
  // A place has just come free, so the host may be asked for more.
  OfferRoom();
}

void I2cController::BeginStop(uint64_t at, bool completed) {
  // Remembered across the stop phase, since ARDY must wait until the stop is on the wires.
  completed_ = completed;
  // Looked at only now, so the host may still request the stop while bytes are moving.
  if (Con() & STP) {
    ClearCon(STP);
    wire_ = Wire::Stop;
    wireEndNs_ = at + kStopBits * BitNs();
    if (wave_)
      wave_->Begin(at);
    return;
  }
  // No stop asked for: the transaction is over, the bus stays taken.
  if (completed)
    Raise(ARDY);
  // BB stays set, and a later start request can go on from here as a repeated start.
  Abandon();
}

// Ends the transaction on the controller's side, from a finished one as well as from a disable or
// a reset. Received bytes stay in rxFifo_ so that the host can read them after the stop; callers
// that want them gone clear them.
void I2cController::Abandon() {
  if (wave_)
    wave_->End(); // a phase cut short leaves the wires as they were
  // The transmit request ends with the transaction.
  ClearStat(XRDY);
  active_ = false;
  wire_ = Wire::Idle;
  txFifo_.clear();
  toWrite_ = 0;
  device_ = nullptr;
}

} // namespace vb

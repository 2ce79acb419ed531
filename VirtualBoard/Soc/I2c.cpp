#include "Soc/I2c.h"

#include "Base/Util.h"

namespace vb {

namespace {

using K = RegisterKind;
constexpr uint8_t kHalf = widths::W16;

const RegisterMap kRegisters{
    "I2C controller 1",
    {
        {I2cController::IE, "I2C_IE", kHalf, K::ReadWrite, 0, 0x7FFF},
        {I2cController::STAT, "I2C_STAT", kHalf, K::WriteOneToClear, 0, 0x7FFF, nullptr, true},
        {I2cController::SYSS, "I2C_SYSS", kHalf, K::ReadOnly, 0x0001, 0},
        {I2cController::CNT, "I2C_CNT", kHalf, K::ReadWrite, 0, 0xFFFF},
        {I2cController::DATA, "I2C_DATA", widths::W8, K::ReadWrite, 0, 0xFF},
        {I2cController::CON, "I2C_CON", kHalf, K::ReadWrite, 0, 0xFFFF},
        {I2cController::OA, "I2C_OA", kHalf, K::ReadWrite, 0, 0x3FF},
        {I2cController::SA, "I2C_SA", kHalf, K::ReadWrite, 0x3FF, 0x3FF},
        {I2cController::PSC, "I2C_PSC", kHalf, K::ReadWrite, 0, 0xFF},
        {I2cController::SCLL, "I2C_SCLL", kHalf, K::ReadWrite, 0, 0xFF},
        {I2cController::SCLH, "I2C_SCLH", kHalf, K::ReadWrite, 0, 0xFF},
    }};

// Bits a phase takes on the wire: a start condition and the address byte with its acknowledge;
// a data byte with its acknowledge; a stop condition.
constexpr uint64_t kAddressBits = 10, kByteBits = 9, kStopBits = 1;

} // namespace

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

I2cController::I2cController(VirtualClock& clock) : clock_(clock) {
  clock_.Attach(*this);
}

const RegisterMap* I2cController::Registers() const {
  return &kRegisters;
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

uint64_t I2cController::BitNs() const {
  // SCL low lasts SCLL + 7 and high SCLH + 5 periods of the prescaled clock.
  const uint64_t cycles = (uint64_t{runScll_} + 7 + runSclh_ + 5) * (uint64_t{runPsc_} + 1);
  return cycles * 1'000'000'000 / FunctionalClockHz;
}

uint64_t I2cController::SclLowNs() const {
  return (uint64_t{runScll_} + 7) * (uint64_t{runPsc_} + 1) * 1'000'000'000 / FunctionalClockHz;
}

uint64_t I2cController::SclHz() const {
  return 1'000'000'000 / BitNs();
}

void I2cController::AdvanceTo(uint64_t nowNs) {
  while (active_ && wire_ != Wire::Idle && wireEndNs_ <= nowNs)
    Step(wireEndNs_);
}

uint32_t I2cController::Read(uint32_t offset, unsigned) {
  AdvanceTo(clock_.NowNs());
  switch (offset) {
  case DATA: {
    if (!haveByte_) {
      ++stray_;
      Note("no received byte to read");
      return rx_;
    }
    const uint8_t value = rx_;
    haveByte_ = false;
    if (shiftFull_) {
      // The byte the bus held back moves up, and the bus goes on.
      rx_ = shift_;
      shiftFull_ = false;
      haveByte_ = true;
      Raise(RRDY);
    }
    if (active_ && wire_ == Wire::Idle && remaining_ > 0)
      NextByte(clock_.NowNs());
    return value;
  }
  case IE:
    return ie_;
  case STAT:
    return stat_;
  case SYSS:
    return 0x0001; // reset done
  case CNT:
    return active_ ? static_cast<uint16_t>(remaining_) : cnt_;
  case CON:
    return con_;
  case OA:
    return oa_;
  case SA:
    return sa_;
  case PSC:
    return psc_;
  case SCLL:
    return scll_;
  case SCLH:
    return sclh_;
  default:
    return 0;
  }
}

void I2cController::Write(uint32_t offset, unsigned, uint32_t value) {
  const uint64_t now = clock_.NowNs();
  AdvanceTo(now);
  const auto v = static_cast<uint16_t>(value & kRegisters.At(offset).writable);
  switch (offset) {
  case DATA:
    if (!active_ || Current().read || toWrite_ == 0 || holding_) {
      ++stray_;
      Note("no byte wanted: lost");
      return;
    }
    holding_ = true;
    holdingByte_ = static_cast<uint8_t>(v);
    --toWrite_;
    // A bus held for want of a byte takes it at once.
    if (wire_ == Wire::Idle && device_)
      NextByte(now);
    return;
  case IE:
    ie_ = v;
    return;
  case STAT:
    // Write 1 to clear; bus busy follows the wires.
    stat_ &= static_cast<uint16_t>(~(v & ~BB));
    return;
  case CNT:
    cnt_ = v;
    return;
  case CON: {
    const bool wasEnabled = (con_ & I2C_EN) != 0;
    con_ = v;
    if (!(con_ & I2C_EN)) {
      // Disabling the module resets its state machine and its status.
      Abandon();
      haveByte_ = shiftFull_ = false;
      stat_ = 0;
      con_ &= static_cast<uint16_t>(~(STT | STP));
      return;
    }
    if (!wasEnabled) {
      runPsc_ = psc_;
      runScll_ = scll_;
      runSclh_ = sclh_;
    }
    if ((con_ & STT) && (con_ & MST))
      StartTransaction(now);
    return;
  }
  case OA:
    oa_ = v;
    return;
  case SA:
    sa_ = v;
    return;
  case PSC:
    psc_ = v;
    return;
  case SCLL:
    scll_ = v;
    return;
  case SCLH:
    sclh_ = v;
    return;
  default:
    return;
  }
}

void I2cController::StartTransaction(uint64_t now) {
  // A start while a transaction is still open leaves that one unfinished on the wires.
  transactions_.push_back({});
  Current().address = static_cast<uint8_t>(sa_ & 0x7F);
  Current().read = !(con_ & TRX);
  con_ &= static_cast<uint16_t>(~STT);
  active_ = true;
  completed_ = false;
  holding_ = haveByte_ = shiftFull_ = false;
  device_ = nullptr;
  remaining_ = cnt_;
  toWrite_ = Current().read ? 0 : cnt_;
  stat_ |= BB;
  wire_ = Wire::Address;
  wireEndNs_ = now + WireNs(kAddressBits);
  if (wave_)
    wave_->Begin(now);
  // Transmit: the register takes the first byte while the address goes out.
  if (toWrite_ > 0)
    Raise(XRDY);
}

void I2cController::Step(uint64_t at) {
  switch (wire_) {
  case Wire::Address: {
    I2cTransaction& t = Current();
    for (I2cDevice* d : devices_)
      if (SclHz() <= d->MaxClockHz() && d->Start(t.address, t.read)) {
        device_ = d;
        break;
      }
    if (wave_)
      wave_->Address(BitNs(), SclLowNs(), t.address, t.read, device_ != nullptr);
    if (!device_) {
      t.addressNack = true;
      Raise(NACK);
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
    --remaining_;
    const bool last = remaining_ == 0;
    if (wave_)
      wave_->Byte(BitNs(), SclLowNs(), byte, !last); // the master refuses the last byte
    if (!haveByte_) {
      rx_ = byte;
      haveByte_ = true;
      Raise(RRDY);
    } else {
      shift_ = byte;
      shiftFull_ = true;
    }
    if (last)
      BeginStop(at, true); // the master refuses the last byte and stops
    else if (shiftFull_)
      wire_ = Wire::Idle; // the bus waits until the data register has room
    else
      NextByte(at);
    return;
  }
  case Wire::Stop:
    if (wave_)
      wave_->Stop(BitNs(), SclLowNs());
    stat_ &= static_cast<uint16_t>(~BB);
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

void I2cController::NextByte(uint64_t at) {
  if (Current().read) {
    // Timeless wires would outrun any driver: a byte waits until the last one was read.
    if (timeless_ && haveByte_) {
      wire_ = Wire::Idle;
      return;
    }
    wire_ = Wire::Byte;
    wireEndNs_ = at + WireNs(kByteBits);
    if (wave_)
      wave_->Begin(at);
    return;
  }
  if (!holding_) {
    wire_ = Wire::Idle; // SCL held low until the host writes the next byte
    return;
  }
  shift_ = holdingByte_;
  holding_ = false;
  wire_ = Wire::Byte;
  wireEndNs_ = at + WireNs(kByteBits);
  if (wave_)
    wave_->Begin(at);
  if (toWrite_ > 0)
    Raise(XRDY);
}

void I2cController::BeginStop(uint64_t at, bool completed) {
  completed_ = completed;
  if (con_ & STP) {
    con_ &= static_cast<uint16_t>(~STP);
    wire_ = Wire::Stop;
    wireEndNs_ = at + kStopBits * BitNs();
    if (wave_)
      wave_->Begin(at);
    return;
  }
  // No stop asked for: the transaction is over, the bus stays taken.
  if (completed)
    Raise(ARDY);
  Abandon();
}

void I2cController::Abandon() {
  if (wave_)
    wave_->End(); // a phase cut short leaves the wires as they were
  // The transmit request ends with the transaction.
  stat_ &= static_cast<uint16_t>(~XRDY);
  active_ = false;
  wire_ = Wire::Idle;
  holding_ = false;
  toWrite_ = 0;
  device_ = nullptr;
}

} // namespace vb

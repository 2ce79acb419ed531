#include "Soc/I2c.h"

#include "Base/Util.h"

namespace vb {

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

uint32_t I2cController::Read(uint32_t offset, unsigned width) {
  if (offset == DATA) {
    if (width != 1)
      throw BusFault(Str("bus fault: I2C_DATA takes 8-bit accesses, not %u-bit", width * 8));
    if (!active_ || !device_ || !haveByte_) {
      ++stray_;
      return rx_;
    }
    uint8_t value = rx_;
    haveByte_ = false;
    if (--remaining_ == 0) {
      Complete();
    } else {
      rx_ = device_->ReadByte(Current().address);
      Current().bytes.push_back(rx_);
      haveByte_ = true;
      Raise(RRDY);
    }
    return value;
  }
  if (width != 2)
    throw BusFault(
        Str("bus fault: I2C register 0x%02X takes 16-bit accesses, not %u-bit", offset, width * 8));
  switch (offset) {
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
    throw BusFault(Str("bus fault: the I2C controller has no register at offset 0x%02X", offset));
  }
}

void I2cController::Write(uint32_t offset, unsigned width, uint32_t value) {
  if (offset == DATA) {
    if (width != 1)
      throw BusFault(Str("bus fault: I2C_DATA takes 8-bit accesses, not %u-bit", width * 8));
    if (!active_ || Current().read || !wantByte_) {
      ++stray_;
      return;
    }
    wantByte_ = false;
    // The address goes out ahead of the first byte.
    if (!addressed_ && !AddressPhase())
      return;
    auto byte = static_cast<uint8_t>(value);
    Current().bytes.push_back(byte);
    bool ack = device_->WriteByte(Current().address, byte);
    if (nackAt_ && --nackAt_ == 0)
      ack = false;
    if (!ack) {
      Current().dataNack = true;
      Refuse();
      return;
    }
    if (--remaining_ == 0) {
      Complete();
    } else {
      wantByte_ = true;
      Raise(XRDY);
    }
    return;
  }
  if (width != 2)
    throw BusFault(
        Str("bus fault: I2C register 0x%02X takes 16-bit accesses, not %u-bit", offset, width * 8));
  auto v = static_cast<uint16_t>(value);
  switch (offset) {
  case IE:
    ie_ = v & 0x7FFF;
    return;
  case STAT:
    // Write 1 to clear; bus busy follows the wires.
    stat_ &= static_cast<uint16_t>(~(v & ~BB));
    return;
  case CNT:
    cnt_ = v;
    return;
  case CON:
    con_ = v;
    if (!(con_ & I2C_EN)) {
      // Disabling the module resets its state machine and its status.
      active_ = false;
      stat_ = 0;
      con_ &= static_cast<uint16_t>(~(STT | STP));
      return;
    }
    if ((con_ & STT) && (con_ & MST))
      StartTransaction();
    return;
  case OA:
    oa_ = v & 0x3FF;
    return;
  case SA:
    sa_ = v & 0x3FF;
    return;
  case PSC:
    psc_ = v & 0xFF;
    return;
  case SCLL:
    scll_ = v;
    return;
  case SCLH:
    sclh_ = v;
    return;
  default:
    throw BusFault(Str("bus fault: the I2C controller has no register at offset 0x%02X", offset));
  }
}

void I2cController::StartTransaction() {
  // A start while a transaction is still open leaves that one unfinished on the wires.
  transactions_.push_back({});
  Current().address = static_cast<uint8_t>(sa_ & 0x7F);
  Current().read = !(con_ & TRX);
  con_ &= static_cast<uint16_t>(~STT);
  active_ = true;
  addressed_ = false;
  wantByte_ = false;
  haveByte_ = false;
  device_ = nullptr;
  remaining_ = cnt_;
  stat_ |= BB;

  if (Current().read || remaining_ == 0) {
    if (!AddressPhase())
      return;
    if (remaining_ == 0) {
      Complete();
      return;
    }
    rx_ = device_->ReadByte(Current().address);
    Current().bytes.push_back(rx_);
    haveByte_ = true;
    Raise(RRDY);
    return;
  }
  // Transmit: the controller asks for the first byte before the address goes out.
  wantByte_ = true;
  Raise(XRDY);
}

bool I2cController::AddressPhase() {
  for (I2cDevice* d : devices_) {
    if (d->Start(Current().address, Current().read)) {
      device_ = d;
      addressed_ = true;
      return true;
    }
  }
  Current().addressNack = true;
  Refuse();
  return false;
}

void I2cController::Refuse() {
  stat_ |= NACK;
  EndWire();
}

void I2cController::Complete() {
  Raise(ARDY);
  EndWire();
}

void I2cController::EndWire() {
  active_ = false;
  wantByte_ = false;
  haveByte_ = false;
  if (con_ & STP) {
    con_ &= static_cast<uint16_t>(~STP);
    Current().stopped = true;
    stat_ &= static_cast<uint16_t>(~BB);
    if (device_)
      device_->Stop(Current().address);
  }
  device_ = nullptr;
}

} // namespace vb

/*
 * Keeps the PMIC's register banks behind its I2C slave addresses and derives the SD slot's supply
 * state from them. In a write transaction the first byte goes to the bank's pointer and later ones
 * to registers; reads go through Register, which overlays the live card-detect bit. Bus writes and
 * SetRegister both compare the slot supply before and after the store, so after its first call the
 * listener hears only of changes.
 */
#include "Soc/Pmic.h"

#include <stdexcept>

#include "Base/Util.h"

namespace vb {

Pmic::Pmic() {
  // Reset values the drivers read back: the panel supply bit is set on top of 0xA1.
  SetRegister(PANEL_SUPPLY_C, 0xA1);
}

int Pmic::Index(uint8_t slave) {
  for (size_t i = 0; i < Slaves.size(); ++i)
    if (Slaves[i] == slave)
      return static_cast<int>(i);
  return -1;
}

bool Pmic::Start(uint8_t address, bool read) {
  if (faults_.silent || Index(address) < 0)
    return false;
  // A read continues from where the pointer stands; a write sets it with its first byte.
  if (!read)
    BankOf(address).pointerSet = false;
  return true;
}

// With a clock, a supply switched on at 1,000,000 ns counts as up from 1,200,000 ns.
bool Pmic::SlotSupplyAt3V0() const {
  return SlotSupplyOn3V0() && (!clock_ || clock_->NowNs() >= slotSupplyOnNs_ + SlotSupplyRampNs);
}

void Pmic::SetSlotSupplyListener(SupplyListener listener) {
  supplyListener_ = std::move(listener);
  if (supplyListener_)
    supplyListener_(SlotSupplyOn3V0(), NowNs(), slotSupplyOnNs_ + (clock_ ? SlotSupplyRampNs : 0));
}

void Pmic::SlotSupplyWritten(bool wasOn) {
  const bool on = SlotSupplyOn3V0();
  // Writing 0x15 again while the supply is on neither restarts the ramp nor calls the listener.
  if (on == wasOn)
    return;
  const uint64_t now = NowNs();
  if (on)
    slotSupplyOnNs_ = now;
  if (supplyListener_)
    supplyListener_(on, now, on && clock_ ? now + SlotSupplyRampNs : now);
}

bool Pmic::WriteByte(uint8_t address, uint8_t value) {
  Bank& bank = BankOf(address);
  if (!bank.pointerSet) {
    bank.pointer = value;
    bank.pointerSet = true;
    return true;
  }
  uint16_t reg = static_cast<uint16_t>((address << 8) | bank.pointer);
  // Taken before the store, because the supply state is computed from the registers being
  // overwritten.
  const bool supplyWasOn = SlotSupplyOn3V0();
  bank.regs[bank.pointer] = value;
  SlotSupplyWritten(supplyWasOn);
  writes_.push_back({reg, value, tpl_ ? tpl_() : uint8_t{0}});
  // The 8-bit pointer wraps from 0xFF to 0x00 and stays in the same slave's bank.
  ++bank.pointer;
  return true;
}

uint8_t Pmic::ReadByte(uint8_t address) {
  Bank& bank = BankOf(address);
  uint8_t value = Register(static_cast<uint16_t>((address << 8) | bank.pointer));
  ++bank.pointer;
  return value;
}

void Pmic::Stop(uint8_t address) {
  BankOf(address).pointerSet = false;
}

uint8_t Pmic::Register(uint16_t reg) const {
  int i = Index(static_cast<uint8_t>(reg >> 8));
  if (i < 0)
    throw std::out_of_range(Str("the PMIC has no slave address 0x%02X", reg >> 8));
  uint8_t value = banks_[static_cast<size_t>(i)].regs[reg & 0xFF];
  if (reg == NO_CARD.offset)
    value = static_cast<uint8_t>(NO_CARD.Put(value, !cardInserted_));
  return value;
}

void Pmic::SetRegister(uint16_t reg, uint8_t value) {
  int i = Index(static_cast<uint8_t>(reg >> 8));
  if (i < 0)
    throw std::out_of_range(Str("the PMIC has no slave address 0x%02X", reg >> 8));
  const bool supplyWasOn = SlotSupplyOn3V0();
  banks_[static_cast<size_t>(i)].regs[reg & 0xFF] = value;
  SlotSupplyWritten(supplyWasOn);
}

uint8_t Pmic::Pointer(uint8_t slave) const {
  // Checked first because BankOf uses Index's result unchecked, and -1 lies outside the banks.
  if (Index(slave) < 0)
    throw std::out_of_range(Str("the PMIC has no slave address 0x%02X", slave));
  return BankOf(slave).pointer;
}

} // namespace vb

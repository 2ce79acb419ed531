#include "Soc/ControlModule.h"

#include "Base/Util.h"

namespace vb {

namespace {

// Reset values with the console pins muxed away from the UART (mode 7, safe mode) and the I/O
// cells of the card slot unpowered, so that the drivers' read-modify-writes have something to
// change.
const RegisterMap kControlModule{
    "the control module",
    {
        {ControlModule::ConsolePad - ControlModule::Base,
         "CONTROL_CORE_PAD0_UART3_RX_IRRX_PAD1_UART3_TX_IRTX", widths::W32, RegisterKind::ReadWrite,
         0x01070107},
        // VMODE_ERROR (bit 23) is the bias cell's own flag; writes do not reach it.
        {ControlModule::PbiasLite - ControlModule::Base, "CONTROL_PBIASLITE", widths::W32,
         RegisterKind::ReadWrite, 0x02000000, ~ControlModule::PbiasVmodeError},
    }};

const RegisterMap kClockControl{
    "the clock control",
    {
        // IDLEST (bits 17:16) reads 3, the module disabled, after reset.
        {ClockControl::Uart3Clock - ClockControl::Base, "CM_L4PER_UART3_CLKCTRL", widths::W32,
         RegisterKind::ReadWrite, 0x00030000},
    }};

} // namespace

RegisterFile::RegisterFile(uint32_t base, const RegisterMap& registers)
    : base_(base), registers_(registers) {
  for (const Register& reg : registers_.All())
    regs_[reg.offset] = reg.reset;
}

uint32_t RegisterFile::Read(uint32_t offset, unsigned) {
  return Shown(offset, regs_.at(offset));
}

void RegisterFile::Write(uint32_t offset, unsigned, uint32_t value) {
  const uint32_t old = regs_.at(offset);
  const uint32_t writable = registers_.At(offset).writable;
  regs_[offset] = (old & ~writable) | (value & writable);
}

uint32_t RegisterFile::At(uint32_t address) const {
  return Shown(address - base_, regs_.at(address - base_));
}

void RegisterFile::Set(uint32_t address, uint32_t value) {
  regs_.at(address - base_) = value;
}

ControlModule::ControlModule() : RegisterFile(Base, kControlModule) {}

bool ControlModule::MmcIoCellsPowered() const {
  uint32_t v = At(PbiasLite);
  return (v & Mmc1Pwrdnz) && (v & PbiasPwrdnz) && (v & PbiasVmode3V0) && !(v & PbiasHizMode);
}

uint32_t ControlModule::Shown(uint32_t offset, uint32_t stored) const {
  if (offset == PbiasLite - Base && faults_.pbiasVmodeError)
    return stored | PbiasVmodeError;
  return stored;
}

ClockControl::ClockControl() : RegisterFile(Base, kClockControl) {}

} // namespace vb

#include "Soc/ControlModule.h"

#include "Base/Util.h"

namespace vb {

RegisterFile::RegisterFile(std::string name, uint32_t base,
                           std::map<uint32_t, uint32_t> resetValues)
    : name_(std::move(name)), base_(base), regs_(std::move(resetValues)) {}

uint32_t RegisterFile::Read(uint32_t offset, unsigned width) {
  if (width != 4)
    throw BusFault(Str("bus fault: %s register 0x%08X takes 32-bit accesses, not %u-byte",
                       name_.c_str(), base_ + offset, width));
  auto it = regs_.find(offset);
  return it == regs_.end() ? 0 : it->second;
}

void RegisterFile::Write(uint32_t offset, unsigned width, uint32_t value) {
  uint32_t old = Read(offset, width);
  regs_[offset] = OnWrite(offset, old, value);
}

uint32_t RegisterFile::At(uint32_t address) const {
  auto it = regs_.find(address - base_);
  return it == regs_.end() ? 0 : it->second;
}

void RegisterFile::Set(uint32_t address, uint32_t value) {
  regs_[address - base_] = value;
}

// Reset values with the console pins muxed away from the UART and the I/O cells of the card slot
// unpowered, so that the drivers' read-modify-writes have something to change.
ControlModule::ControlModule()
    : RegisterFile("control module", Base,
                   {{ConsolePad - Base, 0x01070107}, {PbiasLite - Base, 0x02000000}}) {}

bool ControlModule::MmcIoCellsPowered() const {
  uint32_t v = At(PbiasLite);
  return (v & Mmc1Pwrdnz) && (v & PbiasPwrdnz) && (v & PbiasVmode3V0) && !(v & PbiasHizMode);
}

void ControlModule::SetPbiasVmodeError(bool error) {
  vmodeError_ = error;
  uint32_t v = At(PbiasLite);
  Set(PbiasLite, error ? (v | PbiasVmodeError) : (v & ~PbiasVmodeError));
}

uint32_t ControlModule::OnWrite(uint32_t offset, uint32_t /*old*/, uint32_t value) {
  if (offset == PbiasLite - Base)
    value = vmodeError_ ? (value | PbiasVmodeError) : (value & ~PbiasVmodeError);
  return value;
}

ClockControl::ClockControl()
    : RegisterFile("clock control", Base, {{Uart3Clock - Base, 0x00030000}}) {}

} // namespace vb

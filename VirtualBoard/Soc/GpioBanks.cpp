#include "Soc/GpioBanks.h"

#include "Base/Util.h"

namespace vb {

namespace {
const RegisterMap kRegisters{
    "the GPIO bank",
    {
        {GpioBank::Revision, "GPIO_REVISION", widths::W32, RegisterKind::ReadOnly, 0x50600801, 0},
        {GpioBank::SysConfig, "GPIO_SYSCONFIG"},
        {GpioBank::OutputEnable, "GPIO_OE", widths::W32, RegisterKind::ReadWrite, 0xFFFFFFFF},
        {GpioBank::DataIn, "GPIO_DATAIN", widths::W32, RegisterKind::ReadOnly, 0, 0},
        {GpioBank::DataOut, "GPIO_DATAOUT"},
        {GpioBank::ClearDataOut, "GPIO_CLEARDATAOUT"},
        {GpioBank::SetDataOut, "GPIO_SETDATAOUT"},
    }};
} // namespace

const RegisterMap* GpioBank::Registers() const {
  return &kRegisters;
}

uint32_t GpioBank::Read(uint32_t offset, unsigned) {
  switch (offset) {
  case Revision:
    return kRegisters.At(Revision).reset;
  case SysConfig:
    return sysconfig;
  case OutputEnable:
    return outputEnable;
  case DataIn:
    return PinLevels();
  case DataOut:
  case ClearDataOut:
  case SetDataOut:
    return dataOut;
  default:
    return 0;
  }
}

void GpioBank::Write(uint32_t offset, unsigned, uint32_t value) {
  switch (offset) {
  case SysConfig:
    sysconfig = value;
    return;
  case OutputEnable:
    outputEnable = value;
    break;
  case DataOut:
    dataOut = value;
    break;
  case ClearDataOut:
    dataOut &= ~value;
    break;
  case SetDataOut:
    dataOut |= value;
    break;
  default:
    return;
  }
  ShowPins();
}

void GpioBanks::MapOn(Bus& bus) {
  for (unsigned i = 0; i < banks_.size(); ++i)
    bus.Map(Str("GPIO bank %u", i + 1), Bases[i], GpioBank::Size, banks_[i]);
}

void GpioBanks::SetInput(unsigned bank, unsigned pin, bool high) {
  uint32_t bit = uint32_t{1} << pin;
  auto& b = Bank(bank);
  b.inputLevels = high ? (b.inputLevels | bit) : (b.inputLevels & ~bit);
  b.ShowPins();
}

} // namespace vb

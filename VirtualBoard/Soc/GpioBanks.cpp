#include "Soc/GpioBanks.h"

#include "Base/Util.h"

namespace vb {

uint32_t GpioBank::Read(uint32_t offset, unsigned width) {
  if (width != 4)
    throw BusFault(Str("bus fault: GPIO register 0x%03X takes 32-bit accesses", offset));
  switch (offset) {
  case 0x00:
    return 0x50600801; // revision
  case 0x10:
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
    throw BusFault(Str("bus fault: the GPIO bank has no register at offset 0x%03X", offset));
  }
}

void GpioBank::Write(uint32_t offset, unsigned width, uint32_t value) {
  if (width != 4)
    throw BusFault(Str("bus fault: GPIO register 0x%03X takes 32-bit accesses", offset));
  switch (offset) {
  case 0x10:
    sysconfig = value;
    return;
  case OutputEnable:
    outputEnable = value;
    return;
  case DataOut:
    dataOut = value;
    return;
  case ClearDataOut:
    dataOut &= ~value;
    return;
  case SetDataOut:
    dataOut |= value;
    return;
  default:
    throw BusFault(Str("bus fault: GPIO register 0x%03X cannot be written", offset));
  }
}

void GpioBanks::MapOn(Bus& bus) {
  for (unsigned i = 0; i < banks_.size(); ++i)
    bus.Map(Str("GPIO bank %u", i + 1), Bases[i], GpioBank::Size, banks_[i]);
}

void GpioBanks::SetInput(unsigned bank, unsigned pin, bool high) {
  uint32_t bit = uint32_t{1} << pin;
  auto& b = Bank(bank);
  b.inputLevels = high ? (b.inputLevels | bit) : (b.inputLevels & ~bit);
}

} // namespace vb

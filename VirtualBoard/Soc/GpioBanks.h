// The six GPIO banks: output enable (1 = input), data in, data out with its set and clear
// registers, the interrupt and wake-up enables with theirs, a soft reset, and input levels that
// the outside world drives.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "Base/RegisterFile.h"
#include "Soc/Waves.h"

namespace vb {

class GpioBank final : public RegisterFile {
public:
  static constexpr uint32_t Size = 0x1000;
  // Register offsets.
  static constexpr uint32_t REVISION = 0x000, SYSCONFIG = 0x010, SYSSTATUS = 0x014,
                            IRQSTATUS1 = 0x018, IRQENABLE1 = 0x01C, WAKEUPENABLE = 0x020,
                            IRQSTATUS2 = 0x028, IRQENABLE2 = 0x02C, CTRL = 0x030, OE = 0x034,
                            DATAIN = 0x038, DATAOUT = 0x03C, LEVELDETECT0 = 0x040,
                            LEVELDETECT1 = 0x044, RISINGDETECT = 0x048, FALLINGDETECT = 0x04C,
                            DEBOUNCENABLE = 0x050, DEBOUNCINGTIME = 0x054, CLEARIRQENABLE1 = 0x060,
                            SETIRQENABLE1 = 0x064, CLEARIRQENABLE2 = 0x070, SETIRQENABLE2 = 0x074,
                            CLEARWKUENA = 0x080, SETWKUENA = 0x084, CLEARDATAOUT = 0x090,
                            SETDATAOUT = 0x094;
  // GPIO_SYSCONFIG, GPIO_SYSSTATUS, GPIO_CTRL, GPIO_DEBOUNCINGTIME. The other registers hold one
  // bit per pin (Pin()).
  static constexpr BitField AUTOIDLE{SYSCONFIG, "AUTOIDLE", 0},
      SOFTRESET{SYSCONFIG, "SOFTRESET", 1}, ENAWAKEUP{SYSCONFIG, "ENAWAKEUP", 2},
      IDLEMODE{SYSCONFIG, "IDLEMODE", 3, 2}, RESETDONE{SYSSTATUS, "RESETDONE", 0},
      DISABLEMODULE{CTRL, "DISABLEMODULE", 0}, GATINGRATIO{CTRL, "GATINGRATIO", 1, 2},
      DEBOUNCETIME{DEBOUNCINGTIME, "DEBOUNCETIME", 0, 8};
  // A pin's bit in the registers that hold one bit per pin; pins are numbered 0 to 31.
  static constexpr uint32_t Pin(unsigned pin) { return uint32_t{1} << pin; }

  GpioBank();

  uint32_t inputLevels = 0; // driven from outside on input pins

  uint32_t OutputEnable() const { return Get(OE); }
  uint32_t DataOut() const { return Get(DATAOUT); }
  // What the pin shows: the latch on outputs, the outside level on inputs.
  uint32_t PinLevels() const {
    return (DataOut() & ~OutputEnable()) | (inputLevels & OutputEnable());
  }

  // Where the pins' levels go for a waveform capture (null for none), as bank `number`.
  GpioWave* wave = nullptr;
  unsigned number = 0;
  // Who follows the pins (the panel on its enable line); empty for none.
  std::function<void()> onPins;
  void ShowPins() {
    if (wave)
      wave->Pins(number, PinLevels(), OutputEnable());
    if (onPins)
      onPins();
  }
};

class GpioBanks {
public:
  static constexpr std::array<uint32_t, 6> Bases = {0x48310000, 0x49050000, 0x49052000,
                                                    0x49054000, 0x49056000, 0x49058000};
  void MapOn(Bus& bus);
  // Banks are numbered 1 to 6.
  GpioBank& Bank(unsigned number) { return banks_.at(number - 1); }
  void SetInput(unsigned bank, unsigned pin, bool high);
  bool IsOutput(unsigned bank, unsigned pin) {
    return (Bank(bank).OutputEnable() & GpioBank::Pin(pin)) == 0;
  }
  bool Level(unsigned bank, unsigned pin) {
    return (Bank(bank).PinLevels() & GpioBank::Pin(pin)) != 0;
  }
  void SetPinListener(std::function<void()> listener) {
    for (GpioBank& bank : banks_)
      bank.onPins = listener;
  }
  void SetWave(GpioWave* wave) {
    for (unsigned b = 0; b < banks_.size(); ++b) {
      banks_[b].wave = wave;
      banks_[b].number = b + 1;
      banks_[b].ShowPins();
    }
  }

private:
  std::array<GpioBank, 6> banks_;
};

} // namespace vb

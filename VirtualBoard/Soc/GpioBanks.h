// The six GPIO banks: output enable (1 = input), data in, data out with its set and clear
// registers, and input levels that the outside world drives.
#pragma once

#include <array>
#include <cstdint>

#include "Base/Bus.h"
#include "Soc/Waves.h"

namespace vb {

class GpioBank final : public Device {
public:
  static constexpr uint32_t Size = 0x1000;
  static constexpr uint32_t Revision = 0x00, SysConfig = 0x10;
  static constexpr uint32_t OutputEnable = 0x34, DataIn = 0x38, DataOut = 0x3C, ClearDataOut = 0x90,
                            SetDataOut = 0x94;

  uint32_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint32_t value) override;
  const RegisterMap* Registers() const override;

  uint32_t outputEnable = 0xFFFFFFFF; // every pin an input after reset
  uint32_t dataOut = 0;
  uint32_t inputLevels = 0; // driven from outside on input pins
  uint32_t sysconfig = 0;

  // What the pin shows: the latch on outputs, the outside level on inputs.
  uint32_t PinLevels() const { return (dataOut & ~outputEnable) | (inputLevels & outputEnable); }

  // Where the pins' levels go for a waveform capture (null for none), as bank `number`.
  GpioWave* wave = nullptr;
  unsigned number = 0;
  void ShowPins() {
    if (wave)
      wave->Pins(number, PinLevels(), outputEnable);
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
  bool IsOutput(unsigned bank, unsigned pin) { return !((Bank(bank).outputEnable >> pin) & 1); }
  bool Level(unsigned bank, unsigned pin) { return (Bank(bank).PinLevels() >> pin) & 1; }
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

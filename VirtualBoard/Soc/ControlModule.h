// The control module's pad and I/O-cell registers, and the clock-control registers: plain
// 32-bit register files with reset values, as far as the drivers use them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Base/Bus.h"

namespace vb {

class RegisterFile : public Device {
public:
  RegisterFile(std::string name, uint32_t base, std::map<uint32_t, uint32_t> resetValues);

  uint32_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint32_t value) override;

  uint32_t Base() const { return base_; }
  // Register value by physical address.
  uint32_t At(uint32_t address) const;
  void Set(uint32_t address, uint32_t value);

protected:
  // Lets a block give a register its own behaviour on write (the stored value is returned).
  virtual uint32_t OnWrite(uint32_t offset, uint32_t /*old*/, uint32_t value) {
    (void)offset;
    return value;
  }

private:
  std::string name_;
  uint32_t base_;
  std::map<uint32_t, uint32_t> regs_;
};

class ControlModule final : public RegisterFile {
public:
  static constexpr uint32_t Base = 0x4A100000;
  static constexpr uint32_t Size = 0x1000;
  static constexpr uint32_t ConsolePad = 0x4A100144;
  static constexpr uint32_t PbiasLite = 0x4A100600;
  // CONTROL_PBIASLITE bits of the SD card slot's I/O cells.
  static constexpr uint32_t PbiasVmode3V0 = 1u << 21, PbiasPwrdnz = 1u << 22,
                            PbiasVmodeError = 1u << 23, PbiasHizMode = 1u << 25,
                            Mmc1Pwrdnz = 1u << 26;
  ControlModule();

  // The slot's I/O cells carry 3.0 V signals: cells and bias cell powered, 3.0 V mode, not
  // high-impedance.
  bool MmcIoCellsPowered() const;
  // Misbehaviour: the bias cell reports a voltage-mode error (VMODE_ERROR, read-only, reads 1).
  void SetPbiasVmodeError(bool error);

protected:
  uint32_t OnWrite(uint32_t offset, uint32_t old, uint32_t value) override;

private:
  bool vmodeError_ = false;
};

class ClockControl final : public RegisterFile {
public:
  static constexpr uint32_t Base = 0x4A009000;
  static constexpr uint32_t Size = 0x1000;
  static constexpr uint32_t Uart3Clock = 0x4A009550;
  ClockControl();
};

} // namespace vb

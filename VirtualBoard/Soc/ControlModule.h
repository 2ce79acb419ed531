// The control module's pad and I/O-cell registers, and the clock-control registers: plain
// 32-bit register files with reset values, as far as the drivers use them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Base/Bus.h"

namespace vb {

// A block of plain registers: what is written (within the writable bits) reads back.
class RegisterFile : public Device {
public:
  RegisterFile(uint32_t base, const RegisterMap& registers);

  uint32_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint32_t value) override;
  const RegisterMap* Registers() const override { return &registers_; }

  uint32_t Base() const { return base_; }
  // Register value by physical address.
  uint32_t At(uint32_t address) const;
  void Set(uint32_t address, uint32_t value);

protected:
  // Lets a block show a register otherwise than as stored (a flag of its own).
  virtual uint32_t Shown(uint32_t /*offset*/, uint32_t stored) const { return stored; }

private:
  uint32_t base_;
  const RegisterMap& registers_;
  std::map<uint32_t, uint32_t> regs_;
};

struct ControlModuleFaults {
  // The bias cell reports a voltage-mode error (VMODE_ERROR reads 1).
  bool pbiasVmodeError = false;
};

class ControlModule final : public RegisterFile {
public:
  static constexpr uint32_t Base = 0x4A100000;
  static constexpr uint32_t Size = 0x1000;
  static constexpr uint32_t ConsolePad = 0x4A100144;
  static constexpr uint32_t PbiasLite = 0x4A100600;
  // The pin-multiplexing fields of the console's receive and transmit pads; mode 0 is UART 3.
  static constexpr uint32_t ConsolePadMuxMask = 0x00070007;
  // CONTROL_PBIASLITE bits of the SD card slot's I/O cells.
  static constexpr uint32_t PbiasVmode3V0 = 1u << 21, PbiasPwrdnz = 1u << 22,
                            PbiasVmodeError = 1u << 23, PbiasHizMode = 1u << 25,
                            Mmc1Pwrdnz = 1u << 26;
  ControlModule();

  // The slot's I/O cells carry 3.0 V signals: cells and bias cell powered, 3.0 V mode, not
  // high-impedance.
  bool MmcIoCellsPowered() const;
  // The console pads carry UART 3's receive and transmit lines.
  bool ConsolePadsMuxed() const { return (At(ConsolePad) & ConsolePadMuxMask) == 0; }

  ControlModuleFaults& faults() { return faults_; }

protected:
  uint32_t Shown(uint32_t offset, uint32_t stored) const override;

private:
  ControlModuleFaults faults_;
};

class ClockControl final : public RegisterFile {
public:
  static constexpr uint32_t Base = 0x4A009000;
  static constexpr uint32_t Size = 0x1000;
  static constexpr uint32_t Uart3Clock = 0x4A009550;
  ClockControl();
  // MODULEMODE 2: the console UART's module clock is enabled.
  bool Uart3Clocked() const { return (At(Uart3Clock) & 3) == 2; }
};

} // namespace vb

// The module clocks of the blocks the drivers use, each behind one CLKCTRL register of the
// processor's clock management: CM2's L3INIT and L4PER domains (MMC 1; GP timer 3, GPIO banks 2
// to 6, I2C 1, UART 3) in the page at 0x4A009000, GPIO bank 1 in the wake-up domain's page at
// 0x4A307800.
//
// MODULEMODE turns a module on (2, enabled, or 1, hardware-automatic for the GPIO banks, which
// take no other) or off (0); the other values are reserved and leave it off. IDLEST follows:
// "transition" from the write, then "functional" WakeNs later, or "disabled" SleepNs after it is
// turned off. A block answers only while its module is functional: an access while its clock is
// off or going off is a bus fault naming the module and its CLKCTRL register; an access while it
// is still waking is held by the interconnect until it is functional (board time runs on), so a
// driver that enables a clock and goes straight on works as on the silicon, and one that
// programs a block before enabling its clock does not.
//
// The board starts as the earlier boot stage leaves it: every module the drivers never enable
// is functional (the GPIO banks hardware-automatic, GP timer 3 on the system clock, MMC 1 on
// its 96 MHz clock); UART 3, whose clock the console code enables itself, is off.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "Base/Bus.h"
#include "Base/Clock.h"
#include "Base/RegisterFile.h"

namespace vb {

// The modules with a gated clock, in the order of ClockControl's table.
enum class Module : uint8_t { Gpio1, Gpio2, Gpio3, Gpio4, Gpio5, Gpio6, Timer3, I2c1, Mmc1, Uart3 };
constexpr size_t ModuleCount = 10;

struct ClockControlFaults {
  // Modules (bit = Module) whose IDLEST never leaves "transition" once they are enabled.
  uint32_t neverFunctional = 0;
};

class ClockControl final : public RegisterFile {
public:
  // CM2's page; its register offsets.
  static constexpr uint32_t Base = 0x4A009000, Size = 0x1000;
  static constexpr uint32_t L3INIT_MMC1_CLKCTRL = 0x328, L4PER_GPTIMER3_CLKCTRL = 0x440,
                            L4PER_GPIO2_CLKCTRL = 0x460, L4PER_GPIO3_CLKCTRL = 0x468,
                            L4PER_GPIO4_CLKCTRL = 0x470, L4PER_GPIO5_CLKCTRL = 0x478,
                            L4PER_GPIO6_CLKCTRL = 0x480, L4PER_I2C1_CLKCTRL = 0x4A0,
                            L4PER_UART3_CLKCTRL = 0x550;
  // The wake-up domain's page (CM_WKUP); its register offset.
  static constexpr uint32_t WakeupBase = 0x4A307800, WakeupSize = 0x100;
  static constexpr uint32_t WKUP_GPIO1_CLKCTRL = 0x038;

  // The fields every CLKCTRL has, and those of some.
  static constexpr BitField MODULEMODE(uint32_t reg) { return {reg, "MODULEMODE", 0, 2}; }
  static constexpr BitField IDLEST(uint32_t reg) { return {reg, "IDLEST", 16, 2}; }
  static constexpr BitField OPTFCLKEN_DBCLK(uint32_t reg) { return {reg, "OPTFCLKEN_DBCLK", 8}; }
  static constexpr BitField STBYST(uint32_t reg) { return {reg, "STBYST", 18}; }
  static constexpr BitField CLKSEL(uint32_t reg) { return {reg, "CLKSEL", 24}; }
  // MODULEMODE's values that turn a module on, and IDLEST's.
  static constexpr uint32_t ModeHardwareAuto = 1, ModeEnabled = 2;
  static constexpr uint32_t Functional = 0, Transition = 1, Disabled = 3;

  // Model figures: how long IDLEST stays in transition, and how long the interconnect holds an
  // access to a module that does not wake before it ends the access in error.
  static constexpr uint64_t WakeNs = 200, SleepNs = 200, InterconnectTimeoutNs = 100'000;

  explicit ClockControl(VirtualClock& clock);
  ~ClockControl() override;
  ClockControl(const ClockControl&) = delete;
  ClockControl& operator=(const ClockControl&) = delete;

  // Maps both pages.
  void MapOn(Bus& bus);
  // Puts the module's clock in front of its block, mapped on `bus` at `base`.
  void Gate(Module module, Bus& bus, uint32_t base) const;
  // The module answers: its clock on and IDLEST functional.
  bool IsFunctional(Module module) const;
  // The wake-up domain's page.
  RegisterFile& Wakeup();

  ClockControlFaults& faults() { return faults_; }

private:
  class WakeupPage;
  struct State;
  RegisterFile& PageOf(Module module);
  const RegisterFile& PageOf(Module module) const;
  void WriteClkctrl(Module module, uint32_t value);
  void Settle(Module module);
  std::string Closed(Module module, bool mayWait);

  VirtualClock& clock_;
  ClockControlFaults faults_;
  std::unique_ptr<WakeupPage> wakeup_;
  std::array<std::unique_ptr<State>, ModuleCount> states_;
};

} // namespace vb

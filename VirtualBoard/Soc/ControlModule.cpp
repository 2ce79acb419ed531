#include "Soc/ControlModule.h"

namespace vb {

namespace {

using C = ControlModule;
using F = FieldKind;

// Reset values with the console pins muxed away from the UART (mode 7, safe mode) and the I/O
// cells of the card slot unpowered, so that the drivers' read-modify-writes have something to
// change.
const RegisterMap kControlModule{
    "the control module",
    {
        {C::UART3_PADS, "CONTROL_CORE_PAD0_UART3_RX_IRRX_PAD1_UART3_TX_IRTX", widths::W32,
         RegisterKind::ReadWrite, 0x01070107},
        {C::PBIASLITE,
         "CONTROL_PBIASLITE",
         widths::W32,
         RegisterKind::ReadWrite,
         0x02000000,
         0,
         nullptr,
         {{C::USBC1_ICUSB_PWRDNZ},
          {C::PBIAS_VMODE},
          {C::PBIAS_PWRDNZ},
          {C::PBIAS_VMODE_ERROR, F::ReadOnly},
          {C::PBIAS_SUPPLY_HI_OUT, F::ReadOnly},
          {C::PBIAS_HIZ_MODE},
          {C::MMC1_PWRDNZ}},
         acts::OnRead},
    }};

const RegisterMap kClockControl{"the clock control",
                                {
                                    // IDLEST reads 3, the module disabled, after reset.
                                    {ClockControl::L4PER_UART3_CLKCTRL, "CM_L4PER_UART3_CLKCTRL",
                                     widths::W32, RegisterKind::ReadWrite, 0x00030000},
                                }};

} // namespace

ControlModule::ControlModule() : RegisterFile(kControlModule) {
  // VMODE_ERROR is the bias cell's own flag.
  OnRead(PBIASLITE, [this] {
    return Get(PBIASLITE) | (faults_.pbiasVmodeError ? PBIAS_VMODE_ERROR.Mask() : 0);
  });
}

bool ControlModule::MmcIoCellsPowered() const {
  return Is(MMC1_PWRDNZ) && Is(PBIAS_PWRDNZ) && Is(PBIAS_VMODE) && !Is(PBIAS_HIZ_MODE);
}

ClockControl::ClockControl() : RegisterFile(kClockControl) {}

} // namespace vb

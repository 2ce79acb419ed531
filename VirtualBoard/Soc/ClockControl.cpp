#include "Soc/ClockControl.h"

namespace vb {

namespace {

const RegisterMap kClockControl{"the clock control",
                                {
                                    // IDLEST reads 3, the module disabled, after reset.
                                    {ClockControl::L4PER_UART3_CLKCTRL, "CM_L4PER_UART3_CLKCTRL",
                                     widths::W32, RegisterKind::ReadWrite, 0x00030000},
                                }};

} // namespace

ClockControl::ClockControl() : RegisterFile(kClockControl) {}

} // namespace vb

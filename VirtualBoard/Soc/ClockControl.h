// The clock-control registers of the console UART.
#pragma once

#include <cstdint>

#include "Base/RegisterFile.h"

namespace vb {

class ClockControl final : public RegisterFile {
public:
  static constexpr uint32_t Base = 0x4A009000;
  static constexpr uint32_t Size = 0x1000;
  // Register offsets.
  static constexpr uint32_t L4PER_UART3_CLKCTRL = 0x550;
  static constexpr BitField UART3_MODULEMODE{L4PER_UART3_CLKCTRL, "MODULEMODE", 0, 2},
      UART3_IDLEST{L4PER_UART3_CLKCTRL, "IDLEST", 16, 2};
  ClockControl();
  // MODULEMODE 2: the console UART's module clock is enabled.
  bool Uart3Clocked() const { return Get(UART3_MODULEMODE) == 2; }
};

} // namespace vb

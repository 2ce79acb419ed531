// The control module's pad and I/O-cell registers.
#pragma once

#include <cstdint>
#include <functional>

#include "Base/Clock.h"
#include "Base/RegisterFile.h"

namespace vb {

struct ControlModuleFaults {
  // The bias cell reports a voltage-mode error (VMODE_ERROR reads 1).
  bool pbiasVmodeError = false;
};

class ControlModule final : public RegisterFile {
public:
  static constexpr uint32_t Base = 0x4A100000;
  static constexpr uint32_t Size = 0x1000;
  // Register offsets.
  static constexpr uint32_t UART3_PADS = 0x144, PBIASLITE = 0x600;
  // The console's receive (low half) and transmit (high half) pads: mode 0 is UART 3.
  static constexpr BitField RX_MUXMODE{UART3_PADS, "UART3_RX_IRRX_MUXMODE", 0, 3},
      RX_INPUTENABLE{UART3_PADS, "UART3_RX_IRRX_INPUTENABLE", 8},
      TX_MUXMODE{UART3_PADS, "UART3_TX_IRTX_MUXMODE", 16, 3};
  // CONTROL_PBIASLITE: the SD card slot's I/O cells and their bias cell.
  static constexpr BitField USBC1_ICUSB_PWRDNZ{PBIASLITE, "USBC1_ICUSB_PWRDNZ", 20},
      PBIAS_VMODE{PBIASLITE, "MMC1_PBIASLITE_VMODE", 21},
      PBIAS_PWRDNZ{PBIASLITE, "MMC1_PBIASLITE_PWRDNZ", 22},
      PBIAS_VMODE_ERROR{PBIASLITE, "MMC1_PBIASLITE_VMODE_ERROR", 23},
      PBIAS_SUPPLY_HI_OUT{PBIASLITE, "MMC1_PBIASLITE_SUPPLY_HI_OUT", 24},
      PBIAS_HIZ_MODE{PBIASLITE, "MMC1_PBIASLITE_HIZ_MODE", 25},
      MMC1_PWRDNZ{PBIASLITE, "MMC1_PWRDNZ", 26};

  // The bias cell settles this long after MMC1_PBIASLITE_PWRDNZ turns it on.
  static constexpr uint64_t PbiasSettleNs = 50'000;

  ControlModule();
  // Where the bias cell sees board time and the slot supply (at 3.0 V and ramped) from.
  void SetSlotSupply(const VirtualClock* clock, std::function<bool()> at3V0) {
    clock_ = clock;
    slotSupply_ = std::move(at3V0);
  }

  // The slot's I/O cells carry 3.0 V signals: cells and bias cell powered, 3.0 V mode, not
  // high-impedance.
  bool MmcIoCellsPowered() const;
  // The console pads carry UART 3's receive and transmit lines.
  bool ConsolePadsMuxed() const { return Get(RX_MUXMODE) == 0 && Get(TX_MUXMODE) == 0; }

  ControlModuleFaults& faults() { return faults_; }

private:
  void WritePbias(uint32_t value);
  uint64_t NowNs() const;

  ControlModuleFaults faults_;
  const VirtualClock* clock_ = nullptr;
  std::function<bool()> slotSupply_;
  uint64_t biasOnNs_ = 0; // when the bias cell was last turned on
};

} // namespace vb

#include "Soc/ControlModule.h"

#include "Base/Util.h"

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
         acts::Both},
    }};

} // namespace

ControlModule::ControlModule() : RegisterFile(kControlModule) {
  // VMODE_ERROR is the bias cell's own flag.
  OnWrite(PBIASLITE, [this](uint32_t value) { WritePbias(value); });
  OnRead(PBIASLITE, [this] {
    return Get(PBIASLITE) | (faults_.pbiasVmodeError ? PBIAS_VMODE_ERROR.Mask() : 0);
  });
}

uint64_t ControlModule::NowNs() const {
  return clock_ ? clock_->NowNs() : 0;
}

void ControlModule::WritePbias(uint32_t value) {
  const uint32_t old = Get(PBIASLITE);
  Store(PBIASLITE, value);
  const uint32_t now = Get(PBIASLITE);
  const auto rises = [&](const BitField& f) { return !f.Get(old) && f.Get(now); };
  if (rises(PBIAS_PWRDNZ))
    biasOnNs_ = NowNs();
  if (!PBIAS_PWRDNZ.Get(now) || !MMC1_PWRDNZ.Get(now)) {
    Set(PBIAS_VMODE_ERROR, 0); // the cells off: nothing to disagree with
    return;
  }
  if (!rises(MMC1_PWRDNZ))
    return;
  // At the moment the cells come on, the bias cell compares its mode with the supply.
  std::string why;
  if (NowNs() < biasOnNs_ + PbiasSettleNs)
    why = Str("%llu ns after the bias cell came on (MMC1_PBIASLITE_PWRDNZ), before it had "
              "settled (%llu ns)",
              static_cast<unsigned long long>(NowNs() - biasOnNs_),
              static_cast<unsigned long long>(PbiasSettleNs));
  else if (slotSupply_ && !slotSupply_() && PBIAS_VMODE.Get(now))
    why = "in 3.0 V mode while the slot supply was not at 3.0 V";
  else if (slotSupply_ && slotSupply_() && !PBIAS_VMODE.Get(now))
    why = "in 1.8 V mode while the slot supply was at 3.0 V";
  if (why.empty())
    return;
  Set(PBIAS_VMODE_ERROR, 1);
  Violation("the slot's I/O cells were powered (MMC1_PWRDNZ) " + why +
            ": the bias cell flags a voltage-mode error (MMC1_PBIASLITE_VMODE_ERROR)");
}

bool ControlModule::MmcIoCellsPowered() const {
  return Is(MMC1_PWRDNZ) && Is(PBIAS_PWRDNZ) && Is(PBIAS_VMODE) && !Is(PBIAS_HIZ_MODE) &&
         !Is(PBIAS_VMODE_ERROR);
}

} // namespace vb

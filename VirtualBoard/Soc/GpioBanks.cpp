#include "Soc/GpioBanks.h"

#include "Base/Util.h"

namespace vb {

namespace {
using B = GpioBank;
using K = RegisterKind;
constexpr uint8_t R = acts::OnRead, W = acts::OnWrite, RW = acts::Both;

const RegisterMap kRegisters{
    "the GPIO bank",
    {
        {B::REVISION, "GPIO_REVISION", widths::W32, K::ReadOnly, 0x50600801, 0},
        {B::SYSCONFIG, "GPIO_SYSCONFIG", widths::W32, K::ReadWrite, 0, 0x0000001D},
        {B::SYSSTATUS, "GPIO_SYSSTATUS", widths::W32, K::ReadOnly, 0x00000001, 0},
        {B::IRQSTATUS1, "GPIO_IRQSTATUS1", widths::W32, K::WriteOneToClear},
        {B::IRQENABLE1, "GPIO_IRQENABLE1"},
        {B::WAKEUPENABLE, "GPIO_WAKEUPENABLE"},
        {B::IRQSTATUS2, "GPIO_IRQSTATUS2", widths::W32, K::WriteOneToClear},
        {B::IRQENABLE2, "GPIO_IRQENABLE2"},
        {B::CTRL, "GPIO_CTRL", widths::W32, K::ReadWrite, 0x00000002, 0x00000007},
        // The pins show what these say.
        {B::OE, "GPIO_OE", widths::W32, K::ReadWrite, 0xFFFFFFFF, ~0u, nullptr, {}, W},
        {B::DATAIN, "GPIO_DATAIN", widths::W32, K::ReadOnly, 0, 0, nullptr, {}, R},
        {B::DATAOUT, "GPIO_DATAOUT", widths::W32, K::ReadWrite, 0, ~0u, nullptr, {}, W},
        {B::LEVELDETECT0, "GPIO_LEVELDETECT0"},
        {B::LEVELDETECT1, "GPIO_LEVELDETECT1"},
        {B::RISINGDETECT, "GPIO_RISINGDETECT"},
        {B::FALLINGDETECT, "GPIO_FALLINGDETECT"},
        {B::DEBOUNCENABLE, "GPIO_DEBOUNCENABLE"},
        {B::DEBOUNCINGTIME, "GPIO_DEBOUNCINGTIME", widths::W32, K::ReadWrite, 0, 0xFF},
        // The set and clear registers read back the register they change.
        {B::CLEARIRQENABLE1,
         "GPIO_CLEARIRQENABLE1",
         widths::W32,
         K::ReadWrite,
         0,
         ~0u,
         nullptr,
         {},
         RW},
        {B::SETIRQENABLE1,
         "GPIO_SETIRQENABLE1",
         widths::W32,
         K::ReadWrite,
         0,
         ~0u,
         nullptr,
         {},
         RW},
        {B::CLEARIRQENABLE2,
         "GPIO_CLEARIRQENABLE2",
         widths::W32,
         K::ReadWrite,
         0,
         ~0u,
         nullptr,
         {},
         RW},
        {B::SETIRQENABLE2,
         "GPIO_SETIRQENABLE2",
         widths::W32,
         K::ReadWrite,
         0,
         ~0u,
         nullptr,
         {},
         RW},
        {B::CLEARWKUENA, "GPIO_CLEARWKUENA", widths::W32, K::ReadWrite, 0, ~0u, nullptr, {}, RW},
        {B::SETWKUENA, "GPIO_SETWKUENA", widths::W32, K::ReadWrite, 0, ~0u, nullptr, {}, RW},
        {B::CLEARDATAOUT, "GPIO_CLEARDATAOUT", widths::W32, K::ReadWrite, 0, ~0u, nullptr, {}, RW},
        {B::SETDATAOUT, "GPIO_SETDATAOUT", widths::W32, K::ReadWrite, 0, ~0u, nullptr, {}, RW},
    }};
} // namespace

GpioBank::GpioBank() : RegisterFile(kRegisters) {
  OnRead(DATAIN, [this] { return PinLevels(); });
  // Each set/clear pair changes one register and reads back as it.
  const struct {
    uint32_t clear, set, target;
  } pairs[] = {{CLEARIRQENABLE1, SETIRQENABLE1, IRQENABLE1},
               {CLEARIRQENABLE2, SETIRQENABLE2, IRQENABLE2},
               {CLEARWKUENA, SETWKUENA, WAKEUPENABLE},
               {CLEARDATAOUT, SETDATAOUT, DATAOUT}};
  for (const auto& p : pairs) {
    const uint32_t target = p.target;
    OnRead(p.clear, [this, target] { return Get(target); });
    OnRead(p.set, [this, target] { return Get(target); });
    OnWrite(p.clear, [this, target](uint32_t v) {
      Set(target, Get(target) & ~v);
      if (target == DATAOUT)
        ShowPins();
    });
    OnWrite(p.set, [this, target](uint32_t v) {
      Set(target, Get(target) | v);
      if (target == DATAOUT)
        ShowPins();
    });
  }
  for (const uint32_t pins : {OE, DATAOUT})
    OnWrite(pins, [this, pins](uint32_t v) {
      Store(pins, v);
      ShowPins();
    });
}

void GpioBanks::MapOn(Bus& bus) {
  for (unsigned i = 0; i < banks_.size(); ++i)
    bus.Map(Str("GPIO bank %u", i + 1), Bases[i], GpioBank::Size, banks_[i]);
}

void GpioBanks::SetInput(unsigned bank, unsigned pin, bool high) {
  uint32_t bit = uint32_t{1} << pin;
  auto& b = Bank(bank);
  b.inputLevels = high ? (b.inputLevels | bit) : (b.inputLevels & ~bit);
  b.ShowPins();
}

} // namespace vb

/*
 * Models banks of 32 pins whose levels follow from the output latch, the output enables and the
 * levels set from outside. The constructor wires the registers that affect pins, or that stand in
 * for another register, to handlers. Whatever can change a level ends in ShowPins, which passes
 * the result to the waveform and the pin listener, so registers or inputLevels must be updated
 * before it is called. The bank collection maps the banks on the bus and feeds outside levels in
 * through SetInput.
 */
#include "Soc/GpioBanks.h"

#include "Base/Util.h"

namespace vb {

namespace {
using B = GpioBank;
using K = RegisterKind;
using F = FieldKind;
constexpr uint8_t R = acts::OnRead, W = acts::OnWrite, RW = acts::Both;

// The detect, debounce and interrupt enable registers have no behaviour entry, so a direct write
// to one calls no handler here and moves no pin. OE resets to all ones, which makes every pin an
// input.
const RegisterMap kRegisters{
    "the GPIO bank",
    {
        {.offset = B::REVISION, .name = "GPIO_REVISION", .kind = K::ReadOnly, .reset = 0x50600801},
        {.offset = B::SYSCONFIG,
         .name = "GPIO_SYSCONFIG",
         .fields = {{B::AUTOIDLE}, {B::SOFTRESET}, {B::ENAWAKEUP}, {B::IDLEMODE}},
         .behaviour = W},
        // The reset takes no time.
        {.offset = B::SYSSTATUS,
         .name = "GPIO_SYSSTATUS",
         .kind = K::ReadOnly,
         .reset = B::RESETDONE.Mask(),
         .fields = {{B::RESETDONE, F::ReadOnly}}},
        {.offset = B::IRQSTATUS1, .name = "GPIO_IRQSTATUS1", .kind = K::WriteOneToClear},
        {.offset = B::IRQENABLE1, .name = "GPIO_IRQENABLE1"},
        {.offset = B::WAKEUPENABLE, .name = "GPIO_WAKEUPENABLE"},
        {.offset = B::IRQSTATUS2, .name = "GPIO_IRQSTATUS2", .kind = K::WriteOneToClear},
        {.offset = B::IRQENABLE2, .name = "GPIO_IRQENABLE2"},
        {.offset = B::CTRL,
         .name = "GPIO_CTRL",
         .reset = B::GATINGRATIO.Of(1),
         .fields = {{B::DISABLEMODULE}, {B::GATINGRATIO}}},
        // The pins show what these say.
        {.offset = B::OE, .name = "GPIO_OE", .reset = 0xFFFFFFFF, .behaviour = W},
        {.offset = B::DATAIN, .name = "GPIO_DATAIN", .kind = K::ReadOnly, .behaviour = R},
        {.offset = B::DATAOUT, .name = "GPIO_DATAOUT", .behaviour = W},
        {.offset = B::LEVELDETECT0, .name = "GPIO_LEVELDETECT0"},
        {.offset = B::LEVELDETECT1, .name = "GPIO_LEVELDETECT1"},
        {.offset = B::RISINGDETECT, .name = "GPIO_RISINGDETECT"},
        {.offset = B::FALLINGDETECT, .name = "GPIO_FALLINGDETECT"},
        {.offset = B::DEBOUNCENABLE, .name = "GPIO_DEBOUNCENABLE"},
        {.offset = B::DEBOUNCINGTIME, .name = "GPIO_DEBOUNCINGTIME", .fields = {{B::DEBOUNCETIME}}},
        // The set and clear registers read back the register they change.
        {.offset = B::CLEARIRQENABLE1, .name = "GPIO_CLEARIRQENABLE1", .behaviour = RW},
        {.offset = B::SETIRQENABLE1, .name = "GPIO_SETIRQENABLE1", .behaviour = RW},
        {.offset = B::CLEARIRQENABLE2, .name = "GPIO_CLEARIRQENABLE2", .behaviour = RW},
        {.offset = B::SETIRQENABLE2, .name = "GPIO_SETIRQENABLE2", .behaviour = RW},
        {.offset = B::CLEARWKUENA, .name = "GPIO_CLEARWKUENA", .behaviour = RW},
        {.offset = B::SETWKUENA, .name = "GPIO_SETWKUENA", .behaviour = RW},
        {.offset = B::CLEARDATAOUT, .name = "GPIO_CLEARDATAOUT", .behaviour = RW},
        {.offset = B::SETDATAOUT, .name = "GPIO_SETDATAOUT", .behaviour = RW},
    }};
} // namespace

GpioBank::GpioBank() : RegisterFile(kRegisters) {
  // Worked out on each read instead of stored, so a change of inputLevels needs no register
  // update.
  OnRead(DATAIN, [this] { return PinLevels(); });
  // Each set/clear pair changes one register and reads back as it.
  const struct {
    uint32_t clear, set, target;
  } pairs[] = {{CLEARIRQENABLE1, SETIRQENABLE1, IRQENABLE1},
               {CLEARIRQENABLE2, SETIRQENABLE2, IRQENABLE2},
               {CLEARWKUENA, SETWKUENA, WAKEUPENABLE},
               {CLEARDATAOUT, SETDATAOUT, DATAOUT}};
  for (const auto& p : pairs) {
    // Copied by value because the handlers outlive the constructor, while the pairs table does
    // not.
    const uint32_t target = p.target;
    OnRead(p.clear, [this, target] { return Get(target); });
    OnRead(p.set, [this, target] { return Get(target); });
    // Ones in the written value clear bits and zeros leave them alone: 0x30 written over a target
    // of 0xF0 leaves 0xC0. Of the targets only DATAOUT feeds the pins, so the others need no
    // ShowPins.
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
  // A soft reset puts every register back; the outside levels stay what they are.
  OnWrite(SYSCONFIG, [this](uint32_t v) {
    // Without the reset bit this is a plain store; with it, the rest of the written value is
    // dropped.
    if (!SOFTRESET.Get(v)) {
      Store(SYSCONFIG, v);
      return;
    }
    ResetAll();
    // The reset turns outputs back into inputs, so their levels may have changed and the followers
    // have to be told.
    ShowPins();
  });
  for (const uint32_t pins : {OE, DATAOUT})
    OnWrite(pins, [this, pins](uint32_t v) {
      // Stored first, because ShowPins computes the levels from the registers.
      Store(pins, v);
      ShowPins();
    });
}

void GpioBanks::MapOn(Bus& bus) {
  // The bank handlers capture their bank's address, so this object must stay where it was built.
  for (unsigned i = 0; i < banks_.size(); ++i)
    bus.Map(Str("GPIO bank %u", i + 1), Bases[i], GpioBank::Size, banks_[i]);
}

void GpioBanks::SetInput(unsigned bank, unsigned pin, bool high) {
  // The pin must be 0 to 31, as a shift by 32 or more is undefined. A bank outside 1 to 6 makes
  // Bank throw.
  const uint32_t bit = GpioBank::Pin(pin);
  auto& b = Bank(bank);
  // The level is kept even while the pin is an output; it shows once OE makes the pin an input.
  b.inputLevels = high ? (b.inputLevels | bit) : (b.inputLevels & ~bit);
  b.ShowPins();
}

} // namespace vb

// The GPIO bank on its own: what its configuration register keeps and what its soft reset puts
// back, through the bus.
#include <gtest/gtest.h>

#include "Base/Bus.h"
#include "Soc/GpioBanks.h"

namespace vb {
namespace {

constexpr uint32_t kBase = 0x49050000;

struct BankOnBus {
  // The bank can be mapped here although it is declared below, because members are constructed
  // before the constructor's body runs.
  BankOnBus() { bus.Map("GPIO bank", kBase, GpioBank::Size, bank); }
  void W(uint32_t offset, uint32_t value) { bus.Write(kBase + offset, 4, value); }
  uint32_t R(uint32_t offset) { return bus.Read(kBase + offset, 4); }
  Bus bus;
  GpioBank bank;
};

TEST(GpioBankModel, TheConfigurationKeepsItsFieldsAndASoftResetPutsTheBankBack) {
  using B = GpioBank;
  struct Case {
    const char* what;
    // What SYSCONFIG must read back: in the first row idle mode 2 gives 0x10 and the two flags
    // 0x05, together 0x15.
    uint32_t written, sysconfig;
    bool resets;
  } cases[] = {
      {"every field but the reset is kept", MaskOf(B::AUTOIDLE, B::ENAWAKEUP) | B::IDLEMODE.Of(2),
       0x15, false},
      {"reserved bits take nothing", 0xFFFFFFE0, 0, false},
      {"the reset bit resets and reads 0", B::SOFTRESET.Mask() | B::IDLEMODE.Of(3), 0, true},
  };
  for (const Case& c : cases) {
    // A fresh bank for each case, so that no register value carries over.
    BankOnBus b;
    unsigned shown = 0;
    b.bank.onPins = [&shown] { ++shown; };
    b.bank.inputLevels = 0x00F0000F;
    // From here each register gets a value other than the one a reset leaves, so that a missed one
    // shows. A clear bit in OE makes an output: pins 0 to 15 here.
    b.W(B::OE, 0xFFFF0000);
    b.W(B::SETDATAOUT, 0x00000101);
    b.W(B::IRQENABLE1, 0x80000001);
    b.W(B::CTRL, B::DISABLEMODULE.Mask());
    b.W(B::DEBOUNCINGTIME, 0x7F);
    // The setup writes may have reported pins too; only calls caused by the SYSCONFIG write are to
    // count.
    shown = 0;
    b.W(B::SYSCONFIG, c.written);
    EXPECT_EQ(b.R(B::SYSCONFIG), c.sysconfig) << c.what;
    // Expected with and without a reset: no waiting is needed after the write.
    EXPECT_EQ(b.R(B::SYSSTATUS), B::RESETDONE.Mask()) << c.what;
    if (c.resets) {
      EXPECT_EQ(b.R(B::OE), 0xFFFFFFFFu) << "every pin an input again";
      EXPECT_EQ(b.R(B::DATAOUT), 0u);
      EXPECT_EQ(b.R(B::IRQENABLE1), 0u);
      EXPECT_EQ(b.R(B::CTRL), B::GATINGRATIO.Of(1)) << "the reset value";
      EXPECT_EQ(b.R(B::DEBOUNCINGTIME), 0u);
      EXPECT_EQ(b.R(B::DATAIN), 0x00F0000Fu) << "the outside levels stay";
      EXPECT_EQ(shown, 1u) << "the pins follow the reset";
    } else {
      EXPECT_EQ(b.R(B::OE), 0xFFFF0000u) << c.what;
      EXPECT_EQ(b.R(B::DATAOUT), 0x00000101u) << c.what;
      EXPECT_EQ(b.R(B::CTRL), B::DISABLEMODULE.Mask()) << c.what;
      EXPECT_EQ(shown, 0u) << c.what;
    }
  }
}

} // namespace
} // namespace vb

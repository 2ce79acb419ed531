// The slot's I/O cells and their bias cell: at the moment the cells come on, the bias cell
// compares its mode with the slot supply, and flags (and the board names) a disagreement or a
// bias cell that has not settled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Base/Bus.h"
#include "Base/Clock.h"
#include "Soc/ControlModule.h"

namespace vb {
namespace {

TEST(PbiasModel, TheCellsComeOnOnlyWithASettledBiasCellInTheSuppliesMode) {
  using C = ControlModule;
  const uint32_t kBiasOn3V0 = C::PBIAS_PWRDNZ.Mask() | C::PBIAS_VMODE.Mask();
  struct Case {
    const char* what;
    bool supplyAt3V0;
    uint32_t bias;     // written first (high-impedance mode off)
    uint64_t settleNs; // before the cells come on
    const char* why;   // of the problem, "" for none
  } cases[] = {
      {"the driver's order", true, kBiasOn3V0, 100'000, ""},
      {"before the supply", false, kBiasOn3V0, 100'000,
       "in 3.0 V mode while the slot supply was not at 3.0 V"},
      {"before the bias cell settled", true, kBiasOn3V0, 10'000,
       "10000 ns after the bias cell came on (MMC1_PBIASLITE_PWRDNZ), before it had settled "
       "(50000 ns)"},
      {"in 1.8 V mode", true, C::PBIAS_PWRDNZ.Mask(), 100'000,
       "in 1.8 V mode while the slot supply was at 3.0 V"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualClock clock;
    Bus bus;
    ControlModule control;
    bool supply = c.supplyAt3V0;
    control.SetSlotSupply(&clock, [&supply] { return supply; });
    bus.Map("control module", C::Base, C::Size, control);
    const uint32_t pbias = C::Base + C::PBIASLITE;
    bus.Write(pbias, 4, c.bias);
    clock.Advance(c.settleNs);
    bus.Write(pbias, 4, c.bias | C::MMC1_PWRDNZ.Mask());
    const bool error = (bus.Read(pbias, 4) & C::PBIAS_VMODE_ERROR.Mask()) != 0;
    EXPECT_EQ(error, *c.why != '\0');
    EXPECT_EQ(control.MmcIoCellsPowered(), *c.why == '\0' && c.bias == kBiasOn3V0);
    const std::vector<std::string> expected =
        *c.why ? std::vector<std::string>{std::string("the slot's I/O cells were powered "
                                                      "(MMC1_PWRDNZ) ") +
                                          c.why +
                                          ": the bias cell flags a voltage-mode error "
                                          "(MMC1_PBIASLITE_VMODE_ERROR)"}
               : std::vector<std::string>{};
    EXPECT_EQ(control.Problems(), expected);
    // The cells off clear the flag; the next power-up is judged afresh.
    bus.Write(pbias, 4, c.bias);
    EXPECT_EQ(bus.Read(pbias, 4) & C::PBIAS_VMODE_ERROR.Mask(), 0u);
  }
}

} // namespace
} // namespace vb

// UART 3's registers beyond those the console uses: each keeps what is written within its bits,
// the configuration mode and TCR_TLR switch what an offset reaches, and the soft reset runs in
// board time, losing the writes that come during it.
#include <gtest/gtest.h>

#include <string>

#include "Base/Bus.h"
#include "Base/Clock.h"
#include "Soc/Uart.h"

namespace vb {
namespace {

struct UartRig {
  VirtualClock clock;
  Bus bus;
  Uart uart{&clock};
  UartRig() {
    bus.SetClock(&clock, 250);
    bus.Map("UART 3", Uart::Base, Uart::Size, uart);
  }
  uint32_t R(uint32_t offset) { return bus.Read(Uart::Base + offset, 4); }
  void W(uint32_t offset, uint32_t value) { bus.Write(Uart::Base + offset, 4, value); }
  const char* LastName() const { return bus.Trace().back().name; }
};

TEST(UartRegisters, RegistersWithoutBehaviourKeepWhatIsWrittenWithinTheirBits) {
  UartRig rig;
  unsigned checked = 0;
  for (const Register& reg : rig.uart.Registers()->All()) {
    if (reg.behaviour != acts::None || reg.kind != RegisterKind::ReadWrite || reg.writeName)
      continue;
    SCOPED_TRACE(reg.name);
    EXPECT_EQ(rig.R(reg.offset), reg.reset);
    rig.W(reg.offset, 0xFFFFFFFF);
    EXPECT_EQ(rig.R(reg.offset), reg.writable);
    rig.W(reg.offset, 0);
    EXPECT_EQ(rig.R(reg.offset), 0u);
    ++checked;
  }
  EXPECT_GE(checked, 10u);
  // Where reads and writes reach two registers, a write does not show on the read side.
  rig.W(Uart::SFLSR, 0x5A);
  EXPECT_EQ(rig.LastName(), std::string("UART_TXFLL"));
  EXPECT_EQ(rig.R(Uart::SFLSR), 0u);
  EXPECT_EQ(rig.LastName(), std::string("UART_SFLSR"));
}

TEST(UartRegisters, TheModeSelectsWhatAnOffsetReaches) {
  UartRig rig;
  const struct {
    uint32_t lcr;
    bool tcrTlr; // EFR's enhanced bit and MCR's TCR_TLR set first
    uint32_t offset;
    const char* name;
    uint32_t reads; // at reset
  } cases[] = {
      {0x03, false, Uart::IIR, "UART_IIR", 0x01},
      {0xBF, false, Uart::IIR, "UART_EFR", 0x00},
      {0xBF, false, Uart::MCR, "UART_XON1_ADDR1", 0x00},
      {0xBF, false, Uart::LSR, "UART_XON2_ADDR2", 0x00},
      {0xBF, false, Uart::MSR, "UART_XOFF1", 0x00},
      {0xBF, false, Uart::SPR, "UART_XOFF2", 0x00},
      {0xBF, false, Uart::BLR, "UART_UASR", 0x00},
      {0x03, false, Uart::BLR, "UART_BLR", 0x40},
      {0x03, true, Uart::MSR, "UART_TCR", 0x0F},
      {0x03, true, Uart::SPR, "UART_TLR", 0x00},
      {0x83, false, Uart::RHR, "UART_DLL", 0x00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UartRig fresh;
    if (c.tcrTlr) {
      fresh.W(Uart::LCR, Uart::ConfigModeB);
      fresh.W(Uart::IIR, Uart::ENHANCED_EN.Mask());
      fresh.W(Uart::LCR, 0x03);
      fresh.W(Uart::MCR, Uart::TCR_TLR.Mask());
    }
    fresh.W(Uart::LCR, c.lcr);
    EXPECT_EQ(fresh.R(c.offset), c.reads);
    EXPECT_EQ(fresh.LastName(), std::string(c.name));
  }
  // A character stored in mode B is there again in mode B, and out of the way of the modem
  // registers.
  rig.W(Uart::LCR, Uart::ConfigModeB);
  rig.W(Uart::MCR, 0x11);
  rig.W(Uart::LCR, 0x03);
  EXPECT_EQ(rig.R(Uart::MCR), 0u);
  rig.W(Uart::LCR, Uart::ConfigModeB);
  EXPECT_EQ(rig.R(Uart::MCR), 0x11u);
}

TEST(UartRegisters, ASoftResetRunsInBoardTimeAndLosesTheWritesDuringIt) {
  UartRig rig;
  rig.W(Uart::LCR, 0x03);
  rig.W(Uart::MDR1, Uart::ModeUart16x);
  rig.W(Uart::SCR, 0x21);
  rig.W(Uart::SYSC, Uart::SOFTRESET.Mask());
  EXPECT_EQ(rig.R(Uart::SYSS), 0u) << "not done yet";
  rig.W(Uart::LCR, 0x1B);
  ASSERT_EQ(rig.uart.Problems().size(), 1u);
  EXPECT_EQ(rig.uart.Problems()[0],
            "UART_LCR was written while the soft reset (UART_SYSC SOFTRESET) ran: the write was "
            "lost");
  rig.clock.Advance(Uart::SoftResetNs);
  EXPECT_EQ(Uart::RESETDONE.Get(rig.R(Uart::SYSS)), 1u);
  // Every register is back at its reset value; the write during the reset did not land.
  for (const Register& reg : rig.uart.Registers()->All())
    if (reg.kind != RegisterKind::WriteOnly)
      EXPECT_EQ(rig.R(reg.offset), reg.reset) << reg.name;
  rig.W(Uart::LCR, 0x1B);
  EXPECT_EQ(rig.R(Uart::LCR), 0x1Bu);
  EXPECT_EQ(rig.uart.Problems().size(), 1u);
}

} // namespace
} // namespace vb

// Module clocks: each block the drivers use answers only while its CLKCTRL has it functional;
// IDLEST follows MODULEMODE with its time; the board names a driver that programs the console
// UART before its clock is on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Base/Bus.h"
#include "Base/Clock.h"
#include "Base/Util.h"
#include "Board.h"
#include "Common/ToolRun.h"
#include "Soc/ClockControl.h"
#include "Soc/GpTimer.h"
#include "Soc/GpioBanks.h"
#include "Soc/I2c.h"
#include "Soc/Mmchs.h"
#include "Soc/Uart.h"
#include "Tool/Run.h"

namespace vb {
namespace {

using C = ClockControl;

uint32_t Idlest(uint32_t clkctrl) {
  return C::IDLEST(0).Get(clkctrl);
}

struct ModuleRow {
  const char* module;
  uint32_t probe; // a register of the block
  unsigned width;
  uint32_t clkctrl; // its CLKCTRL's address
  const char* reg;
  uint32_t onMode;
  bool onAtHandOff;
};

const ModuleRow kModules[] = {
    {"GPIO bank 1", GpioBanks::Bases[0] + GpioBank::REVISION, 4,
     C::WakeupBase + C::WKUP_GPIO1_CLKCTRL, "CM_WKUP_GPIO1_CLKCTRL", C::ModeHardwareAuto, true},
    {"GPIO bank 2", GpioBanks::Bases[1] + GpioBank::REVISION, 4, C::Base + C::L4PER_GPIO2_CLKCTRL,
     "CM_L4PER_GPIO2_CLKCTRL", C::ModeHardwareAuto, true},
    {"GPIO bank 6", GpioBanks::Bases[5] + GpioBank::REVISION, 4, C::Base + C::L4PER_GPIO6_CLKCTRL,
     "CM_L4PER_GPIO6_CLKCTRL", C::ModeHardwareAuto, true},
    {"GP timer 3", GpTimers::Bases[2] + GpTimer::TIDR, 4, C::Base + C::L4PER_GPTIMER3_CLKCTRL,
     "CM_L4PER_GPTIMER3_CLKCTRL", C::ModeEnabled, true},
    {"I2C controller 1", I2cController::Base + I2cController::REVNB_LO, 2,
     C::Base + C::L4PER_I2C1_CLKCTRL, "CM_L4PER_I2C1_CLKCTRL", C::ModeEnabled, true},
    {"MMCHS 1", Mmchs::Base + Mmchs::HL_REV, 4, C::Base + C::L3INIT_MMC1_CLKCTRL,
     "CM_L3INIT_MMC1_CLKCTRL", C::ModeEnabled, true},
    {"UART 3", Uart::Base + 0x14, 4, C::Base + C::L4PER_UART3_CLKCTRL, "CM_L4PER_UART3_CLKCTRL",
     C::ModeEnabled, false},
};

std::string FaultOf(Bus& bus, uint32_t address, unsigned width) {
  try {
    bus.Read(address, width);
  } catch (const BusFault& fault) {
    return fault.what();
  }
  return "";
}

// Through the board's bus: the state at hand-off, a block whose clock is off refuses every access
// with its module and register named, and answers again once its clock is back.
TEST(ModuleClocks, EachBlockAnswersOnlyWhileItsModuleIsFunctional) {
  Board board(BoardOptions{EngineKind::Native});
  Bus& bus = board.bus();
  for (const ModuleRow& row : kModules) {
    SCOPED_TRACE(row.module);
    const uint32_t handOff = bus.Read(row.clkctrl, 4);
    EXPECT_EQ(C::MODULEMODE(0).Get(handOff), row.onAtHandOff ? row.onMode : 0u);
    EXPECT_EQ(Idlest(handOff), row.onAtHandOff ? C::Functional : C::Disabled);
    const std::string off =
        Str("%s's module clock is off (%s MODULEMODE 0): the module does not answer", row.module,
            row.reg);
    if (row.onAtHandOff) {
      EXPECT_EQ(FaultOf(bus, row.probe, row.width), "");
      bus.Write(row.clkctrl, 4, handOff & ~3u);
      // The write's own access outlasts the transition.
      EXPECT_EQ(Idlest(bus.Read(row.clkctrl, 4)), C::Disabled);
    }
    const std::string fault = FaultOf(bus, row.probe, row.width);
    EXPECT_NE(
        fault.find(Str("bus fault: read of %u bytes at 0x%08X: ", row.width, row.probe) + off),
        std::string::npos)
        << fault;
    EXPECT_THROW(bus.Write(row.probe, row.width, 0), BusFault);
    bus.Write(row.clkctrl, 4, row.onMode);
    EXPECT_EQ(Idlest(bus.Read(row.clkctrl, 4)), C::Functional);
    EXPECT_EQ(FaultOf(bus, row.probe, row.width), "");
  }
  EXPECT_TRUE(board.Problems().empty());
}

// A block that answers 0x5A, behind UART 3's clock, on a bus whose accesses take no time: the
// transitions show as they happen.
struct Probe final : Device {
  uint32_t Read(uint32_t, unsigned) override { return 0x5A; }
  void Write(uint32_t, unsigned, uint32_t) override { ++writes; }
  int writes = 0;
};

struct Rig {
  VirtualClock clock;
  Bus bus;
  ClockControl clocks{clock};
  Probe probe;
  Rig() {
    bus.SetClock(&clock, 0);
    clocks.MapOn(bus);
    bus.Map("UART 3", Uart::Base, Uart::Size, probe);
    clocks.Gate(Module::Uart3, bus, Uart::Base);
  }
  uint32_t Clkctrl() { return bus.Read(C::Base + C::L4PER_UART3_CLKCTRL, 4); }
  void Mode(uint32_t mode) { bus.Write(C::Base + C::L4PER_UART3_CLKCTRL, 4, mode); }
};

TEST(ModuleClocks, IdlestFollowsModulemodeWithItsTimeAndAWakingModuleHoldsTheAccess) {
  Rig rig;
  rig.Mode(C::ModeEnabled);
  EXPECT_EQ(Idlest(rig.Clkctrl()), C::Transition);
  // The debugger's access cannot wait: refused with the reason.
  try {
    rig.bus.DebugRead(Uart::Base, 4);
    ADD_FAILURE() << "a module in transition answered the debugger";
  } catch (const BusFault& fault) {
    EXPECT_NE(std::string(fault.what())
                  .find("UART 3's module clock is not yet functional (CM_L4PER_UART3_CLKCTRL "
                        "IDLEST in transition)"),
              std::string::npos)
        << fault.what();
  }
  // The processor's is held until the module is functional.
  const uint64_t before = rig.clock.NowNs();
  EXPECT_EQ(rig.bus.Read(Uart::Base, 4), 0x5Au);
  EXPECT_EQ(rig.clock.NowNs() - before, C::WakeNs);
  EXPECT_EQ(Idlest(rig.Clkctrl()), C::Functional);

  // Off: refused from the write on, disabled once SleepNs have passed.
  rig.Mode(0);
  EXPECT_EQ(Idlest(rig.Clkctrl()), C::Transition);
  EXPECT_THROW(rig.bus.Write(Uart::Base, 4, 1), BusFault);
  rig.clock.Advance(C::SleepNs);
  EXPECT_EQ(Idlest(rig.Clkctrl()), C::Disabled);
  EXPECT_EQ(rig.probe.writes, 0);
}

TEST(ModuleClocks, AModuleThatNeverWakesEndsTheAccessAtTheInterconnectsTimeOut) {
  Rig rig;
  rig.clocks.faults().neverFunctional = 1u << static_cast<unsigned>(Module::Uart3);
  rig.Mode(C::ModeEnabled);
  const uint64_t before = rig.clock.NowNs();
  try {
    rig.bus.Write(Uart::Base, 4, 1);
    ADD_FAILURE() << "the write reached a module that never woke";
  } catch (const BusFault& fault) {
    EXPECT_NE(std::string(fault.what())
                  .find("UART 3's module clock never became functional (CM_L4PER_UART3_CLKCTRL "
                        "IDLEST stayed in transition)"),
              std::string::npos)
        << fault.what();
  }
  EXPECT_EQ(rig.clock.NowNs() - before, C::InterconnectTimeoutNs);
  EXPECT_EQ(Idlest(rig.Clkctrl()), C::Transition);
  EXPECT_EQ(rig.probe.writes, 0);
}

TEST(ModuleClocks, AReservedModulemodeLeavesTheModuleOffAndIsNamed) {
  const struct {
    uint32_t reg;
    uint32_t mode;
    const char* problem;
  } cases[] = {
      {C::L4PER_UART3_CLKCTRL, C::ModeHardwareAuto,
       "CM_L4PER_UART3_CLKCTRL MODULEMODE 1 is reserved for UART 3 (it takes 0, off, or 2)"},
      {C::L4PER_GPIO2_CLKCTRL, C::ModeEnabled,
       "CM_L4PER_GPIO2_CLKCTRL MODULEMODE 2 is reserved for GPIO bank 2 (it takes 0, off, or 1)"},
      {C::L4PER_I2C1_CLKCTRL, 3,
       "CM_L4PER_I2C1_CLKCTRL MODULEMODE 3 is reserved for I2C controller 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    Rig rig;
    rig.bus.Write(C::Base + c.reg, 4, c.mode);
    rig.clock.Advance(C::WakeNs + C::SleepNs);
    EXPECT_EQ(Idlest(rig.bus.Read(C::Base + c.reg, 4)), C::Disabled);
    ASSERT_EQ(rig.clocks.Problems().size(), 1u);
    EXPECT_NE(rig.clocks.Problems()[0].find(c.problem), std::string::npos)
        << rig.clocks.Problems()[0];
  }
}

// The console UART programmed before its module clock is on, as a user runs it: `board boot`
// exits non-zero and names the module and its clock control, on both engines.
TEST(ConsoleClock, AnImageThatProgramsTheUartBeforeItsClockIsNamedByTheBoard) {
  const std::string unclocked = "bus fault: write of 4 bytes at 0x48020020: UART 3's module clock "
                                "is off (CM_L4PER_UART3_CLKCTRL MODULEMODE 0)";
  const struct {
    const char* what;
    const char* image;
    bool clockWrittenOff; // the set-up's clock enable written as 0
    int exit;
    std::vector<std::string> fragments;
  } cases[] = {
      {"as shipped", "Gpio", false, 0, {"Gpio: entered, EFI_SUCCESS"}},
      {"the UART programmed first",
       "GpioClockLate",
       false,
       2,
       {"GpioClockLate faulted", unclocked}},
      {"the clock enable left out", "Gpio", true, 2, {"Gpio faulted", unclocked}},
  };
  for (const char* engine : {"arm", "native"})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(engine) + ": " + c.what);
      if (c.clockWrittenOff)
        tool::SetBoardPreparation([](Board& b) {
          b.bus().SetWriteTamper([](uint32_t address, unsigned, uint32_t value) {
            return address == C::Base + C::L4PER_UART3_CLKCTRL ? value & ~3u : value;
          });
        });
      const test::ToolOutput run = test::RunTool("boot", {"--images", c.image, "--engine", engine});
      tool::SetBoardPreparation({});
      EXPECT_EQ(run.exit, c.exit) << run.out << run.err;
      for (const std::string& fragment : c.fragments)
        EXPECT_NE((run.out + run.err).find(fragment), std::string::npos)
            << "wanted: " << fragment << "\ngot:\n"
            << run.out << run.err;
    }
}

} // namespace
} // namespace vb

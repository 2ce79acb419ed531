// The display-subsystem model on its own: register semantics, the clocks it needs, the soft reset,
// the settings taking effect at the next frame, and what it flags in programming that does not
// add up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Base/Bus.h"
#include "Base/Clock.h"
#include "Soc/Dss.h"
#include "Soc/GpioBanks.h"
#include "Soc/Pmic.h"

namespace vb {
namespace {

constexpr uint32_t kFrameBase = 0x80100000;

constexpr uint64_t kAccessNs = 250;

// The display path on a bus of its own, in board time, with a small frame buffer in host memory.
struct DisplayRig {
  DisplayRig() : dss_(gpio_, pmic_, &clock_) {
    bus_.SetClock(&clock_, kAccessNs);
    dss_.MapOn(bus_);
    gpio_.MapOn(bus_);
    dss_.SetMemoryReader([this](uint64_t address, std::span<uint8_t> out) {
      if (address < kFrameBase || address - kFrameBase + out.size() > memory_.size())
        throw std::out_of_range("no memory there");
      std::memcpy(out.data(), memory_.data() + (address - kFrameBase), out.size());
    });
    dss_.SetFrameBufferExtent([this](uint64_t address) -> uint64_t {
      return address >= kFrameBase && address - kFrameBase < extent_
                 ? extent_ - (address - kFrameBase)
                 : 0;
    });
  }

  void PowerPanel() {
    pmic_.SetRegister(Pmic::PANEL_SUPPLY_A, 0x20);
    pmic_.SetRegister(Pmic::PANEL_SUPPLY_B, 0x05);
    pmic_.SetRegister(Pmic::PANEL_SUPPLY_C, 0x04);
    pmic_.SetRegister(Pmic::PANEL_SUPPLY_D, 0x04);
    gpio_.Bank(6).Set(GpioBank::OE, gpio_.Bank(6).OutputEnable() & ~(1u << 10));
    gpio_.Bank(6).Set(GpioBank::DATAOUT, gpio_.Bank(6).DataOut() | 1u << 10);
  }

  // The display clocks on, with the microsecond they take to settle.
  void ClocksOn() {
    bus_.Write((Dss::ClockBase + Dss::CM_ICLKEN_DSS), 4, 1);
    bus_.Write((Dss::ClockBase + Dss::CM_FCLKEN_DSS), 4, 0);
    bus_.Write((Dss::ClockBase + Dss::CM_CLKSEL_DSS), 4, 0x1009);
    bus_.Write((Dss::ClockBase + Dss::CM_FCLKEN_DSS), 4, 7);
    clock_.Advance(Dss::ClockSettleNs);
  }

  // A sound programming of the panel's 640 x 480 mode, step by step as a driver makes it;
  // `tweak` runs before the settings are made to take effect.
  void Program(const std::function<void()>& tweak = [] {}) {
    ClocksOn();
    bus_.Write((Dss::Base + Dss::DSS_SYSCONFIG), 4, 2);
    while ((bus_.Read((Dss::Base + Dss::DSS_SYSSTATUS), 4) & 1) == 0) {
    }
    bus_.Write((Dss::Base + Dss::DISPC_SIZE_LCD), 4, kSize);
    bus_.Write((Dss::Base + Dss::DISPC_TIMING_H), 4, 0x02F00F5F);
    bus_.Write((Dss::Base + Dss::DISPC_TIMING_V), 4, 0x02000901);
    bus_.Write((Dss::Base + Dss::DISPC_CONFIG), 4, 2 << 1);
    bus_.Write((Dss::Base + Dss::DISPC_DIVISOR), 4, 0x00010004);
    bus_.Write((Dss::Base + Dss::DISPC_GFX_PRELOAD), 4, 0x2D8);
    bus_.Write((Dss::Base + Dss::DISPC_GFX_BA0), 4, kFrameBase);
    bus_.Write((Dss::Base + Dss::DISPC_GFX_SIZE), 4, kSize);
    bus_.Write((Dss::Base + Dss::DISPC_GFX_ATTRIBUTES), 4, 0x8D);
    bus_.Write((Dss::Base + Dss::DISPC_CONTROL), 4, 0x10018309);
    tweak();
    bus_.Write((Dss::Base + Dss::DISPC_CONTROL), 4,
               bus_.Read((Dss::Base + Dss::DISPC_CONTROL), 4) | Dss::GOLCD.Mask());
  }
  static constexpr uint32_t kSize = (640 - 1) | ((480 - 1) << 16);
  static constexpr uint64_t kBytes = 640 * 480 * 2;

  std::vector<std::string> Problems() { return dss_.Inspect().problems; }
  // Room for a graphics layer of `bytes`.
  void FrameBufferOf(uint64_t bytes) {
    memory_.resize(bytes);
    extent_ = bytes;
  }

  VirtualClock clock_;
  Bus bus_;
  GpioBanks gpio_;
  Pmic pmic_;
  Dss dss_;
  std::vector<uint8_t> memory_ = std::vector<uint8_t>(kBytes, 0);
  uint64_t extent_ = kBytes;
};

// What the subsystem needs before it answers at all: both clocks on and settled, as
// CM_IDLEST_DSS shows; any access sooner is a bus fault that names the clocks.
TEST(DssModelTest, TheSubsystemAnswersOnlyWithItsClocksOnAndSettled) {
  struct Case {
    const char* what;
    uint32_t iclk, fclk;
    uint64_t waitNs;
    const char* fault; // null: the access is answered
  } cases[] = {
      {"no clocks", 0, 0, Dss::ClockSettleNs,
       "DSS_SYSSTATUS: the display subsystem's clocks are off (CM_ICLKEN_DSS EN_DSS 0, "
       "CM_FCLKEN_DSS EN_DSS1 0)"},
      {"the interface clock alone", 1, 0, Dss::ClockSettleNs,
       "clocks are off (CM_ICLKEN_DSS EN_DSS 1, CM_FCLKEN_DSS EN_DSS1 0)"},
      {"the functional clocks alone", 0, 7, Dss::ClockSettleNs,
       "clocks are off (CM_ICLKEN_DSS EN_DSS 0, CM_FCLKEN_DSS EN_DSS1 1)"},
      {"both, no wait", 1, 7, 0,
       "DSS_SYSSTATUS: the display subsystem is not functional yet (CM_IDLEST_DSS): its clocks "
       "came on 500 ns ago and take 1000 ns to settle"},
      {"both, settled", 1, 7, Dss::ClockSettleNs - kAccessNs, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DisplayRig r;
    r.bus_.Write(Dss::ClockBase + Dss::CM_ICLKEN_DSS, 4, c.iclk);
    r.bus_.Write(Dss::ClockBase + Dss::CM_FCLKEN_DSS, 4, c.fclk);
    r.clock_.Advance(c.waitNs);
    const bool functional = c.fault == nullptr;
    EXPECT_EQ(r.bus_.Read(Dss::ClockBase + Dss::CM_IDLEST_DSS, 4), functional ? 0u : 3u);
    if (functional) {
      EXPECT_EQ(r.bus_.Read(Dss::Base + Dss::DSS_SYSSTATUS, 4), 1u) << "done since power-on";
      continue;
    }
    try {
      r.bus_.Read(Dss::Base + Dss::DSS_SYSSTATUS, 4);
      ADD_FAILURE() << "the subsystem answered";
    } catch (const BusFault& fault) {
      EXPECT_NE(std::string(fault.what()).find(c.fault), std::string::npos) << fault.what();
      EXPECT_EQ(std::string(fault.what()).rfind("bus fault: read of 4 bytes at 0x48050014: ", 0),
                0u)
          << fault.what();
    }
    EXPECT_THROW(r.bus_.Write(Dss::Base + Dss::DISPC_GFX_BA0, 4, kFrameBase), BusFault);
  }
}

// The soft reset ends at its board time whether or not anyone looks: a stall alone sees it done,
// polls do not shorten it, writes into it are lost and named, and a reset held by the fault
// never ends however long one waits.
TEST(DssModelTest, TheSoftResetEndsByBoardTimeAloneAndClearsTheController) {
  const auto resetDone = [](DisplayRig& r) {
    return r.bus_.Read(Dss::Base + Dss::DSS_SYSSTATUS, 4) & Dss::RESETDONE.Mask();
  };
  {
    SCOPED_TRACE("a stall, then one read");
    DisplayRig r;
    r.ClocksOn();
    r.bus_.Write(Dss::Base + Dss::DISPC_GFX_BA0, 4, 0x1234);
    r.bus_.Write(Dss::Base + Dss::DSS_SYSCONFIG, 4, Dss::SOFTRESET.Mask());
    r.clock_.Advance(Dss::SoftResetNs - kAccessNs);
    EXPECT_EQ(resetDone(r), 1u);
    EXPECT_EQ(r.bus_.Read(Dss::Base + Dss::DISPC_GFX_BA0, 4), 0u);
    EXPECT_EQ(r.bus_.Read(Dss::Base + Dss::DSS_SYSCONFIG, 4), 0u) << "the reset bit clears itself";
    EXPECT_EQ(r.dss_.SoftResets(), 1u);
  }
  {
    SCOPED_TRACE("polls");
    DisplayRig r;
    r.ClocksOn();
    r.bus_.Write(Dss::Base + Dss::DSS_SYSCONFIG, 4, Dss::SOFTRESET.Mask());
    const uint64_t start = r.clock_.NowNs() - kAccessNs;
    unsigned busy = 0;
    while (resetDone(r) == 0)
      ASSERT_LT(++busy, 100u);
    // The first read that sees it done is the first at or after the reset's end.
    EXPECT_EQ(busy, (Dss::SoftResetNs - 1) / kAccessNs);
    EXPECT_GE(r.clock_.NowNs() - kAccessNs, start + Dss::SoftResetNs);
  }
  {
    SCOPED_TRACE("a write into the reset");
    DisplayRig r;
    r.ClocksOn();
    r.bus_.Write(Dss::Base + Dss::DSS_SYSCONFIG, 4, Dss::SOFTRESET.Mask());
    r.bus_.Write(Dss::Base + Dss::DISPC_GFX_BA0, 4, kFrameBase);
    r.clock_.Advance(Dss::SoftResetNs);
    EXPECT_EQ(r.bus_.Read(Dss::Base + Dss::DISPC_GFX_BA0, 4), 0u) << "the write was lost";
    const auto problems = r.Problems();
    EXPECT_NE(std::find(problems.begin(), problems.end(),
                        "DISPC_GFX_BA0 was written while the soft reset still ran: the write was "
                        "lost"),
              problems.end());
  }
  {
    SCOPED_TRACE("a reset that never ends");
    DisplayRig r;
    r.ClocksOn();
    r.dss_.faults().resetNeverDone = true;
    r.bus_.Write(Dss::Base + Dss::DSS_SYSCONFIG, 4, Dss::SOFTRESET.Mask());
    r.clock_.Advance(1'000'000'000);
    EXPECT_EQ(resetDone(r), 0u);
  }
}

TEST(DssModelTest, AccessesOutsideTheRegistersOrOfTheWrongWidthAreBusFaults) {
  DisplayRig r;
  EXPECT_THROW(r.bus_.Read((Dss::Base + Dss::DISPC_CONTROL), 2), BusFault);
  EXPECT_THROW(r.bus_.Write((Dss::ClockBase + Dss::CM_CLKSEL_DSS), 1, 0), BusFault);
  EXPECT_THROW(r.bus_.Read(Dss::Base + 0x448, 4), BusFault); // reserved: no register there
  EXPECT_THROW(r.bus_.Read(Dss::ClockBase + 0xE24, 4), BusFault);
  EXPECT_THROW(r.bus_.Write((Dss::Base + Dss::DSS_SYSSTATUS), 4, 1), BusFault); // read-only
  EXPECT_THROW(r.bus_.Write((Dss::Base + Dss::DSS_REVISIONNUMBER), 4, 1), BusFault);
}

TEST(DssModelTest, ASoundProgrammingScansTheFrameBufferOut) {
  DisplayRig r;
  r.PowerPanel();
  // Red, green, blue and white in the first four pixels of the top line.
  const uint16_t words[] = {0xF800, 0x07E0, 0x001F, 0xFFFF};
  std::memcpy(r.memory_.data(), words, sizeof words);
  r.Program();
  const Dss::State s = r.dss_.Inspect();
  EXPECT_TRUE(s.problems.empty()) << s.problems.front();
  EXPECT_TRUE(s.scanning);
  EXPECT_EQ(s.lcdWidth, 640u);
  EXPECT_EQ(s.lcdHeight, 480u);
  EXPECT_EQ(s.pixelHz, 24'000'000u);
  EXPECT_EQ(s.horizontal.syncWidth, 96u);
  EXPECT_EQ(s.horizontal.frontPorch, 16u);
  EXPECT_EQ(s.horizontal.backPorch, 48u);
  // DISPC_TIMING_V holds the porches as they are: the rig's (the driver's) 0x020 is 32 lines,
  // within what the panel takes.
  EXPECT_EQ(s.vertical.frontPorch, 9u);
  EXPECT_EQ(s.vertical.backPorch, 32u);
  EXPECT_EQ(s.pixelFormat, Dss::FormatRgb16);
  EXPECT_EQ(s.base, kFrameBase);
  EXPECT_EQ(r.bus_.Read((Dss::Base + Dss::DISPC_CONTROL), 4), 0x10018309u)
      << "bit 5 clears once the settings are in";

  const std::optional<Picture> picture = r.dss_.ScanOut();
  ASSERT_TRUE(picture.has_value());
  ASSERT_EQ(picture->width, 640u);
  ASSERT_EQ(picture->height, 480u);
  EXPECT_EQ(picture->At(0, 0), (std::array<uint8_t, 3>{0xF8, 0, 0}));
  EXPECT_EQ(picture->At(1, 0), (std::array<uint8_t, 3>{0, 0xFC, 0}));
  EXPECT_EQ(picture->At(2, 0), (std::array<uint8_t, 3>{0, 0, 0xF8}));
  EXPECT_EQ(picture->At(3, 0), (std::array<uint8_t, 3>{0xF8, 0xFC, 0xF8}));
  EXPECT_EQ(picture->At(639, 479), (std::array<uint8_t, 3>{0, 0, 0}));
}

// GOLCD waits for the next frame, whose time follows from the timings in effect and the pixel
// clock; the LCD output's enable acts as it is written; without a pixel clock no frame comes.
TEST(DssModelTest, SettingsAreTakenAtTheNextFrameAndTheOutputEnableActsAtOnce) {
  DisplayRig r;
  r.FrameBufferOf(DisplayRig::kBytes + 64); // room for the layer moved by 64 bytes
  r.PowerPanel();
  r.Program();
  ASSERT_TRUE(r.Problems().empty()) << r.Problems().front();
  const uint32_t control = Dss::Base + Dss::DISPC_CONTROL;
  const auto go = [&] { r.bus_.Write(control, 4, r.bus_.Read(control, 4) | Dss::GOLCD.Mask()); };
  const auto goSet = [&] { return Dss::GOLCD.Get(r.dss_.Register(control)) != 0; };
  // (96 + 16 + 48 + 640) pixel clocks a line, (2 + 9 + 32 + 480) lines, at 24 MHz.
  const uint64_t frameNs = 800ull * 523 * 1000 / 24;

  // Find a frame's start: a GO, then time in microsecond steps until it is taken.
  go();
  for (unsigned us = 0; goSet(); ++us) {
    ASSERT_LT(us, frameNs / 1000 + 2);
    r.clock_.Advance(1000);
  }
  // The next frame starts within 1.5 us of a frame length from now.
  r.bus_.Write(Dss::Base + Dss::DISPC_GFX_BA0, 4, kFrameBase + 64);
  go();
  const uint64_t goneAt = r.clock_.NowNs();
  r.clock_.Advance(frameNs - 2000);
  EXPECT_TRUE(goSet()) << "taken before the frame ended";
  EXPECT_EQ(r.dss_.Inspect().base, kFrameBase) << "the frame being shown keeps the old base";
  EXPECT_TRUE(r.Problems().empty()) << r.Problems().front();
  r.clock_.Advance(2500);
  EXPECT_FALSE(goSet()) << r.clock_.NowNs() - goneAt << " ns after GOLCD";
  EXPECT_EQ(r.dss_.Inspect().base, kFrameBase + 64);

  // The output enable: off at once, no GOLCD needed; a GOLCD then waits for the output.
  r.bus_.Write(control, 4, r.bus_.Read(control, 4) & ~Dss::LCDENABLE.Mask());
  EXPECT_FALSE(r.dss_.Inspect().lcdEnabled);
  EXPECT_FALSE(r.dss_.ScanOut().has_value());
  go();
  r.clock_.Advance(3 * frameNs);
  EXPECT_TRUE(goSet());
  r.bus_.Write(control, 4, r.bus_.Read(control, 4) | Dss::LCDENABLE.Mask());
  EXPECT_TRUE(r.dss_.Inspect().lcdEnabled);
  r.clock_.Advance(frameNs + 1000);
  EXPECT_FALSE(goSet()) << "the first frame of the output took it";
  EXPECT_TRUE(r.dss_.ScanOut().has_value());

  // No functional clock, no pixel clock: no frame ends while it is off.
  go();
  r.bus_.Write(Dss::ClockBase + Dss::CM_FCLKEN_DSS, 4, 0);
  r.clock_.Advance(3 * frameNs);
  EXPECT_TRUE(goSet());
  r.bus_.Write(Dss::ClockBase + Dss::CM_FCLKEN_DSS, 4, 7);
  r.clock_.Advance(frameNs + 1000);
  EXPECT_FALSE(goSet());
}

TEST(DssModelTest, SettingsNeverMadeToTakeEffectShowNothing) {
  DisplayRig r;
  r.PowerPanel();
  r.ClocksOn();
  r.bus_.Write((Dss::Base + Dss::DISPC_GFX_BA0), 4, kFrameBase);
  r.bus_.Write((Dss::Base + Dss::DISPC_GFX_ATTRIBUTES), 4, 0x8D);
  r.bus_.Write((Dss::Base + Dss::DISPC_CONTROL), 4, 0x10018309); // all but bit 5
  const auto problems = r.Problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("never made to take effect"), std::string::npos) << problems[0];
  EXPECT_FALSE(r.dss_.ScanOut().has_value());
}

TEST(DssModelTest, InconsistentProgrammingIsFlagged) {
  struct Case {
    const char* name;
    std::function<void(DisplayRig&)> before; // before the settings take effect
    std::function<void(DisplayRig&)> after;  // after
    const char* problem;
    bool scans;
  };
  const Case cases[] = {
      {"OtherPixelFormat",
       [](DisplayRig& r) {
         r.bus_.Write((Dss::Base + Dss::DISPC_GFX_ATTRIBUTES), 4, 0x81 | (12 << 1));
       },
       {},
       "pixel format is 12",
       false},
      {"SizeBeyondTheFrameBuffer",
       [](DisplayRig& r) { r.extent_ = 640 * 479 * 2; },
       {},
       "needs 614400 bytes at 0x80100000, the frame buffer holds 613120",
       true},
      {"BaseInNoMemory", [](DisplayRig& r) { r.extent_ = 0; }, {}, "no allocated memory", true},
      {"BaseZero",
       [](DisplayRig& r) { r.bus_.Write((Dss::Base + Dss::DISPC_GFX_BA0), 4, 0); },
       {},
       "base is 0",
       false},
      {"LayerLargerThanOutput",
       [](DisplayRig& r) {
         r.FrameBufferOf(800 * 480 * 2);
         r.bus_.Write((Dss::Base + Dss::DISPC_GFX_SIZE), 4, (800 - 1) | ((480 - 1) << 16));
       },
       {},
       "larger than the LCD output",
       true},
      {"ChangedAfterwards",
       {},
       [](DisplayRig& r) { r.bus_.Write((Dss::Base + Dss::DISPC_GFX_BA0), 4, kFrameBase + 64); },
       "changed after the settings",
       true},
      {"LcdOutputOff",
       [](DisplayRig& r) { r.bus_.Write((Dss::Base + Dss::DISPC_CONTROL), 4, 0x10018308); },
       {},
       "LCD output is off",
       false},
      // What a driver gets wrong about the panel.
      {"BackPorchOfAnotherMode",
       [](DisplayRig& r) {
         r.bus_.Write((Dss::Base + Dss::DISPC_TIMING_H), 4, 95 | (15 << 8) | (63 << 20));
       },
       {},
       "horizontal back porch is 64; the panel's 640 x 480 mode takes 40 to 56",
       true},
      {"PorchesSwapped",
       [](DisplayRig& r) {
         r.bus_.Write((Dss::Base + Dss::DISPC_TIMING_V), 4, 1 | (32 << 8) | (9 << 20));
       },
       {},
       "vertical front porch is 32; the panel's 640 x 480 mode takes 2 to 20",
       true},
      {"DisplayClockDivisorInTheWrongField",
       [](DisplayRig& r) {
         r.bus_.Write((Dss::ClockBase + Dss::CM_FCLKEN_DSS), 4, 0);
         r.bus_.Write((Dss::ClockBase + Dss::CM_CLKSEL_DSS), 4, 0x1000 | (9 << 8));
         r.bus_.Write((Dss::ClockBase + Dss::CM_FCLKEN_DSS), 4, 7);
         r.clock_.Advance(Dss::ClockSettleNs);
       },
       {},
       "display clock divisor (CM_CLKSEL_DSS bits 0-5) is 0",
       false},
      {"PixelClockDivisorNeverWritten",
       [](DisplayRig& r) { r.bus_.Write((Dss::Base + Dss::DISPC_DIVISOR), 4, 0x00010001); },
       {},
       "pixel clock divisor (DISPC_DIVISOR bits 0-7) is 1",
       true},
      {"PixelClockOutOfTheModesRange",
       [](DisplayRig& r) { r.bus_.Write((Dss::Base + Dss::DISPC_DIVISOR), 4, 0x00010003); },
       {},
       "the pixel clock is 32.000 MHz (864 MHz / 9 / 1 / 3)",
       true},
      {"NoPreload",
       [](DisplayRig& r) { r.bus_.Write((Dss::Base + Dss::DISPC_GFX_PRELOAD), 4, 0); },
       {},
       "preload is 0",
       true},
      {"PreloadBeyondTheFifo",
       [](DisplayRig& r) { r.bus_.Write((Dss::Base + Dss::DISPC_GFX_PRELOAD), 4, 0x7FF); },
       {},
       "preload is 2047, more than its FIFO's 1024 entries",
       true},
      {"LoadModeLeftAtPaletteAndData",
       [](DisplayRig& r) { r.bus_.Write((Dss::Base + Dss::DISPC_CONFIG), 4, 0); },
       {},
       "load mode (DISPC_CONFIG bits 1-2) is 0",
       true},
      {"DisplayClockDivisorChangedWhileTheClockRan",
       [](DisplayRig& r) { r.bus_.Write((Dss::ClockBase + Dss::CM_CLKSEL_DSS), 4, 0x1008); },
       {},
       "the display clock divisor (CM_CLKSEL_DSS) was changed while the display functional "
       "clock ran",
       true},
      {"PassiveMatrix",
       [](DisplayRig& r) { r.bus_.Write((Dss::Base + Dss::DISPC_CONTROL), 4, 0x10018301); },
       {},
       "passive-matrix",
       true},
      {"SixteenDataLines",
       [](DisplayRig& r) { r.bus_.Write((Dss::Base + Dss::DISPC_CONTROL), 4, 0x10018109); },
       {},
       "drives 16 data lines; the panel takes 24",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayRig r;
    r.PowerPanel();
    r.Program([&] {
      if (c.before)
        c.before(r);
    });
    if (c.after)
      c.after(r);
    // The fault is named first (swapped porches are two problems, both named).
    const auto problems = r.Problems();
    ASSERT_FALSE(problems.empty());
    EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
    EXPECT_LE(problems.size(), 2u) << problems.back();
    EXPECT_EQ(r.dss_.ScanOut().has_value(), c.scans);
  }
}

// The panel's power-on order: its supplies, then its enable line, then the signals. The line
// raised before the supplies is named as it happens, whatever comes later.
TEST(DssModelTest, ThePanelsEnableLineBeforeItsSuppliesIsNamed) {
  const uint32_t bank6 = GpioBanks::Bases[5];
  struct Case {
    const char* what;
    bool suppliesFirst;
    std::vector<std::string> problems;
  } cases[] = {
      {"supplies, then the enable line", true, {}},
      {"the enable line first",
       false,
       {"the panel's enable line (GPIO bank 6 pin 10) was raised before its supplies were on: "
        "the panel takes its supplies first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DisplayRig r;
    r.gpio_.SetPinListener([&r] { r.dss_.PanelLineChanged(); });
    const auto supplies = [&r] {
      r.pmic_.SetRegister(Pmic::PANEL_SUPPLY_A, 0x20);
      r.pmic_.SetRegister(Pmic::PANEL_SUPPLY_B, 0x05);
      r.pmic_.SetRegister(Pmic::PANEL_SUPPLY_C, 0x04);
      r.pmic_.SetRegister(Pmic::PANEL_SUPPLY_D, 0x04);
    };
    if (c.suppliesFirst)
      supplies();
    r.bus_.Write(bank6 + GpioBank::SETDATAOUT, 4, 1u << 10);
    r.bus_.Write(bank6 + GpioBank::OE, 4, ~(1u << 10));
    if (!c.suppliesFirst)
      supplies();
    EXPECT_TRUE(r.dss_.Inspect().panel.On());
    std::vector<std::string> sequence;
    for (const std::string& p : r.dss_.Inspect().problems)
      if (p.find("panel's enable line") != std::string::npos)
        sequence.push_back(p);
    EXPECT_EQ(sequence, c.problems);
  }
}

TEST(DssModelTest, PanelPowerFollowsTheGpioLineAndTheSupplies) {
  DisplayRig r;
  r.Program();
  EXPECT_FALSE(r.dss_.Inspect().panel.On());
  EXPECT_EQ(r.Problems(), std::vector<std::string>{"the panel is not powered"});
  r.PowerPanel();
  EXPECT_TRUE(r.dss_.Inspect().panel.On());
  EXPECT_TRUE(r.Problems().empty());
  r.gpio_.Bank(6).Set(GpioBank::DATAOUT, r.gpio_.Bank(6).DataOut() & ~(1u << 10));
  EXPECT_FALSE(r.dss_.Inspect().panel.gpioHigh);
  EXPECT_FALSE(r.dss_.Inspect().panel.On());
  r.PowerPanel();
  r.pmic_.SetRegister(Pmic::PANEL_SUPPLY_C, 0xA1);
  EXPECT_FALSE(r.dss_.Inspect().panel.suppliesOn) << "bit 2 of 0x499B off";
}

} // namespace
} // namespace vb

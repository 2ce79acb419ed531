// The display path in board time: the display clock registers (the subsystem answers only once
// its clocks are on and settled), the display subsystem's soft reset, the display controller's
// LCD output and graphics layer, whose settings the frame after GOLCD takes and which scan a
// 16-bit 5:6:5 frame buffer out of target memory into an RGB picture, and the LCD panel at the end
// of it. The panel takes three modes, each with a pixel clock, sync widths and porches within
// the ranges of its data sheet, an active-matrix 24-bit interface, its supplies and its enable
// line, in that order; whatever the programming gets wrong for it is reported as a problem, and
// an unpowered or unclocked panel shows nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Base/Clock.h"
#include "Base/RegisterFile.h"
#include "Soc/Waves.h"

namespace vb {

class GpioBanks;
class Pmic;

// What the panel takes in one of its modes.
struct PanelMode {
  uint32_t width, height;
  uint64_t minPixelHz, maxPixelHz;
  struct Range {
    uint32_t min, typ, max;
  };
  Range hSync, hFrontPorch, hBackPorch, vSync, vFrontPorch, vBackPorch;
};
// The board's LCD panel: its three modes.
extern const std::array<PanelMode, 3> kPanelModes;

struct DssFaults {
  bool resetNeverDone = false;        // a soft reset never completes
  bool clocksNeverFunctional = false; // CM_IDLEST_DSS never says functional
};

// What the LCD output shows: 8-bit red, green and blue per pixel.
struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb; // row by row, 3 bytes a pixel

  std::array<uint8_t, 3> At(uint32_t x, uint32_t y) const {
    const size_t i = (size_t{y} * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

// What a 5:6:5 pixel shows: each colour's bits at the top of its byte, the low bits zero (the
// same values a read-back through the graphics output gives).
constexpr std::array<uint8_t, 3> Rgb565ToRgb(uint16_t word) {
  return {static_cast<uint8_t>((word >> 8) & 0xF8), static_cast<uint8_t>((word >> 3) & 0xFC),
          static_cast<uint8_t>((word << 3) & 0xF8)};
}

class Dss {
public:
  // The display clock registers live in a clock-management block of their own.
  static constexpr uint32_t ClockBase = 0x48004000, ClockSize = 0x1000;
  // Its register offsets.
  static constexpr uint32_t CM_FCLKEN_DSS = 0xE00, CM_ICLKEN_DSS = 0xE10, CM_IDLEST_DSS = 0xE20,
                            CM_AUTOIDLE_DSS = 0xE30, CM_CLKSEL_DSS = 0xE40, CM_SLEEPDEP_DSS = 0xE44,
                            CM_CLKSTCTRL_DSS = 0xE48, CM_CLKSTST_DSS = 0xE4C;
  static constexpr BitField EN_DSS1{CM_FCLKEN_DSS, "EN_DSS1", 0},
      EN_DSS2{CM_FCLKEN_DSS, "EN_DSS2", 1}, EN_TV{CM_FCLKEN_DSS, "EN_TV", 2},
      EN_DSS{CM_ICLKEN_DSS, "EN_DSS", 0}, ST_DSS_STDBY{CM_IDLEST_DSS, "ST_DSS_STDBY", 0},
      ST_DSS_IDLE{CM_IDLEST_DSS, "ST_DSS_IDLE", 1}, AUTO_DSS{CM_AUTOIDLE_DSS, "AUTO_DSS", 0},
      CLKSEL_DSS1{CM_CLKSEL_DSS, "CLKSEL_DSS1", 0, 6}, CLKSEL_TV{CM_CLKSEL_DSS, "CLKSEL_TV", 8, 6},
      CLKACTIVITY_DSS{CM_CLKSTST_DSS, "CLKACTIVITY_DSS", 0};

  static constexpr uint32_t Base = 0x48050000, Size = 0x1000;
  // The subsystem's and the display controller's register offsets.
  static constexpr uint32_t DSS_REVISIONNUMBER = 0x000, DSS_SYSCONFIG = 0x010,
                            DSS_SYSSTATUS = 0x014, DISPC_IRQSTATUS = 0x418, DISPC_CONTROL = 0x440,
                            DISPC_CONFIG = 0x444, DISPC_TIMING_H = 0x464, DISPC_TIMING_V = 0x468,
                            DISPC_DIVISOR = 0x470, DISPC_SIZE_LCD = 0x47C, DISPC_GFX_BA0 = 0x480,
                            DISPC_GFX_SIZE = 0x48C, DISPC_GFX_ATTRIBUTES = 0x4A0,
                            DISPC_GFX_PRELOAD = 0x62C;
  static constexpr BitField AUTOIDLE{DSS_SYSCONFIG, "AUTOIDLE", 0},
      SOFTRESET{DSS_SYSCONFIG, "SOFTRESET", 1}, RESETDONE{DSS_SYSSTATUS, "RESETDONE", 0},
      // DISPC_CONTROL: the output enables act when written, GOLCD makes the rest take effect.
      LCDENABLE{DISPC_CONTROL, "LCDENABLE", 0}, DIGITALENABLE{DISPC_CONTROL, "DIGITALENABLE", 1},
      STNTFT{DISPC_CONTROL, "STNTFT", 3}, GOLCD{DISPC_CONTROL, "GOLCD", 5},
      GODIGITAL{DISPC_CONTROL, "GODIGITAL", 6}, TFTDATALINES{DISPC_CONTROL, "TFTDATALINES", 8, 2},
      LOADMODE{DISPC_CONFIG, "LOADMODE", 1, 2}, HSW{DISPC_TIMING_H, "HSW", 0, 8},
      HFP{DISPC_TIMING_H, "HFP", 8, 12}, HBP{DISPC_TIMING_H, "HBP", 20, 12},
      VSW{DISPC_TIMING_V, "VSW", 0, 8}, VFP{DISPC_TIMING_V, "VFP", 8, 12},
      VBP{DISPC_TIMING_V, "VBP", 20, 12}, PCD{DISPC_DIVISOR, "PCD", 0, 8},
      LCD{DISPC_DIVISOR, "LCD", 16, 8}, PPL{DISPC_SIZE_LCD, "PPL", 0, 11},
      LPP{DISPC_SIZE_LCD, "LPP", 16, 11}, GFXSIZEX{DISPC_GFX_SIZE, "GFXSIZEX", 0, 11},
      GFXSIZEY{DISPC_GFX_SIZE, "GFXSIZEY", 16, 11}, GFXENABLE{DISPC_GFX_ATTRIBUTES, "GFXENABLE", 0},
      GFXFORMAT{DISPC_GFX_ATTRIBUTES, "GFXFORMAT", 1, 4},
      PRELOADVALUE{DISPC_GFX_PRELOAD, "PRELOADVALUE", 0, 12};

  // LOADMODE that takes frame data only; GFXFORMAT of 16-bit 5:6:5 pixels.
  static constexpr uint32_t LoadModeFrameOnly = 2;
  static constexpr uint32_t FormatRgb16 = 6;
  // The display functional clock comes from this, divided by the display clock divisor
  // (CLKSEL_DSS1), then by the logic and the pixel clock divisors.
  static constexpr uint64_t ClockSourceHz = 864'000'000;
  // After the clocks come on, the subsystem answers once this has passed (CM_IDLEST_DSS).
  static constexpr uint64_t ClockSettleNs = 1'000;
  // A soft reset takes this long on a running functional clock, polled or not.
  static constexpr uint64_t SoftResetNs = 1'000;
  // The graphics layer's FIFO, in entries: the largest preload.
  static constexpr uint32_t GfxFifoEntries = 1024;

  // The panel's enable line and supplies.
  static constexpr unsigned PanelGpioBank = 6, PanelGpioPin = 10;

  // Board time (`clock`, never null) runs the soft reset, the clocks' settling and the frames.
  Dss(GpioBanks& gpio, const Pmic& pmic, VirtualClock* clock);
  ~Dss();
  Dss(const Dss&) = delete;
  Dss& operator=(const Dss&) = delete;

  void MapOn(Bus& bus);

  // Where the scan-out reads target memory from; the reader throws for memory that is not there.
  using MemoryReader = std::function<void(uint64_t address, std::span<uint8_t> out)>;
  void SetMemoryReader(MemoryReader reader) { memory_ = std::move(reader); }
  // How many bytes of the one allocation holding `address` lie at and after it (0: none does);
  // the scan-out checks the graphics layer against it.
  using ExtentOf = std::function<uint64_t(uint64_t address)>;
  void SetFrameBufferExtent(ExtentOf extent) { extent_ = std::move(extent); }

  DssFaults& faults() { return faults_; }
  // Where the LCD output's syncs go for a waveform capture; null for none.
  void SetWave(LcdWave* wave) { wave_ = wave; }
  // The GPIO pins changed: the panel checks its power-on order when its enable line rises
  // (supplies first, then the enable line, then the signals).
  void PanelLineChanged();
  // Display controller events (DISPC_IRQSTATUS), raised as the controller would.
  void RaiseEvents(uint32_t flags);
  // The register tables of the clock block and of the subsystem.
  static const RegisterMap& ClockRegisters();
  static const RegisterMap& SubsystemRegisters();

  // Register value by physical address, as the bus would read it (without a read's effects).
  uint32_t Register(uint32_t address) const;
  uint64_t SoftResets() const { return softResets_; }

  struct Timing {
    uint32_t syncWidth = 0, frontPorch = 0, backPorch = 0;
  };
  struct PanelPower {
    bool gpioOutput = false, gpioHigh = false;
    uint8_t supplyA = 0, supplyB = 0, supplyC = 0, supplyD = 0; // 0x4B8E, 0x4B91, 0x499B, 0x49A4
    bool suppliesOn = false;                                    // 0x20, 0x05, bit 2, 0x04
    bool On() const { return gpioOutput && gpioHigh && suppliesOn; }
  };
  // What the controller shows now: the settings in effect (those the frame after the last
  // GOLCD took), and everything that keeps it from scanning out a sound picture.
  struct State {
    bool clocksOn = false; // interface clock and functional clocks
    uint32_t displayClockDivisor = 0, pixelClockDivisor = 0, logicClockDivisor = 0;
    bool latched = false;   // settings were ever taken
    bool goPending = false; // GOLCD set, the settings waiting for the next frame
    bool pending = false;   // registers written since, not yet in effect
    bool lcdEnabled = false, gfxEnabled = false;
    uint32_t lcdWidth = 0, lcdHeight = 0, gfxWidth = 0, gfxHeight = 0;
    Timing horizontal, vertical;
    uint32_t pixelFormat = 0; // the graphics layer's format code
    uint32_t base = 0;
    uint32_t preload = 0, loadMode = 0, dataLines = 0;
    bool activeMatrix = false;
    uint64_t pixelHz = 0;            // 0 while the clocks are off
    uint64_t frameNs = 0;            // one frame of the timings in effect; 0 without a pixel clock
    const PanelMode* mode = nullptr; // the panel's mode of the LCD output's size
    bool scanning = false;           // LCD output and graphics layer on, settings in effect
    PanelPower panel;
    std::vector<std::string> problems;
  };
  State Inspect() const;
  // A readable account of Inspect(), one fact a line.
  std::string Describe() const;

  // The frame as the LCD output shows it; nullopt when nothing is scanned out (the reasons are in
  // Inspect().problems). Throws nothing for a frame buffer outside memory: that is a problem too.
  std::optional<Picture> ScanOut(std::string* why = nullptr) const;

private:
  class ClockBlock;
  class SubsystemBlock;
  friend class ClockBlock;
  friend class SubsystemBlock;

  void WriteClock(uint32_t offset, uint32_t value);
  void WriteSubsystem(uint32_t offset, uint32_t value);
  void SoftReset();
  // Before every access through the bus: the subsystem answers only with its clocks on and
  // settled, and a reset whose time has come is over.
  void CheckAccess(uint32_t offset, unsigned width, Dir dir);
  void CatchUp();
  // The frames: the output runs while LCDENABLE is set and the pixel clock ticks; a pending
  // GOLCD is taken at the start of the next frame.
  void OutputChanged();
  void TakeSettings();
  uint64_t PixelHz(uint32_t divisor) const;
  uint64_t FrameNs() const; // of the timings in effect; 0 without a pixel clock
  bool Running() const;
  // A controller register as the frame after the last GOLCD took it.
  uint32_t Latched(uint32_t offset) const;
  bool Programmed() const; // any controller register differs from its reset value
  PanelPower Panel() const;
  bool Clocked() const;
  bool Active() const; // clocked, and the clocks have settled
  bool Resetting() const;
  uint64_t NowNs() const { return clock_.NowNs(); }
  void PanelProblems(const State& s, std::vector<std::string>& out) const;

  GpioBanks& gpio_;
  const Pmic& pmic_;
  VirtualClock& clock_;
  std::unique_ptr<ClockBlock> clockBlock_;
  std::unique_ptr<SubsystemBlock> subsystemBlock_;
  MemoryReader memory_;
  ExtentOf extent_;

  // The controller's registers in effect since the last GOLCD was taken, in the table's order.
  std::vector<uint32_t> shadow_;
  bool latched_ = false;
  bool resetRunning_ = false;
  uint64_t resetStartNs_ = 0, clockedSinceNs_ = 0;
  // The output: running since a frame started at frameStartNs_.
  bool running_ = false;
  uint64_t frameStartNs_ = 0;
  ClockEvent nextFrame_;
  DssFaults faults_;
  LcdWave* wave_ = nullptr;
  uint64_t softResets_ = 0;
  bool panelEnabled_ = false; // the enable line as last seen
  // Programming steps that went wrong as they happened (a write into a reset, the panel's
  // order, a clock divisor changed on a running clock).
  std::vector<std::string> sequenceProblems_;
  void SequenceProblem(std::string what);
};

} // namespace vb

#include "Soc/Dss.h"

#include <algorithm>
#include <array>
#include <exception>

#include "Base/Util.h"
#include "Soc/GpioBanks.h"
#include "Soc/Pmic.h"

namespace vb {

namespace {

// Reset values; the display clocks are off after power-on.
const std::map<uint32_t, uint32_t> kClockReset = {
    {Dss::FunctionalClockEnable, 0x00000000},
    {Dss::InterfaceClockEnable, 0x00000000},
    {Dss::ClockSelect, 0x00001002},
};
const std::map<uint32_t, uint32_t> kControllerReset = {
    {Dss::Control, 0},          {Dss::Config, 0},     {Dss::TimingH, 0}, {Dss::TimingV, 0},
    {Dss::Divisor, 0x00010001}, {Dss::SizeLcd, 0},    {Dss::GfxBase, 0}, {Dss::GfxSize, 0},
    {Dss::GfxAttributes, 0},    {Dss::GfxPreload, 0},
};
constexpr uint32_t kRevisionValue = 0x00000020;
constexpr uint32_t kSoftReset = 1u << 1;

uint32_t Width(uint32_t packed) {
  return (packed & 0x7FF) + 1;
}
uint32_t Height(uint32_t packed) {
  return ((packed >> 16) & 0x7FF) + 1;
}
Dss::Timing Unpack(uint32_t packed) {
  return {(packed & 0xFF) + 1, ((packed >> 8) & 0xFFF) + 1, ((packed >> 20) & 0xFFF) + 1};
}

void CheckWidth(const char* block, uint32_t address, unsigned width) {
  if (width != 4)
    throw BusFault(Str("bus fault: %s register 0x%08X takes 32-bit accesses, not %u-bit", block,
                       address, width * 8));
}

} // namespace

class Dss::ClockBlock final : public Device {
public:
  explicit ClockBlock(Dss& dss) : dss_(dss) {}
  uint32_t Read(uint32_t offset, unsigned width) override { return dss_.ReadClock(offset, width); }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    dss_.WriteClock(offset, width, value);
  }

private:
  Dss& dss_;
};

class Dss::SubsystemBlock final : public Device {
public:
  explicit SubsystemBlock(Dss& dss) : dss_(dss) {}
  uint32_t Read(uint32_t offset, unsigned width) override {
    return dss_.ReadSubsystem(offset, width);
  }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    dss_.WriteSubsystem(offset, width, value);
  }

private:
  Dss& dss_;
};

Dss::Dss(GpioBanks& gpio, const Pmic& pmic)
    : gpio_(gpio), pmic_(pmic), clockBlock_(std::make_unique<ClockBlock>(*this)),
      subsystemBlock_(std::make_unique<SubsystemBlock>(*this)), clocks_(kClockReset),
      controller_(kControllerReset), shadow_(kControllerReset) {}

Dss::~Dss() = default;

void Dss::MapOn(Bus& bus) {
  bus.Map("display clocks", ClockBase, ClockSize, *clockBlock_);
  bus.Map("display subsystem", Base, Size, *subsystemBlock_);
}

uint32_t Dss::ReadClock(uint32_t offset, unsigned width) {
  const uint32_t address = ClockBase + offset;
  CheckWidth("display clock", address, width);
  auto it = clocks_.find(address);
  if (it == clocks_.end())
    throw BusFault(Str("bus fault: the display clocks have no register at 0x%08X", address));
  return it->second;
}

void Dss::WriteClock(uint32_t offset, unsigned width, uint32_t value) {
  const uint32_t address = ClockBase + offset;
  CheckWidth("display clock", address, width);
  auto it = clocks_.find(address);
  if (it == clocks_.end())
    throw BusFault(Str("bus fault: the display clocks have no register at 0x%08X", address));
  it->second = value;
}

uint32_t Dss::ReadSubsystem(uint32_t offset, unsigned width) {
  const uint32_t address = Base + offset;
  CheckWidth("display subsystem", address, width);
  if (address == SysStatus) {
    const uint32_t value = Register(SysStatus);
    // The reset runs on the functional clock: without it, it never ends.
    const bool clocked =
        (clocks_.at(FunctionalClockEnable) & 1) && (clocks_.at(InterfaceClockEnable) & 1);
    if (resetBusy_ != 0 && clocked && !resetNeverDone_)
      --resetBusy_;
    return value;
  }
  return Register(address);
}

void Dss::WriteSubsystem(uint32_t offset, unsigned width, uint32_t value) {
  const uint32_t address = Base + offset;
  CheckWidth("display subsystem", address, width);
  if (address == SysConfig) {
    if (value & kSoftReset)
      SoftReset();
    return;
  }
  auto it = controller_.find(address);
  if (it == controller_.end())
    throw BusFault(
        Str("bus fault: the display subsystem has no writable register at 0x%08X", address));
  if (address == Control && (value & GoLcd)) {
    // The hardware takes every setting at once and clears the bit when it has.
    it->second = value & ~GoLcd;
    shadow_ = controller_;
    latched_ = true;
    return;
  }
  it->second = value;
}

void Dss::SoftReset() {
  controller_ = kControllerReset;
  shadow_ = kControllerReset;
  latched_ = false;
  resetBusy_ = ResetBusyReads;
  ++softResets_;
}

uint32_t Dss::Register(uint32_t address) const {
  if (auto it = clocks_.find(address); it != clocks_.end())
    return it->second;
  if (auto it = controller_.find(address); it != controller_.end())
    return it->second;
  switch (address) {
  case Revision:
    return kRevisionValue;
  case SysConfig:
    return 0; // the soft-reset bit clears itself
  case SysStatus:
    return resetBusy_ != 0 ? 0 : 1;
  default:
    throw BusFault(Str("bus fault: the display subsystem has no register at 0x%08X", address));
  }
}

Dss::PanelPower Dss::Panel() const {
  PanelPower p;
  p.gpioOutput = gpio_.IsOutput(PanelGpioBank, PanelGpioPin);
  p.gpioHigh = gpio_.Level(PanelGpioBank, PanelGpioPin);
  p.supplyA = pmic_.Register(Pmic::PanelSupplyA);
  p.supplyB = pmic_.Register(Pmic::PanelSupplyB);
  p.supplyC = pmic_.Register(Pmic::PanelSupplyC);
  p.supplyD = pmic_.Register(Pmic::PanelSupplyD);
  p.suppliesOn = p.supplyA == 0x20 && p.supplyB == 0x05 && (p.supplyC & 0x04) && p.supplyD == 0x04;
  return p;
}

Dss::State Dss::Inspect() const {
  State s;
  s.clocksOn = (clocks_.at(FunctionalClockEnable) & 1) && (clocks_.at(InterfaceClockEnable) & 1);
  s.displayClockDivisor = clocks_.at(ClockSelect) & 0xFF;
  const uint32_t divisor = shadow_.at(Divisor);
  s.pixelClockDivisor = divisor & 0xFF;
  s.logicClockDivisor = (divisor >> 16) & 0xFF;
  s.latched = latched_;
  s.pending = latched_ && controller_ != shadow_;
  const uint32_t control = shadow_.at(Control), attributes = shadow_.at(GfxAttributes);
  s.lcdEnabled = latched_ && (control & LcdEnable);
  s.gfxEnabled = latched_ && (attributes & GfxEnable);
  s.lcdWidth = Width(shadow_.at(SizeLcd));
  s.lcdHeight = Height(shadow_.at(SizeLcd));
  s.gfxWidth = Width(shadow_.at(GfxSize));
  s.gfxHeight = Height(shadow_.at(GfxSize));
  s.horizontal = Unpack(shadow_.at(TimingH));
  s.vertical = Unpack(shadow_.at(TimingV));
  s.pixelFormat = (attributes >> 1) & 0xF;
  s.base = shadow_.at(GfxBase);
  s.panel = Panel();

  auto& p = s.problems;
  if (!latched_) {
    p.push_back(controller_ != kControllerReset
                    ? "the settings were never made to take effect (control bit 5 not set)"
                    : "the display controller is not programmed");
  } else {
    if (s.pending)
      p.push_back("registers changed after the settings last took effect (control bit 5)");
    if (!s.lcdEnabled)
      p.push_back("the LCD output is off");
    if (!s.gfxEnabled)
      p.push_back("the graphics layer is off");
    if (s.pixelFormat != FormatRgb16)
      p.push_back(Str("the graphics layer's pixel format is %u, not 16-bit 5:6:5 (%u)",
                      s.pixelFormat, FormatRgb16));
    if (s.gfxWidth > s.lcdWidth || s.gfxHeight > s.lcdHeight)
      p.push_back(Str("the graphics layer (%u x %u) is larger than the LCD output (%u x %u)",
                      s.gfxWidth, s.gfxHeight, s.lcdWidth, s.lcdHeight));
    if (s.base == 0) {
      p.push_back("the graphics layer's base is 0");
    } else if (extent_) {
      const uint64_t needed = uint64_t{s.gfxWidth} * s.gfxHeight * 2;
      const uint64_t held = extent_(s.base);
      if (held == 0)
        p.push_back(Str("the graphics layer's base 0x%08X lies in no allocated memory", s.base));
      else if (needed > held)
        p.push_back(Str("the graphics layer needs %llu bytes at 0x%08X, the frame buffer holds "
                        "%llu there",
                        static_cast<unsigned long long>(needed), s.base,
                        static_cast<unsigned long long>(held)));
    }
  }
  if (s.lcdEnabled && !s.clocksOn)
    p.push_back("the display clocks are off");
  if (s.lcdEnabled && !s.panel.On())
    p.push_back("the panel is not powered");
  s.scanning = s.lcdEnabled && s.gfxEnabled && s.pixelFormat == FormatRgb16 && s.base != 0;
  return s;
}

std::string Dss::Describe() const {
  const State s = Inspect();
  std::string out;
  out += Str("display clocks: %s, display clock divisor %u, pixel clock divisor %u, logic clock "
             "divisor %u\n",
             s.clocksOn ? "on" : "off", s.displayClockDivisor, s.pixelClockDivisor,
             s.logicClockDivisor);
  out += Str("settings: %s\n", !s.latched  ? "never made to take effect"
                               : s.pending ? "in effect, with later changes pending"
                                           : "in effect");
  out += Str("LCD output: %s, %u x %u, horizontal sync %u front porch %u back porch %u, vertical "
             "sync %u front porch %u back porch %u\n",
             s.lcdEnabled ? "on" : "off", s.lcdWidth, s.lcdHeight, s.horizontal.syncWidth,
             s.horizontal.frontPorch, s.horizontal.backPorch, s.vertical.syncWidth,
             s.vertical.frontPorch, s.vertical.backPorch);
  out += Str("graphics layer: %s, %u x %u, %s, base 0x%08X\n", s.gfxEnabled ? "on" : "off",
             s.gfxWidth, s.gfxHeight,
             s.pixelFormat == FormatRgb16 ? "16-bit 5:6:5"
                                          : Str("pixel format %u", s.pixelFormat).c_str(),
             s.base);
  out += Str("panel power: %s (GPIO bank %u pin %u %s %s; PMIC 0x4B8E=0x%02X 0x4B91=0x%02X "
             "0x499B=0x%02X 0x49A4=0x%02X)\n",
             s.panel.On() ? "on" : "off", PanelGpioBank, PanelGpioPin,
             s.panel.gpioOutput ? "output" : "input", s.panel.gpioHigh ? "high" : "low",
             s.panel.supplyA, s.panel.supplyB, s.panel.supplyC, s.panel.supplyD);
  if (s.problems.empty())
    out += "problems: none\n";
  for (const std::string& problem : s.problems)
    out += "problem: " + problem + "\n";
  return out;
}

std::optional<Picture> Dss::ScanOut(std::string* why) const {
  const State s = Inspect();
  auto fail = [&](std::string reason) -> std::optional<Picture> {
    if (why)
      *why = std::move(reason);
    return std::nullopt;
  };
  if (!s.scanning) {
    std::string reason = "nothing is scanned out";
    for (const std::string& problem : s.problems)
      reason += "; " + problem;
    return fail(reason);
  }
  if (!memory_)
    return fail("the display has no view of memory");

  std::vector<uint8_t> layer(size_t{s.gfxWidth} * s.gfxHeight * 2);
  try {
    memory_(s.base, layer);
  } catch (const std::exception& e) {
    return fail(Str("the frame buffer at 0x%08X cannot be read: %s", s.base, e.what()));
  }

  // The layer sits at the output's top left; the rest of the output shows black.
  Picture picture;
  picture.width = s.lcdWidth;
  picture.height = s.lcdHeight;
  picture.rgb.assign(size_t{s.lcdWidth} * s.lcdHeight * 3, 0);
  const uint32_t w = std::min(s.gfxWidth, s.lcdWidth), h = std::min(s.gfxHeight, s.lcdHeight);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = layer.data() + size_t{y} * s.gfxWidth * 2;
    uint8_t* out = picture.rgb.data() + size_t{y} * s.lcdWidth * 3;
    for (uint32_t x = 0; x < w; ++x) {
      const auto rgb = Rgb565ToRgb(static_cast<uint16_t>(row[2 * x] | (row[2 * x + 1] << 8)));
      std::copy(rgb.begin(), rgb.end(), out + size_t{x} * 3);
    }
  }
  if (why)
    why->clear();
  return picture;
}

} // namespace vb

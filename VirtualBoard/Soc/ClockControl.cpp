/*
 * Models each module's clock as a gate that the bus asks before an access reaches the module's
 * block. A CLKCTRL write goes to WriteClkctrl, which stores it, shuts the gate and schedules
 * Settle; Settle publishes the final IDLEST and opens the gate if the module is on. An access that
 * meets a shut gate is answered by Closed, with either the text of the refusal or board time run
 * on until the module wakes. Both register pages share this one path, with PageOf choosing the
 * page. The state kept per module and the register's IDLEST must change together, since drivers
 * poll one and the bus obeys the other.
 */
#include "Soc/ClockControl.h"

#include <initializer_list>
#include <vector>

#include "Base/Util.h"

namespace vb {

namespace {

using C = ClockControl;
using F = FieldKind;

struct ModuleInfo {
  const char* name; // as the bus names its block
  bool wakeup;      // in the wake-up domain's page
  uint32_t reg;     // its CLKCTRL register, named by the table
  uint32_t onMode;  // the MODULEMODE that turns it on
};

// In Module's order.
constexpr ModuleInfo kModules[ModuleCount] = {
    {"GPIO bank 1", true, C::WKUP_GPIO1_CLKCTRL, C::ModeHardwareAuto},
    {"GPIO bank 2", false, C::L4PER_GPIO2_CLKCTRL, C::ModeHardwareAuto},
    {"GPIO bank 3", false, C::L4PER_GPIO3_CLKCTRL, C::ModeHardwareAuto},
    {"GPIO bank 4", false, C::L4PER_GPIO4_CLKCTRL, C::ModeHardwareAuto},
    {"GPIO bank 5", false, C::L4PER_GPIO5_CLKCTRL, C::ModeHardwareAuto},
    {"GPIO bank 6", false, C::L4PER_GPIO6_CLKCTRL, C::ModeHardwareAuto},
    {"GP timer 3", false, C::L4PER_GPTIMER3_CLKCTRL, C::ModeEnabled},
    {"I2C controller 1", false, C::L4PER_I2C1_CLKCTRL, C::ModeEnabled},
    {"MMCHS 1", false, C::L3INIT_MMC1_CLKCTRL, C::ModeEnabled},
    {"UART 3", false, C::L4PER_UART3_CLKCTRL, C::ModeEnabled},
};

// Indexes by the enum's value, so a new Module needs its row at the same place in kModules and
// ModuleCount raised with it.
const ModuleInfo& InfoOf(Module m) {
  return kModules[static_cast<size_t>(m)];
}

// A CLKCTRL register: MODULEMODE and IDLEST, and the fields of its module's own.
Register Clkctrl(uint32_t reg, const char* name, uint32_t handOff,
                 std::initializer_list<FieldSpec> more = {}) {
  std::vector<FieldSpec> fields = {{C::MODULEMODE(reg)}, {C::IDLEST(reg), F::ReadOnly}};
  fields.insert(fields.end(), more);
  return {reg,     name,   widths::W32,  RegisterKind::ReadWrite, handOff, 0,
          nullptr, fields, acts::OnWrite};
}

// A GPIO bank's: its debounce clock beside the module clock.
Register GpioClkctrl(uint32_t reg, const char* name) {
  return Clkctrl(reg, name, C::MODULEMODE(reg).Of(C::ModeHardwareAuto),
                 {{C::OPTFCLKEN_DBCLK(reg)}});
}

// The values are those the earlier boot stage leaves: see the header.
const RegisterMap kClockControl{
    "the clock control",
    {
        Clkctrl(C::L3INIT_MMC1_CLKCTRL, "CM_L3INIT_MMC1_CLKCTRL",
                C::MODULEMODE(0).Of(C::ModeEnabled) | C::CLKSEL(0).Of(1),
                {{C::STBYST(C::L3INIT_MMC1_CLKCTRL), F::ReadOnly},
                 {C::CLKSEL(C::L3INIT_MMC1_CLKCTRL)}}),
        Clkctrl(C::L4PER_GPTIMER3_CLKCTRL, "CM_L4PER_GPTIMER3_CLKCTRL",
                C::MODULEMODE(0).Of(C::ModeEnabled), {{C::CLKSEL(C::L4PER_GPTIMER3_CLKCTRL)}}),
        GpioClkctrl(C::L4PER_GPIO2_CLKCTRL, "CM_L4PER_GPIO2_CLKCTRL"),
        GpioClkctrl(C::L4PER_GPIO3_CLKCTRL, "CM_L4PER_GPIO3_CLKCTRL"),
        GpioClkctrl(C::L4PER_GPIO4_CLKCTRL, "CM_L4PER_GPIO4_CLKCTRL"),
        GpioClkctrl(C::L4PER_GPIO5_CLKCTRL, "CM_L4PER_GPIO5_CLKCTRL"),
        GpioClkctrl(C::L4PER_GPIO6_CLKCTRL, "CM_L4PER_GPIO6_CLKCTRL"),
        Clkctrl(C::L4PER_I2C1_CLKCTRL, "CM_L4PER_I2C1_CLKCTRL",
                C::MODULEMODE(0).Of(C::ModeEnabled)),
        Clkctrl(C::L4PER_UART3_CLKCTRL, "CM_L4PER_UART3_CLKCTRL", C::IDLEST(0).Of(C::Disabled)),
    }};

const RegisterMap kWakeupClocks{"the wake-up clock control",
                                {GpioClkctrl(C::WKUP_GPIO1_CLKCTRL, "CM_WKUP_GPIO1_CLKCTRL")}};

// An offset means something only within its own page, so the map is chosen before the lookup.
const char* RegName(const ModuleInfo& info) {
  return (info.wakeup ? kWakeupClocks : kClockControl).At(info.reg).name;
}

} // namespace

// Republishes Violation so that ClockControl can report a bad write against the page it was made
// on.
class ClockControl::WakeupPage final : public RegisterFile {
public:
  WakeupPage() : RegisterFile(kWakeupClocks) {}
  using RegisterFile::Violation;
};

struct ClockControl::State {
  State(VirtualClock& clock, std::function<void()> settle) : settled(clock, std::move(settle)) {}
  bool on = false;      // MODULEMODE turns it on
  ModuleGate gate;      // open while functional
  ClockEvent settled;   // the end of a transition
  uint64_t wakesAt = 0; // when a waking module becomes functional
};

// The starting state is read back from the registers' reset values, so the maps alone decide which
// modules are on. UART 3 resets with MODULEMODE 0, which is not its onMode 2, and so starts with
// its gate shut.
ClockControl::ClockControl(VirtualClock& clock)
    : RegisterFile(kClockControl), clock_(clock), wakeup_(std::make_unique<WakeupPage>()) {
  for (size_t i = 0; i < ModuleCount; ++i) {
    const Module m = static_cast<Module>(i);
    const ModuleInfo& info = kModules[i];
    states_[i] = std::make_unique<State>(clock_, [this, m] { Settle(m); });
    State& s = *states_[i];
    RegisterFile& page = PageOf(m);
    s.on = page.Get(MODULEMODE(info.reg)) == info.onMode;
    s.gate.open = s.on;
    s.gate.closed = [this, m](bool mayWait) { return Closed(m, mayWait); };
    page.OnWrite(info.reg, [this, m](uint32_t value) { WriteClkctrl(m, value); });
  }
}

ClockControl::~ClockControl() = default;

RegisterFile& ClockControl::PageOf(Module m) {
  return InfoOf(m).wakeup ? static_cast<RegisterFile&>(*wakeup_) : *this;
}

const RegisterFile& ClockControl::PageOf(Module m) const {
  return InfoOf(m).wakeup ? static_cast<const RegisterFile&>(*wakeup_) : *this;
}

RegisterFile& ClockControl::Wakeup() {
  return *wakeup_;
}

void ClockControl::MapOn(Bus& bus) {
  bus.Map("clock control", Base, Size, *this);
  bus.Map("wake-up clock control", WakeupBase, WakeupSize, *wakeup_);
}

void ClockControl::Gate(Module m, Bus& bus, uint32_t base) const {
  bus.Gate(base, states_[static_cast<size_t>(m)]->gate);
}

bool ClockControl::IsFunctional(Module m) const {
  return states_[static_cast<size_t>(m)]->gate.open;
}

void ClockControl::WriteClkctrl(Module m, uint32_t value) {
  const ModuleInfo& info = InfoOf(m);
  State& s = *states_[static_cast<size_t>(m)];
  RegisterFile& page = PageOf(m);
  // Stored first, so that the mode read back is the one the register kept.
  page.Store(info.reg, value);
  const uint32_t mode = page.Get(MODULEMODE(info.reg));
  const bool on = mode == info.onMode;
  // Writing 1 to UART 3 comes here: it takes only 0 or 2, so the write is reported and then
  // handled as off.
  if (mode != 0 && !on) {
    const std::string text =
        Str("%s MODULEMODE %u is reserved for %s (it takes 0, off, or %u): the module stays off",
            RegName(info), mode, info.name, info.onMode);
    if (info.wakeup)
      wakeup_->Violation(text);
    else
      Violation(text);
  }
  // A write that leaves the module as it was, such as one that only switches a debounce clock,
  // must not start a new transition or shut the gate.
  if (on == s.on)
    return;
  s.on = on;
  // The gate shuts at once in both directions, so a module being turned off stops answering before
  // IDLEST says disabled.
  s.gate.open = false;
  page.Set(IDLEST(info.reg), Transition);
  const bool stuck = on && (faults_.neverFunctional >> static_cast<unsigned>(m) & 1u);
  s.wakesAt = stuck ? VirtualClock::Never : clock_.NowNs() + WakeNs;
  // A settle left over from an earlier switch-off would find the module on and declare it
  // functional, so it is cancelled.
  if (stuck)
    s.settled.Cancel();
  else
    s.settled.After(on ? WakeNs : SleepNs);
}

// Ends a transition in whichever direction the last write asked for: 0 and an open gate when on, 3
// and a shut gate when off.
void ClockControl::Settle(Module m) {
  const ModuleInfo& info = InfoOf(m);
  State& s = *states_[static_cast<size_t>(m)];
  RegisterFile& page = PageOf(m);
  page.Set(IDLEST(info.reg), s.on ? Functional : Disabled);
  if (info.reg == L3INIT_MMC1_CLKCTRL)
    page.Set(STBYST(info.reg), s.on ? 0 : 1);
  s.gate.open = s.on;
}

// Explains a shut gate, or waits for it. An empty result means the module has become functional
// and the access can go ahead; any other text is the reason it cannot.
std::string ClockControl::Closed(Module m, bool mayWait) {
  const ModuleInfo& info = InfoOf(m);
  State& s = *states_[static_cast<size_t>(m)];
  if (!s.on)
    return Str("%s's module clock is %s (%s MODULEMODE %u): the module does not answer", info.name,
               s.settled.Pending() ? "going off" : "off", RegName(info),
               PageOf(m).Get(MODULEMODE(info.reg)));
  // The caller cannot wait, so board time is left alone and the access is refused.
  if (!mayWait)
    return Str("%s's module clock is not yet functional (%s IDLEST in transition)", info.name,
               RegName(info));
  const uint64_t now = clock_.NowNs();
  // A stuck module has wakesAt at Never, which lies beyond the timeout; the full 100,000 ns still
  // pass before the refusal. A normal wake takes 200 ns at most and stays below this.
  if (s.wakesAt > now + InterconnectTimeoutNs) {
    clock_.Advance(InterconnectTimeoutNs);
    return Str("%s's module clock never became functional (%s IDLEST stayed in transition): "
               "the interconnect ended the access after %llu ns",
               info.name, RegName(info), static_cast<unsigned long long>(InterconnectTimeoutNs));
  }
  // The interconnect holds the access until the module answers.
  clock_.Advance(s.wakesAt - now);
  // Settle is what opens the gate, so the gate itself is asked rather than taking the elapsed time
  // as proof.
  return s.gate.open
             ? std::string()
             : Str("%s's module clock did not become functional (%s)", info.name, RegName(info));
}

} // namespace vb

/*
 * Keeps one table that maps each fault name to a closure, and turns user text into a call of that
 * closure on a board. ParseFault splits the text at '@', finds the entry and checks the count
 * against what the entry allows; ArmFault finds the entry again by name and runs its closure. The
 * closures mostly write into the fault structs that Board::FaultsOf hands out, so what is armed
 * lives in the board and nothing here remembers it. The table and the list for display are built
 * once, on first use, and stay unchanged afterwards.
 */
#include "Faults.h"

#include <charconv>
#include <functional>

#include "Base/Numbers.h"
#include "Base/Util.h"
#include "Board.h"
#include "Core/Guid.h"
#include "Core/Status.h"
#include "Soc/ClockControl.h"
#include "Soc/ControlModule.h"
#include "Soc/Dss.h"
#include "Soc/GpTimer.h"
#include "Soc/I2c.h"
#include "Soc/Mmchs.h"
#include "Soc/Pmic.h"
#include "Soc/SdCard.h"
#include "Soc/Uart.h"

namespace vb {
namespace {

// When a fault can strike: the N-th time, every time, or either.
enum class When { Counted, Always, Both };
// What N is: the N-th time (from 1), or the place it strikes at (a block, from 0).
enum class Nth { Time, Place };

// Both leaves the switch for the last return, so each path returns a string; the switch has no
// default, which lets a compiler warn about an enumerator added later.
const char* WhenText(When when) {
  switch (when) {
  case When::Counted:
    return "@N";
  case When::Always:
    return "always";
  case When::Both:
    break;
  }
  return "@N or always";
}

// The pointers are stored as they are, so the names must be string literals or live as long as the
// table; help owns its text because some entries format it.
struct Entry {
  const char* name;
  When when;
  std::string help;
  const char* where;
  // `index`: the command number of mmc.cmdN.*; `nth`: nullopt for always.
  std::function<void(Board&, unsigned index, std::optional<uint64_t> nth)> arm;
  // Last and defaulted, so the brace initializers can leave it out; only card.program sets Place.
  Nth nth = Nth::Time;
};

// A hook that is on or off; `part` names the one of several parts with these faults.
template <class F>
Entry Flag(const char* name, const char* help, const char* where, bool F::*hook,
           const char* part = "") {
  // An empty part matches whichever part has these faults, but FaultsOf throws if several do; such
  // a hook needs its part named, as timer.stuck does.
  return {name, When::Always, help, where,
          [hook, part](Board& b, unsigned, std::optional<uint64_t>) {
            b.FaultsOf<F>(part).*hook = true;
          }};
}

// A hook that strikes at the N-th event from now.
template <class F>
Entry Counted(const char* name, const char* help, const char* where, Countdowns F::*hook) {
  // The count is dereferenced without a test: ParseFault refuses a Counted entry without a number,
  // so n holds a value for a parsed spec.
  return {name, When::Counted, help, where, [hook](Board& b, unsigned, std::optional<uint64_t> n) {
            (b.FaultsOf<F>().*hook).Add(*n);
          }};
}

Entry NeverRaise(const char* name, uint16_t flag, const char* help) {
  return {name, When::Always, help, "pmic", [flag](Board& b, unsigned, std::optional<uint64_t>) {
            // Or-ed in, so i2c.xrdy and i2c.rrdy can be armed together; an assignment would drop
            // the flag armed first.
            b.FaultsOf<I2cFaults>().neverRaise |= flag;
          }};
}

Entry Command(const char* name, MmchsFaults::Command kind, const char* help) {
  return {name, When::Both, help, "mmc",
          [kind](Board& b, unsigned index, std::optional<uint64_t> n) {
            // The last two values are how often to strike and how many matches to let pass first:
            // @3 gives 1 and 2, always gives UINT64_MAX and 0. The count must be at least 1, or *n
            // - 1 would wrap; ParseFault sees to that. Appending keeps the command faults armed
            // earlier.
            b.FaultsOf<MmchsFaults>().commands.push_back(
                {kind, static_cast<int>(index), n ? 1 : UINT64_MAX, n ? *n - 1 : 0});
          }};
}

Entry Locate(const char* name, const char* protocol, const Guid& guid, const char* where) {
  // The closure keeps a reference to the GUID, so callers must pass an object that outlives the
  // table, not a temporary.
  return {name, When::Always, Str("LocateProtocol finds no %s (EFI_NOT_FOUND)", protocol), where,
          [&guid](Board& b, unsigned, std::optional<uint64_t>) {
            b.FaultsOf<CoreFaults>().locateFails.insert(guid);
          }};
}

Entry Install(const char* name, const char* protocol, const Guid& guid, const char* where) {
  return {name, When::Always,
          Str("installing the %s returns EFI_OUT_OF_RESOURCES and installs nothing", protocol),
          where, [&guid](Board& b, unsigned, std::optional<uint64_t>) {
            // Keyed by GUID, so failures for different protocols stand side by side and arming one
            // twice changes nothing more.
            b.FaultsOf<CoreFaults>().installFails[guid] = status::OutOfResources;
          }};
}

// Takes a function that gives the slot number, called when the fault is armed and not while the
// table is built.
Entry InterruptMember(const char* name, const char* member, unsigned (*slot)()) {
  return {name, When::Always,
          Str("the hardware-interrupt protocol's %s returns EFI_DEVICE_ERROR", member),
          "boot, timer", [slot](Board& b, unsigned, std::optional<uint64_t>) {
            b.FaultsOf<CoreFaults>().interruptFails[slot()] = status::DeviceError;
          }};
}

// A function-local static is initialized once even with several threads calling. Find hands out
// pointers into this vector, so it must not change after it is built.
const std::vector<Entry>& Table() {
  using MC = MmchsFaults::Command;
  using MF = MmchsFaults;
  static const std::vector<Entry> table = [] {
    std::vector<Entry> t;
    // Room for the 40 entries below; it is no limit, and a longer table merely grows. The order of
    // the pushes is the order in which Faults() lists them.
    t.reserve(40);
    t.push_back(Counted("i2c.nack",
                        "the N-th data byte written on the first I2C bus is not acknowledged",
                        "pmic, mmc", &I2cFaults::nackByte));
    // Named for what the bus shows, while the hook belongs to the PMIC, the device that does not
    // answer.
    t.push_back(Flag("i2c.silent", "the PMIC acknowledges no address: every transaction is NACKed",
                     "pmic, mmc", &PmicFaults::silent));
    t.push_back(NeverRaise("i2c.xrdy", I2cController::XRDY,
                           "the I2C controller never raises XRDY: a write stalls"));
    t.push_back(NeverRaise("i2c.rrdy", I2cController::RRDY,
                           "the I2C controller never raises RRDY: a read stalls"));
    t.push_back(NeverRaise("i2c.ardy", I2cController::ARDY,
                           "the I2C controller never raises ARDY: no transaction ends"));
    // The N in these four names is literal: Find replaces the typed number by N before it
    // compares, and passes the number on as index.
    t.push_back(Command("mmc.cmdN.timeout", MC::Timeout,
                        "command N never reaches the card: command time-out"));
    t.push_back(Command("mmc.cmdN.crc", MC::CrcError,
                        "the card acts on command N, its response arrives with a CRC error"));
    t.push_back(Command("mmc.cmdN.hang", MC::NeverCompletes, "command N raises no flag at all"));
    t.push_back(Command("mmc.cmdN.stray", MC::StrayFlag,
                        "command N raises transfer complete instead of command complete"));
    t.push_back(Flag("mmc.data", "read data never comes: the data time-out follows", "mmc",
                     &MF::dataNeverArrives));
    t.push_back(Flag("mmc.init-cc",
                     "the MMC controller raises no command complete after the initialization "
                     "stream",
                     "mmc", &MF::initStreamNeverCompletes));
    t.push_back(Flag("mmc.bwr", "a write's buffer never opens: the MMC controller raises no BWR",
                     "mmc", &MF::bufferNeverWritable));
    // Written out because the helper Counted leaves nth at Time. Here the number is a block, so
    // card.program@0 is valid and means the first block.
    t.push_back({"card.program", When::Counted,
                 "the SD card fails to program block N (the block stays as it was)", "mmc",
                 [](Board& b, unsigned, std::optional<uint64_t> n) {
                   b.FaultsOf<SdCardFaults>().programFailsAt.Add(*n);
                 },
                 Nth::Place});
    t.push_back(Flag("mmc.softreset", "the MMC controller's soft reset never completes", "mmc",
                     &MF::softResetNeverCompletes));
    t.push_back(Flag("mmc.resetall", "the MMC controller's SRA reset never completes", "mmc",
                     &MF::resetAllNeverCompletes));
    t.push_back(Flag("mmc.resetlines",
                     "the MMC controller's command and data line resets never end", "mmc",
                     &MF::resetLinesNeverComplete));
    t.push_back(Flag("mmc.clock", "the MMC controller's internal clock never becomes stable", "mmc",
                     &MF::clockNeverStable));
    t.push_back(Flag("mmc.buspower", "the MMC controller's bus power never comes on", "mmc",
                     &MF::busPowerNeverOn));
    // Goes through a method of the PMIC model instead of a field in a fault struct.
    t.push_back(
        {"mmc.nocard", When::Always, "the PMIC reports the SD slot empty", "mmc",
         [](Board& b, unsigned, std::optional<uint64_t>) { b.pmic().SetCardInserted(false); }});
    t.push_back(Flag("mmc.pbias",
                     "the SD slot's I/O cells report a voltage-mode error (PBIAS VMODE_ERROR)",
                     "mmc", &ControlModuleFaults::pbiasVmodeError));
    // The one entry besides the mmc.cmdN family that takes both forms: core.pool@2 adds the count
    // 2, plain core.pool sets the flag for all calls.
    t.push_back({"core.pool", When::Both, "the N-th AllocatePool (or every one) fails",
                 "display, mmc", [](Board& b, unsigned, std::optional<uint64_t> n) {
                   CoreFaults& f = b.FaultsOf<CoreFaults>();
                   if (n)
                     f.failPoolAt.Add(*n);
                   else
                     f.failAllPool = true;
                 }});
    t.push_back(
        Counted("core.pages", "the N-th AllocatePages fails", "display", &CoreFaults::failPagesAt));
    t.push_back(Locate("core.locate.smbus", "SMBus host controller protocol", guids::SmbusHc,
                       "boot, pmic, mmc"));
    t.push_back(Locate("core.locate.external-device", "external-device protocol",
                       guids::EmbeddedExternalDevice, "boot, mmc"));
    t.push_back(
        Locate("core.locate.cpu", "CPU architectural protocol", guids::CpuArch, "boot, mmc"));
    t.push_back(Locate("core.locate.interrupt", "hardware-interrupt protocol",
                       guids::HardwareInterrupt, "boot, timer"));
    t.push_back(Install("core.install.gpio", "GPIO protocol", guids::EmbeddedGpio, "boot"));
    t.push_back(Install("core.install.timer", "timer architectural protocol", guids::TimerArch,
                        "boot, timer"));
    t.push_back(Install("core.install.smbus", "SMBus host controller protocol", guids::SmbusHc,
                        "boot, pmic"));
    t.push_back(Install("core.install.external-device", "external-device protocol",
                        guids::EmbeddedExternalDevice, "boot, pmic"));
    t.push_back(Install("core.install.mmc-host", "MMC host protocol", guids::MmcHost, "boot, mmc"));
    t.push_back(InterruptMember("core.interrupt.register", "RegisterInterruptSource",
                                &CoreFaults::RegisterInterruptSourceSlot));
    t.push_back(InterruptMember("core.interrupt.enable", "EnableInterruptSource",
                                &CoreFaults::EnableInterruptSourceSlot));
    t.push_back({"core.memattr", When::Always,
                 "the CPU protocol's SetMemoryAttributes returns EFI_UNSUPPORTED", "display",
                 [](Board& b, unsigned, std::optional<uint64_t>) {
                   b.FaultsOf<CoreFaults>().setMemoryAttributesStatus = status::Unsupported;
                 }});
    t.push_back(Flag("core.nodxe", "the system table carries no DXE services table", "boot, mmc",
                     &CoreFaults::noDxeServicesTable));
    t.push_back(Flag("dss.reset", "the display subsystem's reset never completes", "display",
                     &DssFaults::resetNeverDone));
    t.push_back(Flag("dss.clock", "the display subsystem's clocks never become functional",
                     "display", &DssFaults::clocksNeverFunctional));
    // The part must match the name the board lists this timer under; without it FaultsOf would
    // find several timers and throw.
    t.push_back(Flag("timer.stuck", "the tick timer's interrupt flags cannot be cleared", "timer",
                     &GpTimerFaults::stuckFlags, "GP timer 3"));
    t.push_back(Flag("uart.stuck",
                     "the console UART's transmitter never empties: the first message stalls",
                     "boot", &UartFaults::transmitterStuck));
    t.push_back({"uart.clock", When::Always,
                 "the console UART's module clock never becomes functional: its first access "
                 "ends in the interconnect's time-out",
                 "boot", [](Board& b, unsigned, std::optional<uint64_t>) {
                   // The module's enumerator is its bit number in the mask, so it must stay below
                   // 32.
                   b.FaultsOf<ClockControlFaults>().neverFunctional |=
                       1u << static_cast<unsigned>(Module::Uart3);
                 }});
    return t;
  }();
  return table;
}

// The entry a name stands for, and the command number of an mmc.cmdN.* name.
const Entry* Find(std::string_view name, unsigned& index) {
  // Names outside the mmc.cmd family are compared as typed, with index 0.
  std::string pattern(name);
  index = 0;
  constexpr std::string_view prefix = "mmc.cmd";
  if (name.starts_with(prefix)) {
    // Traced for mmc.cmd17.crc: the digits are "17", index becomes 17 and the pattern
    // mmc.cmdN.crc. Without a second dot, as in mmc.cmd9, the name stays as typed and matches no
    // entry.
    const size_t dot = name.find('.', prefix.size());
    if (dot != std::string_view::npos) {
      const std::string_view digits = name.substr(prefix.size(), dot - prefix.size());
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      // The end check refuses trailing characters such as "1x", and the literal mmc.cmdN.crc fails
      // too because N is no digit. 63 is the highest number a six-bit SD command index can hold.
      if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
          index > 63)
        return nullptr;
      pattern = "mmc.cmdN" + std::string(name.substr(dot));
    }
  }
  // Compares contents, as pattern is a std::string. The address returned stays valid because the
  // table is static.
  for (const Entry& entry : Table())
    if (entry.name == pattern)
      return &entry;
  return nullptr;
}

} // namespace

// Copies the descriptive fields only, in table order, so callers can list the faults without
// reaching the closures.
const std::vector<FaultInfo>& Faults() {
  static const std::vector<FaultInfo> list = [] {
    std::vector<FaultInfo> infos;
    for (const Entry& entry : Table())
      infos.push_back({entry.name, WhenText(entry.when), entry.help, entry.where});
    return infos;
  }();
  return list;
}

// Writes error only when it returns nullopt; on success the caller's string is left alone.
std::optional<FaultSpec> ParseFault(std::string_view text, std::string& error) {
  // A string_view need not end in a null character, so the %s messages below use this copy.
  const std::string typed(text);
  const size_t at = text.find('@');
  // Without an '@', at is npos and substr takes the whole text.
  const std::string_view name = text.substr(0, at);
  unsigned index = 0;
  const Entry* entry = Find(name, index);
  if (!entry) {
    error = Str("'%s' is not a fault (see board faults)", typed.c_str());
    return std::nullopt;
  }
  // The name keeps the typed command number (mmc.cmd17.crc), from which ArmFault derives the index
  // again. nth stays nullopt, meaning always, unless a number is parsed below.
  FaultSpec spec{std::string(name), std::nullopt, typed};
  const std::string_view when = at == std::string_view::npos ? "always" : text.substr(at + 1);
  if (when != "always") {
    const bool place = entry->nth == Nth::Place;
    // A place may be 0, a count starts at 1: card.program@0 passes and i2c.nack@0 is refused.
    spec.nth = ParseNumber(when, place ? Range{} : Range{1});
    if (!spec.nth) {
      error = place ? Str("'%s': say where after @, a number", typed.c_str())
                    : Str("'%s': say when after @, a count from 1 or always", typed.c_str());
      return std::nullopt;
    }
  }
  // The %.*s precision has to be an int; it stops the output at the end of the name, before any
  // '@'.
  const int named = static_cast<int>(name.size());
  // i2c.silent@2 ends here, while i2c.silent@always passes because nth is still nullopt.
  if (spec.nth && entry->when == When::Always) {
    error = Str("'%s': %.*s strikes always, not the N-th time", typed.c_str(), named, name.data());
    return std::nullopt;
  }
  // Plain i2c.nack ends here. This check is what lets the closures of Counted entries dereference
  // the number.
  if (!spec.nth && entry->when == When::Counted) {
    // Both formats take the same arguments in the same order, so only the format is chosen.
    error = Str(entry->nth == Nth::Place ? "'%s': say where it strikes (%.*s@N)"
                                         : "'%s': say which time it strikes (%.*s@N)",
                typed.c_str(), named, name.data());
    return std::nullopt;
  }
  return spec;
}

// Expects a spec made by ParseFault: only the name is checked here, not whether the entry allows
// the count or its absence.
void ArmFault(Board& board, const FaultSpec& fault) {
  unsigned index = 0;
  const Entry* entry = Find(fault.name, index);
  if (!entry)
    throw std::logic_error("no fault " + fault.name);
  entry->arm(board, index, fault.nth);
}

} // namespace vb

#include "Faults.h"

#include <charconv>
#include <functional>

#include "Base/Util.h"
#include "Board.h"
#include "Core/Guid.h"
#include "Core/Status.h"
#include "Soc/Dss.h"
#include "Soc/GpTimer.h"
#include "Soc/I2c.h"
#include "Soc/Mmchs.h"
#include "Soc/Pmic.h"
#include "Soc/SdCard.h"

namespace vb {
namespace {

enum When { Counted = 1, Always = 2, Both = 3 };

struct Entry {
  FaultInfo info;
  When when;
  // `index`: the command number of mmc.cmdN.*; `nth`: nullopt for always.
  std::function<void(Board&, unsigned index, std::optional<unsigned> nth)> arm;
};

void MmcCommand(Board& board, MmchsFaults::Command kind, unsigned index,
                std::optional<unsigned> nth) {
  MmchsFaults& f = board.mmchs().faults();
  f.command = kind;
  f.commandIndex = static_cast<int>(index);
  f.commandSkip = nth ? *nth - 1 : 0;
  f.commandCount = nth ? 1 : ~0u;
}

void I2cNeverRaise(Board& board, uint16_t flag) {
  board.i2c().faults().neverRaise |= flag;
}

Entry Locate(const char* name, const char* protocol, const Guid& guid, const char* where) {
  return {{Str("core.locate.%s", name), "always",
           Str("LocateProtocol finds no %s (EFI_NOT_FOUND)", protocol), where},
          Always,
          [&guid](Board& b, unsigned, std::optional<unsigned>) {
            b.core().faults().locateFails.insert(guid);
          }};
}

const std::vector<Entry>& Table() {
  using MC = MmchsFaults::Command;
  static const std::vector<Entry> table = {
      {{"i2c.nack", "@N", "the N-th data byte written on the first I2C bus is not acknowledged",
        "pmic, mmc"},
       Counted,
       [](Board& b, unsigned, std::optional<unsigned> n) { b.i2c().faults().nackByte = *n; }},
      {{"i2c.silent", "always", "the PMIC acknowledges no address: every transaction is NACKed",
        "pmic, mmc"},
       Always,
       [](Board& b, unsigned, std::optional<unsigned>) { b.pmic().faults().silent = true; }},
      {{"i2c.xrdy", "always", "the I2C controller never raises XRDY: a write stalls", "pmic"},
       Always,
       [](Board& b, unsigned, std::optional<unsigned>) { I2cNeverRaise(b, I2cController::XRDY); }},
      {{"i2c.rrdy", "always", "the I2C controller never raises RRDY: a read stalls", "pmic"},
       Always,
       [](Board& b, unsigned, std::optional<unsigned>) { I2cNeverRaise(b, I2cController::RRDY); }},
      {{"i2c.ardy", "always", "the I2C controller never raises ARDY: no transaction ends", "pmic"},
       Always,
       [](Board& b, unsigned, std::optional<unsigned>) { I2cNeverRaise(b, I2cController::ARDY); }},
      {{"mmc.cmdN.timeout", "@N or always", "command N never reaches the card: command time-out",
        "mmc"},
       Both,
       [](Board& b, unsigned i, std::optional<unsigned> n) { MmcCommand(b, MC::Timeout, i, n); }},
      {{"mmc.cmdN.crc", "@N or always",
        "the card acts on command N, its response arrives with a CRC error", "mmc"},
       Both,
       [](Board& b, unsigned i, std::optional<unsigned> n) { MmcCommand(b, MC::CrcError, i, n); }},
      {{"mmc.cmdN.hang", "@N or always", "command N raises no flag at all", "mmc"},
       Both,
       [](Board& b, unsigned i, std::optional<unsigned> n) {
         MmcCommand(b, MC::NeverCompletes, i, n);
       }},
      {{"mmc.cmdN.stray", "@N or always",
        "command N raises transfer complete instead of command complete", "mmc"},
       Both,
       [](Board& b, unsigned i, std::optional<unsigned> n) { MmcCommand(b, MC::StrayFlag, i, n); }},
      {{"mmc.data", "always", "read data never comes: the data time-out follows", "mmc"},
       Always,
       [](Board& b, unsigned, std::optional<unsigned>) {
         b.mmchs().faults().dataNeverArrives = true;
       }},
      {{"mmc.init-cc", "always",
        "the MMC controller raises no command complete after the initialization stream", "mmc"},
       Always,
       [](Board& b, unsigned, std::optional<unsigned>) {
         b.mmchs().faults().initStreamNeverCompletes = true;
       }},
      {{"mmc.bwr", "always", "a write's buffer never opens: the MMC controller raises no BWR",
        "mmc"},
       Always,
       [](Board& b, unsigned, std::optional<unsigned>) {
         b.mmchs().faults().bufferNeverWritable = true;
       }},
      {{"card.program", "@N", "the SD card fails to program block N (the block stays as it was)",
        "mmc"},
       Counted,
       [](Board& b, unsigned, std::optional<unsigned> n) {
         b.card().faults().programFailsAt = *n;
       }},
      {{"mmc.softreset", "always", "the MMC controller's soft reset never completes", "mmc"},
       Always,
       [](Board& b, unsigned, std::optional<unsigned>) {
         b.mmchs().faults().softResetNeverCompletes = true;
       }},
      {{"mmc.resetall", "always", "the MMC controller's SRA reset never completes", "mmc"},
       Always,
       [](Board& b, unsigned, std::optional<unsigned>) {
         b.mmchs().faults().resetAllNeverCompletes = true;
       }},
      {{"mmc.resetlines", "always", "the MMC controller's command and data line resets never end",
        "mmc"},
       Always,
       [](Board& b, unsigned, std::optional<unsigned>) {
         b.mmchs().faults().resetLinesNeverComplete = true;
       }},
      {{"mmc.clock", "always", "the MMC controller's internal clock never becomes stable", "mmc"},
       Always,
       [](Board& b, unsigned, std::optional<unsigned>) {
         b.mmchs().faults().clockNeverStable = true;
       }},
      {{"mmc.buspower", "always", "the MMC controller's bus power never comes on", "mmc"},
       Always,
       [](Board& b, unsigned, std::optional<unsigned>) {
         b.mmchs().faults().busPowerNeverOn = true;
       }},
      {{"mmc.nocard", "always", "the PMIC reports the SD slot empty", "mmc"},
       Always,
       [](Board& b, unsigned, std::optional<unsigned>) { b.pmic().SetCardInserted(false); }},
      {{"core.pool", "@N or always", "the N-th AllocatePool (or every one) fails", "display, mmc"},
       Both,
       [](Board& b, unsigned, std::optional<unsigned> n) {
         if (n)
           b.core().faults().failPoolAt = *n;
         else
           b.core().faults().failAllPool = true;
       }},
      {{"core.pages", "@N", "the N-th AllocatePages fails", "display"},
       Counted,
       [](Board& b, unsigned, std::optional<unsigned> n) { b.core().faults().failPagesAt = *n; }},
      Locate("smbus", "SMBus host controller protocol", guids::SmbusHc, "boot, pmic, mmc"),
      Locate("external-device", "external-device protocol", guids::EmbeddedExternalDevice,
             "boot, mmc"),
      Locate("cpu", "CPU architectural protocol", guids::CpuArch, "boot, mmc"),
      Locate("interrupt", "hardware-interrupt protocol", guids::HardwareInterrupt, "boot, timer"),
      {{"core.memattr", "always", "the CPU protocol's SetMemoryAttributes returns EFI_UNSUPPORTED",
        "display"},
       Always,
       [](Board& b, unsigned, std::optional<unsigned>) {
         b.core().faults().setMemoryAttributesStatus = status::Unsupported;
       }},
      {{"core.nodxe", "always", "the system table carries no DXE services table", "boot, mmc"},
       Always,
       [](Board& b, unsigned, std::optional<unsigned>) {
         b.core().faults().noDxeServicesTable = true;
       }},
      {{"dss.reset", "always", "the display subsystem's reset never completes", "display"},
       Always,
       [](Board& b, unsigned, std::optional<unsigned>) { b.dss().faults().resetNeverDone = true; }},
      {{"timer.stuck", "always", "the tick timer's interrupt flags cannot be cleared", "timer"},
       Always,
       [](Board& b, unsigned, std::optional<unsigned>) {
         b.timers().Timer(3).faults().stuckFlags = true;
       }},
  };
  return table;
}

std::optional<unsigned> Number(std::string_view text) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// The entry a name stands for, and the command number of an mmc.cmdN.* name.
const Entry* Find(std::string_view name, unsigned& index) {
  std::string pattern(name);
  index = 0;
  constexpr std::string_view prefix = "mmc.cmd";
  if (name.starts_with(prefix)) {
    const size_t dot = name.find('.', prefix.size());
    if (dot != std::string_view::npos) {
      auto number = Number(name.substr(prefix.size(), dot - prefix.size()));
      if (!number || *number > 63)
        return nullptr;
      index = *number;
      pattern = "mmc.cmdN" + std::string(name.substr(dot));
    }
  }
  for (const Entry& entry : Table())
    if (entry.info.name == pattern)
      return &entry;
  return nullptr;
}

} // namespace

const std::vector<FaultInfo>& Faults() {
  static const std::vector<FaultInfo> list = [] {
    std::vector<FaultInfo> infos;
    for (const Entry& entry : Table())
      infos.push_back(entry.info);
    return infos;
  }();
  return list;
}

std::optional<FaultSpec> ParseFault(std::string_view text, std::string& error) {
  const std::string typed(text);
  const size_t at = text.find('@');
  const std::string_view name = text.substr(0, at);
  unsigned index = 0;
  const Entry* entry = Find(name, index);
  if (!entry) {
    error = Str("'%s' is not a fault (see board faults)", typed.c_str());
    return std::nullopt;
  }
  FaultSpec spec{std::string(name), std::nullopt, typed};
  const std::string_view when = at == std::string_view::npos ? "always" : text.substr(at + 1);
  if (when != "always") {
    auto n = Number(when);
    if (!n || *n == 0) {
      error = Str("'%s': say when after @, a count from 1 or always", typed.c_str());
      return std::nullopt;
    }
    spec.nth = *n;
  }
  if (spec.nth && !(entry->when & Counted)) {
    error = Str("'%s': %.*s strikes always, not the N-th time", typed.c_str(),
                static_cast<int>(name.size()), name.data());
    return std::nullopt;
  }
  if (!spec.nth && !(entry->when & Always)) {
    error = Str("'%s': say which time it strikes (%.*s@N)", typed.c_str(),
                static_cast<int>(name.size()), name.data());
    return std::nullopt;
  }
  return spec;
}

void ArmFault(Board& board, const FaultSpec& fault) {
  unsigned index = 0;
  const Entry* entry = Find(fault.name, index);
  if (!entry)
    throw std::logic_error("no fault " + fault.name);
  entry->arm(board, index, fault.nth);
}

} // namespace vb

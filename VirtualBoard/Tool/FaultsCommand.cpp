// `board faults`: the misbehaviours --fault can arm, one line each.
#include <iostream>
#include <string>

#include "Base/Util.h"
#include "Faults.h"
#include "Tool/Tool.h"

namespace vb::tool {
namespace {

// Prints the table that Faults() returns, one line per entry, without making a board or starting
// an image; the arguments are parsed first, so a refused option prints no list.
int RunFaults(std::span<const std::string> args);

} // namespace

Command FaultsCommand() {
  return {
      "faults",
      "list the faults --fault can arm, with when they strike and where they show",
      {},
      "Every command that runs images takes --fault NAME@N (strikes the N-th time only, 1 the\n"
      "first, counted from the start of the boot) or --fault NAME (or NAME@always: every time),\n"
      "as often as wanted. In mmc.cmdN.* the N after cmd is the command's index (mmc.cmd17.crc@1:\n"
      "the first CMD17's response arrives with a CRC error). Each line here gives the name,\n"
      "when it can strike, what happens, and the commands whose failure paths it reaches.",
      RunFaults,
  };
}

namespace {

int RunFaults(std::span<const std::string> args) {
  const Command& command = *Registry::Find("faults");
  Options options(command);
  if (auto exit = options.Parse(args))
    return *exit;
  // The first two columns are padded to 28 and 13 characters. Longer text is not cut but pushes
  // the rest of its line to the right, so a longer name calls for a wider column.
  for (const FaultInfo& fault : Faults())
    std::cout << Str("%-28s %-13s %s (%s)\n", fault.name.c_str(), fault.when.c_str(),
                     fault.help.c_str(), fault.where.c_str());
  return kExitOk;
}

} // namespace
} // namespace vb::tool

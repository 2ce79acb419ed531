// The list of commands. It is spelled out rather than collected from objects that register
// themselves: the tool is a static library, and the linker drops an object nothing refers to.
#include "Tool/Tool.h"

namespace vb::tool {

const std::vector<Command>& Registry::All() {
  static const std::vector<Command> commands = {
      BootCommand(), CoverageCommand(), DisplayCommand(), FaultsCommand(), FirmwareCommand(),
      MmcCommand(),  PmicCommand(),     TimerCommand(),   WaveCommand()};
  return commands;
}

const Command* Registry::Find(std::string_view name) {
  for (const auto& command : All())
    if (command.name == name)
      return &command;
  return nullptr;
}

} // namespace vb::tool

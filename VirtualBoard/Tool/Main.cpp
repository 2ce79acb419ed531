// board COMMAND [OPTIONS]: the virtual board's command line. Commands register themselves
// (Tool.h); this only finds the one asked for.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "Base/Files.h"
#include "Tool/Tool.h"

namespace {

void PrintCommands(std::ostream& out) {
  out << "usage: board COMMAND [OPTIONS]\n\n"
         "Runs the firmware images on a virtual board. Commands:\n";
  for (const auto& command : vb::tool::Registry::All())
    out << "  " << command.name
        << std::string(command.name.size() < 10 ? 10 - command.name.size() : 1, ' ')
        << command.summary << '\n';
  out << "\n`board COMMAND --help` describes a command.\n";
}

} // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    PrintCommands(std::cerr);
    return vb::tool::kExitUsage;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    PrintCommands(std::cout);
    return vb::tool::kExitOk;
  }
  const vb::tool::Command* command = vb::tool::Registry::Find(args[0]);
  if (command == nullptr) {
    std::cerr << "board: unknown command '" << args[0] << "' (see board --help)\n";
    return vb::tool::kExitUsage;
  }
  // Interrupted, the run leaves no temporary file of an output behind.
  vb::RemoveTemporariesOnSignals();
  // A debugger attached with --debug hears the exit status the process ends with.
  vb::tool::KeepDebuggerForTheProcess();
  int status = vb::tool::kExitUsage;
  do {
    try {
      status = command->run(std::span<const std::string>(args).subspan(1));
    } catch (const std::exception& error) {
      std::cerr << "board " << command->name << ": " << error.what() << '\n';
      status = vb::tool::kExitUsage;
    }
  } while (vb::tool::RestartForTheDebugger() || vb::tool::EndOfProcess(status));
  return status;
}

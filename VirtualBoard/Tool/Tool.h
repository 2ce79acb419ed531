// The `board` command line: its commands, each in its own file, and what they share: the option
// parser (Options.h), the check of every file a run reads or writes (FileGuard.h) and the one
// path from booting the images to the report and the exit status (Run.h).
//
// A command file defines its command as `Command MineCommand()` (declared below and listed in
// Commands.cpp) and parses its arguments with vb::tool::Options, which gives every command
// --help and the same errors.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Tool/Options.h"
#include "Tool/Run.h"

namespace vb {
class Board;
}

namespace vb::tool {

struct Command {
  std::string name;
  std::string summary; // one line, shown by `board --help`
  // The forms of the command, by the words that name each and the arguments it takes besides
  // options ("read REG", "write REG VALUE..."); each option says which forms take it
  // (Options::Only, Options::Required). No forms: one form of every option.
  std::vector<std::string> forms;
  // Shown between the synopsis and the options, filled to the width; a blank line ("\n\n")
  // between paragraphs.
  std::string description;
  std::function<int(std::span<const std::string> args)> run;
};

// The commands, one per file.
Command BootCommand();
Command CoverageCommand();
Command DisplayCommand();
Command FaultsCommand();
Command FirmwareCommand();
Command MmcCommand();
Command PmicCommand();
Command TimerCommand();
Command WaveCommand();

class Registry {
public:
  // In name order.
  static const std::vector<Command>& All();
  static const Command* Find(std::string_view name);
};

// The `board` process around a command: a debugger attached with --debug hears the exit status
// the process ends with, not that of the engine's end; its `monitor reset` (during the run:
// RestartForTheDebugger) or `run` (gdb's extended-remote, after it: EndOfProcess is true) runs
// the command again (Debugger.cpp).
void KeepDebuggerForTheProcess();
bool RestartForTheDebugger();
bool EndOfProcess(int status);
// --debug PORT on this board: the stub, with the monitor commands that look at the board.
void StartDebugger(Board& board, uint16_t port);

} // namespace vb::tool

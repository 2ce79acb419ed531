// The debugger's view of the `board` process: the stub outlives the board of a command, so that
// the exit status it reports is the one the process ends with and a reset can start the run
// again; and the monitor commands, which look at and change this board.
#include <cctype>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Base/Bus.h"
#include "Base/Clock.h"
#include "Base/Numbers.h"
#include "Base/Util.h"
#include "Board.h"
#include "Engines/Arm/ArmEngine.h"
#include "Engines/Arm/GdbStub.h"
#include "Faults.h"
#include "Tool/Tool.h"

namespace vb::tool {
namespace {

// Monitor turns one command line from the debugger into the text it shows, and Reg answers the
// register queries by searching the register tables of the blocks on the bus. Unknown commands,
// bad fault specs and bus faults during a read all come back as text, so the session goes on.
// StartDebugger opens the port on the ARM engine and then gives it a callback that runs Monitor on
// the caller's board. The three functions before it forward to the stub's process-wide state,
// which main consults after each run to decide whether to run the command again.
const char* const kHelp =
    "monitor commands:\n"
    "  help                  this list\n"
    "  reg NAME|ADDRESS      a peripheral register: its value and fields, read through the bus\n"
    "                        as the processor would (a read the block acts on is said so)\n"
    "  time                  board time\n"
    "  trace on|off          record register accesses in the trace, or stop recording them\n"
    "  fault SPEC            arm a fault as --fault does, counted from now (board faults)\n"
    "  reset                 start the run again from the first image when the debugger\n"
    "                        resumes (breakpoints and watchpoints stay)\n";

// Splits at whitespace of any length, so extra blanks give no empty words and a blank line gives
// an empty vector.
std::vector<std::string> Words(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> words;
  for (std::string word; in >> word;)
    words.push_back(word);
  return words;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // before each call.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Points into the block list and register table that Reg walks, so it is valid only as long as
// those are.
struct Found {
  const Bus::Block* block;
  const Register* reg;
};

std::string Reg(Board& board, const std::string& what) {
  const auto blocks = board.bus().Blocks();
  std::vector<Found> found;
  // What parses as a 32-bit number is looked up as an address; everything else is taken as a name,
  // in either case.
  const auto address = ParseNumber(what, Range{0, 0xFFFFFFFF});
  for (const auto& block : blocks) {
    const RegisterMap* map = block.device.Registers();
    if (!map)
      continue;
    // An address has to be the register's first byte: with base 0x1000 and offset 0x10, 0x1010
    // matches and 0x1012 does not.
    for (const Register& reg : map->All())
      if (address ? *address == block.base + reg.offset : SameName(what, reg.name))
        found.push_back({&block, &reg});
  }
  if (found.empty())
    return address ? Str("monitor reg: no register at 0x%08llX\n",
                         static_cast<unsigned long long>(*address))
                   : "monitor reg: no register is named " + what + "\n";
  if (found.size() > 1) {
    std::string text =
        "monitor reg: " + what + " is a register of several blocks; give its address:\n";
    for (const Found& f : found)
      text += Str("  0x%08X  %s\n", f.block->base + f.reg->offset, f.block->name.c_str());
    return text;
  }
  const Found& f = found.front();
  const uint32_t at = f.block->base + f.reg->offset;
  // The widest access the register allows, from a mask of byte counts: 6 gives 4, 3 gives 2, and 1
  // gives 1. The value is then printed with two hex digits per byte.
  const unsigned width = (f.reg->widths & 4) ? 4 : (f.reg->widths & 2) ? 2 : 1;
  // Answered before the bus is touched, since reading such a register has no meaningful value to
  // show.
  if (f.reg->kind == RegisterKind::WriteOnly)
    return Str("%s  0x%08X  %s: write-only, not read\n", f.reg->name, at, f.block->name.c_str());
  uint32_t value = 0;
  try {
    value = board.bus().DebugRead(at, width);
  } catch (const BusFault& fault) {
    return Str("monitor reg: %s\n", fault.what());
  }
  std::string text =
      Str("%s  0x%08X  %s  = 0x%0*X\n", f.reg->name, at, f.block->name.c_str(), width * 2, value);
  // The fields as the table names them, highest first, as a data sheet draws the register.
  if (!f.reg->fields.empty()) {
    std::string line = " ";
    // Single-bit fields print in decimal and wider ones in hex.
    for (auto it = f.reg->fields.rbegin(); it != f.reg->fields.rend(); ++it)
      line += Str(it->field.width > 1 ? " %s=0x%X" : " %s=%u", it->field.name,
                  static_cast<unsigned>(it->field.Get(value)));
    text += line + "\n";
  }
  return text;
}

// The word count is part of each match, so "time now" gets the reply for unknown commands. Command
// words are case-sensitive, unlike register names.
std::string Monitor(Board& board, std::string_view line) {
  const std::vector<std::string> words = Words(line);
  if (words.empty() || words[0] == "help")
    return kHelp;
  const std::string& command = words[0];
  if (command == "time" && words.size() == 1) {
    // The remainder is padded to six digits to make a correct fraction: 1000250 ns prints as
    // 1.000250 ms.
    const uint64_t ns = board.clock().NowNs();
    return Str("board time: %llu ns (%llu.%06llu ms)\n", static_cast<unsigned long long>(ns),
               static_cast<unsigned long long>(ns / 1000000),
               static_cast<unsigned long long>(ns % 1000000));
  }
  if (command == "trace" && words.size() == 2 && (words[1] == "on" || words[1] == "off")) {
    const bool on = words[1] == "on";
    board.bus().SetTracing(on);
    return on ? "trace: on, every register access is recorded\n"
              : "trace: off, register accesses are not recorded until trace on\n";
  }
  if (command == "fault" && words.size() == 2) {
    std::string error;
    const auto fault = ParseFault(words[1], error);
    if (!fault)
      return "monitor fault: " + error + "\n";
    ArmFault(board, *fault);
    return "fault armed: " + fault->typed + " (counted from now)\n";
  }
  if (command == "reg" && words.size() == 2)
    return Reg(board, words[1]);
  return "monitor: '" + std::string(line) + "' is not a monitor command\n" + kHelp;
}

} // namespace

void KeepDebuggerForTheProcess() {
  arm::GdbStub::KeepForProcess();
}

// main asks this first after a run; true repeats the command at once, without reporting an exit
// status through EndOfProcess.
bool RestartForTheDebugger() {
  return arm::GdbStub::ResetRequested();
}

// Reached only when no restart was requested. True sends main round its loop again, and false lets
// the process return the status.
bool EndOfProcess(int status) {
  return arm::GdbStub::EndOfProcess(status);
}

// The board must have an ARM engine, as arm() is dereferenced unchecked. The callback holds a
// reference to the board, so it must not be called once the board is gone.
void StartDebugger(Board& board, uint16_t port) {
  board.arm()->Debug(port, std::cerr);
  board.arm()->SetMonitor([&board](std::string_view line) { return Monitor(board, line); });
}

} // namespace vb::tool

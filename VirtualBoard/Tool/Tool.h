// The `board` command line: its commands, each in its own file, and the option parsing and
// boot steps they share.
//
// A command file defines its command as `Command MineCommand()` (declared below and listed in
// Commands.cpp) and parses its arguments with vb::tool::Options, which gives every command
// --help and the same errors.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Board.h"
#include "Faults.h"

namespace vb::tool {

// Exit statuses of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 1;  // bad arguments, missing images, unreadable files
inline constexpr int kExitHalted = 2; // an image halted (assertion) or faulted the bus

struct Command {
  std::string name;
  std::string summary; // one line, shown by `board --help`
  // The synopsis of `board NAME --help`, one entry per form of the command. Words stand as they
  // are; an option named alone is shown with its value ("[--count]" as "[--count N]"), so an
  // option the command does not declare cannot be named. No forms: one form of every option
  // in the order declared.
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

// The range a number must lie in, both ends included.
struct Range {
  uint64_t min = 0;
  uint64_t max = std::numeric_limits<uint64_t>::max();
  bool operator==(const Range&) const = default;
};

// Every number a command takes, option or not: hexadecimal with 0x (or 0X) or decimal, with
// nothing around it (no sign, no space), within `range`.
std::optional<uint64_t> ParseNumber(std::string_view text, Range range = {});
// Why ParseNumber refused `text`, which it quotes as given: "'0x' is not a number from 0 to 255".
std::string NotANumber(std::string_view text, Range range = {});

// Parses one command's arguments and writes its usage. Each command declares what it takes,
// once, with the help text the usage shows; --help is always there. Values are given as
// "--name VALUE" or "--name=VALUE".
class Options {
public:
  explicit Options(const Command& command) : command_(command) {}

  // `value` names the option's value in the usage ("FILE"); `help` is its line there, wrapped
  // as needed.
  Options& Flag(std::string name, std::string help, bool& target);
  // `parse` turns the text into the target, or returns an error sentence.
  Options& Value(std::string name, std::string value, std::string help,
                 std::function<std::optional<std::string>(std::string_view)> parse);
  Options& Text(std::string name, std::string value, std::string help, std::string& target);
  Options& Number(std::string name, std::string value, std::string help,
                  std::optional<uint64_t>& target, Range range = {});
  // The option declared last must be given.
  Options& Required();
  // Arguments that are not options; without this, any such argument is an error.
  Options& Positional(std::vector<std::string>& target);

  // nullopt: go on and run. Otherwise the command ends with this exit status: kExitOk after
  // --help (usage printed to stdout), kExitUsage after an error (message on stderr).
  std::optional<int> Parse(std::span<const std::string> args);
  // What --help prints: the synopsis, the description, and every option with its help.
  std::string Usage() const;

private:
  struct Option {
    std::string name, value, help;
    bool required = false;
    std::function<std::optional<std::string>(std::string_view)> apply;
    // As the usage shows it: "--name VALUE".
    std::string Shown() const { return value.empty() ? name : name + " " + value; }
  };
  const Option* Find(std::string_view name) const;
  std::string Synopsis() const;

  const Command& command_;
  std::vector<Option> options_;
  std::vector<std::string>* positional_ = nullptr;
};

// A file a command reads or writes: the option that named it and the path as typed.
struct FileArgument {
  std::string option, path;
};

// The options of every command that boots the board.
struct BootOptions {
  EngineKind engine = EngineKind::Arm;
  std::vector<std::string> images; // empty: every built deliverable
  bool inOrder = false;            // start exactly in the given order, not by dependencies
  std::string console;             // write the console transcript here instead of stdout
  std::string trace;               // write the register trace here, one access per line
  std::string volume;              // start the drivers of this firmware volume (board boot --fv)
  std::optional<uint64_t> debug;   // wait for a debugger on this port of 127.0.0.1
  std::string wave;                // capture the pins as a waveform (VCD) into this file
  WaveSettings waveSettings;       // which groups, which stretch of board time
  // The command's own files beside the images, console and trace, for the check that no output
  // is the same file as an input or another output.
  std::vector<FileArgument> inputs, outputs;
  std::vector<FaultSpec> faults; // --fault, armed just before the images start
};
// --engine arm|native, --console FILE, --trace FILE, --wave FILE (with --wave-signals and
// --wave-window), --fault SPEC, --debug PORT: every command that runs images.
void AddRunOptions(Options& options, BootOptions& boot);
// The run options and --images A,B,C, --in-order.
void AddBootOptions(Options& options, BootOptions& boot);

std::optional<EngineKind> ParseEngine(std::string_view text);
const char* EngineName(EngineKind kind);

// Prints "board NAME: message" on stderr; returns kExitUsage.
int UsageError(const Command& command, const std::string& message);

// For tests that run a command in-process: called on every board a command boots, before its
// images start (to arm a model's faults, say); an empty function for none.
void SetBoardPreparation(std::function<void(Board&)> prepare);

// Refuses, before anything is written, an output that is the same file as an input or as
// another output: the same device and inode, whatever the links and names on the way, or for a
// file not made yet the same path. Character devices and pipes are not compared. Returns
// kExitUsage after the message, or nullopt.
std::optional<int> RefuseSharedFiles(const Command& command, std::span<const FileArgument> inputs,
                                     std::span<const FileArgument> outputs);

// Boots a board as the options say and prints each image's outcome to `out`: its entry status,
// or why it did not start, or its halt report. First refuses outputs that are inputs (the
// images' files among them). Returns kExitOk, kExitUsage (unknown or unbuilt image, or a shared
// file, with `results` left empty; or an image the engine refused to load) or kExitHalted. The
// results are left in `results`.
int BootImages(const Command& command, Board& board, const BootOptions& boot, std::ostream& out,
               std::vector<ImageResult>& results);
// The handle database: one line per handle with its owner and protocols; the image handles
// among `results` are named after their image.
void PrintHandles(Board& board, std::ostream& out, std::span<const ImageResult> results = {});
// The console transcript to stdout, or to the --console file; the register trace to the --trace
// file; the rest of the --wave capture. Returns kExitOk, or kExitUsage when a file cannot be
// written.
int FinishRun(const Command& command, Board& board, const BootOptions& boot, std::ostream& out);
// Where a stopped image was, one frame a line with function, file and line where the debug
// information has them; nothing when the engine could not tell.
void PrintBacktrace(std::span<const StackFrame> frames, std::ostream& out);
// Starts the debugger stub on a fresh board when --debug was given (messages on stderr).
// Returns kExitOk, or kExitUsage when it cannot (native engine, port taken).
int StartDebugger(const Command& command, Board& board, const BootOptions& boot);

} // namespace vb::tool

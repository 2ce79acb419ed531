// The `board` command line: a registry of commands, each in its own file, and the option
// parsing and boot steps they share.
//
// A command file registers itself with a namespace-scope
//   const vb::tool::Registration kMine{{"name", "one-line summary", "usage text", RunMine}};
// and parses its arguments with vb::tool::Options, which gives every command --help and the
// same errors.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Board.h"

namespace vb::tool {

// Exit statuses of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 1;  // bad arguments, missing images, unreadable files
inline constexpr int kExitHalted = 2; // an image halted (assertion) or faulted the bus

struct Command {
  std::string name;
  std::string summary; // one line, shown by `board --help`
  std::string usage;   // shown by `board NAME --help`: synopsis first, then the options
  std::function<int(std::span<const std::string> args)> run;
};

class Registry {
public:
  static void Add(Command command);
  // In name order.
  static const std::vector<Command>& All();
  static const Command* Find(std::string_view name);
};

struct Registration {
  explicit Registration(Command command) { Registry::Add(std::move(command)); }
};

// Parses one command's arguments. Each command declares what it takes; --help is always
// there. Values are given as "--name VALUE" or "--name=VALUE"; a command may declare a name
// with or without its leading "--".
class Options {
public:
  explicit Options(const Command& command) : command_(command) {}

  Options& Flag(std::string name, bool& target);
  // `parse` turns the text into the target, or returns an error sentence.
  Options& Value(std::string name,
                 std::function<std::optional<std::string>(std::string_view)> parse);
  Options& Text(std::string name, std::string& target);
  // Arguments that are not options; without this, any such argument is an error.
  Options& Positional(std::vector<std::string>& target);

  // nullopt: go on and run. Otherwise the command ends with this exit status: kExitOk after
  // --help (usage printed to stdout), kExitUsage after an error (message on stderr).
  std::optional<int> Parse(std::span<const std::string> args);

private:
  struct Option {
    std::string name;
    bool takesValue;
    std::function<std::optional<std::string>(std::string_view)> apply;
  };
  const Command& command_;
  std::vector<Option> options_;
  std::vector<std::string>* positional_ = nullptr;
};

// The options of every command that boots the board.
struct BootOptions {
  EngineKind engine = EngineKind::Arm;
  std::vector<std::string> images; // empty: every built deliverable
  bool inOrder = false;            // start exactly in the given order, not by dependencies
  std::string console;             // write the console transcript here instead of stdout
  std::string trace;               // write the register trace here, one access per line
};
// --engine arm|native, --console FILE, --trace FILE: every command that runs images.
void AddRunOptions(Options& options, BootOptions& boot);
// The run options and --images A,B,C, --in-order.
void AddBootOptions(Options& options, BootOptions& boot);
// The usage lines of those options, for a command's usage text.
extern const char* const kBootOptionsUsage;

std::optional<EngineKind> ParseEngine(std::string_view text);
const char* EngineName(EngineKind kind);

// Prints "board NAME: message" on stderr; returns kExitUsage.
int UsageError(const Command& command, const std::string& message);

// Boots a board as the options say and prints each image's outcome to `out`: its entry status,
// or why it did not start, or its halt report. Returns kExitOk, kExitUsage (unknown or unbuilt
// image, with `results` left empty; or an image the engine refused to load) or kExitHalted. The
// results are left in `results`.
int BootImages(const Command& command, Board& board, const BootOptions& boot, std::ostream& out,
               std::vector<ImageResult>& results);
// The handle database: one line per handle with its owner and protocols; the image handles
// among `results` are named after their image.
void PrintHandles(Board& board, std::ostream& out, std::span<const ImageResult> results = {});
// The console transcript to stdout, or to the --console file; the register trace to the --trace
// file. Returns kExitOk, or kExitUsage when a file cannot be written.
int FinishRun(const Command& command, Board& board, const BootOptions& boot, std::ostream& out);

} // namespace vb::tool

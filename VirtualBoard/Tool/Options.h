// The option parser every command shares: each option declared once with its help, which gives
// the command its --help and one wording for every refusal.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Base/Numbers.h"

namespace vb::tool {

struct Command;

// Exit statuses every command shares; a command adds its own from 3 up.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 1;  // bad arguments, missing images, unreadable files
inline constexpr int kExitHalted = 2; // an image halted (assertion) or faulted the bus

// Every number a command takes, option or not, is read by ParseNumber.
using ::vb::NotANumber;
using ::vb::ParseNumber;
using ::vb::Range;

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

// Prints "board NAME: message" on stderr; returns kExitUsage.
int UsageError(const Command& command, const std::string& message);

} // namespace vb::tool

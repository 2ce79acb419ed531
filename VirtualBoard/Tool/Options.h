// The option parser every command shares: each option declared once with its help, which gives
// the command its --help and one wording for every refusal.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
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
  // The option declared last is taken only by these forms, named by their words ("read");
  // without this, every form takes it.
  Options& Only(std::initializer_list<std::string_view> forms);
  // The option declared last must be given: in every form that takes it, or in these.
  Options& Required(std::initializer_list<std::string_view> forms = {});
  // Arguments that are not options; without this, any such argument is an error.
  Options& Positional(std::vector<std::string>& target);
  // The options declared while this is on are those every command that runs images takes.
  Options& RunOptions(bool on);

  // nullopt: go on and run. Otherwise the command ends with this exit status: kExitOk after
  // --help (usage printed to stdout), kExitUsage after an error (message on stderr).
  //
  // A command with forms (Command::forms) takes in each form the options declared for it and
  // nothing else: the leading lower-case words of a form name it ("read" in "read REG"), and
  // the arguments that are not options must begin with them ("say read or write" otherwise); an
  // option the form does not take is refused ("write takes no --count"), one required there
  // must be given ("read needs --out FILE"). Without forms there is one, of every option. The
  // usage shows each form with its options in the order declared.
  std::optional<int> Parse(std::span<const std::string> args);
  // What --help prints: the synopsis, the description, and every option with its help.
  std::string Usage() const;

private:
  struct Option {
    std::string name, value, help;
    bool required = false;
    bool run = false; // declared among the run options
    std::function<std::optional<std::string>(std::string_view)> apply;
    // The forms that take it, and those that require it (empty: every form).
    std::vector<std::string> only = {}, requiredIn = {};
    // As the usage shows it: "--name VALUE".
    std::string Shown() const { return value.empty() ? name : name + " " + value; }
  };
  // One form of the command: the words that name it, the arguments it takes besides options
  // (as the usage shows them), and its options, each with whether it must be given.
  struct Form {
    std::vector<std::string> words, placeholders;
    struct Entry {
      const Option* option;
      bool required;
    };
    std::vector<Entry> options;
  };
  // Throws std::logic_error for a form that names an option (options say which forms take
  // them), and for an option that names a form the command does not have.
  std::vector<Form> Forms() const;
  const Option* Find(std::string_view name) const;
  std::string Synopsis() const;

  const Command& command_;
  std::vector<Option> options_;
  std::vector<std::string>* positional_ = nullptr;
  bool run_ = false;
};

// Prints "board NAME: message" on stderr; returns kExitUsage.
int UsageError(const Command& command, const std::string& message);

} // namespace vb::tool

/*
 * Turns the words after a board command into settings, boots the images on a simulated board with
 * them, and prints or saves what came of it. A command declares its options through chained
 * Options calls, whose callbacks write straight into a BootOptions or other caller variables when
 * Parse runs. BootImages then checks the files, starts the capture, arms faults and dispatches the
 * images, and FinishRun writes the console, trace and waveform afterwards. Mistakes by the user go
 * through UsageError, which gives the exit status to return, while mistakes in a command's own
 * declaration throw std::logic_error. The only state kept between calls here is the board
 * preparation callback.
 */
#include "Tool/Tool.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <ostream>
#include <stdexcept>

#include "Base/Files.h"
#include "Base/Util.h"
#include "Engines/Arm/ArmEngine.h"
#include "Engines/Symbolizer.h"

namespace vb::tool {

namespace {

// The usage is laid out for a terminal: lines of at most kWidth columns, option help from
// column kHelpColumn.
constexpr size_t kWidth = 85;
constexpr size_t kHelpColumn = 23;

// Options are declared as "--name" or "name"; both mean --name on the command line.
std::string OptionName(std::string_view name) {
  return name.starts_with("--") ? std::string(name) : "--" + std::string(name);
}

std::string Join(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names)
    text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Splits at spaces, keeping a bracketed group ("[--kind ...]") in one piece.
std::vector<std::string> Tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string token;
  int depth = 0;
  for (char c : text) {
    // A space splits only outside brackets, so "[--kind ...] FILE" gives the two tokens "[--kind
    // ...]" and "FILE".
    if (c == ' ' && depth == 0) {
      if (!token.empty())
        tokens.push_back(std::move(token));
      // A moved-from string has an unspecified value, so it is cleared before the next token is
      // built in it.
      token.clear();
      continue;
    }
    depth += c == '[' ? 1 : c == ']' ? -1 : 0;
    token += c;
  }
  if (!token.empty())
    tokens.push_back(std::move(token));
  return tokens;
}

// Words split at spaces.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    // With no space left, find gives npos, and the minimum turns that into the end of the text, so
    // the last word needs no special case.
    const size_t space = std::min(text.find(' ', at), text.size());
    // Runs of spaces give empty stretches, which are dropped.
    if (space > at)
      words.emplace_back(text.substr(at, space - at));
    at = space + 1;
  }
  return words;
}

// `text`, then `words` as many to a line as fit, further lines indented by `indent`.
std::string Wrap(std::string text, const std::vector<std::string>& words, size_t indent) {
  size_t column = text.size();
  bool lineStart = text.empty();
  for (const std::string& word : words) {
    // A line breaks only when it already holds something past the indent; a word too long for the
    // width is therefore left whole on its own line instead of causing endless empty ones. At
    // column 80 a four-letter word still fits (80 + 1 + 4 = 85), a five-letter one moves down.
    if (!lineStart && column > indent && column + 1 + word.size() > kWidth) {
      text += '\n' + std::string(indent, ' ');
      column = indent;
      lineStart = true;
    }
    if (!lineStart) {
      text += ' ';
      ++column;
    }
    text += word;
    column += word.size();
    lineStart = false;
  }
  return text;
}

// One line of the option list: the option, then its help from kHelpColumn on.
std::string OptionLine(const std::string& option, std::string_view help) {
  std::string text = "  " + option;
  // Padding stops one short of the help column because Wrap puts a space before the first word: "
  // --help" grows from 8 to 22 characters and its help starts after 23. A longer option is not
  // padded, and its help follows after a single space.
  if (text.size() + 1 < kHelpColumn)
    text.resize(kHelpColumn - 1, ' ');
  return Wrap(std::move(text), Words(help), kHelpColumn) + '\n';
}

} // namespace

// The empty value name is what tells Parse that the option takes no value. The target is captured
// by reference, so it must outlive the parsing; it is only ever set to true here, and its default
// is the caller's.
Options& Options::Flag(std::string name, std::string help, bool& target) {
  options_.push_back({OptionName(name), "", std::move(help), false, [&target](std::string_view) {
                        target = true;
                        return std::optional<std::string>{};
                      }});
  return *this;
}

Options& Options::Value(std::string name, std::string value, std::string help,
                        std::function<std::optional<std::string>(std::string_view)> parse) {
  // An empty value name would make Parse treat the option as a flag and hand its callback an empty
  // string, so the declaration is refused at once.
  if (value.empty())
    throw std::logic_error("option " + name + " takes a value: it needs a name for it");
  options_.push_back(
      {OptionName(name), std::move(value), std::move(help), false, std::move(parse)});
  return *this;
}

Options& Options::Text(std::string name, std::string value, std::string help, std::string& target) {
  return Value(std::move(name), std::move(value), std::move(help),
               [&target](std::string_view text) -> std::optional<std::string> {
                 // Reached by "--console=" or an empty argument. Elsewhere an empty path means
                 // that the option was not given, so an empty value cannot be let through as a
                 // real one.
                 if (text.empty())
                   return std::string("needs a value");
                 target = std::string(text);
                 return std::nullopt;
               });
}

Options& Options::Number(std::string name, std::string value, std::string help,
                         std::optional<uint64_t>& target, Range range) {
  return Value(std::move(name), std::move(value), std::move(help),
               [&target, range](std::string_view text) {
                 // The target is assigned even on failure, which leaves it empty rather than
                 // holding the value of an earlier occurrence.
                 target = ParseNumber(text, range);
                 return target ? std::nullopt : std::optional<std::string>(NotANumber(text, range));
               });
}

// Applies to the option declared last, so it has to follow that declaration directly in the chain.
Options& Options::Required() {
  if (options_.empty())
    throw std::logic_error("Required() before any option");
  options_.back().required = true;
  return *this;
}

// Declares that bare arguments are welcome and where they go. Without this call Parse refuses the
// first one; with it any number is accepted, and the command checks the count itself.
Options& Options::Positional(std::vector<std::string>& target) {
  positional_ = &target;
  return *this;
}

// Returns the declared entry itself, not a copy, because Parse later compares addresses to see
// which required options were given.
const Options::Option* Options::Find(std::string_view name) const {
  for (const Option& option : options_)
    if (option.name == name)
      return &option;
  return nullptr;
}

// An empty result means the command should go on; a number is the exit status to return, either
// after --help or after an error already printed. Arguments take effect one by one from the left,
// so when a later one is refused the targets of the earlier ones have already changed.
std::optional<int> Options::Parse(std::span<const std::string> args) {
  std::vector<const Option*> given;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << Usage();
      return kExitOk;
    }
    // Only a double dash marks an option, so a word such as "-x" or "-" counts as a positional
    // argument.
    if (!std::string_view(arg).starts_with("--")) {
      if (positional_ == nullptr)
        return UsageError(command_, Str("unexpected argument '%s'", arg.c_str()));
      positional_->push_back(arg);
      continue;
    }
    // Splits at the first equals sign only: "--console=a=b" gives the name "--console" and the
    // value "a=b". Without one, substr up to npos takes the whole argument.
    const size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const Option* option = Find(name);
    if (option == nullptr)
      return UsageError(command_, Str("unknown option '%s' (see board %s --help)", name.c_str(),
                                      command_.name.c_str()));
    std::string value;
    if (!option->value.empty()) {
      if (equals != std::string::npos) {
        value = arg.substr(equals + 1);
      } else if (i + 1 < args.size()) {
        // The next argument is consumed whatever it looks like, so "--console --trace" names a
        // file "--trace". The increment keeps the loop from reading it again as an option.
        value = args[++i];
      } else {
        return UsageError(command_, Str("option %s needs a value", name.c_str()));
      }
    } else if (equals != std::string::npos) {
      return UsageError(command_, Str("option %s takes no value", name.c_str()));
    }
    // Runs for each occurrence, so repeating an option is decided by its callback: Text keeps the
    // last value, while --fault adds to a list.
    if (auto problem = option->apply(value))
      return UsageError(command_, Str("option %s: %s", name.c_str(), problem->c_str()));
    given.push_back(option);
  }
  // Checked after the loop, so that --help works without the required options and a mistyped name
  // is reported before a missing one.
  for (const Option& option : options_)
    if (option.required && std::find(given.begin(), given.end(), &option) == given.end())
      return UsageError(command_, Str("%s is required (see board %s --help)",
                                      option.Shown().c_str(), command_.name.c_str()));
  return std::nullopt;
}

// Builds the usage lines from the same declarations Parse uses. Without forms there is one line
// with the declared options, bracketed unless required; with forms, words that are not options are
// copied and option names are looked up.
std::string Options::Synopsis() const {
  std::vector<std::vector<std::string>> forms;
  if (command_.forms.empty()) {
    forms.emplace_back();
    for (const Option& option : options_)
      forms.back().push_back(option.required ? option.Shown() : "[" + option.Shown() + "]");
  }
  for (const std::string& form : command_.forms) {
    forms.emplace_back();
    for (const std::string& token : Tokens(form)) {
      const bool optional = token.starts_with('[') && token.ends_with(']');
      // The brackets are taken off for the lookup and put back around the result.
      const std::string inner = optional ? token.substr(1, token.size() - 2) : token;
      if (!inner.starts_with("--")) {
        forms.back().push_back(token);
        continue;
      }
      const size_t space = inner.find(' ');
      const Option* option = Find(inner.substr(0, space));
      // A form that names an undeclared option is a mistake in the command itself, so it throws
      // instead of printing help that Parse would not honour.
      if (option == nullptr)
        throw std::logic_error(Str("board %s: the usage names %s, which is not an option",
                                   command_.name.c_str(), token.c_str()));
      // "[--kind ...]" stands as written; "--card" gets its value.
      const std::string text = space == std::string::npos ? option->Shown() : inner;
      forms.back().push_back(optional ? "[" + text + "]" : text);
    }
  }
  const std::string lead = "usage: board " + command_.name;
  // Seven spaces match the length of "usage: ", so the forms line up under each other and one
  // indent, lead.size() + 1, suits both kinds of line.
  const std::string again = "       board " + command_.name;
  std::string text;
  for (size_t i = 0; i < forms.size(); ++i)
    text += Wrap(i == 0 ? lead : again, forms[i], lead.size() + 1) + '\n';
  return text;
}

std::string Options::Usage() const {
  std::string text = Synopsis();
  // The description's paragraphs, filled to the width.
  std::string_view description = command_.description;
  while (!description.empty()) {
    const size_t end = std::min(description.find("\n\n"), description.size());
    std::string paragraph(description.substr(0, end));
    // Single line breaks inside a paragraph only reflect how the text was typed; as spaces they
    // let Words split there and Wrap choose new ones.
    std::replace(paragraph.begin(), paragraph.end(), '\n', ' ');
    if (const auto words = Words(paragraph); !words.empty())
      text += "\n" + Wrap("", words, 0) + "\n";
    // Skips the blank line as well. For the last paragraph end is already the size, and the
    // minimum keeps remove_prefix from going past the end, which would be undefined.
    description.remove_prefix(std::min(end + 2, description.size()));
  }
  text += "\nOptions:\n";
  for (const Option& option : options_)
    text += OptionLine(option.Shown(), option.help);
  // Parse handles --help itself and it is never in options_, so its line is added by hand.
  return text + OptionLine("--help", "show this text");
}

// Accepts decimal, or hexadecimal after 0x, with both ends of the range included. A leading zero
// does not mean octal: "010" is ten.
std::optional<uint64_t> ParseNumber(std::string_view text, Range range) {
  std::string_view digits = text;
  int base = 10;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    digits.remove_prefix(2);
    base = 16;
  }
  uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [stop, error] = std::from_chars(digits.data(), end, value, base);
  // The whole text must be digits: "12k" stops before the end, "0x" leaves nothing to read, "-1"
  // is refused because from_chars takes no sign for unsigned types, and a value beyond 64 bits
  // sets the error.
  if (digits.empty() || error != std::errc() || stop != end || value < range.min ||
      value > range.max)
    return std::nullopt;
  return value;
}

std::string NotANumber(std::string_view text, Range range) {
  // A string_view need not end in a null character, so the length is passed along with the
  // pointer.
  const std::string quoted =
      Str("'%.*s' is not a number", static_cast<int>(text.size()), text.data());
  // The default range is left out of the message as no real limit. With Range{0, 65535} the text
  // "70000" gives "'70000' is not a number from 0 to 65535".
  if (range == Range{})
    return quoted;
  return quoted + Str(" from %llu to %llu", static_cast<unsigned long long>(range.min),
                      static_cast<unsigned long long>(range.max));
}

std::optional<EngineKind> ParseEngine(std::string_view text) {
  if (text == "arm")
    return EngineKind::Arm;
  if (text == "native")
    return EngineKind::Native;
  return std::nullopt;
}

const char* EngineName(EngineKind kind) {
  return kind == EngineKind::Arm ? "arm" : "native";
}

namespace {

// Each option every command that runs images takes, declared once.
void AddEngine(Options& options, BootOptions& boot) {
  options.Value("--engine", "arm|native",
                "run the PE32 images on the ARM engine (default) or their host builds on the "
                "native engine",
                [&boot](std::string_view text) -> std::optional<std::string> {
                  auto kind = ParseEngine(text);
                  if (!kind)
                    return Str("'%.*s' is not an engine (arm or native)",
                               static_cast<int>(text.size()), text.data());
                  boot.engine = *kind;
                  return std::nullopt;
                });
}

// The callbacks keep a reference to boot, as those of the other Add functions do, so boot must
// live until Parse has returned.
void AddImages(Options& options, BootOptions& boot) {
  options
      .Value("--images", "A,B,C", "the images to start (default: every built image)",
             [&boot](std::string_view text) -> std::optional<std::string> {
               // A second --images replaces the first list instead of adding to it.
               boot.images.clear();
               size_t start = 0;
               // The comparison includes the end itself, so that a trailing comma is noticed: for
               // "A," the second round starts at 2, finds an empty name and refuses it, as it does
               // for "A,,B" and for empty text. For "A,B" the start ends at 4, past the size of 3,
               // and the loop stops.
               while (start <= text.size()) {
                 size_t comma = text.find(',', start);
                 if (comma == std::string_view::npos)
                   comma = text.size();
                 if (comma == start)
                   return std::string("needs a comma-separated list of image names");
                 boot.images.emplace_back(text.substr(start, comma - start));
                 start = comma + 1;
               }
               return std::nullopt;
             })
      .Flag("--in-order",
            "start them in the order given instead of the order their dependencies need",
            boot.inOrder);
}

void AddOutputs(Options& options, BootOptions& boot) {
  options
      .Text("--console", "FILE", "write the console transcript to FILE instead of the screen",
            boot.console)
      .Text("--trace", "FILE", "write every register access to FILE, one per line", boot.trace)
      .Text("--wave", "FILE",
            "write the pins as a waveform to FILE (VCD, 1 ns steps) as the run goes; board wave "
            "FILE sums it up",
            boot.wave)
      .Value("--wave-signals", "LIST",
             "the groups --wave captures: i2c1 (scl, sda), mmc1 (clk, cmd, dat0-3), uart3 (tx, "
             "rx), lcd (hsync, vsync, de, pclk of one frame), gpio (the panel's enable line, or "
             "the pins named as gpioB.P); default all but lcd",
             [&boot](std::string_view text) -> std::optional<std::string> {
               std::string error;
               if (!ParseWaveSignals(text, boot.waveSettings, error))
                 return error;
               return std::nullopt;
             })
      .Value("--wave-window", "FROM,TO",
             "capture only this stretch of board time, in ns (or with a unit: 2ms,3ms)",
             [&boot](std::string_view text) -> std::optional<std::string> {
               std::string error;
               const auto window = ParseWaveWindow(text, error);
               if (!window)
                 return error;
               // Both ends are stored only once the whole window has been parsed, so a refused
               // value leaves the earlier settings alone.
               boot.waveSettings.fromNs = window->first;
               boot.waveSettings.toNs = window->second;
               return std::nullopt;
             })
      .Number("--debug", "PORT",
              "ARM engine: wait for a debugger (GDB remote protocol, e.g. lldb-14's gdb-remote) "
              "on 127.0.0.1:PORT before the first image starts; 0 picks a free port",
              boot.debug, Range{0, 65535});
}

void AddFaults(Options& options, BootOptions& boot) {
  options.Value("--fault", "SPEC",
                "arm a fault by name, NAME@N for the N-th time or NAME for every time; "
                "repeatable (board faults lists them)",
                [&boot](std::string_view text) -> std::optional<std::string> {
                  std::string error;
                  auto fault = ParseFault(text, error);
                  if (!fault)
                    return error;
                  // Faults pile up in the order given, and BootImages arms them in that order.
                  boot.faults.push_back(*fault);
                  return std::nullopt;
                });
}

} // namespace

// For commands that choose their images themselves: the same as AddBootOptions without --images
// and --in-order.
void AddRunOptions(Options& options, BootOptions& boot) {
  AddEngine(options, boot);
  AddOutputs(options, boot);
  AddFaults(options, boot);
}

// The order of these calls is the order in which the options appear in the help.
void AddBootOptions(Options& options, BootOptions& boot) {
  AddEngine(options, boot);
  AddImages(options, boot);
  AddOutputs(options, boot);
  AddFaults(options, boot);
}

// Prints to the error stream and returns the status, so that callers can report and leave in one
// return statement.
int UsageError(const Command& command, const std::string& message) {
  std::cerr << "board " << command.name << ": " << message << '\n';
  return kExitUsage;
}

namespace {
// A static inside a function is built on first use, so the callback can be set even while other
// globals are still being constructed. There is one for the whole process.
std::function<void(Board&)>& BoardPreparation() {
  static std::function<void(Board&)> prepare;
  return prepare;
}

// What names a file for the comparison: its device and inode, or for a file not made yet (or
// not reachable) its path made absolute.
struct FileKey {
  std::optional<FileIdentity> identity;
  std::filesystem::path path;
  bool comparable = true; // not a character device or a pipe
  bool Same(const FileKey& other) const {
    // Devices such as /dev/null and pipes may be named by several options at once, since writing
    // to them replaces no file.
    if (!comparable || !other.comparable)
      return false;
    // Identity comes before the path, so two names of one file, through a link for instance, are
    // seen as the same. When only one side has an identity the comparison is false; paths decide
    // only when neither has one.
    if (identity || other.identity)
      return identity == other.identity;
    return path == other.path;
  }
};

FileKey KeyOf(const std::string& path) {
  FileKey key;
  key.identity = IdentityOf(path);
  std::error_code ec;
  // Resolves the part of the path that exists and tidies the rest, so "out/../a.vcd" and "a.vcd"
  // can agree before the file is made. The error code overloads keep an unreachable path from
  // throwing.
  key.path = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  const auto status = std::filesystem::status(path, ec);
  key.comparable = !std::filesystem::is_character_file(status) && !std::filesystem::is_fifo(status);
  return key;
}

// Each image's entry status, or why it did not start; kExitHalted when one halted. `given`: the
// images as the user named them, for those given by path.
int ReportStarts(std::span<const ImageResult> results, std::span<const std::string> given,
                 std::ostream& out);

// Starts the --wave capture, written aside and committed by FinishRun. False after a usage
// error.
bool StartWave(const Command& command, Board& board, const BootOptions& boot) {
  if (boot.wave.empty())
    return true;
  std::shared_ptr<OutputFile> file;
  try {
    // Shared because both callbacks below need the same file, and std::function requires what it
    // holds to be copyable. The file stays open for as long as either callback exists.
    file = std::make_shared<OutputFile>(boot.wave);
  } catch (const FileError& error) {
    UsageError(command, Str("--wave: %s", error.what()));
    return false;
  }
  board.CaptureWaves(
      boot.waveSettings, [file](std::string_view text) { file->Write(text); },
      [file] { file->Commit(); });
  return true;
}

// The drivers of the --fv volume, those named by --images among them; a usage error otherwise.
std::optional<std::vector<ImageFiles>> VolumeImages(const Command& command, Board& board,
                                                    const BootOptions& boot, int& exit) {
  // Set first, since each early return below is a usage error; the caller reads it only when no
  // list comes back.
  exit = kExitUsage;
  if (boot.engine != EngineKind::Arm) {
    UsageError(command, "--fv: a firmware volume holds the ARM images; boot it on the arm engine");
    return std::nullopt;
  }
  std::ifstream in(boot.volume, std::ios::binary);
  if (!in) {
    UsageError(command, Str("--fv: cannot read %s", boot.volume.c_str()));
    return std::nullopt;
  }
  const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  const VolumeContents volume = ReadFirmwareVolume(bytes);
  if (!volume.error.empty()) {
    UsageError(command, Str("--fv: %s is refused: %s", boot.volume.c_str(), volume.error.c_str()));
    return std::nullopt;
  }
  std::vector<ImageFiles> all = board.VolumeImages(volume, boot.volume);
  if (all.empty()) {
    UsageError(command, Str("--fv: %s holds no DXE driver", boot.volume.c_str()));
    return std::nullopt;
  }
  if (boot.images.empty())
    return all;
  std::vector<ImageFiles> chosen;
  std::vector<std::string> held;
  for (const auto& files : all)
    held.push_back(files.name);
  // The result follows the order of --images, not that of the volume, and a name listed twice is
  // chosen twice.
  for (const auto& name : boot.images) {
    const auto it = std::find_if(all.begin(), all.end(),
                                 [&](const ImageFiles& files) { return files.name == name; });
    if (it == all.end()) {
      UsageError(command, Str("--fv: %s holds no driver '%s' (it holds %s)", boot.volume.c_str(),
                              name.c_str(), Join(held).c_str()));
      return std::nullopt;
    }
    chosen.push_back(*it);
  }
  return chosen;
}

} // namespace

// Replaces the earlier callback; an empty function switches the step off. BootImages calls it
// after the faults are armed and just before the images start.
void SetBoardPreparation(std::function<void(Board&)> prepare) {
  BoardPreparation() = std::move(prepare);
}

// Compares each output with the inputs and with the outputs before it, and returns the exit status
// of the first clash. Inputs may share a file among themselves. An empty path stands for an option
// not given and is skipped. It must run before any output is opened, or the message that nothing
// was written would be untrue.
std::optional<int> RefuseSharedFiles(const Command& command, std::span<const FileArgument> inputs,
                                     std::span<const FileArgument> outputs) {
  std::vector<FileKey> inputKeys, outputKeys;
  for (const auto& input : inputs)
    inputKeys.push_back(KeyOf(input.path));
  for (size_t o = 0; o < outputs.size(); ++o) {
    if (outputs[o].path.empty())
      continue;
    outputKeys.push_back(KeyOf(outputs[o].path));
    auto refuse = [&](const FileArgument& other) {
      return UsageError(command, Str("%s %s is the same file as %s %s; nothing was written",
                                     outputs[o].option.c_str(), outputs[o].path.c_str(),
                                     other.option.c_str(), other.path.c_str()));
    };
    for (size_t i = 0; i < inputs.size(); ++i)
      if (!inputs[i].path.empty() && outputKeys.back().Same(inputKeys[i]))
        return refuse(inputs[i]);
    // outputKeys holds no entry for empty paths, so k advances only past outputs that have one.
    // With "a", "" and "b", the check of "b" compares key 0, skips the empty path without moving
    // k, and never reaches its own key at 1.
    for (size_t p = 0, k = 0; p < o; ++p)
      if (!outputs[p].path.empty() && outputKeys.back().Same(outputKeys[k++]))
        return refuse(outputs[p]);
  }
  return std::nullopt;
}

// Both branches keep the same order: find the images, compare the files, start the capture, arm
// the faults, prepare the board, then run. An early return leaves results as the caller passed it
// and has started no image.
int BootImages(const Command& command, Board& board, const BootOptions& boot, std::ostream& out,
               std::vector<ImageResult>& results) {
  if (!boot.volume.empty()) {
    int exit = kExitOk;
    const auto images = VolumeImages(command, board, boot, exit);
    if (!images)
      return exit;
    std::vector<FileArgument> outputs = boot.outputs;
    outputs.push_back({"--console", boot.console});
    outputs.push_back({"--trace", boot.trace});
    outputs.push_back({"--wave", boot.wave});
    const std::vector<FileArgument> inputs = {{"--fv", boot.volume}};
    if (auto refused = RefuseSharedFiles(command, inputs, outputs))
      return *refused;
    if (!StartWave(command, board, boot))
      return kExitUsage;
    for (const FaultSpec& fault : boot.faults)
      ArmFault(board, fault);
    if (BoardPreparation())
      BoardPreparation()(board);
    results = board.core().Dispatch(*images, boot.inOrder);
    // Drivers from a volume have no path given by the user, so there are no names to show beside
    // theirs.
    return ReportStarts(results, {}, out);
  }
  std::vector<std::string> names = boot.images.empty() ? board.BuiltImages() : boot.images;
  if (names.empty())
    return UsageError(command, "no image has been built (run ./x build)");
  std::vector<FileArgument> inputs = boot.inputs, outputs = boot.outputs;
  outputs.push_back({"--console", boot.console});
  outputs.push_back({"--trace", boot.trace});
  outputs.push_back({"--wave", boot.wave});
  for (const auto& name : names) {
    const ImageFiles files = board.Image(name);
    // The companion files of an image count as inputs too, so that a mistyped --trace cannot
    // overwrite one of them. The comma in the label makes the refusal read "image NAME, PATH".
    for (const auto* file : {&files.efi, &files.map, &files.depex, &files.hostLib})
      inputs.push_back({"image " + name + ",", file->string()});
  }
  if (auto refused = RefuseSharedFiles(command, inputs, outputs))
    return *refused;
  // The whole list is checked before anything is opened or started, so one missing image stops the
  // run early. Only the file the chosen engine runs is required here.
  for (const auto& name : names) {
    const ImageFiles files = board.Image(name);
    const auto& needed = boot.engine == EngineKind::Arm ? files.efi : files.hostLib;
    if (!std::filesystem::exists(needed)) {
      const auto built = board.BuiltImages();
      return UsageError(command, Str("no image '%s' for the %s engine (%s missing; built: %s)",
                                     name.c_str(), EngineName(boot.engine), needed.string().c_str(),
                                     built.empty() ? "none" : Join(built).c_str()));
    }
  }

  if (!StartWave(command, board, boot))
    return kExitUsage;
  for (const FaultSpec& fault : boot.faults)
    ArmFault(board, fault);
  if (BoardPreparation())
    BoardPreparation()(board);
  results = board.Boot(names, boot.inOrder);
  return ReportStarts(results, names, out);
}

namespace {

// Results and given names are paired by index, so both must be in the same order.
int ReportStarts(std::span<const ImageResult> results, std::span<const std::string> given,
                 std::ostream& out) {
  int exit = kExitOk;
  for (size_t i = 0; i < results.size(); ++i) {
    // A copy, so that the path added for display does not end up in the caller's results.
    ImageResult shown = results[i];
    // An image given by path is shown with it.
    if (i < given.size() && given[i] != shown.name)
      shown.name += " (" + given[i] + ")";
    const ImageResult& result = shown;
    switch (result.state) {
    case ImageResult::State::Started:
    case ImageResult::State::Failed:
      // An entry point that returned an error is shown with its status but leaves the exit status
      // alone.
      out << result.name << ": entered, " << status::Name(result.status) << '\n';
      break;
    case ImageResult::State::NotStarted: {
      std::string why = result.report;
      // A reason given by the result itself wins; the list of awaited protocols is used only when
      // there is none.
      if (why.empty() && !result.waitingFor.empty()) {
        std::vector<std::string> protocols;
        for (const auto& guid : result.waitingFor)
          protocols.push_back(Core::ProtocolName(guid));
        why = "waiting for " + Join(protocols);
      }
      out << result.name << ": not started" << (why.empty() ? "" : ", ") << why << '\n';
      break;
    }
    case ImageResult::State::NotLoaded:
      out << result.name << ": not loaded: " << result.report << '\n';
      // Set only over success, so a halt seen earlier is not hidden. For not loaded, halted, not
      // loaded, the status goes to kExitUsage, then kExitHalted, and stays there.
      if (exit == kExitOk)
        exit = kExitUsage;
      break;
    case ImageResult::State::Halted:
    case ImageResult::State::Faulted:
      out << result.name << ": " << StateName(result.state) << '\n';
      exit = kExitHalted;
      break;
    }
  }
  return exit;
}

} // namespace

void PrintHandles(Board& board, std::ostream& out, std::span<const ImageResult> results) {
  out << "Handles:\n";
  for (const auto& handle : board.core().Handles()) {
    std::string owner = handle.owner;
    // An image's own handle is labelled with the image's name in place of the recorded owner. Zero
    // means the result has no handle and must not match.
    for (const auto& result : results)
      if (result.imageHandle != 0 && result.imageHandle == handle.handle)
        owner = result.name + " image";
    std::string protocols;
    for (const auto& protocol : handle.protocols)
      protocols += (protocols.empty() ? "" : ", ") + Core::ProtocolName(protocol.guid);
    out << Str("  0x%08llX  %-16s %s\n", static_cast<unsigned long long>(handle.handle),
               owner.c_str(), protocols.empty() ? "(no protocol)" : protocols.c_str());
  }
}

// Writes the outputs in the order console, trace, waveform, and stops at the first that fails,
// leaving the later ones undone. Success here says only that the outputs were written, not how the
// images fared, so that status has to be kept from BootImages.
int FinishRun(const Command& command, Board& board, const BootOptions& boot, std::ostream& out) {
  const std::string console = board.Console();
  if (boot.console.empty()) {
    out << "Console:\n" << (console.empty() ? "(nothing written)\n" : console);
    // Ends the last line when the images did not, so that what is printed next starts on its own
    // line. The version written to a file is left exactly as captured.
    if (!console.empty() && console.back() != '\n')
      out << '\n';
  } else {
    try {
      OutputFile file(boot.console);
      file.Write(console);
      file.Commit();
    } catch (const FileError& error) {
      return UsageError(command, Str("--console: %s", error.what()));
    }
    out << Str("Console: %zu bytes written to %s\n", console.size(), boot.console.c_str());
  }
  if (!boot.trace.empty()) {
    const auto& trace = board.bus().Trace();
    try {
      OutputFile file(boot.trace);
      std::string text;
      for (const auto& access : trace) {
        text += board.bus().Describe(access);
        text += '\n';
        // Written out in pieces of about 64 KiB, so the text in memory stays small however long
        // the trace is.
        if (text.size() >= 65536) {
          file.Write(text);
          text.clear();
        }
      }
      // Notes in the file itself that the record is cut short; the count printed below covers only
      // the recorded accesses.
      if (board.bus().TraceDropped() != 0)
        text += Str("... %llu later accesses not recorded\n",
                    static_cast<unsigned long long>(board.bus().TraceDropped()));
      file.Write(text);
      file.Commit();
    } catch (const FileError& error) {
      return UsageError(command, Str("--trace: %s", error.what()));
    }
    out << Str("Trace: %zu accesses written to %s\n", trace.size(), boot.trace.c_str());
  }
  if (WaveCapture* waves = board.waves()) {
    // An empty string means success. This must run after the images are done, as it closes the
    // capture that StartWave set up.
    if (const std::string error = waves->Finish(); !error.empty())
      return UsageError(command, Str("--wave: %s", error.c_str()));
    out << Str("Wave: %llu changes written to %s\n",
               static_cast<unsigned long long>(waves->ChangesWritten()), boot.wave.c_str());
  }
  return kExitOk;
}

int StartDebugger(const Command& command, Board& board, const BootOptions& boot) {
  // Tests whether the option was given, not its value, because port 0 is a valid request for a
  // free port.
  if (!boot.debug)
    return kExitOk;
  if (board.arm() == nullptr)
    return UsageError(command, "--debug needs the ARM engine");
  try {
    // The cast loses nothing, as the option accepts only 0 to 65535.
    board.arm()->Debug(static_cast<uint16_t>(*boot.debug), std::cerr);
  } catch (const std::runtime_error& error) {
    return UsageError(command, error.what());
  }
  return kExitOk;
}

void PrintBacktrace(std::span<const StackFrame> frames, std::ostream& out) {
  // Without frames even the heading is left out.
  if (frames.empty())
    return;
  out << "Backtrace:\n" << FormatBacktrace(Symbolize(frames));
}

} // namespace vb::tool

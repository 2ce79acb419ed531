#include "Tool/Tool.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <ostream>

#include "Util.h"

namespace vb::tool {

namespace {
std::vector<Command>& Commands() {
  static std::vector<Command> commands;
  return commands;
}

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
} // namespace

void Registry::Add(Command command) {
  auto& commands = Commands();
  auto at =
      std::lower_bound(commands.begin(), commands.end(), command.name,
                       [](const Command& c, const std::string& name) { return c.name < name; });
  commands.insert(at, std::move(command));
}

const std::vector<Command>& Registry::All() {
  return Commands();
}

const Command* Registry::Find(std::string_view name) {
  for (const auto& command : Commands())
    if (command.name == name)
      return &command;
  return nullptr;
}

Options& Options::Flag(std::string name, bool& target) {
  options_.push_back({OptionName(name), false, [&target](std::string_view) {
                        target = true;
                        return std::optional<std::string>{};
                      }});
  return *this;
}

Options& Options::Value(std::string name,
                        std::function<std::optional<std::string>(std::string_view)> parse) {
  options_.push_back({OptionName(name), true, std::move(parse)});
  return *this;
}

Options& Options::Text(std::string name, std::string& target) {
  return Value(std::move(name), [&target](std::string_view text) -> std::optional<std::string> {
    if (text.empty())
      return std::string("needs a value");
    target = std::string(text);
    return std::nullopt;
  });
}

Options& Options::Positional(std::vector<std::string>& target) {
  positional_ = &target;
  return *this;
}

std::optional<int> Options::Parse(std::span<const std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << command_.usage;
      if (!command_.usage.empty() && command_.usage.back() != '\n')
        std::cout << '\n';
      return kExitOk;
    }
    if (!std::string_view(arg).starts_with("--")) {
      if (positional_ == nullptr)
        return UsageError(command_, Str("unexpected argument '%s'", arg.c_str()));
      positional_->push_back(arg);
      continue;
    }
    const size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    auto option = std::find_if(options_.begin(), options_.end(),
                               [&](const Option& o) { return o.name == name; });
    if (option == options_.end())
      return UsageError(command_, Str("unknown option '%s' (see board %s --help)", name.c_str(),
                                      command_.name.c_str()));
    std::string value;
    if (option->takesValue) {
      if (equals != std::string::npos) {
        value = arg.substr(equals + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return UsageError(command_, Str("option %s needs a value", name.c_str()));
      }
    } else if (equals != std::string::npos) {
      return UsageError(command_, Str("option %s takes no value", name.c_str()));
    }
    if (auto problem = option->apply(value))
      return UsageError(command_, Str("option %s: %s", name.c_str(), problem->c_str()));
  }
  return std::nullopt;
}

const char* const kBootOptionsUsage =
    "  --engine arm|native  run the PE32 images on the ARM engine (default) or their host\n"
    "                       builds on the native engine\n"
    "  --images A,B,C       the images to start (default: every built image)\n"
    "  --in-order           start them in the order given instead of the order their\n"
    "                       dependencies need\n"
    "  --console FILE       write the console transcript to FILE instead of the screen\n"
    "  --trace FILE         write every register access to FILE, one per line\n"
    "  --help               show this text\n";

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

void AddRunOptions(Options& options, BootOptions& boot) {
  options.Value("--engine", [&boot](std::string_view text) -> std::optional<std::string> {
    auto kind = ParseEngine(text);
    if (!kind)
      return Str("'%.*s' is not an engine (arm or native)", static_cast<int>(text.size()),
                 text.data());
    boot.engine = *kind;
    return std::nullopt;
  });
  options.Text("--console", boot.console);
  options.Text("--trace", boot.trace);
}

void AddBootOptions(Options& options, BootOptions& boot) {
  AddRunOptions(options, boot);
  options.Value("--images", [&boot](std::string_view text) -> std::optional<std::string> {
    boot.images.clear();
    size_t start = 0;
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
  });
  options.Flag("--in-order", boot.inOrder);
}

int UsageError(const Command& command, const std::string& message) {
  std::cerr << "board " << command.name << ": " << message << '\n';
  return kExitUsage;
}

int BootImages(const Command& command, Board& board, const BootOptions& boot, std::ostream& out,
               std::vector<ImageResult>& results) {
  std::vector<std::string> names = boot.images.empty() ? board.BuiltImages() : boot.images;
  if (names.empty())
    return UsageError(command, "no image has been built (run ./x build)");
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

  results = board.Boot(names, boot.inOrder);
  int exit = kExitOk;
  for (const auto& result : results) {
    switch (result.state) {
    case ImageResult::State::Started:
    case ImageResult::State::Failed:
      out << result.name << ": entered, " << status::Name(result.status) << '\n';
      break;
    case ImageResult::State::NotStarted: {
      std::string why = result.report;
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

void PrintHandles(Board& board, std::ostream& out, std::span<const ImageResult> results) {
  out << "Handles:\n";
  for (const auto& handle : board.core().Handles()) {
    std::string owner = handle.owner;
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

int FinishRun(const Command& command, Board& board, const BootOptions& boot, std::ostream& out) {
  const std::string console = board.Console();
  if (boot.console.empty()) {
    out << "Console:\n" << (console.empty() ? "(nothing written)\n" : console);
    if (!console.empty() && console.back() != '\n')
      out << '\n';
  } else {
    std::ofstream file(boot.console, std::ios::binary | std::ios::trunc);
    file << console;
    if (!file)
      return UsageError(command, Str("cannot write the console to %s", boot.console.c_str()));
    out << Str("Console: %zu bytes written to %s\n", console.size(), boot.console.c_str());
  }
  if (!boot.trace.empty()) {
    std::ofstream file(boot.trace, std::ios::trunc);
    const auto& trace = board.bus().Trace();
    for (const auto& access : trace)
      file << Bus::Format(access) << '\n';
    if (board.bus().TraceDropped() != 0)
      file << Str("... %llu later accesses not recorded\n",
                  static_cast<unsigned long long>(board.bus().TraceDropped()));
    if (!file)
      return UsageError(command, Str("cannot write the trace to %s", boot.trace.c_str()));
    out << Str("Trace: %zu accesses written to %s\n", trace.size(), boot.trace.c_str());
  }
  return kExitOk;
}

} // namespace vb::tool

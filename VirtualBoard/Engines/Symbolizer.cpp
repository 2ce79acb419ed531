// Symbolisation through Debian's llvm-symbolizer (from llvm-14, which the build needs anyway): it
// reads both the DWARF of the debug twins and that of the host builds, inlined frames included.
// One run per file, with a time limit; anything that goes wrong leaves the frames as they were.
#include "Engines/Symbolizer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include "Base/Util.h"

extern char** environ;

namespace vb {
namespace {

constexpr int kTimeLimitMs = 20'000;

struct Location {
  std::string function, file;
  unsigned line = 0;
};

int64_t NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1'000'000;
}

// The symbolizer's output for `addresses` in `symbols`: for each address its locations, the
// innermost inlined function first. Nothing when it cannot be run or does not answer in time.
// `functions`: "short" names from the debug information, or "linkage" names, which the symbol
// table also has.
std::optional<std::vector<std::vector<Location>>> Run(const std::filesystem::path& symbols,
                                                      const std::vector<uint64_t>& addresses,
                                                      const char* functions = "short") {
  const std::string tool = VB_LLVM_SYMBOLIZER;
  if (tool.empty() || addresses.empty())
    return std::nullopt;
  std::vector<std::string> args = {tool, "--obj=" + symbols.string(), "--inlining",
                                   "--relativenames", std::string("--functions=") + functions};
  for (uint64_t a : addresses)
    args.push_back(Str("0x%llX", static_cast<unsigned long long>(a)));
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0)
    return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string text;
  bool complete = false;
  const int64_t deadline = NowMs() + kTimeLimitMs;
  for (;;) {
    const int64_t left = deadline - NowMs();
    pollfd p{out[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
      break;
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  if (!complete)
    kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;

  // Per address: pairs of lines (function, file:line:column), then an empty line.
  std::vector<std::vector<Location>> result(1);
  std::istringstream lines(text);
  std::string function, where;
  while (std::getline(lines, function)) {
    if (function.empty()) {
      if (!result.back().empty())
        result.emplace_back();
      continue;
    }
    if (!std::getline(lines, where))
      return std::nullopt;
    Location location;
    location.function = function == "??" ? "" : function;
    // file:line:column, where the file itself holds no colon in this tree.
    const size_t column = where.rfind(':');
    const size_t line = column == std::string::npos ? column : where.rfind(':', column - 1);
    if (line != std::string::npos) {
      location.file = where.substr(0, line);
      location.line = static_cast<unsigned>(std::strtoul(where.c_str() + line + 1, nullptr, 10));
    }
    if (location.file == "??")
      location.file.clear();
    result.back().push_back(location);
  }
  if (result.back().empty())
    result.pop_back();
  if (result.size() != addresses.size())
    return std::nullopt;
  return result;
}

} // namespace

std::vector<StackFrame> Symbolize(std::span<const StackFrame> frames) {
  std::map<std::filesystem::path, std::vector<size_t>> byFile;
  for (size_t i = 0; i < frames.size(); ++i) {
    std::error_code ec;
    if (!frames[i].symbols.empty() && std::filesystem::is_regular_file(frames[i].symbols, ec))
      byFile[frames[i].symbols].push_back(i);
  }
  std::vector<std::vector<Location>> found(frames.size());
  for (const auto& [file, indices] : byFile) {
    std::vector<uint64_t> addresses;
    for (size_t i : indices)
      addresses.push_back(frames[i].lookup);
    if (auto result = Run(file, addresses))
      for (size_t k = 0; k < indices.size(); ++k)
        found[indices[k]] = std::move((*result)[k]);
    // Line tables alone (a host build without full debug information) name no function: the
    // symbol table does, for the outermost function at each address.
    std::vector<size_t> unnamed;
    for (size_t i : indices)
      if (!found[i].empty() && found[i].back().function.empty())
        unnamed.push_back(i);
    std::vector<uint64_t> again;
    for (size_t i : unnamed)
      again.push_back(frames[i].lookup);
    if (auto result = Run(file, again, "linkage"))
      for (size_t k = 0; k < unnamed.size(); ++k)
        if (!(*result)[k].empty())
          found[unnamed[k]].back().function = (*result)[k].back().function;
  }

  std::vector<StackFrame> out;
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& locations = found[i];
    if (locations.empty()) {
      out.push_back(frames[i]);
      continue;
    }
    for (size_t k = 0; k < locations.size(); ++k) {
      StackFrame frame = frames[i];
      if (!locations[k].function.empty())
        frame.function = locations[k].function;
      frame.file = locations[k].file;
      frame.line = locations[k].line;
      frame.inlined = k + 1 < locations.size();
      out.push_back(std::move(frame));
    }
  }
  return out;
}

std::string FormatBacktrace(std::span<const StackFrame> frames) {
  std::string text;
  for (size_t i = 0; i < frames.size(); ++i) {
    const StackFrame& f = frames[i];
    std::string where = f.file.empty() ? "" : f.file;
    if (!where.empty() && f.line != 0)
      where += Str(":%u", f.line);
    text += Str("  #%-2zu 0x%08llX  %s  %s%s%s\n", i, static_cast<unsigned long long>(f.address),
                f.image.empty() ? "(board)" : f.image.c_str(),
                f.function.empty() ? "??" : f.function.c_str(), where.empty() ? "" : "  ",
                where.c_str());
    if (f.inlined)
      text.insert(text.size() - 1, "  (inlined)");
  }
  return text;
}

} // namespace vb

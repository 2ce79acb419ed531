// `board wave FILE`: what a --wave capture holds, in a few lines.
#include <fstream>
#include <iostream>
#include <string>

#include "Base/Files.h"
#include "Base/Util.h"
#include "Base/Wave.h"
#include "Tool/Tool.h"

namespace vb::tool {
namespace {

// Declared ahead because WaveCommand stores a pointer to it, while its body looks the finished
// command up in the registry.
int RunWave(std::span<const std::string> args);

// Picks the largest unit that gives at least 1: 1500000 becomes "1.500 ms" and 999 stays "999 ns".
// Rounding comes after the choice, so 999999999 prints as "1000.000 ms".
std::string Duration(uint64_t ns) {
  if (ns >= 1'000'000'000)
    return Str("%.3f s", static_cast<double>(ns) / 1e9);
  if (ns >= 1'000'000)
    return Str("%.3f ms", static_cast<double>(ns) / 1e6);
  if (ns >= 1'000)
    return Str("%.3f us", static_cast<double>(ns) / 1e3);
  return Str("%llu ns", static_cast<unsigned long long>(ns));
}

} // namespace

Command WaveCommand() {
  return {
      "wave",
      "sum up a waveform capture (--wave): its signals, the board time it spans, their edges",
      {"FILE"},
      "Reads a value change dump as --wave writes it (or any other) and prints the signals it "
      "declares, grouped as it groups them, the stretch of board time it covers and how often "
      "each signal changes in it. To look at the waveforms, open the file in PulseView "
      "(./x wave FILE does when a display is there) or GTKWave.",
      RunWave,
  };
}

namespace {

int RunWave(std::span<const std::string> args) {
  // Dereferenced without a check, so the command must be registered under exactly this name.
  const Command& command = *Registry::Find("wave");
  std::vector<std::string> files;
  Options options(command);
  options.Positional(files);
  if (auto exit = options.Parse(args))
    return *exit;
  // Parse accepts any number of bare arguments, so none or several are refused here.
  if (files.size() != 1)
    return UsageError(command, "needs one FILE (see board wave --help)");
  const std::string& path = files[0];
  try {
    // Called only for the FileError it may throw; the size is not used.
    RegularFileSize(path);
  } catch (const FileError& error) {
    return UsageError(command, error.what());
  }
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return UsageError(command, Str("cannot read %s", path.c_str()));
  std::string error;
  const auto summary = SummarizeWave(in, error);
  if (!summary)
    return UsageError(command,
                      Str("%s is not a waveform capture: %s", path.c_str(), error.c_str()));

  // A first pass finds the total and the longest name, both needed before the first line can be
  // printed.
  uint64_t edges = 0;
  size_t width = 0;
  for (const auto& signal : summary->signals) {
    edges += signal.edges;
    width = std::max(width, signal.name.size());
  }
  std::cout << Str("%s: %zu signal%s, %llu edge%s\n", path.c_str(), summary->signals.size(),
                   summary->signals.size() == 1 ? "" : "s", static_cast<unsigned long long>(edges),
                   edges == 1 ? "" : "s");
  // Without any change in the file there is no first or last time to show, so the span is not
  // computed.
  if (summary->anyTime)
    std::cout << Str("board time %llu ns to %llu ns (%s)\n",
                     static_cast<unsigned long long>(summary->firstNs),
                     static_cast<unsigned long long>(summary->lastNs),
                     Duration(summary->lastNs - summary->firstNs).c_str());
  else
    std::cout << "board time: none (the file holds no change)\n";
  // Names are padded to the longest one. One-bit signals get six spaces, the same room " 8 bit"
  // takes, which keeps the edge counts in one column for widths up to 99.
  for (const auto& signal : summary->signals)
    std::cout << Str("  %-*s %s%10llu edge%s\n", static_cast<int>(width), signal.name.c_str(),
                     signal.width == 1 ? "      " : Str("%2u bit", signal.width).c_str(),
                     static_cast<unsigned long long>(signal.edges), signal.edges == 1 ? "" : "s");
  return kExitOk;
}

} // namespace
} // namespace vb::tool

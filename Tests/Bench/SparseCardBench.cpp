// `board mmc info` on a sparse 64 GiB card image, as a user runs it: the whole process, its wall
// time and its peak memory (maximum resident set). Goals: under 1 s and under 100 MB.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr double kSecondsGoal = 1.0;
constexpr double kPeakBytesGoal = 100e6;

void BM_MmcInfoSparse64GiB(benchmark::State& state) {
  // The process id in the name keeps benchmark processes running at the same time off each other's
  // card.
  const std::filesystem::path card =
      std::filesystem::temp_directory_path() / ("vb-bench-sparse-" + std::to_string(getpid()));
  // resize_file needs an existing file, so an empty one is created first; growing it then leaves a
  // hole where the file system supports sparse files.
  std::ofstream{card};
  std::filesystem::resize_file(card, 64ull << 30);
  std::string tool = VB_BOARD_TOOL, mmc = "mmc", info = "info", option = "--card",
              path = card.string();
  // posix_spawn takes mutable char pointers, hence the named strings, which must outlive the loop
  // because argv points into them. The null ends the list.
  std::vector<char*> argv = {tool.data(),   mmc.data(),  info.data(),
                             option.data(), path.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  double seconds = 0, peak = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pid_t child;
    if (posix_spawn(&child, tool.c_str(), &quiet, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot start the board tool");
      break;
    }
    int status = 0;
    rusage usage{};
    // wait4 reports this child's usage alone, so each run's peak is its own.
    wait4(child, &status, 0, &usage);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Linux gives ru_maxrss in KiB, so the goal of 100e6 bytes is about 97,656 of them. The peak
    // is the largest over the runs, while the time is their average.
    peak = std::max(peak, static_cast<double>(usage.ru_maxrss) * 1024);
    ++runs;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("board mmc info failed on the sparse card");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&quiet);
  std::filesystem::remove(card);
  // Reached with no runs when the first spawn fails; returning avoids a division by zero.
  if (runs == 0)
    return;
  state.counters["seconds"] = seconds / runs;
  state.counters["peak_bytes"] = peak;
  if (seconds / runs > kSecondsGoal || peak > kPeakBytesGoal)
    state.SkipWithError("mmc info on a 64 GiB sparse card is over 1 s or 100 MB");
}

BENCHMARK(BM_MmcInfoSparse64GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

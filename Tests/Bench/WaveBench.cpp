// A waveform capture of a 1 MiB card read (`board mmc read --count 2048 --wave FILE`), as a
// user runs it: the capture's bytes per block, and the process's peak memory beside that of the
// same read without a capture. Goal: the capture streams, so it adds no more than 8 MB.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr uint64_t kBlocks = 2048;
constexpr double kAddedPeakGoal = 8e6;

// The peak resident bytes of one run of the board tool, or nullopt when it failed.
std::optional<double> PeakOfRun(std::vector<std::string> args) {
  args.insert(args.begin(), VB_BOARD_TOOL);
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t child;
  const int started = posix_spawn(&child, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (started != 0)
    return std::nullopt;
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return static_cast<double>(usage.ru_maxrss) * 1024;
}

void BM_WaveOfA1MiBCardRead(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vb-bench-wave-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path card = dir / "card.img", out = dir / "out.bin", wave = dir / "read.vcd";
  {
    std::ofstream file(card, std::ios::binary);
    std::vector<char> block(512);
    for (uint64_t b = 0; b < 4 * kBlocks; ++b) {
      for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((b * 131 + i * 7) & 0xFF);
      file.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::vector<std::string> read = {"mmc",   "read",      "--card",  card.string(),
                                         "--lba", "0",         "--count", std::to_string(kBlocks),
                                         "--out", out.string()};
  std::vector<std::string> captured = read;
  captured.insert(captured.end(), {"--wave", wave.string()});
  double with = 0, without = 0, bytes = 0;
  for (auto _ : state) {
    const auto plain = PeakOfRun(read), capture = PeakOfRun(captured);
    if (!plain || !capture) {
      state.SkipWithError("board mmc read failed");
      break;
    }
    without = std::max(without, *plain);
    with = std::max(with, *capture);
    bytes = static_cast<double>(fs::file_size(wave));
  }
  fs::remove_all(dir);
  state.counters["wave_bytes_per_block"] = bytes / kBlocks;
  state.counters["peak_bytes_with_wave"] = with;
  state.counters["peak_bytes_without"] = without;
  if (with - without > kAddedPeakGoal)
    state.SkipWithError("the capture of a 1 MiB read adds more than 8 MB of memory");
}

BENCHMARK(BM_WaveOfA1MiBCardRead)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

// The fuzz targets without libFuzzer: `fuzz_regression NAME FOLDER` runs target NAME once on
// every file in FOLDER (the seed corpus and the reproducers of past findings), so that a build
// with any compiler's sanitizers checks them on every test run. `--list` names the targets,
// `--corpora FOLDER` checks that each has its folder there.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "Fuzz/Targets.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--list") {
    for (const auto& target : vb::fuzz::Targets())
      std::printf("%s\n", target.name);
    return 0;
  }
  if (argc == 3 && std::string_view(argv[1]) == "--corpora") {
    int missing = 0;
    for (const auto& target : vb::fuzz::Targets())
      if (!std::filesystem::is_directory(std::filesystem::path(argv[2]) / target.name)) {
        std::fprintf(stderr, "fuzz_regression: target %s has no corpus in %s\n", target.name,
                     argv[2]);
        missing = 1;
      }
    return missing;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_regression NAME FOLDER\n");
    return 2;
  }
  const vb::fuzz::Target* target = vb::fuzz::FindTarget(argv[1]);
  if (!target) {
    std::fprintf(stderr, "fuzz_regression: no target '%s'\n", argv[1]);
    return 2;
  }
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(argv[2]))
    if (entry.is_regular_file())
      inputs.push_back(entry.path());
  if (inputs.empty()) {
    std::fprintf(stderr, "fuzz_regression: no inputs in %s\n", argv[2]);
    return 2;
  }
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> data{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
    target->run(data);
  }
  std::printf("%s: %zu inputs\n", argv[1], inputs.size());
  return 0;
}

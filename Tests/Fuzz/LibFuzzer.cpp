// libFuzzer's entry points: the binary runs the target it is named after (fuzz_NAME, as the
// build links and copies it) or the one VB_FUZZ_TARGET names.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Fuzz/Targets.h"

namespace {
const vb::fuzz::Target* gTarget = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  std::string name = *argc > 0 ? (*argv)[0] : "";
  const auto beside = std::filesystem::path(name).parent_path() / "board-images";
  if (std::filesystem::is_directory(beside))
    vb::fuzz::ImageDir() = beside;
  name = name.substr(name.find_last_of('/') + 1);
  if (const char* chosen = std::getenv("VB_FUZZ_TARGET"))
    name = chosen;
  if (name.rfind("fuzz_", 0) == 0)
    name = name.substr(5);
  gTarget = vb::fuzz::FindTarget(name);
  if (!gTarget) {
    std::fprintf(stderr, "fuzz: no target '%s'; the targets are:", name.c_str());
    for (const auto& target : vb::fuzz::Targets())
      std::fprintf(stderr, " %s", target.name);
    std::fprintf(stderr, "\n");
    std::exit(2);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gTarget->run(std::span<const uint8_t>(data, size));
  return 0;
}

// Output of the image build's tools: written aside and renamed, so that a failed step never
// leaves a half-written file for the next step to pick up.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <system_error>

namespace kit {

inline bool WriteFile(const char* tool, const std::filesystem::path& path,
                      std::span<const uint8_t> bytes) {
  const std::filesystem::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "%s: cannot write %s\n", tool, temporary.c_str());
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", tool, path.c_str(), error.message().c_str());
    return false;
  }
  return true;
}

} // namespace kit

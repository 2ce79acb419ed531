// Files and folders of a test's own in the temporary directory, removed with the object. Names
// carry the process id and a count: CTest runs the tests of one binary in parallel processes.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vb::test {

inline std::filesystem::path UniqueTempPath(std::string_view suffix) {
  static std::atomic<unsigned> counter{0};
  return std::filesystem::temp_directory_path() / ("vb-" + std::to_string(::getpid()) + "-" +
                                                   std::to_string(counter++) + std::string(suffix));
}

class TempFile {
public:
  // A name of its own ending in `suffix` (".png"); the file is made by whoever writes it.
  explicit TempFile(std::string_view suffix = "") : path_(UniqueTempPath(suffix)) {}
  // The file, holding `contents`.
  explicit TempFile(std::span<const uint8_t> contents, std::string_view suffix = "")
      : TempFile(suffix) {
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(contents.data()),
               static_cast<std::streamsize>(contents.size()));
  }
  explicit TempFile(const std::vector<uint8_t>& contents, std::string_view suffix = "")
      : TempFile(std::span<const uint8_t>(contents), suffix) {}
  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&& other) noexcept {
    std::swap(path_, other.path_);
    return *this;
  }
  ~TempFile() {
    std::error_code ignored;
    if (!path_.empty())
      std::filesystem::remove(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  std::string string() const { return path_.string(); }
  // What the file holds now (nothing when it does not exist).
  std::vector<uint8_t> Read() const { return Contents<std::vector<uint8_t>>(); }
  std::string Text() const { return Contents<std::string>(); }

private:
  // In one read: card images run to megabytes, and a character at a time is slow unoptimised.
  template <class Bytes> Bytes Contents() const {
    std::ifstream in(path_, std::ios::binary | std::ios::ate);
    if (!in)
      return {};
    Bytes bytes(static_cast<size_t>(in.tellg()), 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
  }

  std::filesystem::path path_;
};

// A folder, made at once and removed with everything in it.
class TempDir {
public:
  TempDir() : path_(UniqueTempPath(".d")) { std::filesystem::create_directories(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
  // In one read: card images run to megabytes, and a character at a time is slow unoptimised.
  template <class Bytes> Bytes Contents() const {
    std::ifstream in(path_, std::ios::binary | std::ios::ate);
    if (!in)
      return {};
    Bytes bytes(static_cast<size_t>(in.tellg()), 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
  }

  std::filesystem::path path_;
};

} // namespace vb::test

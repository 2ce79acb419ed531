// The fuzz targets: every parser of a file a user hands over, and the protocol members of the
// drivers on the native engine, each on a fresh board so that one input cannot leak into the
// next. One binary holds them all and runs the one it is named after (fuzz_NAME), or the one
// VB_FUZZ_TARGET names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vb::fuzz {

struct Target {
  const char* name;
  void (*run)(std::span<const uint8_t> data);
};

const std::vector<Target>& Targets();
const Target* FindTarget(std::string_view name);

// Where the boards of the protocol targets find the images: the build's folder, or one that
// LLVMFuzzerInitialize found beside the binary (board-images/, as build.sh lays it out).
std::filesystem::path& ImageDir();

// Takes values off the front of the input; zeros once it runs out.
class Input {
public:
  explicit Input(std::span<const uint8_t> data) : data_(data) {}
  template <typename T> T Take() {
    T value{};
    const size_t n = std::min(sizeof(T), data_.size());
    std::memcpy(&value, data_.data(), n);
    data_ = data_.subspan(n);
    return value;
  }
  // A value from 0 to `bound` - 1.
  uint64_t Below(uint64_t bound) { return bound ? Take<uint64_t>() % bound : 0; }
  std::vector<uint8_t> Bytes(size_t n) {
    n = std::min(n, data_.size());
    std::vector<uint8_t> out(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
    data_ = data_.subspan(n);
    return out;
  }
  bool Empty() const { return data_.empty(); }
  std::span<const uint8_t> Rest() const { return data_; }

private:
  std::span<const uint8_t> data_;
};

} // namespace vb::fuzz

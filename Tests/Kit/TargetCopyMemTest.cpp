// CopyMem and ZeroMem as the target build compiles them, run by the ARM engine in an image that
// carries them: the word paths there differ from the host build's, and the engine faults on any
// unaligned access, so every alignment and overlap class is checked against memmove/memset.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "Board.h"

namespace vb {
namespace {

constexpr size_t kWindow = 4096;
constexpr size_t kLengths[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  15, 16,  17,  18,  19,
                               31, 32, 33, 34, 35, 36, 63, 64, 65, 66, 67, 100, 130, 257, 1600};

class TargetCopyMem : public ::testing::Test {
protected:
  void SetUp() override {
    // Images keep only what they call: take each function from the first image that has it.
    for (const char* name : {"PowerChip", "MMC", "PanelGop"}) {
      if (!std::filesystem::exists(board_.Image(name).efi))
        continue;
      LoadedImage image = board_.engine().Load(board_.Image(name));
      if (auto it = image.symbols.find("CopyMem"); it != image.symbols.end() && !copyMem_)
        copyMem_ = it->second;
      if (auto it = image.symbols.find("ZeroMem"); it != image.symbols.end() && !zeroMem_)
        zeroMem_ = it->second;
    }
    ASSERT_NE(copyMem_, 0u) << "no built image carries CopyMem";
    ASSERT_NE(zeroMem_, 0u) << "no built image carries ZeroMem";
    window_ = board_.core().AllocateScratch(kWindow + 64);
    window_ = (window_ + 63) & ~Addr{63};
  }

  std::vector<uint8_t> Pattern() const {
    std::vector<uint8_t> bytes(kWindow);
    for (size_t i = 0; i < kWindow; ++i)
      bytes[i] = static_cast<uint8_t>(i * 13 + 5);
    return bytes;
  }

  // Copies within the window and compares the whole window with the host's memmove.
  void Check(size_t to, size_t from, size_t length) {
    std::vector<uint8_t> expected = Pattern();
    board_.engine().Write(window_, expected);
    std::memmove(expected.data() + to, expected.data() + from, length);
    const uint64_t result =
        board_.engine().Call(copyMem_, {W(window_ + to), W(window_ + from), W(length)});
    EXPECT_EQ(result, window_ + to);
    std::vector<uint8_t> actual(kWindow);
    board_.engine().Read(window_, actual);
    EXPECT_EQ(actual, expected) << "from " << from << " to " << to << " length " << length;
  }

  Board board_{BoardOptions{EngineKind::Arm}};
  Addr copyMem_ = 0, zeroMem_ = 0;
  Addr window_ = 0;
};

TEST_F(TargetCopyMem, SeparateBuffersAtEveryAlignment) {
  for (size_t length : kLengths)
    for (size_t from = 0; from < 4; ++from)
      for (size_t to = 0; to < 4; ++to) {
        Check(kWindow / 2 + to, from, length); // upwards
        Check(to, kWindow / 2 + from, length); // downwards
      }
}

TEST_F(TargetCopyMem, OverlapsInBothDirections) {
  const long deltas[] = {-34, -33, -18, -17, -6, -5, -4, -3, -2, -1,
                         1,   2,   3,   4,   5,  6,  17, 18, 33, 34};
  for (size_t length : kLengths) {
    if (length > 300)
      continue;
    for (size_t skew = 0; skew < 4; ++skew)
      for (long delta : deltas) {
        const size_t from = 100 + skew;
        Check(static_cast<size_t>(static_cast<long>(from) + delta), from, length);
      }
  }
}

TEST_F(TargetCopyMem, ZeroMemClearsExactlyTheRange) {
  for (size_t length : kLengths)
    for (size_t at = 0; at < 8; ++at) {
      std::vector<uint8_t> expected = Pattern();
      board_.engine().Write(window_, expected);
      std::memset(expected.data() + at, 0, length);
      EXPECT_EQ(board_.engine().Call(zeroMem_, {W(window_ + at), W(length)}), window_ + at);
      std::vector<uint8_t> actual(kWindow);
      board_.engine().Read(window_, actual);
      EXPECT_EQ(actual, expected) << "at " << at << " length " << length;
    }
}

} // namespace
} // namespace vb

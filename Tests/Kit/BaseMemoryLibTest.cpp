// Copy and fill over every alignment, length class and overlap the word paths distinguish,
// checked against the host's memmove and memset over the whole surrounding buffer.
#include "Kit/KitTest.h"

#include <array>
#include <cstring>
#include <memory>

namespace kit {
namespace {

constexpr size_t kArena = 512;
// Lengths around each path's thresholds: byte tail, single words, the unrolled blocks.
constexpr size_t kLengths[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  15, 16,  17,  18,
                               19, 31, 32, 33, 34, 35, 36, 63, 64, 65, 66, 100, 130, 257};

std::array<uint8_t, kArena> Pattern() {
  std::array<uint8_t, kArena> bytes;
  for (size_t i = 0; i < kArena; ++i)
    bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

TEST(BaseMemoryLibTest, CopyMemMatchesMemmoveForEveryOffsetAndOverlap) {
  alignas(8) std::array<uint8_t, kArena> actual;
  alignas(8) std::array<uint8_t, kArena> expected;
  for (size_t length : kLengths) {
    for (size_t from = 0; from < 40; ++from) {
      for (size_t to = 0; to < 40; ++to) {
        if (from + length > kArena || to + length > kArena)
          continue;
        actual = Pattern();
        expected = Pattern();
        std::memmove(expected.data() + to, expected.data() + from, length);
        VOID* result = CopyMem(actual.data() + to, actual.data() + from, length);
        ASSERT_EQ(result, actual.data() + to);
        ASSERT_EQ(actual, expected) << "from " << from << " to " << to << " length " << length;
      }
    }
  }
}

// Each buffer is its own heap block that the copied range ends (or starts) exactly at, so that a
// sanitizer build sees any access outside it.
TEST(BaseMemoryLibTest, CopyMemStaysInsideSeparateBuffers) {
  const std::array<uint8_t, kArena> pattern = Pattern();
  for (size_t length : kLengths) {
    for (size_t sourceSkew = 0; sourceSkew < 4; ++sourceSkew) {
      for (size_t destinationSkew = 0; destinationSkew < 4; ++destinationSkew) {
        auto source = std::make_unique<uint8_t[]>(sourceSkew + length);
        std::memcpy(source.get() + sourceSkew, pattern.data(), length);
        auto destination = std::make_unique<uint8_t[]>(destinationSkew + length);
        CopyMem(destination.get() + destinationSkew, source.get() + sourceSkew, length);
        ASSERT_EQ(std::memcmp(destination.get() + destinationSkew, pattern.data(), length), 0)
            << "skews " << sourceSkew << "/" << destinationSkew << " length " << length;
        // The same range seen from the other end: blocks that start where the range starts.
        auto head = std::make_unique<uint8_t[]>(length + sourceSkew);
        std::memcpy(head.get(), pattern.data(), length);
        auto target = std::make_unique<uint8_t[]>(length + destinationSkew);
        CopyMem(target.get(), head.get(), length);
        ASSERT_EQ(std::memcmp(target.get(), pattern.data(), length), 0) << "length " << length;
      }
    }
  }
}

TEST(BaseMemoryLibTest, SetMemFillsExactlyTheRange) {
  for (size_t length : kLengths) {
    for (size_t offset = 0; offset < 8; ++offset) {
      alignas(8) std::array<uint8_t, kArena> actual = Pattern();
      alignas(8) std::array<uint8_t, kArena> expected = Pattern();
      std::memset(expected.data() + offset, 0xA5, length);
      ASSERT_EQ(SetMem(actual.data() + offset, length, 0xA5), actual.data() + offset);
      ASSERT_EQ(actual, expected) << "offset " << offset << " length " << length;
      std::memset(expected.data() + offset, 0, length);
      ZeroMem(actual.data() + offset, length);
      ASSERT_EQ(actual, expected) << "offset " << offset << " length " << length;
    }
  }
}

TEST(BaseMemoryLibTest, GuidsCopyAndCompareByteForByte) {
  const EFI_GUID a = {0x17A0A3D7, 0xC0A5, 0x4635, {0xBB, 0xD5, 0x07, 0x21, 0x87, 0xDF, 0xE2, 0xEE}};
  EFI_GUID b{};
  EXPECT_FALSE(CompareGuid(&a, &b));
  EXPECT_EQ(CopyGuid(&b, &a), &b);
  EXPECT_TRUE(CompareGuid(&a, &b));
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  for (size_t byte = 0; byte < sizeof(EFI_GUID); ++byte) {
    EFI_GUID c = a;
    reinterpret_cast<uint8_t*>(&c)[byte] ^= 0x01;
    EXPECT_FALSE(CompareGuid(&a, &c)) << "byte " << byte;
  }
}

} // namespace
} // namespace kit

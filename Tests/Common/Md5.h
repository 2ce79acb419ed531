// MD5 (RFC 1321) of a file, for tests that show a command left its inputs as they were. Sparse
// regions are read like any other: keep such files small.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vb::test {

// Computes an MD5 digest piece by piece and offers it for a whole file. Md5Of streams the file
// into Update, which gathers bytes in a 64-byte buffer and hands each full one to Block, where the
// four state words advance. Hex comes last and only once: it pads through Update itself, which
// changes the state the digest is read from.
class Md5 {
public:
  void Update(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      buffer_[used_++] = data[i];
      if (used_ == 64) {
        Block(buffer_.data());
        used_ = 0;
      }
    }
    bytes_ += size;
  }

  std::string Hex() {
    // Taken before the padding, because Update counts padding bytes too.
    const uint64_t bits = bytes_ * 8;
    const uint8_t one = 0x80, zero = 0;
    Update(&one, 1);
    // Leaves 8 bytes for the length, whose last byte then fills the buffer and runs Block. A
    // 3-byte message has used_ at 4 here and gets 52 zeros; with 60 bytes buffered used_ is 61, so
    // three zeros finish that block and 56 more go into the next.
    while (used_ != 56)
      Update(&zero, 1);
    for (int i = 0; i < 8; ++i) {
      const uint8_t b = static_cast<uint8_t>(bits >> (8 * i));
      Update(&b, 1);
    }
    std::string hex;
    for (uint32_t word : state_)
      for (int i = 0; i < 4; ++i) {
        char digits[3];
        // Low byte first: the word 0x67452301 prints as 01234567.
        std::snprintf(digits, sizeof digits, "%02x", (word >> (8 * i)) & 0xFF);
        hex += digits;
      }
    return hex;
  }

private:
  // n must stay within 1 to 31, as a shift by 32 is undefined; the table r gives 4 to 23.
  static uint32_t Rotate(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

  void Block(const uint8_t* p) {
    static constexpr uint32_t k[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
        0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
        0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
        0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
        0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
        0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
        0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
        0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
        0xeb86d391};
    static constexpr unsigned r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                       5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                       4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                       6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
      m[i] = uint32_t{p[4 * i]} | (uint32_t{p[4 * i + 1]} << 8) | (uint32_t{p[4 * i + 2]} << 16) |
             (uint32_t{p[4 * i + 3]} << 24);
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (unsigned i = 0; i < 64; ++i) {
      uint32_t f;
      unsigned g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      const uint32_t next = d;
      d = c;
      c = b;
      // The right-hand b is still the old value, and f was computed before the words moved along.
      b = b + Rotate(a + f + k[i] + m[g], r[i]);
      a = next;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
  }

  std::array<uint32_t, 4> state_ = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::array<uint8_t, 64> buffer_{};
  size_t used_ = 0;
  uint64_t bytes_ = 0;
};

// "" for a file that cannot be read.
inline std::string Md5Of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return "";
  Md5 md5;
  std::vector<char> chunk(1 << 16);
  // A short last chunk makes read fail but leaves gcount above zero, so it is still hashed: 70000
  // bytes arrive as 65536, then 4464, then 0, which ends the loop.
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
    md5.Update(reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<size_t>(in.gcount()));
  return md5.Hex();
}

} // namespace vb::test

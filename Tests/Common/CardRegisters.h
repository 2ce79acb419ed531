// The fields of the SD card's 128-bit registers, CID and CSD, as the tests read them: their own
// description from the SD physical layer, independent of the card model's and the client's.
#pragma once

#include <array>
#include <cstdint>

namespace vb::test {

// Bits `high` down to `low` of a register.
struct CardBits {
  unsigned high, low;
};

struct Cid {
  static constexpr CardBits Mid{127, 120}; // manufacturer
  static constexpr CardBits Oid{119, 104}; // OEM/application, two characters
  static constexpr CardBits Pnm{103, 64};  // product name, five characters
  static constexpr CardBits Prv{63, 56};   // product revision, two BCD digits
  static constexpr CardBits Psn{55, 24};   // serial number
  static constexpr CardBits MdtYear{19, 12}, MdtMonth{11, 8};
  static constexpr CardBits Crc{7, 1};
};

struct Csd {
  static constexpr CardBits Structure{127, 126}; // 0: version 1.0, 1: version 2.0
  static constexpr CardBits TranSpeed{103, 96};
  static constexpr CardBits ReadBlLen{83, 80};
  static constexpr CardBits CSizeV1{73, 62}, CSizeMultV1{49, 47};
  static constexpr CardBits CSizeV2{69, 48};
  static constexpr CardBits WriteBlLen{25, 22};
  static constexpr CardBits Crc{7, 1};
  static constexpr CardBits End{0, 0}; // always 1
};

// A field of a register held as four words, word 0 holding bits 31:0 (the order of the host
// controller's response registers).
inline uint32_t CardField(const std::array<uint32_t, 4>& reg, unsigned high, unsigned low) {
  uint64_t value = 0;
  for (unsigned bit = high + 1; bit-- > low;)
    value = (value << 1) | ((reg[bit / 32] >> (bit % 32)) & 1);
  return static_cast<uint32_t>(value);
}
inline uint32_t CardField(const std::array<uint32_t, 4>& reg, CardBits bits) {
  return CardField(reg, bits.high, bits.low);
}

} // namespace vb::test

#include "Engines/Arm/ArmUnwind.h"

#include <bit>

namespace vb::arm {
namespace {

constexpr unsigned kMaxFrames = 64;
constexpr unsigned kLr = 14, kR11 = 11;
// Prologues are short; the scan stops at the first call or this many instructions.
constexpr unsigned kMaxPrologue = 24;

uint32_t ThumbExpandImm(uint32_t imm12) {
  const uint32_t imm8 = imm12 & 0xFF;
  if ((imm12 >> 10) == 0) {
    switch ((imm12 >> 8) & 3) {
    case 0:
      return imm8;
    case 1:
      return imm8 << 16 | imm8;
    case 2:
      return imm8 << 24 | imm8 << 8;
    default:
      return imm8 * 0x01010101u;
    }
  }
  return std::rotr(0x80u | (imm12 & 0x7F), static_cast<int>(imm12 >> 7));
}

// How far the innermost function's prologue has got at pc.
struct Prologue {
  uint32_t entryOffset = 0;  // bytes the stack pointer has moved down since the entry
  std::optional<int32_t> lr; // where the return address was saved, relative to the entry SP
  bool frame = false;        // r11 holds this function's frame record
};

Prologue Scan(const UnwindInput& in, uint32_t start) {
  Prologue p;
  uint32_t at = start;
  for (unsigned n = 0; n < kMaxPrologue && at < in.pc && !p.frame; ++n) {
    const auto h = in.read16(at);
    if (!h)
      break;
    const bool wide = (*h & 0xF800) >= 0xE800;
    std::optional<uint16_t> h2;
    if (wide && !(h2 = in.read16(at + 2)))
      break;
    auto pushed = [&](uint32_t mask) {
      const unsigned count = static_cast<unsigned>(std::popcount(mask));
      p.entryOffset += 4 * count;
      if (mask & (1u << kLr)) {
        const unsigned below = static_cast<unsigned>(std::popcount(mask & ((1u << kLr) - 1)));
        p.lr = -static_cast<int32_t>(p.entryOffset) + static_cast<int32_t>(4 * below);
      }
    };
    if (!wide) {
      if ((*h & 0xFE00) == 0xB400) // PUSH {r0-r7[, lr]}
        pushed((*h & 0xFF) | ((*h & 0x100) ? 1u << kLr : 0));
      else if ((*h & 0xFF80) == 0xB080) // SUB SP, SP, #imm7*4
        p.entryOffset += (*h & 0x7F) * 4;
      else if (*h == 0x46EB) // MOV r11, sp
        p.frame = true;
      else if ((*h & 0xFF87) == 0x4780) // BLX Rm: the body has begun
        break;
      at += 2;
      continue;
    }
    const uint32_t imm12 = ((*h & 0x0400u) << 1) | ((*h2 & 0x7000u) >> 4) | (*h2 & 0xFFu);
    const unsigned rd = (*h2 >> 8) & 0xF;
    if (*h == 0xE92D) { // PUSH.W {list}
      pushed(*h2);
    } else if (*h == 0xF84D && (*h2 & 0x0FFF) == 0x0D04) { // STR.W Rt, [SP, #-4]!
      pushed(1u << (*h2 >> 12));
    } else if ((*h & 0xFBEF) == 0xF1AD && rd == 13 && !(*h2 & 0x8000)) { // SUB.W SP, SP, #c
      p.entryOffset += ThumbExpandImm(imm12);
    } else if ((*h & 0xFBFF) == 0xF2AD && rd == 13 && !(*h2 & 0x8000)) { // SUBW SP, SP, #imm12
      p.entryOffset += imm12;
    } else if (((*h & 0xFBEF) == 0xF10D || (*h & 0xFBFF) == 0xF20D) && rd == kR11 &&
               !(*h2 & 0x8000)) { // ADD.W / ADDW r11, SP, #imm
      p.frame = true;
    } else if ((*h & 0xF800) == 0xF000 && (*h2 & 0xC000) == 0xC000) { // BL / BLX imm
      break;
    }
    at += 4;
  }
  return p;
}

} // namespace

std::vector<uint32_t> UnwindThumb(const UnwindInput& in) {
  std::vector<uint32_t> frames = {in.pc};
  auto record = [&](uint32_t fp) {
    return fp % 4 == 0 && fp >= in.stackLow && fp + 8 <= in.stackHigh;
  };

  // The innermost frame: a leaf, a prologue part-way through, or a frame record at r11.
  uint32_t ret = 0, fp = in.r11;
  const auto start = in.functionStart(in.pc);
  const Prologue p = start ? Scan(in, *start) : Prologue{};
  if (p.frame) {
    if (!record(fp))
      return frames;
    const auto saved = in.read32(fp), lr = in.read32(fp + 4);
    if (!saved || !lr)
      return frames;
    ret = *lr;
    fp = *saved;
  } else if (p.lr) {
    const auto lr = in.read32(in.sp + p.entryOffset + static_cast<uint32_t>(*p.lr));
    if (!lr)
      return frames;
    ret = *lr;
  } else {
    ret = in.lr;
  }

  for (uint32_t previous = 0; frames.size() < kMaxFrames;) {
    ret &= ~1u;
    if (ret == (in.end & ~1u) || !in.isCode(ret))
      break;
    frames.push_back(ret);
    // Every caller keeps its frame record, each further up the stack than the last.
    if (!record(fp) || fp <= previous)
      break;
    const auto saved = in.read32(fp), lr = in.read32(fp + 4);
    if (!saved || !lr)
      break;
    previous = fp;
    ret = *lr;
    fp = *saved;
  }
  return frames;
}

} // namespace vb::arm

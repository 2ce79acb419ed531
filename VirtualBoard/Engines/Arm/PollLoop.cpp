// One iteration walked instruction by instruction, every register as its value now and its change
// per iteration. A decision (a conditional branch, a conditional instruction, a compare and
// branch) comes out the same in iteration j as now as long as the values it compares stay on
// the same side of every point where a flag would change: each flag-setting instruction on
// moving values bounds the iterations to those, and the answer is the smallest bound.
#include "Engines/Arm/PollLoop.h"

#include <algorithm>
#include <optional>

namespace vb::arm {
namespace {

constexpr int64_t k2p31 = int64_t{1} << 31;
constexpr int64_t k2p32 = int64_t{1} << 32;
constexpr unsigned kPc = 15, kSp = 13;

struct Value {
  uint32_t v = 0; // in this iteration
  int64_t d = 0;  // change per iteration
  bool Moves() const { return d != 0; }
};

int64_t Signed(uint32_t v) {
  return v >= k2p31 ? int64_t{v} - k2p32 : int64_t{v};
}

uint32_t Ror(uint32_t v, unsigned n) {
  n &= 31;
  return n == 0 ? v : (v >> n) | (v << (32 - n));
}

// The shifter: LSL, LSR, ASR, ROR by `amount` (0 to 32; ROR 0 is RRX), and its carry out.
std::pair<uint32_t, bool> Shift(uint32_t v, unsigned type, unsigned amount, bool carry) {
  if (amount == 0 && type != 3)
    return {v, carry};
  switch (type) {
  case 0:
    return amount >= 32 ? std::pair{0u, amount == 32 && (v & 1)}
                        : std::pair{v << amount, ((v >> (32 - amount)) & 1) != 0};
  case 1:
    return amount >= 32 ? std::pair{0u, amount == 32 && (v >> 31)}
                        : std::pair{v >> amount, ((v >> (amount - 1)) & 1) != 0};
  case 2: {
    const int32_t s = static_cast<int32_t>(v);
    if (amount >= 32)
      return {s < 0 ? 0xFFFFFFFFu : 0u, s < 0};
    return {static_cast<uint32_t>(s >> amount), ((v >> (amount - 1)) & 1) != 0};
  }
  default:
    if (amount == 0) // RRX
      return {(v >> 1) | (carry ? 0x80000000u : 0u), (v & 1) != 0};
    return {Ror(v, amount), (Ror(v, amount) >> 31) != 0};
  }
}

class Walker {
public:
  Walker(const LoopRegisters& start, const LoopRegisters& delta, const LoopPoll& poll,
         const LoopMemory& memory, uint64_t limit)
      : poll_(poll), memory_(memory), steps_(limit) {
    for (unsigned i = 0; i < 15; ++i)
      r_[i] = {start.r[i], static_cast<int32_t>(delta.r[i])};
    n_ = (start.cpsr >> 31) & 1;
    z_ = (start.cpsr >> 30) & 1;
    c_ = (start.cpsr >> 29) & 1;
    v_ = (start.cpsr >> 28) & 1;
  }

  // Walks the path; the registers after it are in End().
  bool Walk(std::span<const LoopBlock> path) {
    for (size_t b = 0; b < path.size(); ++b) {
      const uint32_t end = path[b].address + path[b].size;
      pc_ = path[b].address;
      std::optional<uint32_t> jump;
      while (pc_ < end) {
        if (jump)
          return false; // a branch taken before the end of its block
        const uint32_t at = pc_;
        pcRead_ = at + 4;
        uint16_t hw[2] = {};
        if (!memory_.read(at, hw, 2))
          return false;
        const bool wide = (hw[0] >> 11) >= 0x1D;
        if (wide && !memory_.read(at + 2, &hw[1], 2))
          return false;
        pc_ = at + (wide ? 4 : 2);
        inIt_ = itState_ != 0;
        const bool run = Condition();
        if (!(wide ? Wide(hw[0], hw[1], at, run, jump) : Narrow(hw[0], at, run, jump)))
          return false;
        if (steps_ == 0)
          return false; // understood, but no iteration to spare
      }
      // This iteration leaves the path: understood, and nothing to spare.
      const uint32_t next = jump.value_or(end);
      if (next != path[(b + 1) % path.size()].address) {
        steps_ = 0;
        return false;
      }
    }
    return polls_ == 1 && itState_ == 0;
  }

  LoopRegisters Values() const {
    LoopRegisters out;
    for (unsigned i = 0; i < 15; ++i)
      out.r[i] = r_[i].v;
    out.cpsr =
        (n_ ? 1u << 31 : 0) | (z_ ? 1u << 30 : 0) | (c_ ? 1u << 29 : 0) | (v_ ? 1u << 28 : 0);
    return out;
  }
  bool DeltasAre(const LoopRegisters& delta) const {
    for (unsigned i = 0; i < 15; ++i)
      if (r_[i].d != static_cast<int32_t>(delta.r[i]))
        return false;
    return true;
  }
  uint64_t Steps() const { return steps_; }

private:
  // Iterations for which l0 + j * dl stays within [lo, hi].
  void Keep(int64_t l0, int64_t dl, int64_t lo, int64_t hi) {
    if (l0 < lo || l0 > hi) {
      steps_ = 0;
      return;
    }
    if (dl > 0)
      steps_ = std::min<uint64_t>(steps_, static_cast<uint64_t>((hi - l0) / dl));
    else if (dl < 0)
      steps_ = std::min<uint64_t>(steps_, static_cast<uint64_t>((l0 - lo) / -dl));
  }
  // The value stays in its half of the 32-bit range (no wrap, no sign change).
  void Half(const Value& a) {
    if (a.v < k2p31)
      Keep(a.v, a.d, 0, k2p31 - 1);
    else
      Keep(a.v, a.d, k2p31, k2p32 - 1);
  }
  // `x` keeps its sign, and stays 0 if it is 0, and within its side of +-`edge`.
  void Side(int64_t x, int64_t dx, int64_t edge) {
    if (x == 0)
      Keep(x, dx, 0, 0);
    else if (x > 0)
      x < edge ? Keep(x, dx, 1, edge - 1) : Keep(x, dx, edge, INT64_MAX / 4);
    else
      x >= -edge ? Keep(x, dx, -edge, -1) : Keep(x, dx, INT64_MIN / 4, -edge - 1);
  }
  void SignedRange(int64_t s, int64_t ds) {
    if (s < -k2p31)
      Keep(s, ds, INT64_MIN / 4, -k2p31 - 1);
    else if (s >= k2p31)
      Keep(s, ds, k2p31, INT64_MAX / 4);
    else
      Keep(s, ds, -k2p31, k2p31 - 1);
  }

  // a - b with flags (CMP, SUBS, RSBS, NEG).
  Value Subtract(const Value& a, const Value& b, bool setFlags) {
    const Value out{a.v - b.v, a.d - b.d};
    if (setFlags) {
      if (a.Moves() || b.Moves()) {
        Half(a);
        Half(b);
        Side(int64_t{a.v} - int64_t{b.v}, a.d - b.d, k2p31);
        SignedRange(Signed(a.v) - Signed(b.v), a.d - b.d);
      }
      n_ = out.v >> 31;
      z_ = out.v == 0;
      c_ = a.v >= b.v;
      v_ = (((a.v ^ b.v) & (a.v ^ out.v)) >> 31) != 0;
    }
    return out;
  }
  // a + b with flags (CMN, ADDS).
  Value Add(const Value& a, const Value& b, bool setFlags) {
    const Value out{a.v + b.v, a.d + b.d};
    if (setFlags) {
      if (a.Moves() || b.Moves()) {
        Half(a);
        Half(b);
        // The exact sum against 0, 2^31, 2^32 and 2^32 + 2^31.
        const int64_t s = int64_t{a.v} + int64_t{b.v}, ds = a.d + b.d;
        if (s < k2p32)
          Side(s, ds, k2p31);
        else
          Side(s - k2p32, ds, k2p31);
        if (s >= k2p32)
          Keep(s, ds, k2p32, INT64_MAX / 4);
        else
          Keep(s, ds, 0, k2p32 - 1);
        SignedRange(Signed(a.v) + Signed(b.v), a.d + b.d);
      }
      n_ = out.v >> 31;
      z_ = out.v == 0;
      c_ = int64_t{a.v} + int64_t{b.v} >= k2p32;
      v_ = ((~(a.v ^ b.v) & (a.v ^ out.v)) >> 31) != 0;
    }
    return out;
  }
  // A logical result: only of values that do not move.
  bool Logical(uint32_t result, bool carry, bool setFlags) {
    if (setFlags) {
      n_ = result >> 31;
      z_ = result == 0;
      c_ = carry;
    }
    return true;
  }

  bool Holds(unsigned cond) const {
    switch (cond) {
    case 0:
      return z_;
    case 1:
      return !z_;
    case 2:
      return c_;
    case 3:
      return !c_;
    case 4:
      return n_;
    case 5:
      return !n_;
    case 6:
      return v_;
    case 7:
      return !v_;
    case 8:
      return c_ && !z_;
    case 9:
      return !c_ || z_;
    case 10:
      return n_ == v_;
    case 11:
      return n_ != v_;
    case 12:
      return !z_ && n_ == v_;
    case 13:
      return z_ || n_ != v_;
    default:
      return true;
    }
  }
  // Whether the instruction at hand runs (IT blocks), moving the IT state on.
  bool Condition() {
    if (itState_ == 0)
      return true;
    const bool run = Holds(itState_ >> 4);
    itState_ = (itState_ & 0x07) == 0 ? 0 : (itState_ & 0xE0) | ((itState_ << 1) & 0x1F);
    return run;
  }
  // Whether the instruction at hand is inside an IT block.
  bool InIt() const { return inIt_; }

  Value Reg(unsigned n) const {
    if (n == kPc)
      return {pcRead_, 0};
    return r_[n];
  }
  Value PcRead(uint32_t at) const { return {at + 4, 0}; }
  bool Set(unsigned n, const Value& value) {
    if (n == kPc || value.d >= k2p32 || value.d <= -k2p32)
      return false;
    r_[n] = value;
    return true;
  }

  // A load or store of `size` bytes; loads give their value in `out`.
  bool Memory(const Value& address, unsigned size, bool load, bool sign, Value* out,
              const Value* stored) {
    if (address.Moves() || address.v % size != 0)
      return false;
    if (memory_.peripheral(address.v)) {
      if (!load || address.v != poll_.address || size != poll_.width)
        return false;
      ++polls_;
      *out = {poll_.value, 0};
      return true;
    }
    uint32_t now = 0;
    if (!memory_.read(address.v, &now, size))
      return false;
    if (load) {
      if (sign)
        now = size == 1 ? static_cast<uint32_t>(static_cast<int8_t>(now))
                        : static_cast<uint32_t>(static_cast<int16_t>(now));
      *out = {now, 0};
      return true;
    }
    // A store that writes what is already there, every iteration.
    const uint32_t mask = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    return !stored->Moves() && (stored->v & mask) == now;
  }
  bool Access(unsigned rt, const Value& address, unsigned size, bool load, bool sign) {
    if (load) {
      Value v;
      return Memory(address, size, true, sign, &v, nullptr) && Set(rt, v);
    }
    const Value v = Reg(rt);
    return Memory(address, size, false, false, nullptr, &v);
  }

  bool Branch(uint32_t target, std::optional<uint32_t>& jump) {
    jump = target;
    return true;
  }

  bool Narrow(uint16_t hw, uint32_t at, bool run, std::optional<uint32_t>& jump) {
    const bool flags = !InIt();
    // IT and the hints first: they are not conditional themselves.
    if ((hw & 0xFF00) == 0xBF00) {
      if ((hw & 0xF) != 0) {
        if (InIt())
          return false;
        itState_ = hw & 0xFF;
        return true;
      }
      return hw == 0xBF00; // NOP; WFI and the like are not part of a poll
    }
    if (!run) {
      // A conditional branch is never inside an IT block; anything else is skipped.
      return true;
    }
    const unsigned top5 = hw >> 11;
    if (top5 <= 2) { // LSL, LSR, ASR by an immediate
      const unsigned rd = hw & 7, rm = (hw >> 3) & 7, imm = (hw >> 6) & 31;
      const Value m = Reg(rm);
      if (top5 == 0 && imm == 0) { // MOVS
        if (flags && m.Moves())
          return false;
        Logical(m.v, c_, flags);
        return Set(rd, m);
      }
      if (m.Moves())
        return false;
      const auto [v, carry] = Shift(m.v, top5, imm == 0 ? 32 : imm, c_);
      return Logical(v, carry, flags) && Set(rd, {v, 0});
    }
    if (top5 == 3) { // ADDS/SUBS register or 3-bit immediate
      const unsigned rd = hw & 7, rn = (hw >> 3) & 7, x = (hw >> 6) & 7;
      const Value b = (hw & 0x400) ? Value{x, 0} : Reg(x);
      const Value a = Reg(rn);
      return Set(rd, (hw & 0x200) ? Subtract(a, b, flags) : Add(a, b, flags));
    }
    if (top5 >= 4 && top5 <= 7) { // MOVS, CMP, ADDS, SUBS with an 8-bit immediate
      const unsigned rd = (hw >> 8) & 7;
      const Value imm{hw & 0xFFu, 0};
      switch (top5) {
      case 4:
        return Logical(imm.v, c_, flags) && Set(rd, imm);
      case 5:
        Subtract(Reg(rd), imm, true);
        return true;
      case 6:
        return Set(rd, Add(Reg(rd), imm, flags));
      default:
        return Set(rd, Subtract(Reg(rd), imm, flags));
      }
    }
    if ((hw >> 10) == 0x10) { // data processing on low registers
      const unsigned op = (hw >> 6) & 15, rm = (hw >> 3) & 7, rdn = hw & 7;
      const Value a = Reg(rdn), b = Reg(rm);
      switch (op) {
      case 9: // RSBS #0
        return Set(rdn, Subtract({0, 0}, b, flags));
      case 10:
        Subtract(a, b, true);
        return true;
      case 11:
        Add(a, b, true);
        return true;
      default:
        break;
      }
      if (a.Moves() || b.Moves())
        return false;
      switch (op) {
      case 0:
        return Logical(a.v & b.v, c_, flags) && Set(rdn, {a.v & b.v, 0});
      case 1:
        return Logical(a.v ^ b.v, c_, flags) && Set(rdn, {a.v ^ b.v, 0});
      case 8:
        return Logical(a.v & b.v, c_, true);
      case 12:
        return Logical(a.v | b.v, c_, flags) && Set(rdn, {a.v | b.v, 0});
      case 14:
        return Logical(a.v & ~b.v, c_, flags) && Set(rdn, {a.v & ~b.v, 0});
      case 15:
        return Logical(~b.v, c_, flags) && Set(rdn, {~b.v, 0});
      default:
        return false;
      }
    }
    if ((hw >> 10) == 0x11) { // ADD, CMP, MOV on any register
      const unsigned op = (hw >> 8) & 3, rm = (hw >> 3) & 15, rdn = ((hw >> 4) & 8) | (hw & 7);
      const Value b = rm == kPc ? PcRead(at) : Reg(rm);
      if (op == 0)
        return Set(rdn, Add(rdn == kPc ? PcRead(at) : Reg(rdn), b, false));
      if (op == 1) {
        Subtract(Reg(rdn), b, true);
        return true;
      }
      if (op == 2)
        return Set(rdn, b);
      return false; // BX, BLX
    }
    if (top5 == 9) { // LDR literal
      const Value address{((at + 4) & ~3u) + (hw & 0xFFu) * 4, 0};
      return Access((hw >> 8) & 7, address, 4, true, false);
    }
    if ((hw >> 12) == 5) { // load or store, register offset
      static constexpr unsigned kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
      const unsigned op = (hw >> 9) & 7;
      const Value address = Add(Reg((hw >> 3) & 7), Reg((hw >> 6) & 7), false);
      return Access(hw & 7, address, kSize[op], op >= 3, op == 3 || op == 7);
    }
    if ((hw >> 13) == 3 || (hw >> 12) == 8) { // load or store, immediate offset
      const bool half = (hw >> 12) == 8, byte = !half && (hw & 0x1000);
      const unsigned size = half ? 2 : byte ? 1 : 4, imm = ((hw >> 6) & 31) * size;
      return Access(hw & 7, Add(Reg((hw >> 3) & 7), {imm, 0}, false), size, hw & 0x800, false);
    }
    if ((hw >> 12) == 9) // SP-relative
      return Access((hw >> 8) & 7, Add(Reg(kSp), {(hw & 0xFFu) * 4, 0}, false), 4, hw & 0x800,
                    false);
    if ((hw >> 12) == 10) { // ADR, ADD rd, SP, #imm
      const Value base = (hw & 0x800) ? Reg(kSp) : Value{(at + 4) & ~3u, 0};
      return Set((hw >> 8) & 7, Add(base, {(hw & 0xFFu) * 4, 0}, false));
    }
    if ((hw & 0xFF00) == 0xB000) { // ADD/SUB SP, SP, #imm
      const Value imm{(hw & 0x7Fu) * 4, 0};
      return Set(kSp, (hw & 0x80) ? Subtract(Reg(kSp), imm, false) : Add(Reg(kSp), imm, false));
    }
    if ((hw & 0xF500) == 0xB100) { // CBZ, CBNZ
      const Value x = Reg(hw & 7);
      if (x.Moves())
        x.v == 0 ? Keep(0, x.d, 0, 0) : Keep(x.v, x.d, 1, k2p32 - 1);
      const bool zero = x.v == 0;
      const uint32_t target = at + 4 + (((hw >> 9) & 1) << 6) + (((hw >> 3) & 31) << 1);
      if (zero != ((hw & 0x800) != 0))
        return Branch(target, jump);
      return true;
    }
    if ((hw & 0xFF00) == 0xB200) { // SXTH, SXTB, UXTH, UXTB
      const Value m = Reg((hw >> 3) & 7);
      if (m.Moves())
        return false;
      static constexpr uint32_t kMask[4] = {0xFFFF, 0xFF, 0xFFFF, 0xFF};
      const unsigned op = (hw >> 6) & 3;
      uint32_t v = m.v & kMask[op];
      if (op == 0)
        v = static_cast<uint32_t>(static_cast<int16_t>(v));
      if (op == 1)
        v = static_cast<uint32_t>(static_cast<int8_t>(v));
      return Set(hw & 7, {v, 0});
    }
    if ((hw >> 12) == 13) { // B<cond>
      const unsigned cond = (hw >> 8) & 15;
      if (cond >= 14 || InIt())
        return false; // UDF, SVC
      const int32_t offset = static_cast<int8_t>(hw & 0xFF) * 2;
      if (Holds(cond))
        return Branch(at + 4 + static_cast<uint32_t>(offset), jump);
      return true;
    }
    if (top5 == 0x1C) { // B
      const int32_t offset = (static_cast<int32_t>(static_cast<uint32_t>(hw) << 21) >> 20);
      return Branch(at + 4 + static_cast<uint32_t>(offset), jump);
    }
    return false;
  }

  // The modified immediate of a 32-bit data-processing instruction, and its carry.
  std::pair<uint32_t, bool> ExpandImm(uint32_t imm12) const {
    if ((imm12 >> 10) == 0) {
      const uint32_t b = imm12 & 0xFF;
      switch ((imm12 >> 8) & 3) {
      case 0:
        return {b, c_};
      case 1:
        return {b | (b << 16), c_};
      case 2:
        return {(b << 8) | (b << 24), c_};
      default:
        return {b | (b << 8) | (b << 16) | (b << 24), c_};
      }
    }
    const uint32_t v = Ror(0x80 | (imm12 & 0x7F), imm12 >> 7);
    return {v, (v >> 31) != 0};
  }

  // AND, BIC, ORR, ORN, EOR, ADD, SUB, RSB and their compare forms on an operand.
  bool DataProcessing(unsigned op, bool s, unsigned rn, unsigned rd, const Value& b, bool carry) {
    const bool test = rd == kPc && s;
    if (op == 8 || op == 13 || op == 14) {
      const Value a = Reg(rn);
      const Value out = op == 8 ? Add(a, b, s) : op == 13 ? Subtract(a, b, s) : Subtract(b, a, s);
      return test ? op != 14 : Set(rd, out);
    }
    const bool noFirst = (op == 2 || op == 3) && rn == kPc; // MOV, MVN
    const Value a = noFirst ? Value{} : Reg(rn);
    if (op == 2 && noFirst && !s)
      return Set(rd, b); // MOV keeps a moving value moving
    if (a.Moves() || b.Moves())
      return false;
    uint32_t v;
    switch (op) {
    case 0:
      v = a.v & b.v;
      break;
    case 1:
      v = a.v & ~b.v;
      break;
    case 2:
      v = noFirst ? b.v : a.v | b.v;
      break;
    case 3:
      v = noFirst ? ~b.v : a.v | ~b.v;
      break;
    case 4:
      v = a.v ^ b.v;
      break;
    default:
      return false;
    }
    Logical(v, carry, s);
    if (test)
      return op == 0 || op == 4;
    return Set(rd, {v, 0});
  }

  bool Wide(uint16_t h1, uint16_t h2, uint32_t at, bool run, std::optional<uint32_t>& jump) {
    if ((h1 & 0xF800) == 0xF000 && (h2 & 0x8000)) { // branches
      const uint32_t s = (h1 >> 10) & 1, j1 = (h2 >> 13) & 1, j2 = (h2 >> 11) & 1;
      if ((h2 & 0xD000) == 0x8000) { // B<cond>.W
        const unsigned cond = (h1 >> 6) & 15;
        if (cond >= 14 || InIt())
          return false;
        uint32_t imm =
            (s << 20) | (j2 << 19) | (j1 << 18) | ((h1 & 0x3Fu) << 12) | ((h2 & 0x7FFu) << 1);
        const int32_t offset = static_cast<int32_t>(imm << 11) >> 11;
        if (Holds(cond))
          return Branch(at + 4 + static_cast<uint32_t>(offset), jump);
        return true;
      }
      if ((h2 & 0xD000) == 0x9000) { // B.W
        if (!run)
          return true;
        const uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
        uint32_t imm =
            (s << 24) | (i1 << 23) | (i2 << 22) | ((h1 & 0x3FFu) << 12) | ((h2 & 0x7FFu) << 1);
        const int32_t offset = static_cast<int32_t>(imm << 7) >> 7;
        return Branch(at + 4 + static_cast<uint32_t>(offset), jump);
      }
      return false; // BL, BLX and the rest
    }
    if (!run)
      return true;
    const unsigned rn = h1 & 15, rd = (h2 >> 8) & 15;
    if ((h1 & 0xFA00) == 0xF000 && !(h2 & 0x8000)) { // data processing, modified immediate
      const uint32_t imm12 = (((h1 >> 10) & 1u) << 11) | (((h2 >> 12) & 7u) << 8) | (h2 & 0xFFu);
      const auto [imm, carry] = ExpandImm(imm12);
      return DataProcessing((h1 >> 5) & 15, (h1 >> 4) & 1, rn, rd, {imm, 0}, carry);
    }
    if ((h1 & 0xFA00) == 0xF200 && !(h2 & 0x8000)) { // plain binary immediate
      const unsigned op = (h1 >> 4) & 31;
      const uint32_t imm12 = (((h1 >> 10) & 1u) << 11) | (((h2 >> 12) & 7u) << 8) | (h2 & 0xFFu);
      const uint32_t imm16 = ((h1 & 15u) << 12) | imm12;
      switch (op) {
      case 0: // ADDW, ADR
        return Set(rd, Add(rn == kPc ? Value{(at + 4) & ~3u, 0} : Reg(rn), {imm12, 0}, false));
      case 10: // SUBW, ADR
        return Set(rd, Subtract(rn == kPc ? Value{(at + 4) & ~3u, 0} : Reg(rn), {imm12, 0}, false));
      case 4: // MOVW
        return Set(rd, {imm16, 0});
      case 12: { // MOVT
        const Value low = Reg(rd);
        if (low.Moves())
          return false;
        return Set(rd, {(low.v & 0xFFFF) | (imm16 << 16), 0});
      }
      default:
        return false;
      }
    }
    if ((h1 & 0xFE00) == 0xEA00) { // data processing, shifted register
      const unsigned type = (h2 >> 4) & 3, imm5 = (((h2 >> 12) & 7u) << 2) | ((h2 >> 6) & 3u);
      const Value m = Reg(h2 & 15);
      unsigned amount = imm5;
      if (imm5 == 0 && (type == 1 || type == 2))
        amount = 32;
      if (type == 0 && imm5 == 0)
        return DataProcessing((h1 >> 5) & 15, (h1 >> 4) & 1, rn, rd, m, c_);
      if (m.Moves())
        return false;
      const auto [v, carry] = Shift(m.v, type, amount, c_);
      return DataProcessing((h1 >> 5) & 15, (h1 >> 4) & 1, rn, rd, {v, 0}, carry);
    }
    if ((h1 & 0xFE00) == 0xF800) { // load and store single
      const unsigned size = 1u << ((h1 >> 5) & 3);
      const bool load = (h1 >> 4) & 1, sign = (h1 >> 8) & 1;
      const unsigned rt = h2 >> 12;
      if (size > 4 || (sign && !load) || rt == kPc)
        return false;
      if (rn == kPc) {
        const uint32_t base = (at + 4) & ~3u, imm = h2 & 0xFFF;
        return Access(rt, {(h1 & 0x80) ? base + imm : base - imm, 0}, size, load, sign);
      }
      const Value base = Reg(rn);
      if (h1 & 0x80) // 12-bit immediate
        return Access(rt, Add(base, {h2 & 0xFFFu, 0}, false), size, load, sign);
      if ((h2 & 0x0FC0) == 0) { // register offset, shifted
        const Value m = Reg(h2 & 15);
        if (m.Moves() && ((h2 >> 4) & 3))
          return false;
        const Value offset{m.v << ((h2 >> 4) & 3), m.d};
        return Access(rt, Add(base, offset, false), size, load, sign);
      }
      if (h2 & 0x800) { // 8-bit immediate: P U W
        const bool index = h2 & 0x400, up = h2 & 0x200, back = h2 & 0x100;
        const Value imm{h2 & 0xFFu, 0};
        const Value moved = up ? Add(base, imm, false) : Subtract(base, imm, false);
        if (!Access(rt, index ? moved : base, size, load, sign))
          return false;
        return !back || (rt != rn && Set(rn, moved));
      }
      return false;
    }
    return false;
  }

  const LoopPoll& poll_;
  const LoopMemory& memory_;
  uint64_t steps_;
  Value r_[15];
  uint32_t pc_ = 0, pcRead_ = 0;
  bool inIt_ = false;
  bool n_ = false, z_ = false, c_ = false, v_ = false;
  unsigned itState_ = 0;
  unsigned polls_ = 0;
};

} // namespace

std::optional<uint64_t> LoopSteps(std::span<const LoopBlock> path, const LoopRegisters& start,
                                  const LoopRegisters& delta, const LoopPoll& poll,
                                  const LoopMemory& memory, uint64_t limit) {
  if (path.empty())
    return std::nullopt;
  if (limit == 0)
    return 0;
  Walker walker(start, delta, poll, memory, limit);
  if (!walker.Walk(path))
    return walker.Steps() == 0 ? std::optional<uint64_t>(0) : std::nullopt;
  // Back at the start, moved by exactly one iteration's change, flags as they were.
  LoopRegisters expected = start;
  for (unsigned i = 0; i < 15; ++i)
    expected.r[i] += delta.r[i];
  expected.cpsr &= 0xF0000000u;
  if (walker.Values() != expected || !walker.DeltasAre(delta))
    return std::nullopt;
  return walker.Steps();
}

} // namespace vb::arm

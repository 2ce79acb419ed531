// One iteration walked instruction by instruction, every register as its value now and its change
// per iteration. A decision (a conditional branch, a conditional instruction, a compare and
// branch) comes out the same in iteration j as now as long as the values it compares stay on
// the same side of every point where a flag would change: each flag-setting instruction on
// moving values bounds the iterations to those, and the answer is the smallest bound. A data
// loop's walk also follows values that depend on the data it moves ("varies"): those may be
// stored, but an address, a decision or the flags left at the end made of one end the walk.
// The same walker then runs such a loop: every value exact, its memory accesses made.
#include "Engines/Arm/PollLoop.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace vb::arm {
namespace {

constexpr int64_t k2p31 = int64_t{1} << 31;
constexpr int64_t k2p32 = int64_t{1} << 32;
constexpr unsigned kPc = 15, kSp = 13;

struct Value {
  uint32_t v = 0; // in this iteration
  int64_t d = 0;  // change per iteration
  bool x = false; // depends on the data a data loop moves: v and d mean nothing
  bool Moves() const { return d != 0; }
  bool Known() const { return !x; }
};

constexpr Value kVaries{0, 0, true};

// Poll: the polling loop (one read of the poll, nothing else moves). Data: the proof of a data
// loop.
enum class Mode { Poll, Data };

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

// The 12-bit immediate of a 32-bit data-processing instruction (i:imm3:imm8).
uint32_t Imm12(uint16_t h1, uint16_t h2) {
  return (((h1 >> 10) & 1u) << 11) | (((h2 >> 12) & 7u) << 8) | (h2 & 0xFFu);
}

// Its modified immediate, and the carry out (`carry`, the carry in, where the rotation leaves it).
std::pair<uint32_t, bool> ExpandImm(uint32_t imm12, bool carry) {
  if ((imm12 >> 10) == 0) {
    const uint32_t b = imm12 & 0xFF;
    switch ((imm12 >> 8) & 3) {
    case 0:
      return {b, carry};
    case 1:
      return {b | (b << 16), carry};
    case 2:
      return {(b << 8) | (b << 24), carry};
    default:
      return {b | (b << 8) | (b << 16) | (b << 24), carry};
    }
  }
  const uint32_t v = Ror(0x80 | (imm12 & 0x7F), imm12 >> 7);
  return {v, (v >> 31) != 0};
}

class Walker {
public:
  Walker(const LoopRegisters& start, const LoopRegisters& delta, const LoopPoll& poll,
         const LoopMemory& memory, uint64_t limit, Mode mode = Mode::Poll, uint16_t varying = 0)
      : poll_(poll), memory_(memory), steps_(limit), mode_(mode) {
    for (unsigned i = 0; i < 15; ++i)
      r_[i] = (varying >> i) & 1 ? kVaries : Value{start.r[i], static_cast<int32_t>(delta.r[i])};
    SetFlags(start.cpsr);
  }
  void SetFlags(uint32_t cpsr) {
    n_ = (cpsr >> 31) & 1;
    z_ = (cpsr >> 30) & 1;
    c_ = (cpsr >> 29) & 1;
    v_ = (cpsr >> 28) & 1;
  }
  // The halfwords of each block of the path, read once.
  void SetCode(std::span<const std::vector<uint16_t>> code) { code_ = code; }
  // The loads outside the engine's memory a data loop's proof saw, and the ports it reads.
  std::vector<DataLoopPlan::Load>& Loads() { return loads_; }
  std::vector<uint32_t>& Ports() { return ports_; }
  // Whether each instruction of the path ran (the conditional ones), in order.
  const std::vector<bool>& Runs() const { return runs_; }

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
        if (!Fetch(b, path[b], at, &hw[0]))
          return false;
        const bool wide = (hw[0] >> 11) >= 0x1D;
        if (wide && !Fetch(b, path[b], at + 2, &hw[1]))
          return false;
        pc_ = at + (wide ? 4 : 2);
        inIt_ = itState_ != 0;
        const bool run = Condition();
        runs_.push_back(run);
        if (failed_ || !(wide ? Wide(hw[0], hw[1], at, run, jump) : Narrow(hw[0], at, run, jump)))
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
    return polls_ == (mode_ == Mode::Poll ? 1u : 0u) && itState_ == 0;
  }

  // The registers that depend on the data at the end of the walk.
  uint16_t Varying() const {
    uint16_t out = 0;
    for (unsigned i = 0; i < 15; ++i)
      if (r_[i].x)
        out |= static_cast<uint16_t>(1u << i);
    return out;
  }
  bool FlagsKnown() const { return !nx_ && !zx_ && !cx_ && !vx_; }
  // The walk ended at data outside the engine's memory or misaligned.
  bool Elsewhere() const { return elsewhere_; }
  bool EndsAsItBegan(const LoopRegisters& start, const LoopRegisters& delta,
                     uint16_t varying) const {
    for (unsigned i = 0; i < 15; ++i)
      if (!((varying >> i) & 1) && (r_[i].x || r_[i].v != start.r[i] + delta.r[i] ||
                                    r_[i].d != static_cast<int32_t>(delta.r[i])))
        return false;
    return Values().cpsr == (start.cpsr & 0xF0000000u);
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
  bool Fetch(size_t b, const LoopBlock& block, uint32_t at, uint16_t* out) {
    if (b < code_.size() && at - block.address < code_[b].size() * 2) {
      *out = code_[b][(at - block.address) / 2];
      return true;
    }
    return memory_.read(at, out, 2);
  }

  // A result the walk does not follow exactly (a data loop's data, or a moving value through an
  // operation that does not keep a constant step): it varies, as do the flags it sets.
  bool Vary(int rd, bool setFlags, bool writesV = false) {
    if (mode_ != Mode::Data)
      return false;
    if (setFlags) {
      nx_ = zx_ = cx_ = true;
      vx_ = vx_ || writesV;
    }
    return rd < 0 || Set(static_cast<unsigned>(rd), kVaries);
  }
  // Whether the flags condition `cond` reads are known.
  bool Known(unsigned cond) const {
    switch (cond >> 1) {
    case 0:
      return !zx_;
    case 1:
      return !cx_;
    case 2:
      return !nx_;
    case 3:
      return !vx_;
    case 4:
      return !cx_ && !zx_;
    case 5:
      return !nx_ && !vx_;
    case 6:
      return !zx_ && !nx_ && !vx_;
    default:
      return true;
    }
  }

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
    if (a.x || b.x) {
      Vary(-1, setFlags, true);
      return kVaries;
    }
    const Value out{a.v - b.v, a.d - b.d};
    if (setFlags) {
      nx_ = zx_ = cx_ = vx_ = false;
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
    if (a.x || b.x) {
      Vary(-1, setFlags, true);
      return kVaries;
    }
    const Value out{a.v + b.v, a.d + b.d};
    if (setFlags) {
      nx_ = zx_ = cx_ = vx_ = false;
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
      nx_ = zx_ = false;
      // A carry other than the one standing was worked out from known values.
      if (carry != c_)
        cx_ = false;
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
    if (!Known(itState_ >> 4))
      failed_ = true;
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
    if (n == kPc || value.d >= k2p32 || value.d <= -k2p32 || (value.x && mode_ != Mode::Data))
      return false;
    r_[n] = value;
    return true;
  }

  // A load or store of `size` bytes; loads give their value in `out`.
  bool Memory(const Value& address, unsigned size, bool load, bool sign, Value* out,
              const Value* stored) {
    if (mode_ != Mode::Poll)
      return DataMemory(address, size, load, sign, out, stored);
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
  static uint32_t Extend(uint32_t v, unsigned size, bool sign) {
    if (!sign)
      return v;
    return size == 1 ? static_cast<uint32_t>(static_cast<int8_t>(v))
                     : static_cast<uint32_t>(static_cast<int16_t>(v));
  }
  bool Own(uint32_t address, unsigned size) const {
    return memory_.ownSize >= size && address - memory_.ownBase <= memory_.ownSize - size;
  }
  // A data loop's access: the engine's own memory at any aligned address that moves by a
  // multiple of the size; elsewhere loads at a fixed address and stores of what is there.
  bool DataMemory(const Value& address, unsigned size, bool load, bool sign, Value* out,
                  const Value* stored) {
    if (address.x)
      return false;
    // Where the data lies, not what the loop is: this run may not be taken at once, another may.
    if ((address.v & (size - 1)) != 0 || (address.d & (size - 1)) != 0) {
      elsewhere_ = true;
      return false;
    }
    const uint32_t a = address.v;
    if (Own(a, size)) {
      if (address.Moves()) {
        Keep(a, address.d, memory_.ownBase, int64_t{memory_.ownBase} + memory_.ownSize - size);
        if (steps_ == 0)
          return true;
      }
      if (load)
        *out = kVaries;
      return true;
    }
    if (address.Moves()) {
      elsewhere_ = true;
      return false;
    }
    if (memory_.peripheral(a) || memory_.peripheral(a + size - 1)) {
      // A port read each time through the bus: data.
      if (!load || !memory_.bus || !memory_.peripheral(a) || !memory_.peripheral(a + size - 1))
        return false;
      if (std::find(ports_.begin(), ports_.end(), a) == ports_.end())
        ports_.push_back(a);
      *out = kVaries;
      return true;
    }
    uint32_t now = 0;
    if (!memory_.read(a, &now, size))
      return false;
    if (load) {
      loads_.push_back({a, size, now});
      *out = {Extend(now, size, sign), 0};
      return true;
    }
    const uint32_t mask = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    return stored->Known() && !stored->Moves() && (stored->v & mask) == now;
  }
  // LDM/STM (increment after or decrement before) and LDRD/STRD: the words one by one; no pc,
  // no sp, and not the base in the list.
  bool Multiple(unsigned rn, uint32_t list, bool load, bool after, bool back) {
    // The base may be loaded (without write-back): its words come from where it pointed.
    const bool baseListed = (list >> rn) & 1;
    if (mode_ == Mode::Poll || list == 0 || (list & (1u << kPc)) || (list & (1u << kSp)) ||
        (baseListed && (back || !load)) || rn == kPc)
      return false;
    const Value base = Reg(rn);
    const unsigned count = static_cast<unsigned>(__builtin_popcount(list));
    Value at = after ? base : Subtract(base, {4 * count, 0}, false);
    for (unsigned i = 0; i < 15; ++i) {
      if (!((list >> i) & 1))
        continue;
      if (!Access(i, at, 4, load, false))
        return false;
      at = Add(at, {4, 0}, false);
    }
    return !back || Set(rn, after ? at : Subtract(base, {4 * count, 0}, false));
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
        if (flags && (m.Moves() || m.x))
          return Vary(-1, true) && Set(rd, m);
        Logical(m.v, c_, flags);
        return Set(rd, m);
      }
      if (m.Moves() || m.x)
        return Vary(static_cast<int>(rd), flags);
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
      if (a.Moves() || b.Moves() || a.x || b.x) {
        if (op == 8)
          return Vary(-1, true);
        const bool known = op == 0 || op == 1 || op == 12 || op == 14 || op == 15;
        return known && Vary(static_cast<int>(rdn), flags);
      }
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
      if (x.x)
        return false;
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
      if (m.Moves() || m.x)
        return Vary(hw & 7, false);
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
      if (cond >= 14 || InIt() || !Known(cond))
        return false; // UDF, SVC
      const int32_t offset = static_cast<int8_t>(hw & 0xFF) * 2;
      if (Holds(cond))
        return Branch(at + 4 + static_cast<uint32_t>(offset), jump);
      return true;
    }
    if ((hw >> 12) == 12) // LDMIA, STMIA rn!
      return Multiple((hw >> 8) & 7, hw & 0xFFu, hw & 0x800, true, true);
    if (top5 == 0x1C) { // B
      const int32_t offset = (static_cast<int32_t>(static_cast<uint32_t>(hw) << 21) >> 20);
      return Branch(at + 4 + static_cast<uint32_t>(offset), jump);
    }
    return false;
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
    if (a.Moves() || b.Moves() || a.x || b.x) {
      if (op > 4 || (test && op != 0 && op != 4))
        return false;
      return Vary(test ? -1 : static_cast<int>(rd), s);
    }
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
        if (cond >= 14 || InIt() || !Known(cond))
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
      const uint32_t imm12 = Imm12(h1, h2);
      const auto [imm, carry] = ExpandImm(imm12, c_);
      return DataProcessing((h1 >> 5) & 15, (h1 >> 4) & 1, rn, rd, {imm, 0}, carry);
    }
    if ((h1 & 0xFA00) == 0xF200 && !(h2 & 0x8000)) { // plain binary immediate
      const unsigned op = (h1 >> 4) & 31;
      const uint32_t imm12 = Imm12(h1, h2);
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
        if (low.Moves() || low.x)
          return Vary(static_cast<int>(rd), false);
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
      if (m.Moves() || m.x)
        return mode_ == Mode::Data &&
               DataProcessing((h1 >> 5) & 15, (h1 >> 4) & 1, rn, rd, kVaries, c_);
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
    if ((h1 & 0xFFC0) == 0xE880 || (h1 & 0xFFC0) == 0xE900) // LDM, STM (IA, DB)
      return (h2 & 0x2000) == 0 &&
             Multiple(rn, h2, (h1 >> 4) & 1, (h1 & 0xFFC0) == 0xE880, (h1 >> 5) & 1);
    if ((h1 & 0xFE40) == 0xE840 && (h1 & 0x0120) != 0) { // LDRD, STRD (immediate)
      const bool index = (h1 >> 8) & 1, up = (h1 >> 7) & 1, back = (h1 >> 5) & 1;
      const bool load = (h1 >> 4) & 1;
      const unsigned rt = h2 >> 12, rt2 = (h2 >> 8) & 15;
      if (mode_ == Mode::Poll || rn == kPc || rt == rt2 || rt >= kSp || rt2 >= kSp ||
          (back && (rt == rn || rt2 == rn)))
        return false;
      const Value base = Reg(rn), imm{(h2 & 0xFFu) * 4, 0};
      const Value moved = up ? Add(base, imm, false) : Subtract(base, imm, false);
      const Value at = index ? moved : base;
      if (!Access(rt, at, 4, load, false) || !Access(rt2, Add(at, {4, 0}, false), 4, load, false))
        return false;
      return !back || Set(rn, moved);
    }
    return false;
  }

  const LoopPoll& poll_;
  const LoopMemory& memory_;
  uint64_t steps_;
  Mode mode_;
  std::span<const std::vector<uint16_t>> code_;
  std::vector<DataLoopPlan::Load> loads_;
  std::vector<uint32_t> ports_;
  std::vector<bool> runs_;
  Value r_[15];
  uint32_t pc_ = 0, pcRead_ = 0;
  bool inIt_ = false;
  bool failed_ = false;    // a decision on flags that vary
  bool elsewhere_ = false; // data outside the engine's memory, or misaligned
  bool n_ = false, z_ = false, c_ = false, v_ = false;
  bool nx_ = false, zx_ = false, cx_ = false, vx_ = false; // the flag varies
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

namespace {

// A data loop's iteration compiled: the same decoding as the walker's, each instruction that
// runs as the operation it makes on the registers and memory (flags and branches have none:
// the plan shows they come out the same every time). False for anything it does not know.
using Op = DataLoopPlan::Op;
enum OpKind : uint8_t { kAlu, kLoad, kStore };
enum AluOp : uint8_t { kAnd, kBic, kOrr, kOrn, kEor, kAdd, kSub, kRsb, kMov, kMvn, kMovt, kExtend };
// No register: the run's slot 16, which holds 0 (so an immediate operand is 0 + imm).
constexpr uint8_t kNoReg = 16, kScratch = 15;

class Compiler {
public:
  explicit Compiler(std::vector<Op>& ops) : ops_(ops) {}

  bool Instruction(const uint16_t* hw, bool wide, uint32_t at, bool run) {
    return wide ? Wide(hw[0], hw[1], at, run) : Narrow(hw[0], at, run);
  }

private:
  void Alu(uint8_t alu, unsigned rd, unsigned rn, unsigned rm, uint32_t imm, unsigned type = 0,
           unsigned amount = 0) {
    Op op{};
    op.kind = kAlu;
    op.alu = alu;
    op.rd = static_cast<uint8_t>(rd);
    op.rn = static_cast<uint8_t>(rn);
    op.rm = static_cast<uint8_t>(rm);
    op.shiftType = static_cast<uint8_t>(type);
    op.shiftAmount = static_cast<uint8_t>(amount);
    op.imm = imm;
    ops_.push_back(op);
  }
  // Address: rn (or 0) + rm << amount (when rm) + imm when `pre`; write-back rn + imm.
  void Access(bool load, unsigned rt, unsigned rn, unsigned rm, unsigned amount, uint32_t imm,
              unsigned size, bool sign, bool pre, bool back) {
    Op op{};
    op.kind = load ? kLoad : kStore;
    op.rd = static_cast<uint8_t>(rt);
    op.rn = static_cast<uint8_t>(rn);
    op.rm = static_cast<uint8_t>(rm);
    op.shiftAmount = static_cast<uint8_t>(amount);
    op.imm = imm;
    op.size = static_cast<uint8_t>(size);
    op.sign = sign;
    op.pre = pre;
    op.back = back;
    ops_.push_back(op);
  }
  // Through the scratch register, so that a base loaded on the way still addresses the rest.
  bool Multiple(unsigned rn, uint32_t list, bool load, bool after, bool back) {
    const unsigned count = static_cast<unsigned>(__builtin_popcount(list));
    Alu(kMov, kScratch, kNoReg, rn, 0);
    uint32_t offset = after ? 0 : 0u - 4 * count;
    for (unsigned i = 0; i < 15; ++i)
      if ((list >> i) & 1) {
        Access(load, i, kScratch, kNoReg, 0, offset, 4, false, true, false);
        offset += 4;
      }
    if (back)
      Alu(kAdd, rn, kScratch, kNoReg, after ? 4 * count : 0u - 4 * count);
    return true;
  }
  // The data-processing operations the walker follows: AND, BIC, ORR/MOV, ORN/MVN, EOR, ADD,
  // SUB, RSB; the compare forms change only flags.
  bool DataProcessing(unsigned op, bool s, unsigned rn, unsigned rd, unsigned rm, uint32_t imm,
                      unsigned type, unsigned amount) {
    if (rd == kPc && s)
      return true;
    const bool noFirst = (op == 2 || op == 3) && rn == kPc;
    static constexpr uint8_t kOps[16] = {kAnd, kBic, kOrr, kOrn, kEor, 0,    0,    0,
                                         kAdd, 0,    0,    0,    0,    kSub, kRsb, 0};
    if (op >= 16 || (op != 0 && kOps[op] == 0) || rd == kPc || (!noFirst && rn == kPc))
      return false;
    const uint8_t alu = noFirst ? (op == 2 ? kMov : kMvn) : kOps[op];
    Alu(alu, rd, noFirst ? kNoReg : rn, rm, imm, type, amount);
    return true;
  }

  bool Narrow(uint16_t hw, uint32_t at, bool run) {
    if ((hw & 0xFF00) == 0xBF00 || !run)
      return true;
    const unsigned top5 = hw >> 11;
    if (top5 <= 2) {
      const unsigned imm = (hw >> 6) & 31;
      if (top5 == 0 && imm == 0)
        Alu(kMov, hw & 7, kNoReg, (hw >> 3) & 7, 0);
      else
        Alu(kMov, hw & 7, kNoReg, (hw >> 3) & 7, 0, top5, imm == 0 ? 32 : imm);
      return true;
    }
    if (top5 == 3) {
      const unsigned x = (hw >> 6) & 7;
      const bool imm = hw & 0x400;
      Alu((hw & 0x200) ? kSub : kAdd, hw & 7, (hw >> 3) & 7, imm ? kNoReg : x, imm ? x : 0);
      return true;
    }
    if (top5 >= 4 && top5 <= 7) {
      const unsigned rd = (hw >> 8) & 7;
      if (top5 == 4)
        Alu(kMov, rd, kNoReg, kNoReg, hw & 0xFFu);
      else if (top5 != 5)
        Alu(top5 == 6 ? kAdd : kSub, rd, rd, kNoReg, hw & 0xFFu);
      return true;
    }
    if ((hw >> 10) == 0x10) {
      const unsigned op = (hw >> 6) & 15, rm = (hw >> 3) & 7, rdn = hw & 7;
      if (op == 8 || op == 10 || op == 11) // TST, CMP, CMN
        return true;
      if (op == 9 || op == 15) { // RSBS #0, MVN
        Alu(op == 9 ? kSub : kMvn, rdn, kNoReg, rm, 0);
        return true;
      }
      const uint8_t alu = op == 0    ? kAnd
                          : op == 1  ? kEor
                          : op == 12 ? kOrr
                          : op == 14 ? kBic
                                     : kNoReg;
      if (alu == kNoReg)
        return false;
      Alu(alu, rdn, rdn, rm, 0);
      return true;
    }
    if ((hw >> 10) == 0x11) {
      const unsigned op = (hw >> 8) & 3, rm = (hw >> 3) & 15, rdn = ((hw >> 4) & 8) | (hw & 7);
      if (op == 1)
        return true;
      if (rdn == kPc || op == 3)
        return false;
      if (op == 0)
        Alu(kAdd, rdn, rdn, rm == kPc ? kNoReg : rm, rm == kPc ? at + 4 : 0);
      else
        Alu(kMov, rdn, kNoReg, rm == kPc ? kNoReg : rm, rm == kPc ? at + 4 : 0);
      return true;
    }
    if (top5 == 9) {
      Access(true, (hw >> 8) & 7, kNoReg, kNoReg, 0, ((at + 4) & ~3u) + (hw & 0xFFu) * 4, 4, false,
             true, false);
      return true;
    }
    if ((hw >> 12) == 5) {
      static constexpr unsigned kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
      const unsigned op = (hw >> 9) & 7;
      Access(op >= 3, hw & 7, (hw >> 3) & 7, (hw >> 6) & 7, 0, 0, kSize[op], op == 3 || op == 7,
             true, false);
      return true;
    }
    if ((hw >> 13) == 3 || (hw >> 12) == 8) {
      const bool half = (hw >> 12) == 8, byte = !half && (hw & 0x1000);
      const unsigned size = half ? 2 : byte ? 1 : 4, imm = ((hw >> 6) & 31) * size;
      Access(hw & 0x800, hw & 7, (hw >> 3) & 7, kNoReg, 0, imm, size, false, true, false);
      return true;
    }
    if ((hw >> 12) == 9) {
      Access(hw & 0x800, (hw >> 8) & 7, kSp, kNoReg, 0, (hw & 0xFFu) * 4, 4, false, true, false);
      return true;
    }
    if ((hw >> 12) == 10) {
      if (hw & 0x800)
        Alu(kAdd, (hw >> 8) & 7, kSp, kNoReg, (hw & 0xFFu) * 4);
      else
        Alu(kMov, (hw >> 8) & 7, kNoReg, kNoReg, ((at + 4) & ~3u) + (hw & 0xFFu) * 4);
      return true;
    }
    if ((hw & 0xFF00) == 0xB000) {
      Alu((hw & 0x80) ? kSub : kAdd, kSp, kSp, kNoReg, (hw & 0x7Fu) * 4);
      return true;
    }
    if ((hw & 0xF500) == 0xB100 || (hw >> 12) == 13 || top5 == 0x1C)
      return true; // CBZ, CBNZ, B<cond>, B
    if ((hw & 0xFF00) == 0xB200) {
      Alu(kExtend, hw & 7, kNoReg, (hw >> 3) & 7, 0, (hw >> 6) & 3);
      return true;
    }
    if ((hw >> 12) == 12)
      return Multiple((hw >> 8) & 7, hw & 0xFFu, hw & 0x800, true, true);
    return false;
  }

  bool Wide(uint16_t h1, uint16_t h2, uint32_t at, bool run) {
    if ((h1 & 0xF800) == 0xF000 && (h2 & 0x8000))
      return (h2 & 0xD000) == 0x8000 || (h2 & 0xD000) == 0x9000; // B<cond>.W, B.W
    if (!run)
      return true;
    const unsigned rn = h1 & 15, rd = (h2 >> 8) & 15;
    if ((h1 & 0xFA00) == 0xF000 && !(h2 & 0x8000)) {
      const uint32_t imm12 = Imm12(h1, h2);
      return DataProcessing((h1 >> 5) & 15, (h1 >> 4) & 1, rn, rd, kNoReg,
                            ExpandImm(imm12, false).first, 0, 0);
    }
    if ((h1 & 0xFA00) == 0xF200 && !(h2 & 0x8000)) {
      const unsigned op = (h1 >> 4) & 31;
      const uint32_t imm12 = Imm12(h1, h2);
      const uint32_t imm16 = ((h1 & 15u) << 12) | imm12;
      if (rd == kPc)
        return false;
      switch (op) {
      case 0:
      case 10:
        if (rn == kPc)
          Alu(kMov, rd, kNoReg, kNoReg,
              op == 0 ? ((at + 4) & ~3u) + imm12 : ((at + 4) & ~3u) - imm12);
        else
          Alu(op == 0 ? kAdd : kSub, rd, rn, kNoReg, imm12);
        return true;
      case 4:
        Alu(kMov, rd, kNoReg, kNoReg, imm16);
        return true;
      case 12:
        Alu(kMovt, rd, rd, kNoReg, imm16 << 16);
        return true;
      default:
        return false;
      }
    }
    if ((h1 & 0xFE00) == 0xEA00) {
      const unsigned type = (h2 >> 4) & 3, imm5 = (((h2 >> 12) & 7u) << 2) | ((h2 >> 6) & 3u);
      unsigned amount = imm5;
      if (imm5 == 0 && (type == 1 || type == 2))
        amount = 32;
      if (type == 3 && imm5 == 0)
        return false; // RRX: its carry is data
      if (type == 0 && imm5 == 0)
        amount = 0;
      return DataProcessing((h1 >> 5) & 15, (h1 >> 4) & 1, rn, rd, h2 & 15, 0, type, amount);
    }
    if ((h1 & 0xFE00) == 0xF800) {
      const unsigned size = 1u << ((h1 >> 5) & 3);
      const bool load = (h1 >> 4) & 1, sign = (h1 >> 8) & 1;
      const unsigned rt = h2 >> 12;
      if (size > 4 || (sign && !load) || rt == kPc)
        return false;
      if (rn == kPc) {
        const uint32_t base = (at + 4) & ~3u, imm = h2 & 0xFFF;
        Access(load, rt, kNoReg, kNoReg, 0, (h1 & 0x80) ? base + imm : base - imm, size, sign, true,
               false);
        return true;
      }
      if (h1 & 0x80) {
        Access(load, rt, rn, kNoReg, 0, h2 & 0xFFFu, size, sign, true, false);
        return true;
      }
      if ((h2 & 0x0FC0) == 0) {
        Access(load, rt, rn, h2 & 15, (h2 >> 4) & 3, 0, size, sign, true, false);
        return true;
      }
      if (h2 & 0x800) {
        const bool index = h2 & 0x400, up = h2 & 0x200, back = h2 & 0x100;
        const uint32_t imm = up ? (h2 & 0xFFu) : 0u - (h2 & 0xFFu);
        Access(load, rt, rn, kNoReg, 0, imm, size, sign, index, back);
        return true;
      }
      return false;
    }
    if ((h1 & 0xFFC0) == 0xE880 || (h1 & 0xFFC0) == 0xE900)
      return Multiple(rn, h2, (h1 >> 4) & 1, (h1 & 0xFFC0) == 0xE880, (h1 >> 5) & 1);
    if ((h1 & 0xFE40) == 0xE840 && (h1 & 0x0120) != 0) {
      const bool index = (h1 >> 8) & 1, up = (h1 >> 7) & 1, back = (h1 >> 5) & 1;
      const bool load = (h1 >> 4) & 1;
      const uint32_t imm = up ? (h2 & 0xFFu) * 4 : 0u - (h2 & 0xFFu) * 4;
      const uint32_t first = index ? imm : 0;
      Alu(kMov, kScratch, kNoReg, rn, 0);
      Access(load, h2 >> 12, kScratch, kNoReg, 0, first, 4, false, true, false);
      Access(load, (h2 >> 8) & 15, kScratch, kNoReg, 0, first + 4, 4, false, true, false);
      if (back)
        Alu(kAdd, rn, kScratch, kNoReg, imm);
      return true;
    }
    return false;
  }

  std::vector<Op>& ops_;
};

bool CompileDataLoop(DataLoopPlan& plan, const std::vector<bool>& runs) {
  size_t n = 0;
  Compiler compiler(plan.ops);
  for (size_t b = 0; b < plan.path.size(); ++b) {
    const std::vector<uint16_t>& code = plan.code[b];
    for (size_t i = 0; i < code.size();) {
      const bool wide = (code[i] >> 11) >= 0x1D;
      if ((wide && i + 1 >= code.size()) || n >= runs.size())
        return false;
      if (!compiler.Instruction(&code[i], wide, plan.path[b].address + static_cast<uint32_t>(i) * 2,
                                runs[n++]))
        return false;
      i += wide ? 2 : 1;
    }
  }
  return n == runs.size();
}

// Fixed sizes, so that each access is one move.
uint32_t Get(const uint8_t* p, unsigned size) {
  if (size == 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  if (size == 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  return *p;
}
void Put(uint8_t* p, unsigned size, uint32_t v) {
  if (size == 4) {
    std::memcpy(p, &v, 4);
  } else if (size == 2) {
    const uint16_t h = static_cast<uint16_t>(v);
    std::memcpy(p, &h, 2);
  } else {
    *p = static_cast<uint8_t>(v);
  }
}

} // namespace

std::optional<DataLoopPlan> PlanDataLoop(std::span<const LoopBlock> path,
                                         const LoopRegisters& start, const LoopRegisters& delta,
                                         uint16_t varying, const LoopMemory& memory,
                                         uint64_t limit) {
  if (path.empty() || limit == 0)
    return std::nullopt;
  DataLoopPlan plan;
  plan.path.assign(path.begin(), path.end());
  for (const LoopBlock& block : path) {
    std::vector<uint16_t> halfwords(block.size / 2);
    if (!halfwords.empty() && !memory.read(block.address, halfwords.data(), block.size & ~1u))
      return std::nullopt;
    plan.code.push_back(std::move(halfwords));
  }
  const LoopPoll none{0, 0, 0};
  // A register that ends an iteration holding data holds data at the start of the next one:
  // walked again with it varying from the start, until the set stands.
  for (unsigned pass = 0; pass < 16; ++pass) {
    Walker walker(start, delta, none, memory, limit, Mode::Data, varying);
    walker.SetCode(plan.code);
    if (!walker.Walk(path)) {
      // Understood, with no iteration to spare (the loop ends soon), or moving data elsewhere:
      // nothing to take at once this time.
      if (walker.Steps() == 0 || walker.Elsewhere())
        return plan;
      return std::nullopt;
    }
    if (!walker.FlagsKnown())
      return std::nullopt;
    const uint16_t now = walker.Varying();
    if ((now & ~varying) != 0) {
      varying |= now;
      continue;
    }
    // Back at the start, each register that moves moved by one iteration's change, the flags
    // as they were; the data registers may hold anything.
    if (!walker.EndsAsItBegan(start, delta, varying))
      return std::nullopt;
    plan.steps = walker.Steps();
    plan.loads = std::move(walker.Loads());
    plan.ports = std::move(walker.Ports());
    if (!CompileDataLoop(plan, walker.Runs()))
      return std::nullopt;
    return plan;
  }
  return std::nullopt;
}

uint64_t RunDataLoop(const DataLoopPlan& plan, LoopRegisters& regs, uint64_t iterations,
                     const LoopMemory& memory, const std::function<PortStop()>& stop) {
  if (iterations > plan.steps + 1)
    throw std::logic_error("data loop: more iterations than its proof allows");
  uint32_t r[17] = {};
  for (unsigned i = 0; i < 15; ++i)
    r[i] = regs.r[i];
  const bool ports = !plan.ports.empty();
  const auto at = [&](uint32_t address, unsigned size) -> uint8_t* {
    if (address - memory.ownBase <= memory.ownSize - size)
      return memory.own + (address - memory.ownBase);
    return nullptr;
  };
  uint64_t k = 0;
  bool last = false; // this iteration is the run's last
  const auto done = [&] {
    for (unsigned i = 0; i < 15; ++i)
      regs.r[i] = r[i];
    return k;
  };
  while (k < iterations && !last) {
    ++k;
    for (const Op& op : plan.ops) {
      if (op.kind == kAlu) {
        const uint32_t a = r[op.rn];
        uint32_t b = r[op.rm];
        if (op.shiftAmount != 0 && op.alu != kExtend)
          b = Shift(b, op.shiftType, op.shiftAmount, false).first;
        b += op.imm; // register operands have none
        uint32_t out = 0;
        switch (op.alu) {
        case kAnd:
          out = a & b;
          break;
        case kBic:
          out = a & ~b;
          break;
        case kOrr:
          out = a | b;
          break;
        case kOrn:
          out = a | ~b;
          break;
        case kEor:
          out = a ^ b;
          break;
        case kAdd:
          out = a + b;
          break;
        case kSub:
          out = a - b;
          break;
        case kRsb:
          out = b - a;
          break;
        case kMov:
          out = b;
          break;
        case kMvn:
          out = ~b;
          break;
        case kMovt:
          out = (a & 0xFFFF) | op.imm;
          break;
        default: // SXTH, SXTB, UXTH, UXTB
          out = op.shiftType == 0   ? static_cast<uint32_t>(static_cast<int16_t>(b))
                : op.shiftType == 1 ? static_cast<uint32_t>(static_cast<int8_t>(b))
                : op.shiftType == 2 ? (b & 0xFFFF)
                                    : (b & 0xFF);
          break;
        }
        r[op.rd] = out;
        continue;
      }
      const uint32_t base = r[op.rn];
      uint32_t address = base + (r[op.rm] << op.shiftAmount);
      if (op.pre)
        address += op.imm;
      uint8_t* p = at(address, op.size);
      if (op.kind == kLoad) {
        uint32_t v = 0;
        if (p) {
          v = Get(p, op.size);
        } else if (ports &&
                   std::find(plan.ports.begin(), plan.ports.end(), address) != plan.ports.end()) {
          v = memory.bus(address, op.size);
          if (const PortStop now = stop ? stop() : PortStop::No; now == PortStop::Now) {
            r[op.rd] = v;
            return done();
          } else {
            last = last || now == PortStop::AfterIteration;
          }
        } else {
          const auto it = std::find_if(plan.loads.begin(), plan.loads.end(), [&](const auto& l) {
            return l.address == address && l.size == op.size;
          });
          if (it == plan.loads.end())
            throw std::logic_error("data loop: a load its proof did not see");
          v = it->value;
        }
        if (op.sign)
          v = op.size == 1 ? static_cast<uint32_t>(static_cast<int8_t>(v))
                           : static_cast<uint32_t>(static_cast<int16_t>(v));
        if (op.back)
          r[op.rn] = base + op.imm;
        r[op.rd] = v;
      } else {
        // Elsewhere a store writes what is already there.
        if (p)
          Put(p, op.size, r[op.rd]);
        if (op.back)
          r[op.rn] = base + op.imm;
      }
    }
  }
  return done();
}

} // namespace vb::arm

// A peripheral block's registers as data: offset, the name the data sheet gives it, the access
// widths it takes, its kind, reset value and writable bits. The bus checks every access against
// the table of the block it reaches (so that a wrong width or an unknown offset is one fault with
// one wording, whichever model is behind it) and names the register in the trace; models take
// their reset values and writable bits from it.
//
// A model's table is written from the hardware's description, never from a driver's constants.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vb {

enum class Dir : uint8_t { Read, Write };

enum class RegisterKind : uint8_t {
  ReadWrite,
  ReadOnly,        // a write is a bus fault
  WriteOnly,       // a read is a bus fault
  WriteOneToClear, // status flags: writing 1 clears them, 0 leaves them
};

// Access widths a register takes, in bytes, as a set.
namespace widths {
constexpr uint8_t W8 = 1, W16 = 2, W32 = 4;
} // namespace widths

struct Register {
  uint32_t offset;
  const char* name;
  uint8_t widths = widths::W32;
  RegisterKind kind = RegisterKind::ReadWrite;
  uint32_t reset = 0;
  uint32_t writable = 0xFFFFFFFF;
  // Where one offset is two registers (a receive buffer under a transmit holding register), the
  // name of the one that writes reach.
  const char* writeName = nullptr;
  // A read has no effect on the block, and what it returns changes only with a write to the
  // block or at one of its clock events: a run of such reads with nothing in between may be
  // answered from the first (a poll, fast-forwarded).
  bool pureRead = false;

  const char* NameFor(Dir dir) const { return dir == Dir::Write && writeName ? writeName : name; }
};

class RegisterMap {
public:
  // `block` names the block in faults ("the I2C controller", "MMCHS 1").
  RegisterMap(std::string block, std::initializer_list<Register> registers);
  RegisterMap(std::string block, std::vector<Register> registers);

  const std::string& Block() const { return block_; }
  const std::vector<Register>& All() const { return registers_; }
  // The register at `offset`, or null.
  const Register* Find(uint32_t offset) const;
  // The register an access reaches; a BusFault (the bus's wording) when no register is at the
  // offset, the width is not one it takes, or the direction is not one its kind allows.
  const Register& Check(uint32_t address, uint32_t offset, unsigned width, Dir dir) const;
  // The register by offset, for a model's own use; std::logic_error when there is none.
  const Register& At(uint32_t offset) const;

private:
  std::string block_;
  std::vector<Register> registers_; // by offset
};

} // namespace vb

// A peripheral block's registers as data: offset, the name the data sheet gives it, the access
// widths it takes, its kind, reset value, its named fields and whether the block acts on it. The
// bus checks every access against the table of the block it reaches (so that a wrong width or an
// unknown offset is one fault with one wording, whichever model is behind it) and names the
// register in the trace; the block's RegisterFile keeps the values.
//
// A model's table is written from the hardware's description, never from a driver's constants.
// Register offsets and fields are constants named as the data sheet names them (`TCLR`, `ST`),
// declared once in the model's header; the table gives each register by designated members
// (`{.offset = TCLR, .name = "GPT_TCLR", .fields = {{ST}, {AR}}, .behaviour = acts::OnWrite}`),
// and the model reads and writes the fields by name (`Get(PTV)`, `Set(ST, 0)`, `Is(CE)`).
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

// A named bit field of one register: `Get` and `Put` read and replace it in a register value.
struct BitField {
  uint32_t offset; // of its register
  const char* name;
  uint8_t lsb;
  uint8_t width = 1;

  constexpr uint32_t Mask() const {
    return (width >= 32 ? 0xFFFFFFFFu : ((uint32_t{1} << width) - 1)) << lsb;
  }
  constexpr uint32_t Get(uint32_t reg) const { return (reg & Mask()) >> lsb; }
  constexpr uint32_t Of(uint32_t value) const { return (value << lsb) & Mask(); }
  constexpr uint32_t Put(uint32_t reg, uint32_t value) const { return (reg & ~Mask()) | Of(value); }
  // The same bits under the same name in another register (an event that shows in a status and
  // in an enable register).
  constexpr BitField In(uint32_t otherOffset) const { return {otherOffset, name, lsb, width}; }
};

// The bits of several fields, as one mask.
template <class... Fields> constexpr uint32_t MaskOf(const Fields&... fields) {
  return (uint32_t{0} | ... | fields.Mask());
}

// How a field takes a write; bits no field covers are reserved (they read their reset value
// and writes do not reach them).
enum class FieldKind : uint8_t { ReadWrite, ReadOnly, WriteOneToClear };

struct FieldSpec {
  BitField field;
  FieldKind kind = FieldKind::ReadWrite;
};

// `fields`, each moved into the register at `offset`, all of one kind: a set of events as one of
// the registers that show them takes them.
std::vector<FieldSpec> FieldsAt(uint32_t offset, FieldKind kind,
                                std::initializer_list<BitField> fields);

// What the block itself does with a register, besides keeping its value: a register marked so
// must have that behaviour, or the block is refused when it is built.
namespace acts {
constexpr uint8_t None = 0, OnRead = 1, OnWrite = 2, Both = 3;
} // namespace acts

struct Register {
  uint32_t offset;
  const char* name;
  uint8_t widths = widths::W32;
  RegisterKind kind = RegisterKind::ReadWrite;
  uint32_t reset = 0;
  // Bits a plain write changes; with fields given, the read-write fields (and the
  // write-1-to-clear ones are cleared by a 1). None in a read-only register.
  uint32_t writable = 0xFFFFFFFF;
  // Where one offset is two registers (a receive buffer under a transmit holding register), the
  // name of the one that writes reach.
  const char* writeName = nullptr;
  std::vector<FieldSpec> fields = {};
  uint8_t behaviour = acts::None;
  // A read has no effect on the block, and what it returns changes only with a write to the
  // block or at one of its clock events: a run of such reads with nothing in between may be
  // answered from the first (a poll, fast-forwarded).
  bool pureRead = false;

  const char* NameFor(Dir dir) const { return dir == Dir::Write && writeName ? writeName : name; }
  // Bits a plain write stores, and bits it clears where it writes 1.
  uint32_t WritableBits() const;
  uint32_t ClearOnOneBits() const;
  // Bits no field covers (0 without fields).
  uint32_t ReservedBits() const;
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
  // Its position in All(), or -1.
  int IndexOf(uint32_t offset) const;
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

/*
 * Builds the register table of one peripheral block and answers lookups in it. The constructor
 * sorts the table by offset and refuses an inconsistent one with std::logic_error; the lookups
 * rely on that order. Check, which judges an access, finds the register by binary search, then
 * tests width and direction. The mask functions work out from the fields, or from the kind when
 * there are none, which bits a write stores, clears or leaves alone.
 */
#include "Base/Registers.h"

#include <algorithm>
#include <stdexcept>

#include "Base/Bus.h"
#include "Base/Util.h"

namespace vb {

namespace {
// Each bit of the set is itself a width in bytes, so 1|4 reads "8 or 32-bit" and 1|2|4 reads "8,
// 16 or 32-bit".
std::string WidthsText(uint8_t set) {
  std::vector<std::string> names;
  for (unsigned width : {1u, 2u, 4u})
    if (set & width)
      names.push_back(Str("%u", width * 8));
  if (names.size() == 1)
    return names[0] + "-bit";
  std::string text;
  for (size_t i = 0; i < names.size(); ++i)
    text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  return text + "-bit";
}
} // namespace

// A read-only kind wins over the fields, and once there are fields `writable` is ignored.
uint32_t Register::WritableBits() const {
  if (kind == RegisterKind::ReadOnly)
    return 0;
  if (fields.empty())
    return kind == RegisterKind::WriteOneToClear ? 0 : writable;
  uint32_t bits = 0;
  for (const FieldSpec& f : fields)
    if (f.kind == FieldKind::ReadWrite)
      bits |= f.field.Mask();
  return bits;
}

// Without fields, `writable` of a write-1-to-clear register is its clear mask, which is why
// WritableBits gives 0 there. With fields, a ReadWrite register can have clearing bits too.
uint32_t Register::ClearOnOneBits() const {
  if (fields.empty())
    return kind == RegisterKind::WriteOneToClear ? writable : 0;
  uint32_t bits = 0;
  for (const FieldSpec& f : fields)
    if (f.kind == FieldKind::WriteOneToClear)
      bits |= f.field.Mask();
  return bits;
}

// Read-only fields count as covered: fields on bits 0 and 1 alone leave 0xFFFFFFFC.
uint32_t Register::ReservedBits() const {
  if (fields.empty())
    return 0;
  uint32_t used = 0;
  for (const FieldSpec& f : fields)
    used |= f.field.Mask();
  return ~used;
}

std::vector<FieldSpec> FieldsAt(uint32_t offset, FieldKind kind,
                                std::initializer_list<BitField> fields) {
  std::vector<FieldSpec> specs;
  for (const BitField& f : fields)
    specs.push_back({f.In(offset), kind});
  return specs;
}

RegisterMap::RegisterMap(std::string block, std::initializer_list<Register> registers)
    : RegisterMap(std::move(block), std::vector<Register>(registers)) {}

RegisterMap::RegisterMap(std::string block, std::vector<Register> registers)
    : block_(std::move(block)), registers_(std::move(registers)) {
  // Sorting puts equal offsets side by side, so comparing neighbours finds each duplicate, and
  // Find can search by halves.
  std::sort(registers_.begin(), registers_.end(),
            [](const Register& a, const Register& b) { return a.offset < b.offset; });
  for (size_t i = 1; i < registers_.size(); ++i)
    if (registers_[i].offset == registers_[i - 1].offset)
      throw std::logic_error(
          Str("%s: two registers at offset 0x%03X", block_.c_str(), registers_[i].offset));
  for (const Register& reg : registers_) {
    uint32_t used = 0;
    for (const FieldSpec& f : reg.fields) {
      // Must come before the first Mask() call, which would shift by 32 or more for a bad lsb. Bit
      // 31 with width 1 sums to 32 and passes; width 2 there is refused.
      if (f.field.offset != reg.offset || f.field.width == 0 || f.field.lsb + f.field.width > 32)
        throw std::logic_error(
            Str("%s: field %s does not lie in %s", block_.c_str(), f.field.name, reg.name));
      if (used & f.field.Mask())
        throw std::logic_error(
            Str("%s: field %s overlaps another of %s", block_.c_str(), f.field.name, reg.name));
      used |= f.field.Mask();
      // A field cannot take what its register refuses: nothing is written to a read-only
      // register, and a write-1-to-clear one stores no plain value.
      if ((reg.kind == RegisterKind::ReadOnly && f.kind != FieldKind::ReadOnly) ||
          (reg.kind == RegisterKind::WriteOneToClear && f.kind == FieldKind::ReadWrite))
        throw std::logic_error(Str("%s: field %s takes writes that %s refuses", block_.c_str(),
                                   f.field.name, reg.name));
    }
  }
}

int RegisterMap::IndexOf(uint32_t offset) const {
  const Register* reg = Find(offset);
  return reg ? static_cast<int>(reg - registers_.data()) : -1;
}

const Register* RegisterMap::Find(uint32_t offset) const {
  // Finds the first register not below `offset`, then insists on equality: with registers at 0x10
  // and 0x14, offset 0x12 lands on 0x14 and yields null.
  auto at = std::lower_bound(registers_.begin(), registers_.end(), offset,
                             [](const Register& r, uint32_t o) { return r.offset < o; });
  return at != registers_.end() && at->offset == offset ? &*at : nullptr;
}

// The tests run from existence to width to direction, and the first that fails words the fault.
// `address` appears only in the message; the lookup uses `offset`.
const Register& RegisterMap::Check(uint32_t address, uint32_t offset, unsigned width,
                                   Dir dir) const {
  const Register* reg = Find(offset);
  auto fault = [&](const std::string& why) {
    return BusFault(Str("bus fault: %s: %s", AccessText(address, width, dir).c_str(), why.c_str()));
  };
  if (!reg)
    throw fault(Str("%s has no register there", block_.c_str()));
  if (!(reg->widths & width))
    throw fault(Str("%s takes %s accesses", reg->NameFor(dir), WidthsText(reg->widths).c_str()));
  if (dir == Dir::Write && reg->kind == RegisterKind::ReadOnly)
    throw fault(Str("%s is read-only", reg->name));
  if (dir == Dir::Read && reg->kind == RegisterKind::WriteOnly)
    throw fault(Str("%s is write-only", reg->name));
  return *reg;
}

const Register& RegisterMap::At(uint32_t offset) const {
  const Register* reg = Find(offset);
  if (!reg)
    throw std::logic_error(Str("%s: no register at offset 0x%03X", block_.c_str(), offset));
  return *reg;
}

} // namespace vb

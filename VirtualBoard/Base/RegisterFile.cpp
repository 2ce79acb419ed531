/*
 * Serves a block's bus accesses from a value vector and two hook vectors, all indexed by the
 * register's place in the map. An access runs the before-hook, then the register's own hook if it
 * has one, else uses the stored value. Hooks are attached after construction, so Validate can only
 * pass once they are in place.
 */
#include "Base/RegisterFile.h"

#include <stdexcept>
#include <string>

#include "Base/Util.h"

namespace vb {

// Only a reference to the map is kept, so the map must outlive this object.
RegisterFile::RegisterFile(const RegisterMap& map)
    : map_(map), reads_(map.All().size()), writes_(map.All().size()) {
  ResetAll();
}

size_t RegisterFile::Index(uint32_t offset) const {
  const int index = map_.IndexOf(offset);
  if (index < 0)
    throw std::logic_error(Str("%s: no register at offset 0x%03X", map_.Block().c_str(), offset));
  return static_cast<size_t>(index);
}

void RegisterFile::OnRead(uint32_t offset, ReadHook hook) {
  reads_[Index(offset)] = std::move(hook);
}

void RegisterFile::OnWrite(uint32_t offset, WriteHook hook) {
  writes_[Index(offset)] = std::move(hook);
}

void RegisterFile::Validate() const {
  std::string missing;
  for (size_t i = 0; i < map_.All().size(); ++i) {
    const Register& reg = map_.All()[i];
    if ((reg.behaviour & acts::OnRead) && !reads_[i])
      missing += Str("%s%s (read)", missing.empty() ? "" : ", ", reg.name);
    if ((reg.behaviour & acts::OnWrite) && !writes_[i])
      missing += Str("%s%s (write)", missing.empty() ? "" : ", ", reg.name);
  }
  if (!missing.empty())
    throw std::logic_error(
        Str("%s: registers without their behaviour: %s", map_.Block().c_str(), missing.c_str()));
}

uint32_t RegisterFile::Read(uint32_t offset, unsigned) {
  if (before_)
    before_();
  const size_t i = Index(offset);
  return reads_[i] ? reads_[i]() : values_[i];
}

void RegisterFile::Violation(const std::string& text) {
  Note("problem: " + text);
  Report(text);
}

void RegisterFile::Write(uint32_t offset, unsigned, uint32_t value) {
  if (before_)
    before_();
  const size_t i = Index(offset);
  // Asked after before_ has run, so the answer reflects its updates; a lost write reaches neither
  // hook nor stored value.
  if (lost_) {
    if (std::string why = lost_(offset); !why.empty()) {
      Violation(
          Str("%s was written while %s: the write was lost", map_.All()[i].name, why.c_str()));
      return;
    }
  }
  if (writes_[i])
    writes_[i](value);
  else
    Store(offset, value);
}

void RegisterFile::Store(uint32_t offset, uint32_t value) {
  const size_t i = Index(offset);
  const Register& reg = map_.All()[i];
  const uint32_t writable = reg.WritableBits();
  // With 0x13 stored, writable 0x0F and clear-on-one 0x10, writing 0x15 gives 0x15 and then 0x05;
  // writing 0x05 leaves flag 0x10 set.
  values_[i] = ((values_[i] & ~writable) | (value & writable)) & ~(value & reg.ClearOnOneBits());
}

void RegisterFile::ResetAll() {
  // Only values are rebuilt, in map order; hooks stay attached and none runs.
  values_.clear();
  for (const Register& reg : map_.All())
    values_.push_back(reg.reset);
}

void RegisterFile::Reset(uint32_t offset) {
  values_[Index(offset)] = map_.At(offset).reset;
}

} // namespace vb

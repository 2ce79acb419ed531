/*
 * Serialises a Handoff into the byte image of a hand-off block list, addressed as if it already
 * lay at h.address. Writer appends little-endian fields to one growing buffer, and each block is
 * opened by Begin and closed by End before the next starts. The phase table must come first, yet
 * three of its addresses depend on the finished size, so they are written as zeros and patched
 * last. The caller receives the bytes and has to place them at h.address itself.
 */
#include "Platform/Handoff.h"

#include <stdexcept>

namespace vb::firmware {

namespace hob {
const Guid AllocModule =
    Guid::From(0xF8E21975, 0x0899, 0x4F58, {0xA4, 0xBE, 0x55, 0x25, 0xA9, 0xC6, 0xD7, 0x7A});
const Guid AllocStack =
    Guid::From(0x4ED4BF27, 0x4092, 0x42E9, {0x80, 0x7D, 0x52, 0x7B, 0x1D, 0x00, 0xC9, 0xBD});
} // namespace hob

namespace {

class Writer {
public:
  // A block's generic header; its length is filled in by End.
  size_t Begin(uint16_t type) {
    const size_t at = bytes_.size();
    Put(type, 2);
    Put(0, 2);
    Put(0, 4);
    return at;
  }
  // Pads to a multiple of 8, then stores the length with header and padding included, since a
  // reader steps to the next block by it. The field is 16 bits wide, so a block must stay below 64
  // KiB.
  void End(size_t at) {
    while (bytes_.size() % 8)
      bytes_.push_back(0);
    const size_t length = bytes_.size() - at;
    bytes_[at + 2] = static_cast<uint8_t>(length);
    bytes_[at + 3] = static_cast<uint8_t>(length >> 8);
  }
  void Put(uint64_t value, unsigned size) {
    for (unsigned i = 0; i < size; ++i)
      bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  void Put(const Guid& guid) { bytes_.insert(bytes_.end(), guid.bytes.begin(), guid.bytes.end()); }
  // Overwrites eight bytes already written; `at` must be an offset taken from Size before the
  // placeholder was put.
  void Patch(size_t at, uint64_t value) {
    for (unsigned i = 0; i < 8; ++i)
      bytes_[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  size_t Size() const { return bytes_.size(); }
  std::vector<uint8_t> Take() { return std::move(bytes_); }

private:
  std::vector<uint8_t> bytes_;
};

void Allocation(Writer& w, const Guid& name, const Handoff::Range& range, uint32_t type) {
  const size_t at = w.Begin(hob::MemoryAllocation);
  w.Put(name);
  w.Put(range.base, 8);
  w.Put(range.length, 8);
  w.Put(type, 4);
  w.Put(0, 4);
  w.End(at);
}

} // namespace

std::vector<uint8_t> BuildHandoff(const Handoff& h) {
  if (h.systemMemory.empty())
    throw std::invalid_argument("hand-off: no system memory");
  if (h.address < h.memoryBottom || h.address >= h.memoryTop)
    throw std::invalid_argument("hand-off: the list lies outside its memory range");
  Writer w;
  // The phase hand-off table; its free-memory bottom and list end are known at the end.
  const size_t phit = w.Begin(hob::Handoff);
  w.Put(hob::HandoffVersion, 4);
  w.Put(0, 4); // boot with full configuration
  w.Put(h.memoryTop, 8);
  w.Put(h.memoryBottom, 8);
  // The list's range holds nothing else: its free memory starts and ends behind the list.
  const size_t freeTop = w.Size();
  w.Put(0, 8);
  const size_t freeBottom = w.Size();
  w.Put(0, 8);
  const size_t endOfList = w.Size();
  w.Put(0, 8);
  w.End(phit);

  const size_t cpu = w.Begin(hob::Cpu);
  w.Put(h.addressBits, 1);
  w.Put(0, 1); // no I/O space
  w.Put(0, 6);
  w.End(cpu);

  for (const auto& range : h.systemMemory) {
    const size_t at = w.Begin(hob::ResourceDescriptor);
    w.Put(Guid{});
    w.Put(hob::SystemMemory, 4);
    w.Put(hob::TestedMemory, 4);
    w.Put(range.base, 8);
    w.Put(range.length, 8);
    w.End(at);
  }

  // The core's module: the allocation that names its file and entry point.
  {
    // Written out here because Allocation closes its block after the common fields, while this one
    // goes on with the file name and entry point.
    const size_t at = w.Begin(hob::MemoryAllocation);
    w.Put(hob::AllocModule);
    w.Put(h.core.base, 8);
    w.Put(h.core.length, 8);
    w.Put(hob::BootServicesCode, 4);
    w.Put(0, 4);
    w.Put(h.coreFile);
    w.Put(h.coreEntry, 8);
    w.End(at);
  }
  // A zero length means no stack was given, and the block is left out.
  if (h.stack.length)
    Allocation(w, hob::AllocStack, h.stack, hob::BootServicesData);
  for (const auto& range : h.allocated)
    Allocation(w, Guid{}, range, hob::BootServicesData);

  for (const auto& volume : h.volumes) {
    const size_t at = w.Begin(hob::FirmwareVolume);
    w.Put(volume.base, 8);
    w.Put(volume.length, 8);
    w.End(at);
  }

  const uint64_t end = h.address + w.Size();
  const size_t last = w.Begin(hob::EndOfList);
  w.End(last);
  // The list end points at the closing block, the free addresses just past its 8 bytes: with
  // h.address 0x1000 and that block at offset 0x100, they become 0x1100 and 0x1108.
  w.Patch(endOfList, end);
  w.Patch(freeBottom, h.address + w.Size());
  w.Patch(freeTop, h.address + w.Size());
  // Checked last because the size is known only now; ending exactly at memoryTop still fits.
  if (h.address + w.Size() > h.memoryTop)
    throw std::invalid_argument("hand-off: the list does not fit its memory range");
  return w.Take();
}

} // namespace vb::firmware

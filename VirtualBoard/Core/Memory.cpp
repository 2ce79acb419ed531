// Memory in the engine's arena: the pool and the pages images allocate, and the board's own
// scratch memory, each a region of its own so that pool accounting stays exact.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "Base/Util.h"
#include "Core/Core.h"
#include "Core/Region.h"

namespace vb {

namespace {

constexpr uint64_t kPageSize = 4096;
constexpr uint64_t kPoolAlign = 8;
// Behind every pool block, so that a write past its end shows when it is freed.
constexpr uint64_t kPoolGuard = 16;
constexpr uint8_t kGuardByte = 0xFD;
// Fresh pool and pages hold this, freed pool that: code that relies on zeroed or still-valid
// memory reads garbage, as it would on a real core.
constexpr uint8_t kFreshByte = 0xAF;
constexpr uint8_t kFreedByte = 0xDF;
constexpr uint64_t kScratchAlign = 16;
// Guard bytes on either side of a scratch block.
constexpr uint64_t kScratchGuard = 64;
// Larger requests are refused outright rather than searched for.
constexpr uint64_t kLargestRequest = uint64_t{1} << 40;

// A size of zero counts as one, so every block takes up space and has its own address: RoundUp(0,
// 8) is 8 and RoundUp(13, 8) is 16.
uint64_t RoundUp(uint64_t size, uint64_t align) {
  return (std::max<uint64_t>(size, 1) + align - 1) / align * align;
}

// What a pool block of `size` bytes takes of the pool: the block rounded up, then its guard.
uint64_t PoolFootprint(uint64_t size) {
  return RoundUp(size, kPoolAlign) + kPoolGuard;
}

// Accepts 0 to 14 except 7 and 14, and everything from 0x70000000 up; 15 to 0x6FFFFFFF is refused.
bool ValidMemoryType(uint32_t type) {
  constexpr uint32_t Conventional = 7, Persistent = 14, Max = 15, OemFirst = 0x70000000;
  return type != Conventional && type != Persistent && (type < Max || type >= OemFirst);
}

std::string Hex(uint64_t v) {
  return Str("0x%llX", static_cast<unsigned long long>(v));
}

std::string Overrun(Addr address, const PoolBlock& block) {
  return Str("pool buffer %s of %llu bytes was written past its end", Hex(address).c_str(),
             static_cast<unsigned long long>(block.size));
}

} // namespace

// Needs the engine attached, and creates the regions that the allocators below draw on.
void Core::CarveArena() {
  const Addr base = engine_->ArenaBase();
  const uint64_t size = engine_->Arena().size();
  if (size < (16u << 20))
    throw std::logic_error("core: the engine's arena is too small");
  // Tables and handles first, then the pool, the pages and the board's scratch memory.
  const uint64_t tablesSize = 1u << 20, scratchSize = size / 8, poolSize = size / 4;
  // Pages get what the others leave, cut to whole pages. An arena of 16 MiB gives 1 MiB of tables,
  // 4 of pool, 9 of pages and 2 of scratch; the minimum size above keeps this subtraction from
  // wrapping.
  const uint64_t pagesSize = (size - tablesSize - scratchSize - poolSize) / kPageSize * kPageSize;
  tables_ = std::make_unique<Region>(base, tablesSize);
  poolRegion_ = std::make_unique<Region>(base + tablesSize, poolSize);
  pagesRegion_ = std::make_unique<Region>(base + tablesSize + poolSize, pagesSize);
  scratch_ = std::make_unique<Region>(base + tablesSize + poolSize + pagesSize, scratchSize);
}

// Turns an address the image sees into a host pointer; the address must lie within the arena.
uint8_t* Core::ArenaBytes(Addr address) {
  return engine_->Arena().data() + (address - engine_->ArenaBase());
}

// Starts at the requested size, not the rounded one, so a write one byte too far shows even inside
// the alignment padding.
bool Core::GuardIntact(Addr address, const PoolBlock& block) {
  const uint8_t* host = ArenaBytes(address);
  return std::all_of(host + block.size, host + PoolFootprint(block.size),
                     [](uint8_t b) { return b == kGuardByte; });
}

// ---------------------------------------------------------------------------------------------
// Pool

std::optional<Addr> Core::AllocatePool(uint64_t size, uint32_t memoryType) {
  if (!poolRegion_)
    throw std::logic_error("core: no engine attached");
  // Tested before the rounding, so the footprint cannot overflow.
  if (size > kLargestRequest)
    return std::nullopt;
  const uint64_t footprint = PoolFootprint(size);
  auto at = poolRegion_->Allocate(footprint, kPoolAlign);
  if (!at)
    return std::nullopt;
  uint8_t* host = ArenaBytes(*at);
  std::memset(host, kFreshByte, size);
  // Padding and guard are filled alike. A block of 13 bytes has a footprint of 32, of which the
  // last 19 are guard bytes.
  std::memset(host + size, kGuardByte, footprint - size);
  pool_[*at] = PoolBlock{*at, size, memoryType};
  ++poolAllocs_;
  return at;
}

// A second free of the same address ends up here as an unknown one, since the first erased its
// entry. A damaged guard is reported, but the block is still freed and the call succeeds.
uint32_t Core::FreePool(Addr address) {
  auto it = pool_.find(address);
  if (it == pool_.end()) {
    Defect(Str("FreePool of %s, which is not a pool allocation", Hex(address).c_str()));
    return status::InvalidParameter;
  }
  const PoolBlock block = it->second;
  if (!GuardIntact(address, block))
    Defect(Overrun(address, block));
  // Must be worked out exactly as in AllocatePool, because the region keeps no sizes of allocated
  // blocks and takes this one as given.
  const uint64_t footprint = PoolFootprint(block.size);
  std::memset(ArenaBytes(address), kFreedByte, footprint);
  poolRegion_->Free(address, footprint);
  pool_.erase(it);
  ++poolFrees_;
  return status::Success;
}

// Covers live blocks only; freed ones were checked by FreePool. Nothing is repaired, so a damaged
// block is reported again on each call.
size_t Core::CheckPool() {
  size_t damaged = 0;
  for (const auto& [address, block] : pool_)
    if (!GuardIntact(address, block)) {
      ++damaged;
      defects_.push_back(Overrun(address, block));
    }
  return damaged;
}

uint32_t Core::AllocatePoolCall(uint32_t memoryType, uint64_t size, Addr buffer) {
  if (!buffer || !ValidMemoryType(memoryType))
    return status::InvalidParameter;
  // Strike is reached only for calls with valid arguments and while failAllPool is off, so
  // rejected calls do not touch failPoolAt.
  const bool injected = faults_.failAllPool || faults_.failPoolAt.Strike();
  std::optional<Addr> at = injected ? std::nullopt : AllocatePool(size, memoryType);
  if (!at)
    return status::OutOfResources;
  engine_->WritePointer(buffer, *at);
  return status::Success;
}

// ---------------------------------------------------------------------------------------------
// Pages

uint32_t Core::AllocatePagesCall(uint32_t type, uint32_t memoryType, uint64_t pages, Addr memory) {
  // Each return goes through here, so failed requests are logged as well, with address 0.
  auto log = [&](Addr at, uint32_t s) {
    pagesLog_.push_back({true, at, pages, s});
    return s;
  };
  constexpr uint32_t AllocateAnyPages = 0, MaxAllocateType = 3;
  if (type >= MaxAllocateType || !memory || !ValidMemoryType(memoryType) || pages == 0)
    return log(0, status::InvalidParameter);
  // Types 1 and 2 are valid but not provided, hence Unsupported; 3 and above were refused as
  // invalid.
  if (type != AllocateAnyPages)
    return log(0, status::Unsupported);
  if (faults_.failPagesAt.Strike())
    return log(0, status::OutOfResources);
  std::optional<Addr> at;
  // Bounding the count first keeps the multiplication from overflowing: the limit is 2^40 / 4096,
  // or 2^28 pages.
  if (pages <= kLargestRequest / kPageSize)
    at = pagesRegion_->Allocate(pages * kPageSize, kPageSize);
  if (!at)
    return log(0, status::OutOfResources);
  std::memset(ArenaBytes(*at), kFreshByte, pages * kPageSize);
  pages_[*at] = pages;
  // Written as 64 bits whatever the pointer size, since UEFI defines a physical address as a
  // UINT64.
  engine_->WriteValue<uint64_t>(memory, *at);
  return log(*at, status::Success);
}

// Frees only a whole allocation, by its first address and exact count. Freeing 2 pages of a 4-page
// block gives NotFound and leaves all 4 allocated.
uint32_t Core::FreePagesCall(Addr memory, uint64_t pages) {
  auto it = pages_.find(memory);
  uint32_t s = status::NotFound;
  if (it != pages_.end() && it->second == pages) {
    pagesRegion_->Free(memory, pages * kPageSize);
    pages_.erase(it);
    s = status::Success;
  }
  pagesLog_.push_back({false, memory, pages, s});
  return s;
}

// ---------------------------------------------------------------------------------------------
// The board's scratch memory

Addr Core::AllocateScratch(uint64_t size) {
  if (!scratch_)
    throw std::logic_error("core: no engine attached");
  // For 20 bytes this is 64 + 32 + 64 = 160. The caller gets the address 64 bytes in, and the 76
  // bytes after the data are all guard.
  const uint64_t footprint = kScratchGuard + RoundUp(size, kScratchAlign) + kScratchGuard;
  auto at = scratch_->Allocate(footprint, kScratchAlign);
  if (!at)
    throw std::runtime_error(Str("core: board scratch memory exhausted (%llu bytes wanted)",
                                 static_cast<unsigned long long>(size)));
  uint8_t* host = ArenaBytes(*at);
  // The order matters: the guard pattern covers the whole footprint first, then the zeroes open up
  // just the requested bytes.
  std::memset(host, kGuardByte, footprint);
  std::memset(host + kScratchGuard, 0, size);
  const Addr block = *at + kScratchGuard;
  scratchBlocks_[block] = ScratchBlock{size, footprint};
  return block;
}

// Takes the address AllocateScratch returned and steps back over the front guard to the region's
// own. The guards are not looked at here, so damage shows only if CheckScratch runs while the
// block is live.
void Core::FreeScratch(Addr address) {
  auto it = scratchBlocks_.find(address);
  if (it == scratchBlocks_.end())
    throw std::logic_error(Str("core: %s is not board scratch memory", Hex(address).c_str()));
  scratch_->Free(address - kScratchGuard, it->second.footprint);
  scratchBlocks_.erase(it);
}

// Checks both sides of each live block, counting a block once even when both are damaged.
size_t Core::CheckScratch() {
  size_t damaged = 0;
  auto intact = [](const uint8_t* from, const uint8_t* to) {
    return std::all_of(from, to, [](uint8_t b) { return b == kGuardByte; });
  };
  for (const auto& [address, block] : scratchBlocks_) {
    const uint8_t* start = ArenaBytes(address - kScratchGuard);
    const uint8_t* data = start + kScratchGuard;
    const bool before = intact(start, data);
    const bool after = intact(data + block.size, start + block.footprint);
    if (before && after)
      continue;
    ++damaged;
    defects_.push_back(Str("caller's buffer %s of %llu bytes was written %s", Hex(address).c_str(),
                           static_cast<unsigned long long>(block.size),
                           !after && !before ? "before its start and past its end"
                           : !after          ? "past its end"
                                             : "before its start"));
  }
  return damaged;
}

} // namespace vb

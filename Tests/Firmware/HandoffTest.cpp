// The hand-off block list the board enters the firmware's DXE core with, walked as the core
// walks it: each block's type and length, the phase hand-off table's pointers into the list,
// and the blocks the core cannot start without.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "Platform/Handoff.h"

namespace vb::firmware {
namespace {

uint64_t Get(const std::vector<uint8_t>& b, size_t at, unsigned size) {
  uint64_t v = 0;
  for (unsigned i = 0; i < size; ++i)
    v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}

Handoff Sample() {
  Handoff h;
  h.address = 0x90000000;
  h.memoryBottom = 0x90000000;
  h.memoryTop = 0x90010000;
  h.systemMemory = {{0x90000000, 0x10000000}};
  h.core = {0x90010000, 0x2D000};
  h.coreEntry = 0x90016C79;
  h.coreFile = *Guid::Parse("D6A2CB7F-6A18-4E2F-B43B-9920A733700A");
  h.volumes = {{0x08000000, 0x183000}, {0x08190000, 0x10000}};
  return h;
}

struct Block {
  uint16_t type;
  size_t at, length;
};

std::vector<Block> Walk(const std::vector<uint8_t>& list) {
  std::vector<Block> blocks;
  for (size_t at = 0; at + 8 <= list.size();) {
    const Block b{static_cast<uint16_t>(Get(list, at, 2)), at, Get(list, at + 2, 2)};
    blocks.push_back(b);
    if (b.type == hob::EndOfList || b.length == 0)
      break;
    at += b.length;
  }
  return blocks;
}

TEST(Handoff, TheListWalksToItsEndThroughTheBlocksTheCoreNeeds) {
  const Handoff h = Sample();
  const std::vector<uint8_t> list = BuildHandoff(h);
  const std::vector<Block> blocks = Walk(list);
  std::vector<uint16_t> types;
  for (const auto& b : blocks) {
    types.push_back(b.type);
    EXPECT_EQ(b.length % 8, 0u) << "block at " << b.at;
  }
  EXPECT_EQ(types, (std::vector<uint16_t>{hob::Handoff, hob::Cpu, hob::ResourceDescriptor,
                                          hob::MemoryAllocation, hob::FirmwareVolume,
                                          hob::FirmwareVolume, hob::EndOfList}));
  ASSERT_EQ(blocks.back().at + blocks.back().length, list.size());

  // The phase hand-off table: version 9, its memory range, the end of the list and the free
  // memory behind it.
  EXPECT_EQ(Get(list, 8, 4), hob::HandoffVersion);
  EXPECT_EQ(Get(list, 16, 8), h.memoryTop);
  EXPECT_EQ(Get(list, 24, 8), h.memoryBottom);
  EXPECT_EQ(Get(list, 48, 8), h.address + blocks.back().at);
  EXPECT_EQ(Get(list, 40, 8), h.address + list.size());
  EXPECT_EQ(Get(list, 32, 8), h.address + list.size());

  // The processor's address space, the memory (present, initialised, tested), the core's module
  // with its file and entry, each volume.
  EXPECT_EQ(list[blocks[1].at + 8], 32);
  const size_t memory = blocks[2].at;
  EXPECT_EQ(Get(list, memory + 24, 4), hob::SystemMemory);
  EXPECT_EQ(Get(list, memory + 28, 4) & 0x7, 0x7u);
  EXPECT_EQ(Get(list, memory + 32, 8), 0x90000000u);
  EXPECT_EQ(Get(list, memory + 40, 8), 0x10000000u);
  const size_t module = blocks[3].at;
  EXPECT_EQ(0, std::memcmp(&list[module + 8], hob::AllocModule.bytes.data(), 16));
  EXPECT_EQ(Get(list, module + 24, 8), h.core.base);
  EXPECT_EQ(Get(list, module + 40, 4), hob::BootServicesCode);
  EXPECT_EQ(0, std::memcmp(&list[module + 48], h.coreFile.bytes.data(), 16));
  EXPECT_EQ(Get(list, module + 64, 8), h.coreEntry);
  EXPECT_EQ(Get(list, blocks[5].at + 8, 8), 0x08190000u);
  EXPECT_EQ(Get(list, blocks[5].at + 16, 8), 0x10000u);
}

TEST(Handoff, DescriptionsTheCoreCouldNotUseAreRefused) {
  struct Case {
    const char* what;
    void (*spoil)(Handoff&);
  };
  const Case cases[] = {
      {"no memory", [](Handoff& h) { h.systemMemory.clear(); }},
      {"list below its range", [](Handoff& h) { h.address = h.memoryBottom - 8; }},
      {"list above its range", [](Handoff& h) { h.address = h.memoryTop; }},
      {"list larger than its range", [](Handoff& h) { h.memoryTop = h.memoryBottom + 64; }},
  };
  for (const auto& c : cases) {
    Handoff h = Sample();
    c.spoil(h);
    EXPECT_THROW(BuildHandoff(h), std::invalid_argument) << c.what;
  }
}

} // namespace
} // namespace vb::firmware

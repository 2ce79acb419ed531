// The hand-off block list a DXE core is entered with, as a platform's DXE IPL builds it: the
// phase hand-off table, the board's memory, the memory the core itself and its stack occupy,
// the processor's address space and the firmware volumes to dispatch. Pure data: bytes for the
// address they are written at.
#pragma once

#include <cstdint>
#include <vector>

#include "Core/Guid.h"

namespace vb::firmware {

struct Handoff {
  uint64_t address = 0;                     // where the list is written; the free memory follows it
  uint64_t memoryBottom = 0, memoryTop = 0; // the memory the list and its free space lie in
  struct Range {
    uint64_t base = 0, length = 0;
  };
  std::vector<Range> systemMemory; // tested, initialised system memory
  Range core;                      // DxeCore's image
  uint64_t coreEntry = 0;
  Guid coreFile;                // DxeCore's file name
  Range stack;                  // the stack DxeCore is entered on
  std::vector<Range> allocated; // other memory in use (boot-services data)
  std::vector<Range> volumes;   // firmware volumes, in dispatch order
  uint8_t addressBits = 32;
};

// The list, its end marker included; throws std::invalid_argument for a description that the
// core could not use (no memory, the list outside its own range).
std::vector<uint8_t> BuildHandoff(const Handoff& handoff);

// Hand-off block types and what the list's walkers need.
namespace hob {
constexpr uint16_t Handoff = 1, MemoryAllocation = 2, ResourceDescriptor = 3, GuidExtension = 4,
                   FirmwareVolume = 5, Cpu = 6, EndOfList = 0xFFFF;
constexpr uint32_t HandoffVersion = 9;
constexpr uint32_t SystemMemory = 0;
// Present, initialised, tested; uncached, write-combining, write-through and write-back capable.
constexpr uint32_t TestedMemory = 0x1 | 0x2 | 0x4 | 0x400 | 0x800 | 0x1000 | 0x2000;
constexpr uint32_t BootServicesCode = 3, BootServicesData = 4;
extern const Guid AllocModule; // the memory allocation of the DXE core's module
extern const Guid AllocStack;
} // namespace hob

} // namespace vb::firmware

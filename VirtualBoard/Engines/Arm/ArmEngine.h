// The ARM engine: the shipped PE32 images, executed instruction by instruction. Its memory map
// and the settings that only it has.
#pragma once

#include <cstdint>
#include <memory>

#include "Base/Engine.h"

namespace vb {

class Bus;

namespace arm {
// The target's memory map.
// One SVC trap per service of Base/ServiceMap.h, then the return sentinel.
constexpr uint32_t ServicePage = 0x0FE00000;
constexpr uint32_t ServicePageSize = 0x2000;
constexpr uint32_t StackTop = 0x10000000;
constexpr uint32_t StackSize = 1u << 20;
constexpr uint32_t ImageBase = 0x10000000; // first image; each at a fresh 64 KiB-aligned base
constexpr uint32_t ImageLimit = 0x48000000;
constexpr uint32_t PeripheralBase = 0x48000000;
constexpr uint32_t PeripheralEnd = 0x4B000000;
constexpr uint32_t ArenaBase = 0x80000000;
constexpr uint32_t ArenaSize = 128u << 20;
constexpr uint64_t DefaultInstructionBudget = 200'000'000;
} // namespace arm

class ArmEngine : public Engine {
public:
  // Counting of instructions executed in the images (InstructionCount), off by default: it
  // slows every run.
  virtual void SetCounting(bool on) = 0;
  // Instructions one top-level call may execute before it ends as ImageStop::Kind::Budget.
  virtual void SetBudget(uint64_t instructions) = 0;
};

std::unique_ptr<ArmEngine> MakeArmEngine(Bus& bus, ServiceHost& host);

} // namespace vb

// The ARM engine: the shipped PE32 images, executed instruction by instruction. Its memory map
// and the settings that only it has.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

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
  // Instructions fast-forward took at once (polling loops jumped over, loops that move data run
  // by the engine itself), counted whether or not counting is on.
  virtual uint64_t FastForwardedInstructions() const = 0;
  // Instructions one top-level call may execute before it ends as ImageStop::Kind::Budget.
  virtual void SetBudget(uint64_t instructions) = 0;
  // Listens for a debugger (GDB remote protocol) on 127.0.0.1:port, 0 for a free port, and
  // waits for it before the first instruction the images run; returns the port. Messages for the
  // person at the debugger (where each image was loaded) go to `log`. Throws when it cannot
  // listen.
  virtual uint16_t Debug(uint16_t port, std::ostream& log) = 0;
  // The debugger's monitor commands beyond reset (qRcmd: gdb's `monitor ...`, LLDB's `process
  // plugin packet monitor ...`): what the board does with one, as the text to show.
  virtual void SetMonitor(std::function<std::string(std::string_view)> monitor) = 0;

  // For a platform whose images another firmware core loads (Platform/):
  // zero-filled memory at `base` (its RAM, its boot flash), which Read and Write reach too;
  virtual void MapMemory(uint32_t base, uint32_t size, bool writable) = 0;
  // a page of service entries of its own at `base`: entry n (base + 4n, Thumb) reaches
  // host.Serve(n);
  virtual void MapTraps(uint32_t base, unsigned count, ServiceHost& host) = 0;
  // an image that core loaded, so that reports, the bus trace and the debugger name it; `map`
  // may be empty.
  virtual void AddImage(const std::string& name, uint32_t base, uint32_t size, uint32_t entry,
                        const std::filesystem::path& map) = 0;
  // Calls `written` with the value each time the images write a 32-bit word at `address` (a
  // table another core keeps), before the write lands.
  virtual void WatchWrites(uint32_t address, std::function<void(uint32_t)> written) = 0;
};

std::unique_ptr<ArmEngine> MakeArmEngine(Bus& bus, ServiceHost& host);

} // namespace vb

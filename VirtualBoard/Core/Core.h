// A small DXE core: handle database, boot services, task priority levels, pool and pages, the
// virtual clock and the platform's own protocols (CPU architecture, hardware interrupts), served
// to whichever engine runs the images.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Core/Clock.h"
#include "Core/Guid.h"
#include "Engines/Engine.h"

namespace vb {

class Bus;

// Canonical 32-bit status values, as both engines report them.
namespace status {
constexpr uint32_t Success = 0;
constexpr uint32_t InvalidParameter = 0x80000002;
constexpr uint32_t Unsupported = 0x80000003;
constexpr uint32_t DeviceError = 0x80000007;
constexpr uint32_t OutOfResources = 0x80000009;
constexpr uint32_t NotFound = 0x8000000E;
constexpr uint32_t Timeout = 0x80000012;
constexpr uint32_t AlreadyStarted = 0x80000014;
std::string Name(uint32_t status); // "EFI_SUCCESS", "EFI_NOT_FOUND", or "0x80000019"
} // namespace status

struct ProtocolEntry {
  Guid guid;
  Addr interface;
};

struct HandleEntry {
  Addr handle;
  std::string owner; // image that created it, or "core"
  std::vector<ProtocolEntry> protocols;
};

struct PoolBlock {
  Addr address;
  uint64_t size;
  uint32_t memoryType;
};

struct TplChange {
  uint8_t from, to;
};

struct MemoryAttributeCall {
  uint64_t base, length, attributes;
  uint32_t status;
};

// Failure injection: each field, when set, makes the named call fail.
struct CoreFaults {
  // Fail the n-th AllocatePool from now (1 = the next one); 0 = never.
  unsigned failPoolAt = 0;
  bool failAllPool = false;
  unsigned failPagesAt = 0;
  std::set<Guid> locateFails;        // LocateProtocol of these GUIDs returns EFI_NOT_FOUND
  uint32_t setMemoryAttributesStatus = 0;
  // Hardware-interrupt protocol members by number (register 0, enable 1, disable 2,
  // state 3, end of interrupt 4): the status each returns instead of doing its work.
  std::map<unsigned, uint32_t> interruptFails;
  bool noDxeServicesTable = false;   // leave the DXE services entry out of the system table
  bool noCpuArchProtocol = false;    // do not install the CPU architectural protocol
  bool noInterruptProtocol = false;  // do not install the hardware-interrupt protocol
};

struct ImageResult {
  enum class State { Started, Failed, Halted, Faulted, NotStarted };
  std::string name;
  State state = State::NotStarted;
  uint32_t status = 0;              // entry status (Started or Failed)
  std::string report;               // why it halted or faulted
  std::vector<Guid> waitingFor;     // NotStarted: the dependencies that never held
  Addr imageHandle = 0;
};

class Core final : public ServiceHost {
public:
  Core(Bus& bus, VirtualClock& clock);
  ~Core() override;

  // Builds the system table, the service tables and the platform protocols in the engine's
  // memory. Called once, before any image is loaded.
  void AttachEngine(Engine& engine);
  Engine& engine() { return *engine_; }
  Bus& bus() { return bus_; }
  VirtualClock& clock() { return clock_; }
  CoreFaults& faults() { return faults_; }
  Addr SystemTable() const { return systemTable_; }

  // ServiceHost
  uint64_t Serve(unsigned service, ArgReader& args) override;
  bool ReturnsStatus(unsigned service) const override;

  // Handle database.
  const std::vector<HandleEntry>& Handles() const { return handles_; }
  std::optional<Addr> Locate(const Guid& protocol) const;
  std::vector<Addr> HandlesWith(const Guid& protocol) const;
  // Installs from the board's side (a platform protocol); returns the status.
  uint32_t Install(Addr& handle, const Guid& protocol, Addr interface, std::string owner);

  // Memory, in target addresses.
  std::optional<Addr> AllocatePool(uint64_t size, uint32_t memoryType = 4);
  uint32_t FreePool(Addr address);
  const std::map<Addr, PoolBlock>& Pool() const { return pool_; }
  // Board-side memory for clients and tests (argument buffers, out-parameters). Never part of
  // the pool an image sees, so pool accounting stays exact.
  Addr AllocateScratch(uint64_t size);
  uint64_t PoolAllocations() const { return poolAllocs_; }
  uint64_t PoolFrees() const { return poolFrees_; }
  struct PagesCall {
    bool allocate;
    Addr address;
    uint64_t pages;
    uint32_t status;
  };
  const std::vector<PagesCall>& PagesLog() const { return pagesLog_; }

  // Task priority level.
  uint8_t Tpl() const { return tpl_; }
  const std::vector<TplChange>& TplLog() const { return tplLog_; }

  // Board time: Stall moves it; RunFor moves it and dispatches interrupts as they fall due.
  void RunFor(uint64_t ns);
  const std::vector<uint64_t>& Stalls() const { return stalls_; } // microseconds, in order

  // CPU architectural protocol.
  const std::vector<MemoryAttributeCall>& MemoryAttributeCalls() const { return memAttr_; }

  // Hardware-interrupt protocol: models drive their lines; the dispatcher calls the handler the
  // image registered for each pending enabled source and then ends the interrupt.
  void SetInterruptLine(unsigned source, bool level);
  void DispatchInterrupts();
  struct InterruptSource {
    Addr handler = 0;
    bool enabled = false;
    bool line = false;
    uint64_t dispatched = 0;
    uint64_t ended = 0;
  };
  const std::map<unsigned, InterruptSource>& InterruptSources() const { return sources_; }
  struct InterruptCall {
    unsigned member; // as CoreFaults::interruptFails
    uint64_t source;
    uint32_t status;
  };
  const std::vector<InterruptCall>& InterruptCalls() const { return interruptCalls_; }

  // Images. Start runs the entry glue of one image now; Dispatch starts a list in the order
  // their dependency expressions allow (or exactly as given with inOrder).
  ImageResult Start(const ImageFiles& files);
  std::vector<ImageResult> Dispatch(const std::vector<ImageFiles>& images, bool inOrder);
  const std::map<std::string, LoadedImage>& Loaded() const { return loaded_; }
  // Human-readable name of a protocol GUID the board knows, else the GUID text.
  static std::string ProtocolName(const Guid& guid);

private:
  // (implementation detail left to Core.cpp)
  Bus& bus_;
  VirtualClock& clock_;
  Engine* engine_ = nullptr;
  CoreFaults faults_;
  Addr systemTable_ = 0;
  std::vector<HandleEntry> handles_;
  std::map<Addr, PoolBlock> pool_;
  uint64_t poolAllocs_ = 0, poolFrees_ = 0;
  std::vector<PagesCall> pagesLog_;
  uint8_t tpl_ = 4;
  std::vector<TplChange> tplLog_;
  std::vector<uint64_t> stalls_;
  std::vector<MemoryAttributeCall> memAttr_;
  std::map<unsigned, InterruptSource> sources_;
  std::vector<InterruptCall> interruptCalls_;
  std::map<std::string, LoadedImage> loaded_;
  std::string currentImage_;
  bool dispatching_ = false;
};

} // namespace vb

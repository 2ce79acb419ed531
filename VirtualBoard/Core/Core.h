// A small DXE core: handle database, boot services, task priority levels, pool and pages, the
// virtual clock and the platform's own protocols (CPU architecture, hardware interrupts), served
// to whichever engine runs the images.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "Base/Clock.h"
#include "Base/Engine.h"
#include "Base/Strikes.h"
#include "Core/Guid.h"
#include "Core/Status.h"

namespace vb {

class Bus;

namespace service {
enum class Table : uint8_t;
}

// Task priority levels.
namespace tpl {
constexpr uint8_t Application = 4, Callback = 8, Notify = 16, HighLevel = 31;
}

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

// Failure injection: each field, when set, makes the named call fail. A platform protocol that
// "is not there" is a LocateProtocol failure: put its GUID in locateFails.
struct CoreFaults {
  // Fail the n-th AllocatePool an image makes from now (1 = the next one).
  Countdowns failPoolAt;
  bool failAllPool = false;
  // Likewise for AllocatePages.
  Countdowns failPagesAt;
  std::set<Guid> locateFails; // LocateProtocol of these GUIDs returns EFI_NOT_FOUND
  // An image's installation of one of these GUIDs returns the status and installs nothing.
  std::map<Guid, uint32_t> installFails;
  uint32_t setMemoryAttributesStatus = 0;
  // Hardware-interrupt protocol members by slot (service::interrupt::...): the status each
  // returns instead of doing its work.
  std::map<unsigned, uint32_t> interruptFails;
  // The slots of the members a driver calls, for those that name them without the firmware's
  // table layout (the fault registry).
  static unsigned RegisterInterruptSourceSlot();
  static unsigned EnableInterruptSourceSlot();
  // Leave the DXE services entry out of the system table, from the next Start on.
  bool noDxeServicesTable = false;
};

struct ImageResult {
  // NotLoaded: the engine refused the files, or the dependency expression could not be read or
  // is malformed (report says why); status EFI_LOAD_ERROR.
  enum class State { Started, Failed, Halted, Faulted, NotStarted, NotLoaded };
  std::string name;
  State state = State::NotStarted;
  uint32_t status = 0;          // entry status (Started or Failed)
  std::string report;           // why it halted, faulted, was not loaded or was not started
  std::vector<Guid> waitingFor; // NotStarted: the dependencies that never held
  Addr imageHandle = 0;
  std::vector<StackFrame> backtrace; // Halted or Faulted: where, when the engine could tell
};
const char* StateName(ImageResult::State state); // "started", "failed", ...

class Core final : public ServiceHost {
public:
  // Interrupt sources the platform's interrupt controller has.
  static constexpr unsigned InterruptSourceCount = 160;
  // Dispatches of one source in a row, its line still high each time the handler returned,
  // before the dispatcher gives up on it for that round and reports it.
  static constexpr unsigned InterruptStormBound = 10;

  Core(Bus& bus, VirtualClock& clock);
  ~Core() override;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Builds the system table, the service tables and the platform protocols in the engine's
  // memory. Called once, before any image is loaded.
  void AttachEngine(Engine& engine);
  Engine& engine() { return *engine_; }
  Bus& bus() { return bus_; }
  VirtualClock& clock() { return clock_; }
  CoreFaults& faults() { return faults_; }
  Addr SystemTable() const { return systemTable_; }
  Addr BootServices() const { return bootServices_; }
  Addr RuntimeServices() const { return runtimeServices_; }
  Addr DxeServices() const { return dxeServices_; }
  Addr CpuArchProtocol() const { return cpuArch_; }
  Addr InterruptProtocol() const { return hwInterrupt_; }

  // Where the console text comes from (the UART transcript); a halted image's report is what it
  // added to it.
  void SetConsoleSource(std::function<std::string()> source) { console_ = std::move(source); }

  // ServiceHost, by the numbers of Base/ServiceMap.h.
  uint64_t Serve(unsigned number, ArgReader& args) override;
  bool ReturnsStatus(unsigned number) const override;
  uint64_t Stall(uint64_t microseconds) override;

  // Misuse of the core that an image got away with (a free of memory it does not own, a pool
  // buffer written past its end, a level left raised): each a readable sentence, in order.
  const std::vector<std::string>& Defects() const { return defects_; }

  // Handle database.
  const std::vector<HandleEntry>& Handles() const { return handles_; }
  const HandleEntry* FindHandle(Addr handle) const;
  // The interface installed first under this GUID.
  std::optional<Addr> Locate(const Guid& protocol) const;
  std::vector<Addr> HandlesWith(const Guid& protocol) const;
  // ReinstallProtocolInterface calls that replaced an interface.
  unsigned Reinstalls() const { return reinstalls_; }
  // Installs from the board's side (a platform protocol); a handle of 0 makes a new one.
  // Returns the status.
  uint32_t Install(Addr& handle, const Guid& protocol, Addr interface, std::string owner);

  // Memory, in target addresses.
  std::optional<Addr> AllocatePool(uint64_t size, uint32_t memoryType = 4);
  uint32_t FreePool(Addr address);
  const std::map<Addr, PoolBlock>& Pool() const { return pool_; }
  // Checks the guard bytes behind every live pool block; damage is added to Defects. Returns
  // the number of damaged blocks found.
  size_t CheckPool();
  // Board-side memory for clients and tests (argument buffers, out-parameters). Never part of
  // the pool an image sees, so pool accounting stays exact. Zero-filled.
  // Each block lies between guard bytes, so that an image writing past a caller's buffer
  // (either way) is seen by CheckScratch.
  Addr AllocateScratch(uint64_t size);
  void FreeScratch(Addr address);
  // Checks the guards around every scratch block; damage is added to Defects. Returns the
  // number of damaged blocks.
  size_t CheckScratch();
  uint64_t PoolAllocations() const { return poolAllocs_; }
  uint64_t PoolFrees() const { return poolFrees_; }
  struct PagesCall {
    bool allocate;
    Addr address;
    uint64_t pages;
    uint32_t status;
  };
  const std::vector<PagesCall>& PagesLog() const { return pagesLog_; }
  // Live page allocations: base -> number of pages.
  const std::map<Addr, uint64_t>& Pages() const { return pages_; }

  // Task priority level.
  uint8_t Tpl() const { return tpl_; }
  const std::vector<TplChange>& TplLog() const { return tplLog_; }

  // Board time: Stall moves it; RunFor moves it and dispatches interrupts as they fall due.
  void RunFor(uint64_t ns);
  // Every Stall's microseconds, in order.
  const std::vector<uint64_t>& Stalls() const;

  // CPU architectural protocol.
  const std::vector<MemoryAttributeCall>& MemoryAttributeCalls() const { return memAttr_; }

  // Hardware-interrupt protocol: models drive their lines; the dispatcher calls the handler the
  // image registered for each pending enabled source and then ends the interrupt.
  void SetInterruptLine(unsigned source, bool level);
  void DispatchInterrupts();
  // Interrupts at the processor, as the CPU architectural protocol's EnableInterrupt and
  // DisableInterrupt leave them (masked from the start). While they are enabled and the level is
  // below TPL_HIGH_LEVEL, a pending enabled source interrupts an image call at the next
  // instruction on the ARM engine (TakeInterrupt); otherwise sources wait for a dispatch between
  // calls.
  bool CpuInterruptsEnabled() const { return cpuInterrupts_; }
  void SetCpuInterrupts(bool enabled);
  void TakeInterrupt() override;
  bool InterruptPending() const override;
  struct InterruptSource {
    Addr handler = 0;
    bool enabled = false;
    bool line = false;
    uint64_t dispatched = 0; // handler calls
    uint64_t ended = 0;      // completions at the controller (dispatcher and EndOfInterrupt)
    uint64_t storms = 0;     // rounds given up because the line never dropped
  };
  const std::map<unsigned, InterruptSource>& InterruptSources() const { return sources_; }
  struct InterruptCall {
    unsigned member; // as CoreFaults::interruptFails
    uint64_t source;
    uint32_t status;
    size_t traceIndex; // bus trace length at the call: orders it among register accesses
  };
  const std::vector<InterruptCall>& InterruptCalls() const { return interruptCalls_; }

  // The firmware core's timer notify function (service::board::TimerNotify): each call as it
  // arrived.
  struct TimerNotifyCall {
    uint64_t period;   // the argument, in 100 ns units
    uint8_t tpl;       // the level it was called at
    uint64_t timeNs;   // board time of the call
    size_t traceIndex; // bus trace length at the call: later accesses follow it
  };
  const std::vector<TimerNotifyCall>& TimerNotifyCalls() const { return timerNotifyCalls_; }

  // Images. Start runs the entry glue of one image now; Dispatch starts a list in the order
  // their dependency expressions allow (or exactly as given with inOrder). A halted or faulted
  // image ends a dispatch: the processor does not come back from it.
  ImageResult Start(const ImageFiles& files);
  std::vector<ImageResult> Dispatch(const std::vector<ImageFiles>& images, bool inOrder);
  // Loaded images by name; a second load of the same name is kept as "Name#2", and so on.
  const std::map<std::string, LoadedImage>& Loaded() const { return loaded_; }
  // What the firmware does when asked to unload an image: call the unload function its loaded
  // image protocol names, or EFI_UNSUPPORTED when there is none; EFI_INVALID_PARAMETER for a
  // handle that is no image.
  uint32_t UnloadImage(Addr imageHandle);
  // The loaded image protocol on an image handle, or 0.
  Addr LoadedImageProtocol(Addr imageHandle) const;
  // Human-readable name of a protocol GUID the board knows, else the GUID text.
  static std::string ProtocolName(const Guid& guid);

private:
  class Region;
  struct ImageRecord {
    std::string name;
    Addr loadedImage;
  };
  // Where the fields of EFI_LOADED_IMAGE_PROTOCOL lie for the engine's pointer size.
  struct LoadedImageLayout {
    uint32_t size = 0, revision = 0, systemTable = 0, imageBase = 0, imageSize = 0, codeType = 0,
             dataType = 0, unload = 0;
  };

  // Service calls (Core.cpp).
  uint64_t ServeBoot(unsigned slot, ArgReader& args);
  uint64_t ServeCpu(unsigned member, ArgReader& args);
  [[noreturn]] void Refuse(const std::string& what) const;
  void Defect(std::string what);
  uint32_t RaiseTpl(uint64_t level);
  void RestoreTpl(uint64_t level);

  // Tables (Tables.cpp).
  void BuildTables();
  Addr NewTable(uint32_t bytes);
  void WriteHeader(Addr table, uint64_t signature, uint32_t bytes);
  // A services table: the header, then one entry for each member of the table in the map.
  Addr BuildServicesTable(service::Table which, uint64_t signature);
  void PointMembersAt(Addr table, service::Table which, std::span<const uint32_t> slots);
  void SealTable(Addr table, uint32_t size);
  void UpdateConfigurationTable();

  // Memory (Memory.cpp).
  void CarveArena();
  uint8_t* ArenaBytes(Addr address);
  bool GuardIntact(Addr address, const PoolBlock& block);
  uint32_t AllocatePagesCall(uint32_t type, uint32_t memoryType, uint64_t pages, Addr memory);
  uint32_t FreePagesCall(Addr memory, uint64_t pages);
  uint32_t AllocatePoolCall(uint32_t memoryType, uint64_t size, Addr buffer);

  // Handle database (Handles.cpp).
  uint32_t InstallCall(Addr handleVariable, Addr protocol, uint64_t interfaceType, Addr interface);
  uint32_t InstallMultipleCall(ArgReader& args);
  uint32_t ReinstallCall(Addr handle, Addr protocol, Addr oldInterface, Addr newInterface);
  uint32_t HandleProtocolCall(Addr handle, Addr protocol, Addr interface);
  uint32_t LocateProtocolCall(Addr protocol, Addr registration, Addr interface);
  Guid ReadGuid(Addr address);
  Addr NewHandle(std::string owner);
  HandleEntry* MutableHandle(Addr handle);
  bool Installed(const Guid& guid) const;
  void InstallOn(HandleEntry& entry, const Guid& guid, Addr interface);
  std::string Owner() const;

  // Interrupt controller (Interrupts.cpp).
  uint64_t ServeInterrupt(unsigned member, ArgReader& args);
  bool InterruptDeliverable() const;
  // Calls the handler of every deliverable source; `masked` drops the processor's interrupts
  // while a handler runs, as the exception entry does.
  void RunHandlers(bool masked);
  uint32_t InterruptMember(unsigned member, uint64_t source, std::function<uint32_t()> work);
  // A Stall of `ns` that moves from event to event and takes each interrupt as it falls due, as
  // the processor does while it counts the time with interrupts enabled.
  void StallTakingInterrupts(uint64_t ns);

  // Images (Images.cpp).
  std::string ConsoleText() const;

  Bus& bus_;
  VirtualClock& clock_;
  Engine* engine_ = nullptr;
  CoreFaults faults_;
  std::function<std::string()> console_;
  std::vector<std::string> defects_;
  unsigned serving_ = 0; // service calls in progress
  uint8_t tpl_ = tpl::Application;
  std::vector<TplChange> tplLog_;
  // The stalls as runs of equal ones (a bounded wait makes tens of thousands in a row), and
  // Stalls()'s list of them, made when asked.
  struct StallRun {
    uint64_t us, count;
  };
  std::vector<StallRun> stallRuns_;
  uint64_t stallCount_ = 0;
  mutable std::vector<uint64_t> stalls_;
  std::vector<MemoryAttributeCall> memAttr_;
  std::vector<TimerNotifyCall> timerNotifyCalls_;

  // Target memory: tables and handles, the pool, pages, and the board's scratch memory.
  std::unique_ptr<Region> tables_, poolRegion_, pagesRegion_, scratch_;
  std::map<Addr, PoolBlock> pool_;
  std::map<Addr, uint64_t> pages_;
  struct ScratchBlock {
    uint64_t size, footprint; // as asked for; with its guards
  };
  std::map<Addr, ScratchBlock> scratchBlocks_; // by the address handed out
  uint64_t poolAllocs_ = 0, poolFrees_ = 0;
  std::vector<PagesCall> pagesLog_;

  // Tables.
  Addr systemTable_ = 0, bootServices_ = 0, runtimeServices_ = 0, dxeServices_ = 0;
  Addr configurationTable_ = 0, cpuArch_ = 0, hwInterrupt_ = 0;
  uint32_t systemTableSize_ = 0, numberOfTableEntriesOffset_ = 0;
  LoadedImageLayout loadedImage_;

  // Handle database.
  std::vector<HandleEntry> handles_;
  unsigned reinstalls_ = 0;
  struct Installation {
    Guid guid;
    Addr handle, interface;
  };
  std::vector<Installation> installOrder_;

  // Interrupt controller.
  std::map<unsigned, InterruptSource> sources_;
  std::vector<InterruptCall> interruptCalls_;
  bool dispatching_ = false;
  bool cpuInterrupts_ = false;

  // Images.
  std::map<std::string, LoadedImage> loaded_;
  std::map<Addr, ImageRecord> images_; // by image handle
  std::string currentImage_;
};

} // namespace vb

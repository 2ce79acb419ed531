#include "Core/Core.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <Protocol/Cpu.h>
#include <Protocol/HardwareInterrupt.h>
#include <Uefi.h>

#include "Base/Files.h"
#include "Core/Depex.h"
#include "Soc/Bus.h"
#include "Util.h"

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

constexpr uint64_t kSystemTableSignature = 0x5453595320494249;     // "IBI SYST"
constexpr uint64_t kBootServicesSignature = 0x56524553544F4F42;    // "BOOTSERV"
constexpr uint64_t kRuntimeServicesSignature = 0x56524553544E5552; // "RUNTSERV"
constexpr uint64_t kDxeServicesSignature = 0x565245535F455844;     // "DXE_SERV"
constexpr uint32_t kUefiRevision = (2u << 16) | 70u;
constexpr uint32_t kLoadedImageRevision = 0x1000;
constexpr uint32_t kMaxInstallPairs = 64;
constexpr unsigned kSameTimeBound = 1000;
// A dependency expression of this size would name thousands of protocols: not one of ours.
constexpr uint64_t kMaxDepexSize = 64 * 1024;

constexpr std::array<const char*, 44> kBootServiceNames = {
    "RaiseTPL",
    "RestoreTPL",
    "AllocatePages",
    "FreePages",
    "GetMemoryMap",
    "AllocatePool",
    "FreePool",
    "CreateEvent",
    "SetTimer",
    "WaitForEvent",
    "SignalEvent",
    "CloseEvent",
    "CheckEvent",
    "InstallProtocolInterface",
    "ReinstallProtocolInterface",
    "UninstallProtocolInterface",
    "HandleProtocol",
    "Reserved",
    "RegisterProtocolNotify",
    "LocateHandle",
    "LocateDevicePath",
    "InstallConfigurationTable",
    "LoadImage",
    "StartImage",
    "Exit",
    "UnloadImage",
    "ExitBootServices",
    "GetNextMonotonicCount",
    "Stall",
    "SetWatchdogTimer",
    "ConnectController",
    "DisconnectController",
    "OpenProtocol",
    "CloseProtocol",
    "OpenProtocolInformation",
    "ProtocolsPerHandle",
    "LocateHandleBuffer",
    "LocateProtocol",
    "InstallMultipleProtocolInterfaces",
    "UninstallMultipleProtocolInterfaces",
    "CalculateCrc32",
    "CopyMem",
    "SetMem",
    "CreateEventEx",
};

constexpr std::array<const char*, 14> kRuntimeServiceNames = {
    "GetTime",
    "SetTime",
    "GetWakeupTime",
    "SetWakeupTime",
    "SetVirtualAddressMap",
    "ConvertPointer",
    "GetVariable",
    "GetNextVariableName",
    "SetVariable",
    "GetNextHighMonotonicCount",
    "ResetSystem",
    "UpdateCapsule",
    "QueryCapsuleCapabilities",
    "QueryVariableInfo",
};

constexpr std::array<const char*, 18> kDxeServiceNames = {
    "AddMemorySpace",
    "AllocateMemorySpace",
    "FreeMemorySpace",
    "RemoveMemorySpace",
    "GetMemorySpaceDescriptor",
    "SetMemorySpaceAttributes",
    "GetMemorySpaceMap",
    "AddIoSpace",
    "AllocateIoSpace",
    "FreeIoSpace",
    "RemoveIoSpace",
    "GetIoSpaceDescriptor",
    "GetIoSpaceMap",
    "Dispatch",
    "Schedule",
    "Trust",
    "ProcessFirmwareVolume",
    "SetMemorySpaceCapabilities",
};

constexpr std::array<const char*, 8> kCpuMemberNames = {
    "FlushDataCache", "EnableInterrupt",          "DisableInterrupt", "GetInterruptState",
    "Init",           "RegisterInterruptHandler", "GetTimerValue",    "SetMemoryAttributes",
};

// The slot numbers come from the firmware's own table layouts.
constexpr unsigned kCpuBase = 100, kCpuMembers = CpuSlotCount,
                   kCpuSetMemoryAttributes = CpuSetMemoryAttributes;
constexpr unsigned kInterruptBase = 200, kInterruptMembers = HwIntSlotCount;
constexpr unsigned kRuntimeBase = 300;

// Offsets of a structure laid out as the target's compiler lays it out: each member at its
// natural alignment, the whole rounded up to the largest.
class Layout {
public:
  explicit Layout(unsigned pointerSize) : ptr_(pointerSize) {}
  uint32_t Field(uint32_t size, uint32_t align) {
    size_ = (size_ + align - 1) / align * align;
    uint32_t at = size_;
    size_ += size;
    align_ = std::max(align_, align);
    return at;
  }
  uint32_t U32() { return Field(4, 4); }
  uint32_t U64() { return Field(8, 8); }
  uint32_t Ptr() { return Field(ptr_, ptr_); }
  uint32_t Guid() { return Field(16, 4); }
  // EFI_TABLE_HEADER: Signature, Revision, HeaderSize, CRC32, Reserved.
  uint32_t Header() {
    uint32_t at = U64();
    U32();
    U32();
    U32();
    U32();
    return at;
  }
  uint32_t Size() const { return (size_ + align_ - 1) / align_ * align_; }

private:
  uint32_t ptr_;
  uint32_t size_ = 0, align_ = 1;
};

bool ValidMemoryType(uint32_t type) {
  constexpr uint32_t Conventional = 7, Persistent = 14, Max = 15, OemFirst = 0x70000000;
  return type != Conventional && type != Persistent && (type < Max || type >= OemFirst);
}

uint32_t Crc32(std::span<const uint8_t> data) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t byte : data) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

std::string Hex(uint64_t v) {
  return Str("0x%llX", static_cast<unsigned long long>(v));
}

} // namespace

namespace status {
std::string Name(uint32_t status) {
  static constexpr std::array<const char*, 25> errors = {
      nullptr,
      "EFI_LOAD_ERROR",
      "EFI_INVALID_PARAMETER",
      "EFI_UNSUPPORTED",
      "EFI_BAD_BUFFER_SIZE",
      "EFI_BUFFER_TOO_SMALL",
      "EFI_NOT_READY",
      "EFI_DEVICE_ERROR",
      "EFI_WRITE_PROTECTED",
      "EFI_OUT_OF_RESOURCES",
      "EFI_VOLUME_CORRUPTED",
      "EFI_VOLUME_FULL",
      "EFI_NO_MEDIA",
      "EFI_MEDIA_CHANGED",
      "EFI_NOT_FOUND",
      "EFI_ACCESS_DENIED",
      "EFI_NO_RESPONSE",
      "EFI_NO_MAPPING",
      "EFI_TIMEOUT",
      "EFI_NOT_STARTED",
      "EFI_ALREADY_STARTED",
      "EFI_ABORTED",
      "EFI_ICMP_ERROR",
      "EFI_TFTP_ERROR",
      "EFI_PROTOCOL_ERROR",
  };
  static constexpr std::array<const char*, 5> warnings = {
      "EFI_SUCCESS", "EFI_WARN_UNKNOWN_GLYPH", "EFI_WARN_DELETE_FAILURE", "EFI_WARN_WRITE_FAILURE",
      "EFI_WARN_BUFFER_TOO_SMALL"};
  const uint32_t code = status & 0x7FFFFFFF;
  if ((status & 0x80000000u) && code > 0 && code < errors.size())
    return errors[code];
  if (!(status & 0x80000000u) && code < warnings.size())
    return warnings[code];
  return Str("0x%08X", status);
}
} // namespace status

const char* StateName(ImageResult::State state) {
  switch (state) {
  case ImageResult::State::Started:
    return "started";
  case ImageResult::State::Failed:
    return "failed";
  case ImageResult::State::Halted:
    return "halted";
  case ImageResult::State::Faulted:
    return "faulted";
  case ImageResult::State::NotStarted:
    return "not started";
  case ImageResult::State::NotLoaded:
    return "not loaded";
  }
  return "?";
}

// A stretch of the arena handed out first-fit, with neighbours merged again on free.
class Core::Region {
public:
  Region(Addr base, uint64_t size) : base_(base), size_(size) { free_[base] = size; }

  std::optional<Addr> Allocate(uint64_t size, uint64_t align) {
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      const Addr start = it->first, end = it->first + it->second;
      const Addr at = (start + align - 1) / align * align;
      if (at > end || end - at < size)
        continue;
      free_.erase(it);
      if (at > start)
        free_[start] = at - start;
      if (at + size < end)
        free_[at + size] = end - (at + size);
      return at;
    }
    return std::nullopt;
  }

  void Free(Addr at, uint64_t size) {
    auto next = free_.lower_bound(at);
    if (next != free_.end() && at + size == next->first) {
      size += next->second;
      next = free_.erase(next);
    }
    if (next != free_.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second == at) {
        prev->second += size;
        return;
      }
    }
    free_[at] = size;
  }

  bool Contains(Addr at) const { return at >= base_ && at - base_ < size_; }

private:
  Addr base_;
  uint64_t size_;
  std::map<Addr, uint64_t> free_;
};

namespace {
// Counts a service call in progress for as long as it runs.
struct Serving {
  explicit Serving(unsigned& depth) : depth(depth) { ++depth; }
  ~Serving() { --depth; }
  unsigned& depth;
};
} // namespace

Core::Core(Bus& bus, VirtualClock& clock) : bus_(bus), clock_(clock) {
  bus_.SetTplSource([this] { return tpl_; });
}

Core::~Core() {
  bus_.SetTplSource(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Tables

void Core::AttachEngine(Engine& engine) {
  if (engine_)
    throw std::logic_error("core: an engine is already attached");
  engine_ = &engine;
  const unsigned ptr = engine.PointerSize();
  const Addr base = engine.ArenaBase();
  const uint64_t size = engine.Arena().size();
  if (size < (16u << 20))
    throw std::logic_error("core: the engine's arena is too small");

  // Tables and handles first, then the pool, the pages and the board's scratch memory.
  const uint64_t tablesSize = 1u << 20, scratchSize = size / 8, poolSize = size / 4;
  const uint64_t pagesSize = (size - tablesSize - scratchSize - poolSize) / kPageSize * kPageSize;
  tables_ = std::make_unique<Region>(base, tablesSize);
  poolRegion_ = std::make_unique<Region>(base + tablesSize, poolSize);
  pagesRegion_ = std::make_unique<Region>(base + tablesSize + poolSize, pagesSize);
  scratch_ = std::make_unique<Region>(base + tablesSize + poolSize + pagesSize, scratchSize);

  auto table = [&](uint32_t bytes) {
    Addr at = *tables_->Allocate(bytes, 16);
    std::vector<uint8_t> zero(bytes, 0);
    engine.Write(at, zero);
    return at;
  };
  auto header = [&](Addr at, uint64_t signature, uint32_t bytes) {
    engine.WriteValue<uint64_t>(at, signature);
    engine.WriteValue<uint32_t>(at + 8, kUefiRevision);
    engine.WriteValue<uint32_t>(at + 12, bytes);
  };

  // Boot services: the header, then one pointer per slot.
  Layout bs(ptr);
  bs.Header();
  std::array<uint32_t, BsSlotCount> bsSlots{};
  for (auto& slot : bsSlots)
    slot = bs.Ptr();
  bootServices_ = table(bs.Size());
  header(bootServices_, kBootServicesSignature, bs.Size());
  for (unsigned i = 0; i < BsSlotCount; ++i)
    engine.WritePointer(bootServices_ + bsSlots[i], engine.ServiceEntry(i));
  SealTable(bootServices_, bs.Size());

  Layout rt(ptr);
  rt.Header();
  std::array<uint32_t, kRuntimeServiceNames.size()> rtSlots{};
  for (auto& slot : rtSlots)
    slot = rt.Ptr();
  runtimeServices_ = table(rt.Size());
  header(runtimeServices_, kRuntimeServicesSignature, rt.Size());
  for (unsigned i = 0; i < rtSlots.size(); ++i)
    engine.WritePointer(runtimeServices_ + rtSlots[i], engine.ServiceEntry(kRuntimeBase + i));
  SealTable(runtimeServices_, rt.Size());

  Layout dxe(ptr);
  dxe.Header();
  std::array<uint32_t, kDxeServiceNames.size()> dxeSlots{};
  for (auto& slot : dxeSlots)
    slot = dxe.Ptr();
  dxeServices_ = table(dxe.Size());
  header(dxeServices_, kDxeServicesSignature, dxe.Size());
  for (unsigned i = 0; i < dxeSlots.size(); ++i)
    engine.WritePointer(dxeServices_ + dxeSlots[i], engine.ServiceEntry(DxeServiceBase + i));
  SealTable(dxeServices_, dxe.Size());

  // One configuration table entry: EFI_GUID VendorGuid, VOID* VendorTable.
  Layout ct(ptr);
  const uint32_t ctGuid = ct.Guid(), ctTable = ct.Ptr();
  configurationTable_ = table(ct.Size());
  engine.Write(configurationTable_ + ctGuid, guids::DxeServicesTable.bytes);
  engine.WritePointer(configurationTable_ + ctTable, dxeServices_);

  static constexpr char16_t kVendor[] = u"Virtual Board";
  const Addr vendor = table(sizeof kVendor);
  engine.Write(vendor, std::span(reinterpret_cast<const uint8_t*>(kVendor), sizeof kVendor));

  Layout st(ptr);
  st.Header();
  const uint32_t stVendor = st.Ptr(), stRevision = st.U32();
  st.Ptr(); // ConsoleInHandle
  st.Ptr(); // ConIn
  st.Ptr(); // ConsoleOutHandle
  st.Ptr(); // ConOut
  st.Ptr(); // StandardErrorHandle
  st.Ptr(); // StdErr
  const uint32_t stRuntime = st.Ptr(), stBoot = st.Ptr();
  numberOfTableEntriesOffset_ = st.Ptr();
  const uint32_t stConfig = st.Ptr();
  systemTableSize_ = st.Size();
  systemTable_ = table(systemTableSize_);
  header(systemTable_, kSystemTableSignature, systemTableSize_);
  engine.WritePointer(systemTable_ + stVendor, vendor);
  engine.WriteValue<uint32_t>(systemTable_ + stRevision, 0x00010000);
  engine.WritePointer(systemTable_ + stRuntime, runtimeServices_);
  engine.WritePointer(systemTable_ + stBoot, bootServices_);
  engine.WritePointer(systemTable_ + stConfig, configurationTable_);
  UpdateConfigurationTable();

  // EFI_LOADED_IMAGE_PROTOCOL, placed on every image handle at Start.
  Layout li(ptr);
  li.U32(); // Revision
  li.Ptr(); // ParentHandle
  li.Ptr(); // SystemTable
  li.Ptr(); // DeviceHandle
  li.Ptr(); // FilePath
  li.Ptr(); // Reserved
  li.U32(); // LoadOptionsSize
  li.Ptr(); // LoadOptions
  li.Ptr(); // ImageBase
  li.U64(); // ImageSize
  li.U32(); // ImageCodeType
  li.U32(); // ImageDataType
  loadedImageUnloadOffset_ = li.Ptr();
  loadedImageSize_ = li.Size();

  // The platform's CPU driver: eight members, NumberOfTimers, DmaBufferAlignment.
  Layout cpu(ptr);
  std::array<uint32_t, kCpuMembers> cpuSlots{};
  for (auto& slot : cpuSlots)
    slot = cpu.Ptr();
  const uint32_t cpuTimers = cpu.U32(), cpuAlignment = cpu.U32();
  cpuArch_ = table(cpu.Size());
  for (unsigned i = 0; i < kCpuMembers; ++i)
    engine.WritePointer(cpuArch_ + cpuSlots[i], engine.ServiceEntry(kCpuBase + i));
  engine.WriteValue<uint32_t>(cpuArch_ + cpuTimers, 0);
  engine.WriteValue<uint32_t>(cpuArch_ + cpuAlignment, 32);

  // The platform's interrupt-controller driver.
  hwInterrupt_ = table(kInterruptMembers * ptr);
  for (unsigned i = 0; i < kInterruptMembers; ++i)
    engine.WritePointer(hwInterrupt_ + i * ptr, engine.ServiceEntry(kInterruptBase + i));

  Addr cpuHandle = 0, interruptHandle = 0;
  Install(cpuHandle, guids::CpuArch, cpuArch_, "core");
  Install(interruptHandle, guids::HardwareInterrupt, hwInterrupt_, "core");
}

void Core::SealTable(Addr table, uint32_t size) {
  engine_->WriteValue<uint32_t>(table + 16, 0);
  std::vector<uint8_t> bytes(size);
  engine_->Read(table, bytes);
  engine_->WriteValue<uint32_t>(table + 16, Crc32(bytes));
}

void Core::UpdateConfigurationTable() {
  engine_->WritePointer(systemTable_ + numberOfTableEntriesOffset_,
                        faults_.noDxeServicesTable ? 0 : 1);
  SealTable(systemTable_, systemTableSize_);
}

// ---------------------------------------------------------------------------------------------
// Service dispatch

void Core::Refuse(const std::string& what) const {
  throw ImageStop(ImageStop::Kind::Fault, what);
}

void Core::Defect(std::string what) {
  if (!currentImage_.empty())
    what = currentImage_ + ": " + what;
  defects_.push_back(std::move(what));
}

bool Core::ReturnsStatus(unsigned service) const {
  switch (service) {
  case BsRaiseTPL:
  case BsRestoreTPL:
  case BsCopyMem:
  case BsSetMem:
  case TimerNotifyService:
    return false;
  default:
    return true;
  }
}

uint64_t Core::Serve(unsigned service, ArgReader& args) {
  Serving serving(serving_);
  if (service < BsSlotCount)
    return ServeBoot(service, args);
  if (service >= kCpuBase && service < kCpuBase + kCpuMembers)
    return ServeCpu(service - kCpuBase, args);
  if (service >= kInterruptBase && service < kInterruptBase + kInterruptMembers)
    return ServeInterrupt(service - kInterruptBase, args);
  if (service >= kRuntimeBase && service < kRuntimeBase + kRuntimeServiceNames.size())
    Refuse(Str("image called runtime service %s, which the board does not provide",
               kRuntimeServiceNames[service - kRuntimeBase]));
  if (service >= DxeServiceBase && service < DxeServiceBase + kDxeServiceNames.size())
    Refuse(Str("image called DXE service %s, which the board does not provide",
               kDxeServiceNames[service - DxeServiceBase]));
  if (service == TimerNotifyService) {
    const uint64_t period = args.Quad();
    timerNotifyCalls_.push_back({period, tpl_, clock_.NowNs(), bus_.Trace().size()});
    return 0;
  }
  Refuse(Str("image called service %u, which the board does not provide", service));
}

uint64_t Core::ServeBoot(unsigned slot, ArgReader& args) {
  switch (slot) {
  case BsRaiseTPL:
    return RaiseTpl(args.Word());
  case BsRestoreTPL:
    RestoreTpl(args.Word());
    return 0;
  case BsAllocatePages: {
    const auto type = static_cast<uint32_t>(args.Word());
    const auto memoryType = static_cast<uint32_t>(args.Word());
    const uint64_t pages = args.Word();
    return AllocatePagesCall(type, memoryType, pages, args.Word());
  }
  case BsFreePages: {
    const Addr memory = args.Quad();
    return FreePagesCall(memory, args.Word());
  }
  case BsAllocatePool: {
    const auto memoryType = static_cast<uint32_t>(args.Word());
    const uint64_t size = args.Word();
    return AllocatePoolCall(memoryType, size, args.Word());
  }
  case BsFreePool:
    return FreePool(args.Word());
  case BsInstallProtocolInterface: {
    const Addr handle = args.Word(), protocol = args.Word();
    const uint64_t type = args.Word();
    return InstallCall(handle, protocol, type, args.Word());
  }
  case BsHandleProtocol: {
    const Addr handle = args.Word(), protocol = args.Word();
    return HandleProtocolCall(handle, protocol, args.Word());
  }
  case BsStall: {
    const uint64_t us = args.Word();
    if (us > UINT64_MAX / 1000 - clock_.NowNs())
      Refuse(Str("image stalled for %llu microseconds, past the end of board time",
                 static_cast<unsigned long long>(us)));
    stalls_.push_back(us);
    clock_.Advance(us * 1000);
    return status::Success;
  }
  case BsLocateProtocol: {
    const Addr protocol = args.Word(), registration = args.Word();
    return LocateProtocolCall(protocol, registration, args.Word());
  }
  case BsInstallMultipleProtocolInterfaces:
    return InstallMultipleCall(args);
  case BsCopyMem: {
    const Addr destination = args.Word(), source = args.Word();
    const uint64_t length = args.Word();
    if (length) {
      // Through a copy, so overlapping ranges move as CopyMem promises.
      std::vector<uint8_t> bytes(length);
      engine_->Read(source, bytes);
      engine_->Write(destination, bytes);
    }
    return 0;
  }
  case BsSetMem: {
    const Addr buffer = args.Word();
    const uint64_t size = args.Word();
    const auto value = static_cast<uint8_t>(args.Word());
    if (size) {
      std::vector<uint8_t> bytes(size, value);
      engine_->Write(buffer, bytes);
    }
    return 0;
  }
  default:
    Refuse(Str("image called boot service %s, which the board does not provide",
               kBootServiceNames[slot]));
  }
}

// ---------------------------------------------------------------------------------------------
// Task priority level

uint32_t Core::RaiseTpl(uint64_t level) {
  if (level > tpl::HighLevel)
    Refuse(Str("image raised the task priority level to %llu, above TPL_HIGH_LEVEL",
               static_cast<unsigned long long>(level)));
  if (level < tpl_)
    Refuse(Str("image raised the task priority level from %u to the lower level %llu", tpl_,
               static_cast<unsigned long long>(level)));
  const uint8_t old = tpl_;
  tplLog_.push_back({old, static_cast<uint8_t>(level)});
  tpl_ = static_cast<uint8_t>(level);
  return old;
}

void Core::RestoreTpl(uint64_t level) {
  if (level > tpl_)
    Refuse(Str("image restored the task priority level from %u to the higher level %llu", tpl_,
               static_cast<unsigned long long>(level)));
  tplLog_.push_back({tpl_, static_cast<uint8_t>(level)});
  tpl_ = static_cast<uint8_t>(level);
}

// ---------------------------------------------------------------------------------------------
// Memory

std::optional<Addr> Core::AllocatePool(uint64_t size, uint32_t memoryType) {
  if (!poolRegion_)
    throw std::logic_error("core: no engine attached");
  if (size > (uint64_t{1} << 40))
    return std::nullopt;
  const uint64_t rounded = (std::max<uint64_t>(size, 1) + kPoolAlign - 1) / kPoolAlign * kPoolAlign;
  auto at = poolRegion_->Allocate(rounded + kPoolGuard, kPoolAlign);
  if (!at)
    return std::nullopt;
  std::span<uint8_t> arena = engine_->Arena();
  uint8_t* host = arena.data() + (*at - engine_->ArenaBase());
  std::memset(host, kFreshByte, size);
  std::memset(host + size, kGuardByte, rounded + kPoolGuard - size);
  pool_[*at] = PoolBlock{*at, size, memoryType};
  ++poolAllocs_;
  return at;
}

uint32_t Core::FreePool(Addr address) {
  auto it = pool_.find(address);
  if (it == pool_.end()) {
    Defect(Str("FreePool of %s, which is not a pool allocation", Hex(address).c_str()));
    return status::InvalidParameter;
  }
  const PoolBlock block = it->second;
  const uint64_t rounded =
      (std::max<uint64_t>(block.size, 1) + kPoolAlign - 1) / kPoolAlign * kPoolAlign;
  uint8_t* host = engine_->Arena().data() + (address - engine_->ArenaBase());
  if (std::any_of(host + block.size, host + rounded + kPoolGuard,
                  [](uint8_t b) { return b != kGuardByte; }))
    Defect(Str("pool buffer %s of %llu bytes was written past its end", Hex(address).c_str(),
               static_cast<unsigned long long>(block.size)));
  std::memset(host, kFreedByte, rounded + kPoolGuard);
  poolRegion_->Free(address, rounded + kPoolGuard);
  pool_.erase(it);
  ++poolFrees_;
  return status::Success;
}

size_t Core::CheckPool() {
  size_t damaged = 0;
  for (const auto& [address, block] : pool_) {
    const uint64_t rounded =
        (std::max<uint64_t>(block.size, 1) + kPoolAlign - 1) / kPoolAlign * kPoolAlign;
    const uint8_t* host = engine_->Arena().data() + (address - engine_->ArenaBase());
    if (std::any_of(host + block.size, host + rounded + kPoolGuard,
                    [](uint8_t b) { return b != kGuardByte; })) {
      ++damaged;
      defects_.push_back(Str("pool buffer %s of %llu bytes was written past its end",
                             Hex(address).c_str(), static_cast<unsigned long long>(block.size)));
    }
  }
  return damaged;
}

uint32_t Core::AllocatePoolCall(uint32_t memoryType, uint64_t size, Addr buffer) {
  if (!buffer || !ValidMemoryType(memoryType))
    return status::InvalidParameter;
  const bool injected = faults_.failAllPool || (faults_.failPoolAt && --faults_.failPoolAt == 0);
  std::optional<Addr> at = injected ? std::nullopt : AllocatePool(size, memoryType);
  if (!at)
    return status::OutOfResources;
  engine_->WritePointer(buffer, *at);
  return status::Success;
}

uint32_t Core::AllocatePagesCall(uint32_t type, uint32_t memoryType, uint64_t pages, Addr memory) {
  auto log = [&](Addr at, uint32_t s) {
    pagesLog_.push_back({true, at, pages, s});
    return s;
  };
  constexpr uint32_t AllocateAnyPages = 0, MaxAllocateType = 3;
  if (type >= MaxAllocateType || !memory || !ValidMemoryType(memoryType) || pages == 0)
    return log(0, status::InvalidParameter);
  if (type != AllocateAnyPages)
    return log(0, status::Unsupported);
  if (faults_.failPagesAt && --faults_.failPagesAt == 0)
    return log(0, status::OutOfResources);
  std::optional<Addr> at;
  if (pages <= (uint64_t{1} << 40) / kPageSize)
    at = pagesRegion_->Allocate(pages * kPageSize, kPageSize);
  if (!at)
    return log(0, status::OutOfResources);
  std::memset(engine_->Arena().data() + (*at - engine_->ArenaBase()), kFreshByte,
              pages * kPageSize);
  pages_[*at] = pages;
  engine_->WriteValue<uint64_t>(memory, *at);
  return log(*at, status::Success);
}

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

Addr Core::AllocateScratch(uint64_t size) {
  if (!scratch_)
    throw std::logic_error("core: no engine attached");
  const uint64_t rounded = (std::max<uint64_t>(size, 1) + 15) / 16 * 16;
  auto at = scratch_->Allocate(rounded, 16);
  if (!at)
    throw std::runtime_error(Str("core: board scratch memory exhausted (%llu bytes wanted)",
                                 static_cast<unsigned long long>(size)));
  std::memset(engine_->Arena().data() + (*at - engine_->ArenaBase()), 0, rounded);
  scratchBlocks_[*at] = rounded;
  return *at;
}

void Core::FreeScratch(Addr address) {
  auto it = scratchBlocks_.find(address);
  if (it == scratchBlocks_.end())
    throw std::logic_error(Str("core: %s is not board scratch memory", Hex(address).c_str()));
  scratch_->Free(address, it->second);
  scratchBlocks_.erase(it);
}

// ---------------------------------------------------------------------------------------------
// Handle database

Guid Core::ReadGuid(Addr address) {
  Guid g;
  engine_->Read(address, g.bytes);
  return g;
}

std::string Core::Owner() const {
  return currentImage_.empty() ? "unknown" : currentImage_;
}

Addr Core::NewHandle(std::string owner) {
  // A handle is an address no one else holds; give it a little memory of its own.
  const Addr at = *tables_->Allocate(16, 16);
  engine_->WriteValue<uint32_t>(at, 0x6C646E68); // "hndl"
  handles_.push_back(HandleEntry{at, std::move(owner), {}});
  return at;
}

const HandleEntry* Core::FindHandle(Addr handle) const {
  for (const auto& h : handles_)
    if (h.handle == handle)
      return &h;
  return nullptr;
}

HandleEntry* Core::MutableHandle(Addr handle) {
  return const_cast<HandleEntry*>(FindHandle(handle));
}

bool Core::Installed(const Guid& guid) const {
  return Locate(guid).has_value();
}

std::optional<Addr> Core::Locate(const Guid& protocol) const {
  for (const auto& i : installOrder_)
    if (i.guid == protocol)
      return i.interface;
  return std::nullopt;
}

std::vector<Addr> Core::HandlesWith(const Guid& protocol) const {
  std::vector<Addr> out;
  for (const auto& h : handles_)
    for (const auto& p : h.protocols)
      if (p.guid == protocol) {
        out.push_back(h.handle);
        break;
      }
  return out;
}

void Core::InstallOn(HandleEntry& entry, const Guid& guid, Addr interface) {
  entry.protocols.push_back({guid, interface});
  installOrder_.push_back({guid, entry.handle, interface});
}

uint32_t Core::Install(Addr& handle, const Guid& protocol, Addr interface, std::string owner) {
  if (handle) {
    HandleEntry* entry = MutableHandle(handle);
    if (!entry)
      return status::InvalidParameter;
    for (const auto& p : entry->protocols)
      if (p.guid == protocol)
        return status::InvalidParameter;
    InstallOn(*entry, protocol, interface);
    return status::Success;
  }
  handle = NewHandle(std::move(owner));
  InstallOn(handles_.back(), protocol, interface);
  return status::Success;
}

uint32_t Core::InstallCall(Addr handleVariable, Addr protocol, uint64_t interfaceType,
                           Addr interface) {
  constexpr uint64_t NativeInterface = 0;
  if (!handleVariable || !protocol || interfaceType != NativeInterface)
    return status::InvalidParameter;
  Addr handle = engine_->ReadPointer(handleVariable);
  const Guid guid = ReadGuid(protocol);
  if (auto fail = faults_.installFails.find(guid); fail != faults_.installFails.end())
    return fail->second;
  const uint32_t s = Install(handle, guid, interface, Owner());
  if (s == status::Success)
    engine_->WritePointer(handleVariable, handle);
  return s;
}

uint32_t Core::InstallMultipleCall(ArgReader& args) {
  const Addr handleVariable = args.Word();
  std::vector<std::pair<Guid, Addr>> pairs;
  for (;;) {
    const Addr guid = args.Word();
    if (!guid)
      break;
    if (pairs.size() == kMaxInstallPairs)
      Refuse(Str("InstallMultipleProtocolInterfaces: no null GUID pointer ends the list within "
                 "%u pairs",
                 kMaxInstallPairs));
    const Addr interface = args.Word();
    pairs.emplace_back(ReadGuid(guid), interface);
  }
  if (!handleVariable)
    return status::InvalidParameter;
  Addr handle = engine_->ReadPointer(handleVariable);
  const HandleEntry* existing = nullptr;
  if (handle && !(existing = FindHandle(handle)))
    return status::InvalidParameter;
  // All or nothing: refuse before installing anything.
  for (const auto& [guid, interface] : pairs)
    if (auto fail = faults_.installFails.find(guid); fail != faults_.installFails.end())
      return fail->second;
  for (size_t i = 0; i < pairs.size(); ++i) {
    for (size_t j = 0; j < i; ++j)
      if (pairs[j].first == pairs[i].first)
        return status::InvalidParameter;
    if (existing)
      for (const auto& p : existing->protocols)
        if (p.guid == pairs[i].first)
          return status::InvalidParameter;
  }
  if (pairs.empty())
    return status::Success;
  if (!handle)
    handle = NewHandle(Owner());
  HandleEntry& entry = *MutableHandle(handle);
  for (const auto& [guid, interface] : pairs)
    InstallOn(entry, guid, interface);
  engine_->WritePointer(handleVariable, handle);
  return status::Success;
}

uint32_t Core::HandleProtocolCall(Addr handle, Addr protocol, Addr interface) {
  if (!handle || !protocol || !interface)
    return status::InvalidParameter;
  const HandleEntry* entry = FindHandle(handle);
  if (!entry)
    return status::InvalidParameter;
  const Guid guid = ReadGuid(protocol);
  for (const auto& p : entry->protocols)
    if (p.guid == guid) {
      engine_->WritePointer(interface, p.interface);
      return status::Success;
    }
  engine_->WritePointer(interface, 0);
  return status::Unsupported;
}

uint32_t Core::LocateProtocolCall(Addr protocol, Addr registration, Addr interface) {
  // No notify registration is ever handed out, so no key can be valid.
  if (!protocol || !interface || registration)
    return status::InvalidParameter;
  const Guid guid = ReadGuid(protocol);
  std::optional<Addr> found;
  if (!faults_.locateFails.count(guid))
    found = Locate(guid);
  engine_->WritePointer(interface, found.value_or(0));
  return found ? status::Success : status::NotFound;
}

std::string Core::ProtocolName(const Guid& guid) {
  static const std::array<std::pair<Guid, const char*>, 10> names = {{
      {guids::EmbeddedGpio, "EMBEDDED_GPIO"},
      {guids::TimerArch, "EFI_TIMER_ARCH_PROTOCOL"},
      {guids::SmbusHc, "EFI_SMBUS_HC_PROTOCOL"},
      {guids::EmbeddedExternalDevice, "EMBEDDED_EXTERNAL_DEVICE"},
      {guids::MmcHost, "EFI_MMC_HOST_PROTOCOL"},
      {guids::CpuArch, "EFI_CPU_ARCH_PROTOCOL"},
      {guids::HardwareInterrupt, "EFI_HARDWARE_INTERRUPT_PROTOCOL"},
      {guids::GraphicsOutput, "EFI_GRAPHICS_OUTPUT_PROTOCOL"},
      {guids::DxeServicesTable, "EFI_DXE_SERVICES_TABLE"},
      {guids::LoadedImage, "EFI_LOADED_IMAGE_PROTOCOL"},
  }};
  for (const auto& [g, name] : names)
    if (g == guid)
      return name;
  return guid.ToString();
}

// ---------------------------------------------------------------------------------------------
// CPU architectural protocol

uint64_t Core::ServeCpu(unsigned member, ArgReader& args) {
  if (member != kCpuSetMemoryAttributes)
    Refuse(Str("image called CPU architectural protocol member %s, which the board does not "
               "provide",
               kCpuMemberNames[member]));
  args.Word(); // This
  const uint64_t base = args.Quad(), length = args.Quad(), attributes = args.Quad();
  memAttr_.push_back({base, length, attributes, faults_.setMemoryAttributesStatus});
  return faults_.setMemoryAttributesStatus;
}

// ---------------------------------------------------------------------------------------------
// Hardware-interrupt protocol

uint32_t Core::InterruptMember(unsigned member, uint64_t source, std::function<uint32_t()> work) {
  uint32_t s;
  if (auto fail = faults_.interruptFails.find(member); fail != faults_.interruptFails.end())
    s = fail->second;
  else if (source >= InterruptSourceCount)
    s = status::InvalidParameter;
  else
    s = work();
  interruptCalls_.push_back({member, source, s, bus_.Trace().size()});
  return s;
}

uint64_t Core::ServeInterrupt(unsigned member, ArgReader& args) {
  args.Word(); // This
  const uint64_t source = args.Word();
  auto at = [&]() -> InterruptSource& { return sources_[static_cast<unsigned>(source)]; };
  switch (member) {
  case 0: { // RegisterInterruptSource
    const Addr handler = args.Word();
    return InterruptMember(member, source, [&] {
      InterruptSource& s = at();
      if (!handler && !s.handler)
        return status::InvalidParameter;
      if (handler && s.handler)
        return status::AlreadyStarted;
      s.handler = handler;
      return status::Success;
    });
  }
  case 1: // EnableInterruptSource
    return InterruptMember(member, source, [&] {
      at().enabled = true;
      return status::Success;
    });
  case 2: // DisableInterruptSource
    return InterruptMember(member, source, [&] {
      at().enabled = false;
      return status::Success;
    });
  case 3: { // GetInterruptSourceState
    const Addr state = args.Word();
    return InterruptMember(member, source, [&] {
      if (!state)
        return status::InvalidParameter;
      engine_->WriteValue<uint8_t>(state, at().enabled ? 1 : 0);
      return status::Success;
    });
  }
  case 4: // EndOfInterrupt
    return InterruptMember(member, source, [&] {
      ++at().ended;
      return status::Success;
    });
  default:
    Refuse(Str("image called hardware-interrupt protocol member %u, which the board does not "
               "provide",
               member));
  }
}

void Core::SetInterruptLine(unsigned source, bool level) {
  sources_[source].line = level;
}

void Core::DispatchInterrupts() {
  if (serving_)
    throw std::logic_error("core: interrupts are dispatched between image calls, not inside one");
  if (dispatching_)
    return;
  struct Flag {
    bool& f;
    ~Flag() { f = false; }
  } flag{dispatching_ = true};
  for (auto& [number, source] : sources_) {
    unsigned rounds = 0;
    while (source.line && source.enabled && source.handler && tpl_ < tpl::HighLevel) {
      if (rounds == InterruptStormBound) {
        ++source.storms;
        defects_.push_back(Str("interrupt %u stayed asserted after its handler returned %u times "
                               "in a row",
                               number, rounds));
        break;
      }
      ++rounds;
      const uint8_t level = tpl_;
      ++source.dispatched;
      engine_->Call(source.handler, {W(number), W(0)});
      if (tpl_ != level)
        defects_.push_back(Str("the handler of interrupt %u returned at task priority level %u, "
                               "entered at %u",
                               number, tpl_, level));
      ++source.ended;
    }
  }
}

void Core::RunFor(uint64_t ns) {
  if (serving_)
    throw std::logic_error("core: board time runs between image calls, not inside one");
  const uint64_t end = clock_.NowNs() + ns;
  DispatchInterrupts();
  unsigned sameTime = 0;
  for (;;) {
    const uint64_t now = clock_.NowNs();
    const uint64_t next = clock_.NextEventNs();
    if (next <= now) {
      // A model with an event due now: let it act, but not forever.
      if (++sameTime > kSameTimeBound)
        throw std::logic_error(Str("core: a model keeps reporting an event due at %llu ns",
                                   static_cast<unsigned long long>(now)));
      clock_.Advance(0);
    } else {
      if (now >= end)
        break;
      sameTime = 0;
      clock_.Advance(std::min(next, end) - now);
    }
    DispatchInterrupts();
  }
}

// ---------------------------------------------------------------------------------------------
// Images

std::string Core::ConsoleText() const {
  return console_ ? console_() : std::string{};
}

Addr Core::LoadedImageProtocol(Addr imageHandle) const {
  auto it = images_.find(imageHandle);
  return it == images_.end() ? 0 : it->second.loadedImage;
}

ImageResult Core::Start(const ImageFiles& files) {
  if (!engine_)
    throw std::logic_error("core: no engine attached");
  ImageResult result;
  result.name = files.name;
  const size_t consoleMark = ConsoleText().size();

  LoadedImage image;
  try {
    image = engine_->Load(files);
  } catch (const std::exception& e) {
    result.state = ImageResult::State::NotLoaded;
    result.status = status::LoadError;
    result.report = e.what();
    return result;
  }
  std::string key = files.name;
  for (unsigned n = 2; loaded_.count(key); ++n)
    key = Str("%s#%u", files.name.c_str(), n);
  loaded_[key] = image;

  // The image handle carries the loaded image protocol, with no unload function.
  const unsigned ptr = engine_->PointerSize();
  const Addr li = *tables_->Allocate(loadedImageSize_, 16);
  {
    std::vector<uint8_t> zero(loadedImageSize_, 0);
    engine_->Write(li, zero);
    Layout l(ptr);
    engine_->WriteValue<uint32_t>(li + l.U32(), kLoadedImageRevision);
    l.Ptr();
    engine_->WritePointer(li + l.Ptr(), systemTable_);
    l.Ptr();
    l.Ptr();
    l.Ptr();
    l.U32();
    l.Ptr();
    engine_->WritePointer(li + l.Ptr(), image.base);
    engine_->WriteValue<uint64_t>(li + l.U64(), image.size);
    engine_->WriteValue<uint32_t>(li + l.U32(), 3); // EfiBootServicesCode
    engine_->WriteValue<uint32_t>(li + l.U32(), 4); // EfiBootServicesData
  }
  Addr handle = 0;
  Install(handle, guids::LoadedImage, li, "core");
  images_[handle] = ImageRecord{key, li};
  result.imageHandle = handle;

  UpdateConfigurationTable();
  tpl_ = tpl::Application;
  currentImage_ = key;
  try {
    const uint64_t raw = engine_->Call(image.entry, {W(handle), W(systemTable_)});
    result.status = engine_->CanonicalStatus(raw);
    result.state =
        (result.status & 0x80000000u) ? ImageResult::State::Failed : ImageResult::State::Started;
    if (tpl_ != tpl::Application)
      Defect(Str("returned from its entry point at task priority level %u", tpl_));
  } catch (const ImageStop& stop) {
    if (stop.kind == ImageStop::Kind::Halted) {
      result.state = ImageResult::State::Halted;
      std::string console = ConsoleText();
      result.report = console.size() >= consoleMark ? console.substr(consoleMark) : console;
      if (result.report.empty())
        result.report = stop.what();
    } else {
      result.state = ImageResult::State::Faulted;
      result.report = stop.what();
    }
  } catch (const BusFault& fault) {
    result.state = ImageResult::State::Faulted;
    result.report = fault.what();
  }
  currentImage_.clear();
  return result;
}

std::vector<ImageResult> Core::Dispatch(const std::vector<ImageFiles>& images, bool inOrder) {
  std::vector<ImageResult> results(images.size());
  std::vector<bool> done(images.size(), false);
  for (size_t i = 0; i < images.size(); ++i)
    results[i].name = images[i].name;

  bool stopped = false;
  std::string stopReason;
  auto run = [&](size_t i) {
    results[i] = Start(images[i]);
    done[i] = true;
    if (results[i].state == ImageResult::State::Halted ||
        results[i].state == ImageResult::State::Faulted) {
      stopped = true;
      stopReason =
          Str("dispatch ended when %s %s", images[i].name.c_str(), StateName(results[i].state));
    }
  };

  if (inOrder) {
    for (size_t i = 0; i < images.size() && !stopped; ++i)
      run(i);
  } else {
    // Expressions that cannot be read are settled once; the rest wait for their protocols.
    std::vector<std::vector<uint8_t>> expressions(images.size());
    for (size_t i = 0; i < images.size(); ++i) {
      std::error_code ec;
      if (images[i].depex.empty() || !std::filesystem::exists(images[i].depex, ec)) {
        results[i].report = Str("no dependency expression at %s", images[i].depex.string().c_str());
        done[i] = true;
        continue;
      }
      try {
        expressions[i] = ReadRegularFile(images[i].depex, kMaxDepexSize);
      } catch (const FileError& e) {
        results[i].report = Str("dependency expression: %s", e.what());
        done[i] = true;
      }
    }
    auto installed = [&](const Guid& g) { return Installed(g); };
    // After each start the scan begins again, so the given order decides among the images
    // whose expressions hold.
    for (bool progress = true; progress && !stopped;) {
      progress = false;
      for (size_t i = 0; i < images.size() && !progress; ++i) {
        if (done[i])
          continue;
        DepexResult d = EvaluateDepex(expressions[i], installed);
        if (!d.valid) {
          results[i].report = "dependency expression: " + d.error;
          done[i] = true;
          continue;
        }
        if (!d.holds)
          continue;
        run(i);
        progress = true;
      }
    }
    for (size_t i = 0; i < images.size(); ++i) {
      if (done[i])
        continue;
      DepexResult d = EvaluateDepex(expressions[i], installed);
      results[i].waitingFor = d.missing;
      if (stopped) {
        results[i].report = stopReason;
      } else {
        std::string names;
        for (const auto& g : d.missing)
          names += (names.empty() ? "" : ", ") + ProtocolName(g);
        results[i].report = names.empty() ? std::string("its dependency expression never held")
                                          : "waiting for " + names;
      }
    }
  }
  if (inOrder)
    for (size_t i = 0; i < images.size(); ++i)
      if (!done[i])
        results[i].report = stopReason;
  return results;
}

uint32_t Core::UnloadImage(Addr imageHandle) {
  auto it = images_.find(imageHandle);
  if (it == images_.end())
    return status::InvalidParameter;
  const Addr unload = engine_->ReadPointer(it->second.loadedImage + loadedImageUnloadOffset_);
  if (!unload)
    return status::Unsupported;
  return engine_->CanonicalStatus(engine_->Call(unload, {W(imageHandle)}));
}

} // namespace vb

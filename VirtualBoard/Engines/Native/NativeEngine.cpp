// The native engine: host builds of the images as shared objects. Register accesses reach the
// bus through the kit's host seam; boot services are host functions that hand their arguments to
// the core. Fast, and open to the sanitizers.
#include "Engines/Native/NativeEngine.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <KitHost.h>

#include "Base/Bus.h"
#include "Base/Files.h"
#include "Base/ServiceMap.h"
#include "Base/Util.h"
#include "Engines/Native/ImageCopies.h"
#include "Engines/Native/SharedObject.h"

namespace vb {
namespace {

constexpr uint64_t kArenaSize = 128ull << 20;
constexpr uint64_t kBusBudget = 20'000'000;
constexpr unsigned kArgSlots = 10;
// The images' host builds are some tens of KiB; anything near this is not one of them.
constexpr uint64_t kMaxSharedObject = 256ull << 20;

// Arenas of engines that are gone, kept for the next: a fuzz target makes a board for every
// input, and the page faults of a fresh mapping cost more than clearing the pages the last board
// touched. An arena comes back reading all zeros, as a fresh mapping does.
class ArenaPool {
public:
  static uint8_t* Take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        uint8_t* arena = free_.back();
        free_.pop_back();
        return arena;
      }
    }
    // Below 4 GiB, so that the low 32 bits of a frame-buffer base mean the same memory as on
    // the target.
    void* p = mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED)
      throw std::runtime_error("native engine: cannot map the arena below 4 GiB");
    return static_cast<uint8_t*>(p);
  }
  static void Give(uint8_t* arena) {
    if (!Clear(arena)) {
      munmap(arena, kArenaSize);
      return;
    }
    std::lock_guard lock(mutex_);
    if (free_.size() < kKept)
      free_.push_back(arena);
    else
      munmap(arena, kArenaSize);
  }

private:
  static constexpr size_t kKept = 2;
  // The pages in memory are set to zero in place; the others (never touched, or swapped out)
  // are dropped, so that they read as zeros again.
  static bool Clear(uint8_t* arena) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident(kArenaSize / page);
    if (mincore(arena, kArenaSize, resident.data()) != 0)
      return false;
    for (size_t i = 0; i < resident.size();) {
      const bool in = resident[i] & 1;
      size_t end = i;
      while (end < resident.size() && (resident[end] & 1) == in)
        ++end;
      if (in)
        std::memset(arena + i * page, 0, (end - i) * page);
      else if (madvise(arena + i * page, (end - i) * page, MADV_DONTNEED) != 0)
        return false;
      i = end;
    }
    return true;
  }
  static inline std::mutex mutex_;
  static inline std::vector<uint8_t*> free_;
};

// The host builds' bytes, kept between loads: a fuzz target loads the same three images for
// every input, and a fresh buffer for each file (its pages faulted in, zeroed, filled) took a
// quarter of its time. The file is still read at every load, into a buffer kept for it, and
// compared: what is loaded is always what the file holds now.
class LibraryFiles {
public:
  static std::shared_ptr<const std::vector<uint8_t>> Read(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    auto known = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& e) { return e.path == path; });
    if (known == entries_.end())
      known = entries_.insert(entries_.end(), Entry{path, {}, {}});
    ReadRegularFile(path, kMaxSharedObject, known->scratch);
    if (!known->bytes || known->scratch != *known->bytes)
      known->bytes = std::make_shared<const std::vector<uint8_t>>(known->scratch);
    return known->bytes;
  }

private:
  struct Entry {
    std::filesystem::path path;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    std::vector<uint8_t> scratch; // the last read, its storage kept
  };
  static inline std::mutex mutex_;
  static inline std::vector<Entry> entries_;
};

class NativeEngine;
// The engine whose image is running. Images are plain host code, so the seam's callbacks carry
// no context of their own.
thread_local NativeEngine* tCurrent = nullptr;

class SlotReader final : public ArgReader {
public:
  explicit SlotReader(const uint64_t* slots) : slots_(slots) {}
  uint64_t Word() override { return Next(); }
  uint64_t Quad() override { return Next(); }

private:
  uint64_t Next() {
    if (next_ >= kArgSlots)
      throw ImageStop(ImageStop::Kind::Fault,
                      "service call with more arguments than the board reads");
    return slots_[next_++];
  }
  const uint64_t* slots_;
  unsigned next_ = 0;
};

using ServiceFn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t, uint64_t, uint64_t);

class NativeEngine final : public Engine {
public:
  NativeEngine(Bus& bus, ServiceHost& host) : bus_(bus), host_(host), arena_(ArenaPool::Take()) {}

  ~NativeEngine() override {
    for (ImageCopy* copy : copies_)
      ReturnImageCopy(*copy);
    ArenaPool::Give(arena_);
  }

  std::string_view Name() const override { return "native"; }
  unsigned PointerSize() const override { return 8; }
  Addr ArenaBase() const override { return reinterpret_cast<Addr>(arena_); }
  std::span<uint8_t> Arena() override { return {arena_, kArenaSize}; }

  void Read(Addr address, std::span<uint8_t> out) override {
    if (out.empty())
      return;
    if (address == 0)
      throw ImageStop(ImageStop::Kind::Fault, "read of target memory at address 0");
    std::memcpy(out.data(), reinterpret_cast<const void*>(address), out.size());
  }
  void Write(Addr address, std::span<const uint8_t> in) override {
    if (in.empty())
      return;
    if (address == 0)
      throw ImageStop(ImageStop::Kind::Fault, "write of target memory at address 0");
    std::memcpy(reinterpret_cast<void*>(address), in.data(), in.size());
  }

  Addr ServiceEntry(unsigned service) override;

  LoadedImage Load(const ImageFiles& files) override;

  uint64_t Call(Addr function, std::span<const Arg> args) override {
    if (args.size() > kArgSlots)
      throw std::logic_error("native engine: too many arguments");
    uint64_t a[kArgSlots] = {};
    for (size_t i = 0; i < args.size(); ++i)
      a[i] = args[i].value;
    NativeEngine* previous = std::exchange(tCurrent, this);
    if (depth_++ == 0)
      bus_.ResetBudget(kBusBudget);
    struct Restore {
      NativeEngine* previous;
      unsigned& depth;
      ~Restore() {
        --depth;
        tCurrent = previous;
      }
    } restore{previous, depth_};
    try {
      // Every argument the images take is an integer or a pointer, one register or stack slot
      // each in the host convention, so one function type serves every call.
      return reinterpret_cast<ServiceFn>(function)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7],
                                                   a[8], a[9]);
    } catch (const BusFault& fault) {
      throw ImageStop(ImageStop::Kind::Fault, fault.what());
    }
  }

  // The seam's callbacks.
  static UINT32 HostMmioRead(UINTN address, UINT32 width) {
    NativeEngine& self = Current();
    self.NameSource(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
    return self.bus_.Read(CheckAddress(address), width);
  }
  static VOID HostMmioWrite(UINTN address, UINT32 width, UINT32 value) {
    NativeEngine& self = Current();
    self.NameSource(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
    self.bus_.Write(CheckAddress(address), width, value);
  }
  // The image whose code called the seam, for the trace. A poll calls from one place over and
  // over: that place's answer is kept.
  void NameSource(uintptr_t caller) {
    if (caller != lastCaller_) {
      lastCaller_ = caller;
      lastSource_ = 0;
      for (const Extent& e : extents_)
        if (caller >= e.low && caller < e.high) {
          lastSource_ = e.source;
          break;
        }
    }
    bus_.SetSource(lastSource_);
  }
  static VOID HostHalt() {
    ImageStop stop(ImageStop::Kind::Halted, "halted in CpuDeadLoop");
    stop.backtrace = Current().Backtrace();
    throw stop;
  }
  static VOID HostBreakpoint() {
    throw ImageStop(ImageStop::Kind::Halted, "stopped at a breakpoint");
  }

  template <unsigned Id>
  static uint64_t Trampoline(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                             uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8, uint64_t a9) {
    NativeEngine& self = Current();
    if constexpr (Id == kStall)
      return Widen(static_cast<uint32_t>(self.host_.Stall(a0)));
    const uint64_t slots[kArgSlots] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9};
    SlotReader reader(slots);
    uint64_t result = self.host_.Serve(Id, reader);
    return self.host_.ReturnsStatus(Id) ? Widen(static_cast<uint32_t>(result)) : result;
  }

private:
  static constexpr unsigned kStall = service::Number(service::boot::Stall);
  // TargetStatus for this engine's 64-bit statuses.
  static uint64_t Widen(uint32_t status) {
    return (status & 0x80000000u) ? (uint64_t{1} << 63) | (status & 0x7FFFFFFF) : status;
  }

  struct Library {
    std::string name;
    std::filesystem::path file; // the host build, with its debug information
    Addr base;
  };

  // The image frames of the host stack below the halt, innermost first: each a return address
  // into an image, looked up at the call before it.
  std::vector<StackFrame> Backtrace() const {
    void* pcs[64];
    const int n = backtrace(pcs, 64);
    std::vector<StackFrame> frames;
    for (int i = 1; i < n; ++i) {
      Dl_info info{};
      const Library* library = nullptr;
      if (dladdr(pcs[i], &info) != 0)
        for (const auto& candidate : libraries_)
          if (candidate.base == reinterpret_cast<Addr>(info.dli_fbase))
            library = &candidate;
      if (!library) {
        if (!frames.empty())
          break; // back in the board
        continue;
      }
      StackFrame frame;
      frame.address = reinterpret_cast<Addr>(pcs[i]);
      frame.image = library->name;
      frame.symbols = library->file;
      frame.lookup = frame.address - library->base - 1;
      frames.push_back(std::move(frame));
    }
    return frames;
  }

  static NativeEngine& Current() {
    if (!tCurrent)
      throw std::logic_error("native engine: image code ran outside a call");
    return *tCurrent;
  }
  static uint32_t CheckAddress(UINTN address) {
    if (address > 0xFFFFFFFFu) [[unlikely]]
      BeyondTheBus(address);
    return static_cast<uint32_t>(address);
  }
  [[noreturn, gnu::cold]] static void BeyondTheBus(UINTN address) {
    throw BusFault(Str("bus fault: register access at 0x%llX, beyond the 32-bit bus",
                       static_cast<unsigned long long>(address)));
  }

  Bus& bus_;
  ServiceHost& host_;
  uint8_t* arena_ = nullptr;
  std::vector<ImageCopy*> copies_;
  std::vector<Library> libraries_;
  // Where each library's code and data lie, and the bus's name for its accesses.
  struct Extent {
    uintptr_t low, high;
    uint16_t source;
  };
  std::vector<Extent> extents_;
  unsigned depth_ = 0;
  uintptr_t lastCaller_ = 0;
  uint16_t lastSource_ = 0;
};

constexpr KIT_HOST_OPS kOps = {&NativeEngine::HostMmioRead, &NativeEngine::HostMmioWrite,
                               &NativeEngine::HostHalt, &NativeEngine::HostBreakpoint};

// One trampoline per service number.
template <unsigned... Number>
constexpr std::array<ServiceFn, sizeof...(Number)>
Trampolines(std::integer_sequence<unsigned, Number...>) {
  return {&NativeEngine::Trampoline<Number>...};
}
constexpr std::array<ServiceFn, service::Count> kTrampolines =
    Trampolines(std::make_integer_sequence<unsigned, service::Count>{});

Addr NativeEngine::ServiceEntry(unsigned service) {
  if (service >= kTrampolines.size())
    throw std::logic_error(Str("native engine: no entry for service %u", service));
  return reinterpret_cast<Addr>(kTrampolines[service]);
}

LoadedImage NativeEngine::Load(const ImageFiles& files) {
  if (files.volume)
    throw std::runtime_error(Str("native engine: %s comes from a firmware volume, which holds the "
                                 "ARM image only",
                                 files.name.c_str()));
  std::error_code ec;
  if (!std::filesystem::exists(files.hostLib, ec))
    throw std::runtime_error(Str("native engine: no host build of %s at %s", files.name.c_str(),
                                 files.hostLib.string().c_str()));
  const std::shared_ptr<const std::vector<uint8_t>> bytes = LibraryFiles::Read(files.hostLib);
  ImageCopy* copy = nullptr;
  try {
    copy = &BorrowImageCopy(files.name, *bytes);
  } catch (const SharedObjectError& e) {
    throw SharedObjectError(Str("%s: %s", files.hostLib.string().c_str(), e.what()));
  }
  copies_.push_back(copy);

  LoadedImage image;
  image.name = files.name;
  image.base = copy->base;
  {
    struct Search {
      uintptr_t base, low = UINTPTR_MAX, high = 0;
    } search{static_cast<uintptr_t>(copy->base)};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          auto& s = *static_cast<Search*>(data);
          if (info->dlpi_addr != s.base)
            return 0;
          for (unsigned i = 0; i < info->dlpi_phnum; ++i)
            if (info->dlpi_phdr[i].p_type == PT_LOAD) {
              const uintptr_t at = s.base + info->dlpi_phdr[i].p_vaddr;
              s.low = std::min(s.low, at);
              s.high = std::max(s.high, at + info->dlpi_phdr[i].p_memsz);
            }
          return 1;
        },
        &search);
    if (search.low < search.high) {
      extents_.push_back({search.low, search.high, bus_.AddSource(files.name)});
      lastCaller_ = 0;
    }
  }
  for (const auto& name : copy->exported)
    if (void* sym = dlsym(copy->handle, name.c_str()))
      image.symbols[name] = reinterpret_cast<Addr>(sym);
  auto attach = image.symbols.find("KitHostAttach");
  auto entry = image.symbols.find("_ModuleEntryPoint");
  if (attach == image.symbols.end() || entry == image.symbols.end())
    throw std::runtime_error(
        Str("native engine: %s lacks _ModuleEntryPoint or KitHostAttach", files.name.c_str()));
  image.entry = entry->second;
  libraries_.push_back({files.name, files.hostLib, image.base});
  reinterpret_cast<void (*)(const KIT_HOST_OPS*)>(attach->second)(&kOps);
  return image;
}

} // namespace

std::unique_ptr<Engine> MakeNativeEngine(Bus& bus, ServiceHost& host) {
  return std::make_unique<NativeEngine>(bus, host);
}

} // namespace vb

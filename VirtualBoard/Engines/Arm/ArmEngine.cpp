// The ARM engine: the shipped PE32 Thumb-2 images, executed by Unicorn. Service calls trap
// through SVC stubs back into the core, peripheral space is I/O memory onto the bus, and every
// way a run can go wrong (bus fault, bad address, bad instruction, halt, endless loop) ends the
// call with an ImageStop that says where.
#include "Engines/Arm/ArmEngine.h"

#include <sys/mman.h>
#include <unistd.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <cstdio>
#include <mutex>
#include <optional>
#include <ostream>
#include <unordered_map>
#include <utility>

#include "Base/Bus.h"
#include "Base/Files.h"
#include "Base/ServiceMap.h"
#include "Base/Util.h"
#include "Engines/Arm/ArmUnwind.h"
#include "Engines/Arm/GdbStub.h"
#include "Engines/Arm/PeImage.h"
#include "Engines/Arm/PollLoop.h"

namespace vb {
namespace {

constexpr uint64_t kBusBudget = 20'000'000;
constexpr uint32_t kSentinel = arm::ServicePage + service::Count * 4;
static_assert(service::Count * 4 + 4 <= arm::ServicePageSize);
constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kImageAlign = 0x10000;
// The loader lays out at most 64 MiB; a map or image file larger than that is not one of ours.
constexpr uint64_t kMaxFileSize = 64u << 20;
// SVC mode, asynchronous aborts, IRQ and FIQ masked: how firmware runs, and no IT state left
// over from a call that stopped half-way.
constexpr uint32_t kCleanCpsr = 0x000001D3;

// Processor exception numbers as Unicorn reports them to an interrupt hook.
constexpr uint32_t kExcpSwi = 2;
constexpr uint32_t kExcpBkpt = 7;

constexpr uint32_t AlignUp(uint32_t v, uint32_t a) {
  return (v + a - 1) & ~(a - 1);
}

// What the ARM images of this process executed, for coverage of the shipped binaries: per debug
// twin, how often each instruction ran (by halfword from the image base) and how often each jump
// within the image was taken. Written at exit, when VB_ARM_COVERAGE_DIR names a folder, as
// <folder>/<image>.<pid>.hits for `board coverage` to read.
class CoverageStore {
public:
  struct Image {
    std::vector<uint64_t> counts;
    std::unordered_map<uint64_t, uint64_t> jumps; // from << 32 | to, relative to the base
  };
  // Null when no folder is named. A name that is not a folder this process can write into is
  // refused (std::runtime_error) rather than recorded into and lost at exit.
  static CoverageStore* Get() {
    static const char* dir = std::getenv("VB_ARM_COVERAGE_DIR");
    if (dir == nullptr || *dir == '\0')
      return nullptr;
    static const bool usable = std::filesystem::is_directory(dir) && access(dir, W_OK | X_OK) == 0;
    if (!usable)
      throw std::runtime_error(Str("VB_ARM_COVERAGE_DIR=%s: not a folder this process can write "
                                   "into, so what the images run could not be recorded",
                                   dir));
    static CoverageStore store(dir);
    return &store;
  }
  void Add(const std::filesystem::path& symbols, const Image& image) {
    std::lock_guard lock(mutex_);
    Image& mine = images_[symbols];
    if (mine.counts.size() < image.counts.size())
      mine.counts.resize(image.counts.size());
    for (size_t i = 0; i < image.counts.size(); ++i)
      mine.counts[i] += image.counts[i];
    for (const auto& [edge, count] : image.jumps)
      mine.jumps[edge] += count;
  }
  // At exit: a record that cannot be written fails the process, so that a run whose coverage
  // is lost does not pass for one that was measured.
  ~CoverageStore() {
    for (const auto& [symbols, image] : images_) {
      const std::string name = symbols.filename().string();
      std::string text = "twin " + symbols.string() + '\n';
      for (size_t i = 0; i < image.counts.size(); ++i)
        if (image.counts[i] != 0)
          text += Str("i %zX %llu\n", i * 2, static_cast<unsigned long long>(image.counts[i]));
      for (const auto& [edge, count] : image.jumps)
        text += Str("j %llX %llX %llu\n", static_cast<unsigned long long>(edge >> 32),
                    static_cast<unsigned long long>(edge & 0xFFFFFFFF),
                    static_cast<unsigned long long>(count));
      try {
        OutputFile out(dir_ / Str("%s.%d.hits", name.c_str(), static_cast<int>(getpid())));
        out.Write(text);
        out.Commit();
      } catch (const FileError& error) {
        std::fprintf(stderr, "VB_ARM_COVERAGE_DIR: %s; this run's coverage is lost\n",
                     error.what());
        std::fflush(stderr);
        _exit(1);
      }
    }
  }

private:
  explicit CoverageStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
  std::mutex mutex_;
  std::map<std::filesystem::path, Image> images_;
};

struct UnicornCloser {
  void operator()(uc_engine* uc) const { uc_close(uc); }
};

// The arena, host memory that Unicorn maps directly. Anonymous pages: a fresh board costs
// nothing until the core touches them.
class HostPages {
public:
  explicit HostPages(size_t size) : size_(size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
      throw std::runtime_error("arm engine: cannot allocate the arena");
    data_ = static_cast<uint8_t*>(p);
  }
  ~HostPages() { munmap(data_, size_); }
  HostPages(const HostPages&) = delete;
  HostPages& operator=(const HostPages&) = delete;
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

void Check(uc_err err, const char* what) {
  if (err != UC_ERR_OK)
    throw std::runtime_error(Str("arm engine: %s: %s", what, uc_strerror(err)));
}

struct ImageRecord {
  std::string name;
  uint32_t base = 0, size = 0;
  uint16_t source = 0;                                     // the bus's name for its accesses
  std::filesystem::path symbols;                           // the debug twin beside the image
  std::vector<std::pair<uint32_t, uint32_t>> code;         // executable ranges
  std::vector<std::pair<uint32_t, std::string>> functions; // by address, for reports
  uint32_t entry = 0;
  CoverageStore::Image coverage; // when recorded
  bool lenient = false; // unaligned data accesses allowed (code not built for strict alignment)
};

class UnicornArmEngine final : public ArmEngine, private arm::DebugTarget {
public:
  UnicornArmEngine(Bus& bus, ServiceHost& host) : bus_(bus), host_(host), arena_(arm::ArenaSize) {
    uc_engine* uc = nullptr;
    Check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "cannot open Unicorn");
    uc_.reset(uc);
    Check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_A9), "cannot select the processor");

    // Service entries: SVC #0; BX LR at 4-byte steps, then the return sentinel (UDF, never run:
    // a call ends when the processor reaches it).
    Check(uc_mem_map(uc, arm::ServicePage, arm::ServicePageSize, UC_PROT_READ | UC_PROT_EXEC),
          "cannot map the service entries");
    std::vector<uint16_t> stubs;
    for (unsigned i = 0; i < service::Count; ++i)
      stubs.insert(stubs.end(), {0xDF00, 0x4770});
    stubs.insert(stubs.end(), {0xDEFE, 0xDEFE});
    Check(uc_mem_write(uc, arm::ServicePage, stubs.data(), stubs.size() * 2),
          "cannot write the service entries");

    Check(uc_mem_map(uc, arm::StackTop - arm::StackSize, arm::StackSize,
                     UC_PROT_READ | UC_PROT_WRITE),
          "cannot map the stack");
    Check(uc_mem_map_ptr(uc, arm::ArenaBase, arm::ArenaSize, UC_PROT_READ | UC_PROT_WRITE,
                         arena_.data()),
          "cannot map the arena");
    Check(uc_mmio_map(uc, arm::PeripheralBase, arm::PeripheralEnd - arm::PeripheralBase,
                      &UnicornArmEngine::MmioRead, this, &UnicornArmEngine::MmioWrite, this),
          "cannot map the peripheral space");

    uc_hook hook;
    Check(uc_hook_add(uc, &hook, UC_HOOK_INTR,
                      reinterpret_cast<void*>(&UnicornArmEngine::OnException), this, 1, 0),
          "cannot hook exceptions");
    Check(uc_hook_add(uc, &hook, UC_HOOK_MEM_INVALID,
                      reinterpret_cast<void*>(&UnicornArmEngine::OnInvalidAccess), this, 1, 0),
          "cannot hook invalid accesses");
    // The processor model does not check alignment (SCTLR.A has no effect in it), and the
    // images are built for strict alignment, so the engine checks every data access itself. It
    // also sees an access before Unicorn splits a misaligned one into two on the bus.
    Check(uc_hook_add(uc, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void*>(&UnicornArmEngine::OnAccess), this, 1, 0),
          "cannot hook data accesses");
    // The instruction budget, and the count when counting, are kept per translated block: a
    // hook on every instruction would cost more than the instructions themselves.
    Check(uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&UnicornArmEngine::OnBlock),
                      this, 1, 0),
          "cannot watch the translated blocks");
    if (CoverageStore::Get())
      Check(uc_hook_add(uc, &hook, UC_HOOK_CODE,
                        reinterpret_cast<void*>(&UnicornArmEngine::OnCover), this, arm::ImageBase,
                        arm::ImageLimit - 1),
            "cannot record coverage");
  }
  ~UnicornArmEngine() override {
    if (stub_)
      stub_->Unbind();
    if (CoverageStore* store = CoverageStore::Get())
      for (const auto& image : images_)
        if (!image.symbols.empty())
          store->Add(image.symbols, image.coverage);
  }
  UnicornArmEngine(const UnicornArmEngine&) = delete;
  UnicornArmEngine& operator=(const UnicornArmEngine&) = delete;

  std::string_view Name() const override { return "arm"; }
  unsigned PointerSize() const override { return 4; }
  Addr ArenaBase() const override { return arm::ArenaBase; }
  std::span<uint8_t> Arena() override { return {arena_.data(), arena_.size()}; }

  void Read(Addr address, std::span<uint8_t> out) override {
    if (out.empty())
      return;
    CheckTargetRange(address, out.size(), "read");
    if (InArena(address, out.size()))
      std::memcpy(out.data(), arena_.data() + (address - arm::ArenaBase), out.size());
    else if (uc_mem_read(uc_.get(), address, out.data(), out.size()) != UC_ERR_OK)
      throw ImageStop(ImageStop::Kind::Fault,
                      Str("read of unmapped target memory at 0x%08llX (%zu bytes)",
                          static_cast<unsigned long long>(address), out.size()));
  }

  void Write(Addr address, std::span<const uint8_t> in) override {
    if (in.empty())
      return;
    CheckTargetRange(address, in.size(), "write");
    if (InArena(address, in.size()))
      std::memcpy(arena_.data() + (address - arm::ArenaBase), in.data(), in.size());
    else if (uc_mem_write(uc_.get(), address, in.data(), in.size()) != UC_ERR_OK)
      throw ImageStop(ImageStop::Kind::Fault,
                      Str("write of unmapped target memory at 0x%08llX (%zu bytes)",
                          static_cast<unsigned long long>(address), in.size()));
  }

  Addr ServiceEntry(unsigned number) override {
    if (number >= service::Count)
      throw std::logic_error(Str("arm engine: no entry for service %u", number));
    return (arm::ServicePage + number * 4) | 1;
  }

  LoadedImage Load(const ImageFiles& files) override;
  uint64_t Call(Addr function, std::span<const Arg> args) override;
  uint64_t InstructionCount() const override { return instructions_; }
  uint64_t FastForwardedInstructions() const override { return fastForwarded_; }

  void SetCounting(bool on) override;
  void SetBudget(uint64_t instructions) override {
    if (instructions == 0)
      throw std::invalid_argument("arm engine: an instruction budget of 0 would be unbounded");
    budget_ = instructions;
  }
  uint16_t Debug(uint16_t port, std::ostream& log) override;

  void MapMemory(uint32_t base, uint32_t size, bool writable) override {
    auto pages = std::make_unique<HostPages>(size);
    Check(uc_mem_map_ptr(uc_.get(), base, size,
                         UC_PROT_READ | UC_PROT_EXEC | (writable ? UC_PROT_WRITE : 0),
                         pages->data()),
          "cannot map memory");
    memories_.push_back(std::move(pages));
    memoryRanges_.emplace_back(base, size);
    // Code another core loads there stops for the debugger like the board's own images.
    if (stub_) {
      uc_hook hook;
      Check(uc_hook_add(uc_.get(), &hook, UC_HOOK_CODE,
                        reinterpret_cast<void*>(&UnicornArmEngine::OnDebug), this, base,
                        uint64_t{base} + size - 1),
            "cannot watch the instructions for the debugger");
    }
    if (counting_)
      throw std::logic_error("arm engine: memory mapped after counting was switched on");
  }
  void MapTraps(uint32_t base, unsigned count, ServiceHost& host) override {
    const uint32_t size = AlignUp(count * 4, kPage);
    Check(uc_mem_map(uc_.get(), base, size, UC_PROT_READ | UC_PROT_EXEC),
          "cannot map the platform's entries");
    std::vector<uint16_t> stubs;
    for (unsigned i = 0; i < count; ++i)
      stubs.insert(stubs.end(), {0xDF00, 0x4770});
    Check(uc_mem_write(uc_.get(), base, stubs.data(), stubs.size() * 2),
          "cannot write the platform's entries");
    traps_.push_back({base, count, &host});
  }
  void AddImage(const std::string& name, uint32_t base, uint32_t size, uint32_t entry,
                const std::filesystem::path& map) override;
  void WatchWrites(uint32_t address, std::function<void(uint32_t)> written) override {
    if (InArena(address, 4))
      tableWatchesInArena_.push_back(address);
    tableWatches_.push_back(std::make_unique<TableWatch>(TableWatch{this, std::move(written)}));
    uc_hook hook;
    Check(uc_hook_add(uc_.get(), &hook, UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void*>(&UnicornArmEngine::OnTableWrite),
                      tableWatches_.back().get(), address, address + 3),
          "cannot watch a table");
  }
  bool InterruptsInCalls() const override { return true; }
  void InterruptRaised() override {
    // Between calls the look waits for the next call's first block.
    if (stopping_)
      return;
    // Stopping inside a register access would run the access's instruction again when the
    // call resumes (a data-port write twice): the stop waits for the next block to begin.
    interruptCheck_ = true;
  }

private:
  struct Traps {
    uint32_t base;
    unsigned count;
    ServiceHost* host;
  };
  // A call made while another runs (a service calling back into the images, an interrupt
  // handler): the processor's whole state is kept aside and put back afterwards.
  uint64_t NestedCall(uint32_t function, const uint32_t regs[4],
                      const std::vector<uint32_t>& stacked);
  // Runs from `begin` until the return sentinel, taking interrupts between instructions as the
  // host asks for them.
  uc_err Run(uint32_t begin);
  // AAPCS argument order for a service call: r0-r3, then the stack at SP; a 64-bit value takes
  // an even register pair or an 8-byte-aligned stack slot, and once one has gone to the stack no
  // register is used again.
  class AapcsReader final : public ArgReader {
  public:
    AapcsReader(UnicornArmEngine& engine, unsigned service) : engine_(engine), service_(service) {
      for (unsigned i = 0; i < 4; ++i)
        regs_[i] = engine.Reg(UC_ARM_REG_R0 + i);
      nsaa_ = engine.Reg(UC_ARM_REG_SP);
    }
    uint64_t Word() override {
      if (ncrn_ < 4)
        return regs_[ncrn_++];
      return Stacked();
    }
    uint64_t Quad() override {
      ncrn_ = (ncrn_ + 1) & ~1u;
      if (ncrn_ < 4) {
        uint64_t v = regs_[ncrn_] | uint64_t{regs_[ncrn_ + 1]} << 32;
        ncrn_ += 2;
        return v;
      }
      nsaa_ = AlignUp(nsaa_, 8);
      const uint64_t lo = Stacked();
      return lo | uint64_t{Stacked()} << 32;
    }

  private:
    uint32_t Stacked() {
      uint32_t v = 0;
      if (nsaa_ < arm::StackTop - arm::StackSize || nsaa_ > arm::StackTop - 4)
        throw ImageStop(
            ImageStop::Kind::Fault,
            Str("service %u reads an argument at 0x%08X, outside the stack", service_, nsaa_));
      engine_.Read(nsaa_, std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), 4));
      nsaa_ += 4;
      return v;
    }
    UnicornArmEngine& engine_;
    unsigned service_;
    uint32_t regs_[4];
    unsigned ncrn_ = 0;
    uint32_t nsaa_;
  };

  static bool InArena(Addr address, uint64_t size) {
    return address >= arm::ArenaBase && size <= arm::ArenaSize &&
           address - arm::ArenaBase <= arm::ArenaSize - size;
  }
  static void CheckTargetRange(Addr address, uint64_t size, const char* what) {
    if (address > 0xFFFFFFFFull || size > 0x100000000ull - address)
      throw ImageStop(ImageStop::Kind::Fault,
                      Str("%s of target memory at 0x%llX, beyond the 32-bit address space", what,
                          static_cast<unsigned long long>(address)));
    if (address < arm::PeripheralEnd && address + size > arm::PeripheralBase)
      throw ImageStop(ImageStop::Kind::Fault,
                      Str("%s of target memory at 0x%08llX, which is peripheral space (use the "
                          "bus)",
                          what, static_cast<unsigned long long>(address)));
  }

  uint32_t Reg(int reg) {
    uint32_t v = 0;
    uc_reg_read(uc_.get(), reg, &v);
    return v;
  }
  void SetReg(int reg, uint32_t v) { uc_reg_write(uc_.get(), reg, &v); }

  // Where the processor is, for a person reading a report: the address, and the image and
  // function it lies in when the map named one.
  std::string Where(uint32_t address, const char* label = "PC") const {
    std::string out = Str("%s 0x%08X", label, address);
    if (address == kSentinel)
      return out + " (the return to the board)";
    if (address >= arm::ServicePage && address < kSentinel)
      return out + Str(" (entry of service %u)", (address - arm::ServicePage) / 4);
    for (const auto& image : images_) {
      if (address < image.base || address - image.base >= image.size)
        continue;
      const bool code = std::any_of(image.code.begin(), image.code.end(), [&](const auto& r) {
        return address >= r.first && address < r.second;
      });
      auto it = std::upper_bound(image.functions.begin(), image.functions.end(), address,
                                 [](uint32_t a, const auto& f) { return a < f.first; });
      if (!code || it == image.functions.begin())
        return out + Str(" (%s+0x%X)", image.name.c_str(), address - image.base);
      --it;
      return out +
             Str(" (%s %s+0x%X)", image.name.c_str(), it->second.c_str(), address - it->first);
    }
    return out;
  }
  std::string WherePc() { return Where(Reg(UC_ARM_REG_PC)); }

  const ImageRecord* ImageAt(uint32_t address) const {
    for (const auto& image : images_)
      if (address >= image.base && address - image.base < image.size)
        return &image;
    return nullptr;
  }
  bool InCode(uint32_t address) const {
    if (address >= arm::ServicePage && address < kSentinel)
      return true;
    const ImageRecord* image = ImageAt(address);
    return image && std::any_of(image->code.begin(), image->code.end(), [&](const auto& r) {
             return address >= r.first && address < r.second;
           });
  }

  // The call stack where the processor stopped, from the registers and the frame records on
  // the stack; each frame with the map's function, and where its debug twin has it.
  std::vector<StackFrame> Backtrace() {
    arm::UnwindInput in;
    in.pc = Reg(UC_ARM_REG_PC);
    in.sp = Reg(UC_ARM_REG_SP);
    in.lr = Reg(UC_ARM_REG_LR);
    in.r11 = Reg(UC_ARM_REG_R11);
    in.stackLow = arm::StackTop - arm::StackSize;
    in.stackHigh = arm::StackTop;
    in.end = kSentinel;
    in.read32 = [this](uint32_t a) -> std::optional<uint32_t> {
      uint32_t v = 0;
      if (a < arm::StackTop - arm::StackSize || a > arm::StackTop - 4 ||
          uc_mem_read(uc_.get(), a, &v, 4) != UC_ERR_OK)
        return std::nullopt;
      return v;
    };
    in.read16 = [this](uint32_t a) -> std::optional<uint16_t> {
      uint16_t v = 0;
      if (!InCode(a) || uc_mem_read(uc_.get(), a, &v, 2) != UC_ERR_OK)
        return std::nullopt;
      return v;
    };
    in.functionStart = [this](uint32_t a) -> std::optional<uint32_t> {
      const ImageRecord* image = ImageAt(a);
      if (!image || !InCode(a))
        return std::nullopt;
      auto it = std::upper_bound(image->functions.begin(), image->functions.end(), a,
                                 [](uint32_t x, const auto& f) { return x < f.first; });
      if (it == image->functions.begin())
        return std::nullopt;
      return std::prev(it)->first;
    };
    in.isCode = [this](uint32_t a) { return InCode(a); };

    std::vector<StackFrame> frames;
    const std::vector<uint32_t> addresses = arm::UnwindThumb(in);
    for (size_t i = 0; i < addresses.size(); ++i) {
      StackFrame frame;
      frame.address = addresses[i];
      if (const ImageRecord* image = ImageAt(addresses[i])) {
        frame.image = image->name;
        frame.symbols = image->symbols;
        // A return address: the call before it is the line the caller is on.
        frame.lookup = addresses[i] - image->base - (i == 0 ? 0 : 1);
        auto it = std::upper_bound(image->functions.begin(), image->functions.end(), addresses[i],
                                   [](uint32_t x, const auto& f) { return x < f.first; });
        if (it != image->functions.begin())
          frame.function = std::prev(it)->second;
      } else if (addresses[i] >= arm::ServicePage && addresses[i] < kSentinel) {
        frame.function = Str("service %u", (addresses[i] - arm::ServicePage) / 4);
      }
      frames.push_back(std::move(frame));
    }
    return frames;
  }
  uint64_t Finish(uc_err err);

  // What the debugger sees while the processor stands.
  // The debugger's numbering: r0-r12, sp, lr, pc, cpsr.
  static int UnicornRegister(unsigned number) {
    switch (number) {
    case 13:
      return UC_ARM_REG_SP;
    case 14:
      return UC_ARM_REG_LR;
    case 15:
      return UC_ARM_REG_PC;
    case 16:
      return UC_ARM_REG_CPSR;
    default:
      return UC_ARM_REG_R0 + static_cast<int>(number);
    }
  }
  uint32_t Register(unsigned number) override { return Reg(UnicornRegister(number)); }
  void SetRegister(unsigned number, uint32_t value) override {
    // The images run Thumb code only: a pc without bit 0 would switch to ARM state.
    SetReg(UnicornRegister(number), number == 15 ? value | 1 : value);
  }
  static bool InPeripherals(uint32_t address, size_t size) {
    return uint64_t{address} + size > arm::PeripheralBase && address < arm::PeripheralEnd;
  }
  // The width of the debugger's access at `address` with `left` bytes to go: the widest its
  // register takes (its block's table), or for a block without one the widest that is aligned;
  // 0 where no register starts.
  unsigned PeripheralWidth(uint32_t address, size_t left) {
    for (const auto& block : bus_.Blocks()) {
      if (address < block.base || address - block.base >= block.size)
        continue;
      const RegisterMap* map = block.device.Registers();
      const vb::Register* reg = map ? map->Find(address - block.base) : nullptr;
      for (unsigned width : {4u, 2u, 1u})
        if (width <= left && address % width == 0 && (map ? reg && (reg->widths & width) : true))
          return width;
    }
    return 0;
  }
  // A debugger's register access is a real one (a data register's read takes its byte): the
  // person at the debugger is told each.
  void SayAccess(uint32_t address, unsigned width, const char* what, uint32_t value) {
    if (!debugLog_)
      return;
    std::string name = bus_.RegionName(address);
    for (const auto& block : bus_.Blocks())
      if (address - block.base < block.size && block.device.Registers())
        if (const vb::Register* reg = block.device.Registers()->Find(address - block.base))
          name = reg->name;
    *debugLog_ << Str("debug: the debugger %s %s (0x%08X) = 0x%0*X through the bus, as the "
                      "processor would\n",
                      what, name.c_str(), address, width * 2, value)
               << std::flush;
  }
  size_t ReadMemory(uint32_t address, std::span<uint8_t> out) override {
    if (InPeripherals(address, out.size())) {
      size_t done = 0;
      while (done < out.size() && InPeripherals(address + done, 1)) {
        const unsigned width =
            PeripheralWidth(static_cast<uint32_t>(address + done), out.size() - done);
        if (width == 0)
          break;
        uint32_t value = 0;
        try {
          value = bus_.DebugRead(static_cast<uint32_t>(address + done), width);
          SayAccess(static_cast<uint32_t>(address + done), width, "read", value);
        } catch (const BusFault&) {
          break;
        }
        for (unsigned i = 0; i < width; ++i)
          out[done + i] = static_cast<uint8_t>(value >> (8 * i));
        done += width;
      }
      return done;
    }
    if (uc_mem_read(uc_.get(), address, out.data(), out.size()) == UC_ERR_OK)
      return out.size();
    size_t done = 0;
    while (done < out.size() && uc_mem_read(uc_.get(), address + done, &out[done], 1) == UC_ERR_OK)
      ++done;
    return done;
  }
  bool WriteMemory(uint32_t address, std::span<const uint8_t> in) override {
    if (InPeripherals(address, in.size())) {
      // Register by register, each whole: a write the block refuses writes nothing more.
      for (size_t done = 0; done < in.size();) {
        const unsigned width =
            PeripheralWidth(static_cast<uint32_t>(address + done), in.size() - done);
        if (width == 0)
          return false;
        uint32_t value = 0;
        for (unsigned i = 0; i < width; ++i)
          value |= uint32_t{in[done + i]} << (8 * i);
        try {
          bus_.DebugWrite(static_cast<uint32_t>(address + done), width, value);
          SayAccess(static_cast<uint32_t>(address + done), width, "wrote", value);
        } catch (const BusFault&) {
          return false;
        }
        done += width;
      }
      return true;
    }
    if (uc_mem_write(uc_.get(), address, in.data(), in.size()) != UC_ERR_OK)
      return false;
    // Code already translated would run as it was, the block in progress included.
    uc_ctl_remove_cache(uc_.get(), address, address + in.size());
    retranslate_ = true;
    return true;
  }

  std::vector<Region> Regions() override {
    std::vector<Region> regions;
    regions.push_back({arm::ServicePage, arm::ServicePageSize, "rx", "board services", false});
    regions.push_back({arm::StackTop - arm::StackSize, arm::StackSize, "rw", "stack", false});
    // Images load as the run goes on; a debugger takes the map once, when it attaches.
    regions.push_back({arm::ImageBase, arm::ImageLimit - arm::ImageBase, "rwx", "images", false});
    for (const auto& block : bus_.Blocks())
      regions.push_back({block.base, block.size, "rw", block.name, true});
    regions.push_back({arm::ArenaBase, arm::ArenaSize, "rw", "pool and pages", false});
    return regions;
  }
  std::string Monitor(std::string_view command) override {
    if (!monitor_)
      return "monitor: this board has no monitor commands\n";
    return monitor_(command);
  }
  void SetMonitor(std::function<std::string(std::string_view)> monitor) override {
    monitor_ = std::move(monitor);
  }

  void Watching(bool on) override {
    if (on == (watchHook_ != 0))
      return;
    if (on)
      Check(uc_hook_add(uc_.get(), &watchHook_, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                        reinterpret_cast<void*>(&UnicornArmEngine::OnWatch), this, 1, 0),
            "cannot watch data accesses");
    else if (uc_hook_del(uc_.get(), std::exchange(watchHook_, 0)) != UC_ERR_OK)
      return;
    // Code already translated carries the hooks of its time.
    if (nextBase_ > arm::ImageBase)
      uc_ctl_remove_cache(uc_.get(), arm::ImageBase, nextBase_);
    retranslate_ = true;
  }
  void Watch(uint32_t address, unsigned size, bool write) {
    if (stopping_)
      return;
    DebuggerSays(stub_->Access(address, size, write), Reg(UC_ARM_REG_PC));
  }
  static void OnWatch(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                      void* user) {
    // Peripheral accesses are watched where they reach the bus.
    if (address >= arm::PeripheralBase && address < arm::PeripheralEnd)
      return;
    static_cast<UnicornArmEngine*>(user)->Watch(static_cast<uint32_t>(address),
                                                static_cast<unsigned>(size), type == UC_MEM_WRITE);
  }

  // True when the debugger ended the run (a kill, or a reset that starts it again).
  bool DebuggerSays(arm::GdbStub::Resume resume, uint32_t pc) {
    if (resume == arm::GdbStub::Resume::Run)
      return false;
    Stop(ImageStop::Kind::Fault,
         (resume == arm::GdbStub::Resume::Kill ? "the debugger ended the run at "
                                               : "the debugger reset the board at ") +
             Where(pc));
    return true;
  }

  static void OnDebug(uc_engine*, uint64_t address, uint32_t, void* user) {
    auto& self = *static_cast<UnicornArmEngine*>(user);
    if (self.stopping_)
      return;
    const uint32_t at = static_cast<uint32_t>(address);
    // The instruction the stub has already let go, entered again in a fresh translation.
    if (std::exchange(self.resumeAt_, std::nullopt) == at)
      return;
    if (self.DebuggerSays(self.stub_->BeforeInstruction(at), at))
      return;
    // After a write to memory or to the pc, the rest of this block is stale: writing the pc
    // makes Unicorn leave it and translate again from there.
    const uint32_t pc = self.Reg(UC_ARM_REG_PC) & ~1u;
    if (std::exchange(self.retranslate_, false) || pc != at) {
      self.SetReg(UC_ARM_REG_PC, pc | 1);
      self.resumeAt_ = pc;
    }
  }

  // Ends the run from inside a hook; the first reason wins, and the call throws it once
  // Unicorn has returned.
  void Stop(std::exception_ptr reason) {
    if (!pending_)
      pending_ = std::move(reason);
    stopping_ = true;
    uc_emu_stop(uc_.get());
  }
  void Stop(ImageStop::Kind kind, std::string reason) {
    Stop(std::make_exception_ptr(ImageStop(kind, std::move(reason))));
  }
  void StopWithCurrentException() {
    try {
      throw;
    } catch (const BusFault& fault) {
      Stop(ImageStop::Kind::Fault, Str("%s at %s", fault.what(), WherePc().c_str()));
    } catch (...) {
      Stop(std::current_exception());
    }
  }

  // The image whose code makes the access in progress, for the trace.
  void NameSource() {
    // The block in progress is where the access is made (the pc is not kept up to date inside
    // a block).
    const uint32_t pc = currentBlock_;
    for (const auto& image : images_)
      if (pc - image.base < image.size) {
        bus_.SetSource(image.source);
        return;
      }
    bus_.SetSource(0);
  }

  static uint64_t MmioRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
    auto& self = *static_cast<UnicornArmEngine*>(user);
    if (self.stopping_)
      return 0;
    try {
      if (self.watchHook_ != 0) {
        self.Watch(static_cast<uint32_t>(arm::PeripheralBase + offset), size, false);
        if (self.stopping_)
          return 0;
      }
      self.NameSource();
      const uint32_t address = static_cast<uint32_t>(arm::PeripheralBase + offset);
      const uint32_t value = self.bus_.Read(address, size);
      if (self.leaping_)
        self.LoopRead(address, size);
      return value;
    } catch (...) {
      self.StopWithCurrentException();
    }
    return 0;
  }
  static void MmioWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    auto& self = *static_cast<UnicornArmEngine*>(user);
    if (self.stopping_)
      return;
    try {
      if (self.watchHook_ != 0) {
        self.Watch(static_cast<uint32_t>(arm::PeripheralBase + offset), size, true);
        if (self.stopping_)
          return;
      }
      self.NameSource();
      ++self.loop_.others;
      self.bus_.Write(static_cast<uint32_t>(arm::PeripheralBase + offset), size,
                      static_cast<uint32_t>(value));
    } catch (...) {
      self.StopWithCurrentException();
    }
  }

  static void OnException(uc_engine*, uint32_t number, void* user) {
    auto& self = *static_cast<UnicornArmEngine*>(user);
    try {
      if (self.stopping_)
        return;
      const uint32_t pc = self.Reg(UC_ARM_REG_PC);
      if (number == kExcpBkpt) {
        self.Stop(ImageStop::Kind::Halted, "stopped at a breakpoint at " + self.Where(pc));
        return;
      }
      // The PC is past the SVC, which sits at the start of its 4-byte entry.
      const uint32_t entry = pc - 2;
      for (const Traps& traps : self.traps_)
        if (number == kExcpSwi && entry - traps.base < traps.count * 4 &&
            (entry - traps.base) % 4 == 0) {
          const unsigned service = (entry - traps.base) / 4;
          AapcsReader args(self, service);
          const uint64_t result = traps.host->Serve(service, args);
          self.SetReg(UC_ARM_REG_R0, static_cast<uint32_t>(result));
          self.SetReg(UC_ARM_REG_R1, static_cast<uint32_t>(result >> 32));
          return;
        }
      if (number != kExcpSwi || entry < arm::ServicePage || entry >= kSentinel ||
          (entry - arm::ServicePage) % 4 != 0) {
        self.Stop(ImageStop::Kind::Fault,
                  number == kExcpSwi
                      ? "SVC outside the service entries at " + self.Where(pc - 2)
                      : Str("processor exception %u at %s", number, self.Where(pc).c_str()));
        return;
      }
      const unsigned service = (entry - arm::ServicePage) / 4;
      self.loop_.active = false; // a loop that calls out is not a poll
      AapcsReader args(self, service);
      const uint64_t result = self.host_.Serve(service, args);
      self.SetReg(UC_ARM_REG_R0, static_cast<uint32_t>(result));
      self.SetReg(UC_ARM_REG_R1, static_cast<uint32_t>(result >> 32));
    } catch (...) {
      self.StopWithCurrentException();
    }
  }

  static bool OnInvalidAccess(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                              void* user) {
    auto& self = *static_cast<UnicornArmEngine*>(user);
    const char* what = "invalid access";
    switch (type) {
    case UC_MEM_READ_UNMAPPED:
      what = "read of unmapped memory";
      break;
    case UC_MEM_WRITE_UNMAPPED:
      what = "write to unmapped memory";
      break;
    case UC_MEM_FETCH_UNMAPPED:
      what = "execution of unmapped memory";
      break;
    case UC_MEM_READ_PROT:
      what = "read of unreadable memory";
      break;
    case UC_MEM_WRITE_PROT:
      what = "write to read-only memory";
      break;
    case UC_MEM_FETCH_PROT:
      what = "execution of non-executable memory";
      break;
    default:
      break;
    }
    std::string reason =
        Str("%s at 0x%08llX (%d bytes) at %s", what, static_cast<unsigned long long>(address), size,
            self.WherePc().c_str());
    if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT)
      reason += ", " + self.Where(self.Reg(UC_ARM_REG_LR) & ~1u, "return address");
    if (!self.pending_)
      self.pending_ = std::make_exception_ptr(ImageStop(ImageStop::Kind::Fault, reason));
    self.stopping_ = true;
    return false;
  }

  static void OnAccess(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                       void* user) {
    const uint64_t natural = size >= 4 ? 4 : static_cast<uint64_t>(size);
    if (natural <= 1 || address % natural == 0)
      return;
    auto& self = *static_cast<UnicornArmEngine*>(user);
    if (self.stopping_)
      return;
    // Another core's code, built for a processor that allows it, may access memory unaligned.
    if (const ImageRecord* image = self.ImageAt(self.Reg(UC_ARM_REG_PC)); image && image->lenient)
      return;
    self.Stop(ImageStop::Kind::Fault,
              Str("misaligned %d-byte %s at 0x%08llX at %s", size,
                  type == UC_MEM_WRITE ? "write" : "read", static_cast<unsigned long long>(address),
                  self.WherePc().c_str()));
  }

  struct TableWatch {
    UnicornArmEngine* engine;
    std::function<void(uint32_t)> written;
  };
  static void OnTableWrite(uc_engine*, uc_mem_type, uint64_t, int size, int64_t value, void* user) {
    auto& watch = *static_cast<TableWatch*>(user);
    if (watch.engine->stopping_ || size != 4)
      return;
    try {
      watch.written(static_cast<uint32_t>(value));
    } catch (...) {
      watch.engine->StopWithCurrentException();
    }
  }

  static void OnHalt(uc_engine*, uint64_t, uint32_t, void* user) {
    auto& self = *static_cast<UnicornArmEngine*>(user);
    if (!self.stopping_)
      self.Stop(ImageStop::Kind::Halted, "halted in CpuDeadLoop");
  }

  static void OnCover(uc_engine*, uint64_t address, uint32_t size, void* user) {
    auto& self = *static_cast<UnicornArmEngine*>(user);
    const uint32_t pc = static_cast<uint32_t>(address);
    ImageRecord* image = self.covering_;
    if (!image || pc - image->base >= image->size) {
      image = nullptr;
      for (auto& candidate : self.images_)
        if (pc - candidate.base < candidate.size)
          image = &candidate;
      self.covering_ = image;
      if (!image)
        return;
      if (image->coverage.counts.empty())
        image->coverage.counts.resize(image->size / 2 + 1);
      self.lastPc_ = 0;
    }
    const uint32_t rva = pc - image->base;
    ++image->coverage.counts[rva / 2];
    // A jump within the image: not the instruction after the last one.
    if (self.lastPc_ != 0 && pc != self.lastPc_ + self.lastSize_)
      ++image->coverage.jumps[uint64_t{self.lastPc_ - image->base} << 32 | rva];
    self.lastPc_ = pc;
    self.lastSize_ = size;
  }

  // Instructions in the block of `size` bytes at `address`, decoded once per block: a Thumb
  // instruction is 32 bits when its first halfword starts with 0b11101, 0b11110 or 0b11111.
  uint32_t BlockInstructions(uint32_t address, uint32_t size) {
    BlockCount& slot = blockCounts_[(address >> 1) % blockCounts_.size()];
    if (slot.address == address && slot.size == size)
      return slot.instructions;
    std::vector<uint16_t> halfwords(size / 2);
    uint32_t count = 0;
    if (!halfwords.empty() &&
        uc_mem_read(uc_.get(), address, halfwords.data(), halfwords.size() * 2) == UC_ERR_OK) {
      for (size_t i = 0; i < halfwords.size(); ++i, ++count)
        if ((halfwords[i] >> 11) >= 0x1D)
          ++i;
    } else {
      count = std::max<uint32_t>(1, size / 4);
    }
    slot = {address, size, count};
    return count;
  }

  static void OnBlock(uc_engine*, uint64_t address, uint32_t size, void* user) {
    auto& self = *static_cast<UnicornArmEngine*>(user);
    const uint32_t pc = static_cast<uint32_t>(address);
    // An interrupt to take: the block does not run, the run stops before it.
    if (self.interruptCheck_ && !self.stopping_) {
      self.interruptAt_ = pc;
      uc_emu_stop(self.uc_.get());
      return;
    }
    const uint32_t n = self.BlockInstructions(pc, size);
    if (self.counting_ && ((pc >= arm::ImageBase && pc < arm::ImageLimit) || self.InMemory(pc)))
      self.instructions_ += n;
    self.executed_ += n;
    // The block runs to its end; the call stops before the next one.
    if (self.executed_ > self.budget_ && !self.budgetSpent_) {
      self.budgetSpent_ = true;
      uc_emu_stop(self.uc_.get());
    }
    // A jump back a short way begins a loop: watched for one that moves data, while no
    // polling loop is watched (or the one watched has made other accesses this time round).
    const bool back = pc <= self.currentBlock_ && self.currentBlock_ - pc < kLoopReach;
    if (self.leaping_ && back &&
        (!self.loop_.active || (!self.loop_.data && self.loop_.others != 0)))
      self.WatchDataLoop(pc);
    self.currentBlock_ = pc;
    if (self.loop_.active)
      self.LoopBlockRuns(pc, size, n, back);
  }

  // Fast-forward of polling loops. A read of a register the bus answers as a poll starts the
  // watch: the block it was made in begins each iteration. Once two iterations in a row took the
  // same blocks, made that one read and nothing else on the bus, and moved the registers by the
  // same amounts, LoopSteps says how many more would do the same, and they are taken at once
  // at the start of the next (the reads through Bus::RepeatPoll, in board time).
  struct PollLoop {
    bool active = false;
    bool data = false; // a loop that moves data, without a poll
    uint32_t address = 0;
    unsigned width = 0;
    uint32_t head = 0;                // the block of the read
    unsigned reads = 0, others = 0;   // bus accesses in the iteration so far
    uint64_t instructions = 0;        // in the iteration so far
    std::vector<arm::LoopBlock> path; // the iteration so far, from `head`
    unsigned alike = 0;               // iterations in a row that took the same path
    std::vector<arm::LoopBlock> lastPath;
    uint64_t lastInstructions = 0;
    arm::LoopRegisters starts[2]; // of the last two iterations
    unsigned iterations = 0;      // watched so far
  };
  static constexpr size_t kLoopBlocks = 16;
  static constexpr uint32_t kLoopReach = 1024;
  static constexpr unsigned kLoopWatch = 8; // iterations a data loop is watched without a leap
  static constexpr uint64_t kLeastLeap = 4;
  static constexpr unsigned kMostBackoff = 1023; // jumps back
  static constexpr uint32_t kItBits = 0x0600FC00u;

  static constexpr std::array<int, 15> kLoopIds = {
      UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
      UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
      UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};

  arm::LoopRegisters LoopState() {
    arm::LoopRegisters out;
    int ids[16];
    void* values[16];
    for (unsigned i = 0; i < 15; ++i) {
      ids[i] = kLoopIds[i];
      values[i] = &out.r[i];
    }
    ids[15] = UC_ARM_REG_CPSR;
    values[15] = &out.cpsr;
    uc_reg_read_batch(uc_.get(), ids, values, 16);
    return out;
  }

  void LoopRead(uint32_t address, unsigned width) {
    PollLoop& w = loop_;
    const Bus::Poll& poll = bus_.CurrentPoll();
    if (!poll.valid || poll.address != address) {
      ++(w.data ? w.reads : w.others); // a data loop may read a port
      return;
    }
    if (w.active && w.address == address && w.width == width && w.head == currentBlock_) {
      ++w.reads;
      return;
    }
    if (GivenUp(currentBlock_))
      return;
    w = PollLoop{};
    w.active = true;
    w.address = address;
    w.width = width;
    w.head = currentBlock_;
  }

  // Fast-forward of loops that move data (Blt's fills and conversions, CopyMem): once two
  // iterations in a row took the same blocks with no bus access, the registers that move by
  // the same amounts moving and the others taken for data, PlanDataLoop shows how many more take
  // the same path and RunDataLoop executes them on the arena at once.
  void WatchDataLoop(uint32_t head) {
    if (!tableWatchesInArena_.empty())
      return; // another core's table in the arena sees every write
    if (const auto r = loops_.find(head); r != loops_.end()) {
      LoopRecord& record = r->second;
      if (record.GivenUp())
        return;
      if (record.wait > 0 && record.elsewhere && InArena(record.moving) != record.inArena)
        record.wait = record.backoff = 0;
      if (record.wait > 0) {
        --record.wait;
        return;
      }
    }
    loop_ = PollLoop{};
    loop_.active = true;
    loop_.data = true;
    loop_.head = head;
  }
  // A loop whose walk failed three times is not watched again.
  bool GivenUp(uint32_t head) const {
    const auto f = loops_.find(head);
    return f != loops_.end() && f->second.GivenUp();
  }
  void DataLoopFails() {
    ++loops_[loop_.head].failures;
    loop_.active = false;
  }

  void LoopBlockRuns(uint32_t pc, uint32_t size, uint32_t instructions, bool back) {
    PollLoop& w = loop_;
    if (pc != w.head) {
      if (w.path.empty())
        return; // before the first iteration begins
      if (w.path.size() == kLoopBlocks) {
        w.active = false;
        return;
      }
      w.path.push_back({pc, size});
      w.instructions += instructions;
      return;
    }
    const arm::LoopRegisters now = LoopState();
    // A data loop: after each iteration with no bus access its plan is tried (its proof holds
    // the registers to the change this iteration made).
    if (w.data) {
      if (!back) {
        // Entered from outside: the registers its first iteration begins with need not be
        // those of the loop yet; the watch starts again at its next jump back.
        w.path.clear();
        w.iterations = 0;
        return;
      }
      if (!w.path.empty()) {
        if (w.others != 0)
          return DataLoopFails(); // a loop that makes bus accesses
        if (++w.iterations > kLoopWatch)
          return DataLoopFails();
        w.lastInstructions = w.instructions;
        if (PlanDataLeap(now))
          return;
      }
    } else if (!w.path.empty()) {
      // The iteration that ends here: one read of the poll and nothing else on the bus.
      if (w.reads != 1 || w.others != 0) {
        w.alike = 0;
      } else if (w.alike > 0 && w.path == w.lastPath && w.instructions == w.lastInstructions) {
        if (w.alike >= 2 && PlanLeap(now))
          return;
        w.alike = 2;
      } else {
        w.alike = 1;
        w.lastPath = w.path;
        w.lastInstructions = w.instructions;
      }
    }
    w.starts[0] = w.starts[1];
    w.starts[1] = now;
    w.path.assign(1, {pc, size});
    w.reads = w.others = 0;
    w.instructions = instructions;
  }

  // At the start of an iteration after two that took the same path (starts[0] and [1] began
  // them): how many more may be taken at once.
  bool PlanLeap(const arm::LoopRegisters& now) {
    PollLoop& w = loop_;
    arm::LoopRegisters delta;
    for (unsigned i = 0; i < 15; ++i) {
      delta.r[i] = now.r[i] - w.starts[1].r[i];
      if (w.starts[1].r[i] - w.starts[0].r[i] != delta.r[i])
        return false;
    }
    if (now.cpsr != w.starts[1].cpsr || (now.cpsr & kItBits) != 0 || !bus_.PollStands())
      return false;
    const Bus::Poll& poll = bus_.CurrentPoll();
    // The reads the leap stands for come one access apart after this iteration's, all before
    // the next event, within both budgets.
    const uint64_t nowNs = bus_.NowNs(), next = bus_.NextEventNs();
    uint64_t limit =
        (budget_ - std::min(budget_, executed_)) / std::max<uint64_t>(1, w.lastInstructions);
    if (next != UINT64_MAX && bus_.AccessNs() != 0)
      limit = std::min(limit, next > nowNs ? (next - nowNs - 1) / bus_.AccessNs() : 0);
    limit = std::min(limit, bus_.BudgetLeft() > 0 ? bus_.BudgetLeft() - 1 : 0);
    if (limit < kLeastLeap)
      return false;
    const arm::LoopMemory memory{[this](uint32_t address, void* out, uint32_t size) {
                                   return uc_mem_read(uc_.get(), address, out, size) == UC_ERR_OK;
                                 },
                                 [](uint32_t address) {
                                   return address >= arm::PeripheralBase &&
                                          address < arm::PeripheralEnd;
                                 }};
    const std::optional<uint64_t> steps =
        arm::LoopSteps(w.path, now, delta, {poll.address, poll.value, w.width}, memory, limit);
    if (!steps) {
      ++loops_[w.head].failures;
      w.active = false;
      return false;
    }
    if (*steps < kLeastLeap)
      return false;
    // The iterations it stands for start here, before the block runs: their reads counted in
    // board time, the registers as they stand after them (a block's hook may set them; the
    // block's code reads them afterwards).
    w.active = false;
    if (!bus_.RepeatPoll(*steps))
      return false;
    for (unsigned i = 0; i < 15; ++i)
      if (delta.r[i] != 0)
        SetReg(kLoopIds[i], now.r[i] + static_cast<uint32_t>(*steps) * delta.r[i]);
    Executed(*steps * w.lastInstructions);
    return true;
  }

  // Instructions a leap stands for.
  void Executed(uint64_t instructions) {
    executed_ += instructions;
    fastForwarded_ += instructions;
    if (counting_)
      instructions_ += instructions;
  }
  bool PlanDataLeap(const arm::LoopRegisters& now) {
    PollLoop& w = loop_;
    arm::LoopRegisters delta;
    for (unsigned i = 0; i < 15; ++i)
      delta.r[i] = now.r[i] - w.starts[1].r[i];
    if (now.cpsr != w.starts[1].cpsr || (now.cpsr & kItBits) != 0)
      return false;
    const uint64_t limit =
        (budget_ - std::min(budget_, executed_)) / std::max<uint64_t>(1, w.lastInstructions);
    if (limit < kLeastLeap)
      return false;
    const arm::LoopMemory memory = ArenaMemory();
    // The plan's iterations and the one it starts with.
    const std::optional<arm::DataLoopPlan> plan =
        arm::PlanDataLoop(w.path, now, delta, 0, memory, limit - 1);
    // A port's reads are made in the loop's one block, where a refused one is reported.
    if (!plan || (!plan->ports.empty() && w.path.size() != 1)) {
      DataLoopFails();
      return false;
    }
    if (plan->steps < kLeastLeap) {
      // Nearly done, or its data where the engine does not keep it. A loop that keeps coming
      // out so (a few words copied at a time, millions of times in a firmware boot) is watched
      // ever more rarely: planning it would cost more than it saves. One whose data lay
      // elsewhere is watched again at once when other registers point into the arena (CopyMem:
      // a module's data, then the frame buffer).
      w.active = false;
      LoopRecord& r = loops_[w.head];
      r.backoff = std::min(2 * r.backoff + 1, kMostBackoff);
      r.wait = r.backoff;
      r.elsewhere = plan->steps == 0;
      r.moving = 0;
      for (unsigned i = 0; i < 15; ++i)
        if (delta.r[i] != 0)
          r.moving |= static_cast<uint16_t>(1u << i);
      r.inArena = InArena(r.moving);
      return false;
    }
    if (const auto r = loops_.find(w.head); r != loops_.end())
      r->second.backoff = 0;
    // Executed here, before the block runs: it goes on from the registers as they stand after
    // them (the flags are those it began with).
    // A refused port read ends the run there, as Unicorn ends it right after the access; one
    // that raises an interrupt ends it with its iteration, before the head's block runs again.
    w.active = false;
    arm::LoopRegisters after = now;
    uint64_t done = 0;
    try {
      done = arm::RunDataLoop(*plan, after, plan->steps + 1, memory, [this] {
        return stopping_         ? arm::PortStop::Now
               : interruptCheck_ ? arm::PortStop::AfterIteration
                                 : arm::PortStop::No;
      });
    } catch (...) {
      StopWithCurrentException();
      return true;
    }
    for (unsigned i = 0; i < 15; ++i)
      if (after.r[i] != now.r[i])
        SetReg(kLoopIds[i], after.r[i]);
    Executed(done * w.lastInstructions);
    if (interruptCheck_ && !stopping_) {
      interruptAt_ = w.head;
      uc_emu_stop(uc_.get());
    }
    return true;
  }
  arm::LoopMemory ArenaMemory() {
    return {[this](uint32_t address, void* out, uint32_t size) {
              return uc_mem_read(uc_.get(), address, out, size) == UC_ERR_OK;
            },
            [](uint32_t address) {
              return address >= arm::PeripheralBase && address < arm::PeripheralEnd;
            },
            arm::ArenaBase,
            arm::ArenaSize,
            arena_.data(),
            [this](uint32_t address, unsigned size) {
              // As MmioRead, where the read would have gone through Unicorn.
              if (stopping_)
                return 0u;
              try {
                NameSource();
                return bus_.Read(address, size);
              } catch (...) {
                StopWithCurrentException();
              }
              return 0u;
            }};
  }

  // The processor at WFI: board time runs to the next event until an interrupt is pending, one
  // to take (InterruptRaised) or one the processor has masked, which wakes it all the same to go
  // on after the WFI without taking it; false when nothing is left to come, or only events that
  // raise none for a long while (a free-running timer whose interrupt is off).
  bool Sleep() {
    constexpr uint64_t kEventsAsleep = 1'000'000;
    const auto woken = [&] { return interruptCheck_ || host_.InterruptPending(); };
    for (uint64_t n = 0; n < kEventsAsleep && !woken(); ++n)
      if (!bus_.SkipToNextEvent())
        return false;
    return woken();
  }

  // True when the instruction just before `pc` is WFI or WFE, where Unicorn halts the run.
  bool AfterWaitForInterrupt(uint32_t pc) {
    uint16_t h[2] = {};
    if (pc < 4 || uc_mem_read(uc_.get(), pc - 4, h, sizeof h) != UC_ERR_OK)
      return false;
    const bool narrow = h[1] == 0xBF30 || h[1] == 0xBF20;
    const bool wide = h[0] == 0xF3AF && (h[1] == 0x8003 || h[1] == 0x8002);
    return narrow || wide;
  }

  Bus& bus_;
  ServiceHost& host_;
  HostPages arena_; // before uc_: Unicorn holds a pointer into it until it closes
  std::unique_ptr<uc_engine, UnicornCloser> uc_;
  std::vector<ImageRecord> images_;
  uint32_t nextBase_ = arm::ImageBase;
  uint64_t budget_ = arm::DefaultInstructionBudget;
  uint64_t instructions_ = 0;
  uint64_t fastForwarded_ = 0;
  bool counting_ = false;
  uint64_t executed_ = 0;    // in this top-level call
  bool budgetSpent_ = false; // the call ran past its budget
  struct BlockCount {
    uint32_t address = 0, size = 0, instructions = 0;
  };
  std::array<BlockCount, 4096> blockCounts_{};
  bool leaping_ = false; // fast-forward of polling loops in this call
  uint32_t currentBlock_ = 0;
  PollLoop loop_;
  struct LoopRecord {
    unsigned failures = 0;  // walks the walker did not understand
    unsigned backoff = 0;   // a data loop's last plans all came out too short to take
    unsigned wait = 0;      // jumps back to it left unwatched
    bool elsewhere = false; // the last plan's data lay outside the arena
    uint16_t moving = 0;    // the registers an iteration moved (its addresses among them)
    uint16_t inArena = 0;   // those that pointed into the arena then
    bool GivenUp() const { return failures >= 3; }
  };
  // Of the registers in `mask`, those that point into the arena now.
  uint16_t InArena(uint16_t mask) {
    int ids[15];
    uint32_t values[15];
    void* out[15];
    unsigned n = 0;
    for (unsigned i = 0; i < 15; ++i)
      if (mask & (1u << i)) {
        ids[n] = kLoopIds[i];
        out[n] = &values[n];
        ++n;
      }
    uc_reg_read_batch(uc_.get(), ids, out, static_cast<int>(n));
    uint16_t in = 0;
    for (unsigned i = 0, k = 0; i < 15; ++i)
      if (mask & (1u << i))
        if (values[k++] - arm::ArenaBase < arm::ArenaSize)
          in |= static_cast<uint16_t>(1u << i);
    return in;
  }
  std::unordered_map<uint32_t, LoopRecord> loops_;
  bool running_ = false;
  bool stopping_ = false;
  std::exception_ptr pending_;
  std::shared_ptr<arm::GdbStub> stub_;
  uc_hook watchHook_ = 0; // while the debugger has watchpoints set
  std::function<std::string(std::string_view)> monitor_;
  std::ostream* debugLog_ = nullptr;
  bool retranslate_ = false;         // the debugger wrote memory while the processor stood
  std::optional<uint32_t> resumeAt_; // where the processor goes on after such a write
  ImageRecord* covering_ = nullptr;  // the image the last covered instruction lay in
  uint32_t lastPc_ = 0, lastSize_ = 0;
  std::vector<std::unique_ptr<HostPages>> memories_;
  std::vector<std::pair<uint32_t, uint32_t>> memoryRanges_; // base, size
  bool InMemory(uint32_t address) const {
    for (const auto& [base, size] : memoryRanges_)
      if (address - base < size)
        return true;
    return false;
  }
  std::vector<Traps> traps_;
  std::vector<std::unique_ptr<TableWatch>> tableWatches_;
  std::vector<uint32_t> tableWatchesInArena_;
  bool interruptCheck_ = false; // stopped between instructions to take an interrupt
  uint32_t interruptAt_ = 0;    // the block the run stopped before, to take an interrupt
};

LoadedImage UnicornArmEngine::Load(const ImageFiles& files) {
  if (running_)
    throw std::logic_error("arm engine: an image is loaded while another one runs");
  const std::vector<uint8_t> file =
      files.volume ? files.volume->efi : ReadRegularFile(files.efi, kMaxFileSize);
  const uint32_t base = nextBase_;
  // Every section gets its own permissions, so each must start on a page of its own.
  PeLayout layout = LoadPe32(file, base, kPage);
  const uint32_t mapped = AlignUp(static_cast<uint32_t>(layout.memory.size()), kPage);
  if (uint64_t{base} + mapped > arm::ImageLimit)
    throw std::runtime_error(Str("arm engine: no room left for %s", files.name.c_str()));
  std::vector<uint8_t> mapText;
  std::error_code ec;
  if (!files.map.empty() && std::filesystem::exists(files.map, ec))
    mapText = ReadRegularFile(files.map, kMaxFileSize);

  uc_engine* uc = uc_.get();
  Check(uc_mem_map(uc, base, mapped, UC_PROT_ALL), "cannot map the image");
  // A load that fails from here on leaves the address space as it was, so that the next image
  // loads as if this one had never been tried.
  try {
    Check(uc_mem_write(uc, base, layout.memory.data(), layout.memory.size()),
          "cannot write the image");
    // Section permissions, so that writing code or running data ends the call where it happens.
    Check(uc_mem_protect(uc, base, mapped, UC_PROT_READ), "cannot protect the image");
    for (const auto& s : layout.sections) {
      const uint32_t size = AlignUp(s.size, kPage);
      if (size == 0)
        continue;
      uint32_t perms = UC_PROT_READ;
      if (s.Writable())
        perms |= UC_PROT_WRITE;
      if (s.Executable())
        perms |= UC_PROT_EXEC;
      Check(uc_mem_protect(uc, base + s.rva, size, perms), "cannot protect a section");
    }
  } catch (...) {
    uc_mem_unmap(uc, base, mapped);
    throw;
  }
  // A gap of unmapped memory after each image, so running off its end faults.
  nextBase_ = AlignUp(base + mapped, kImageAlign) + kImageAlign;

  LoadedImage image;
  image.name = files.name;
  image.base = base;
  image.size = layout.memory.size();
  image.entry = (base + layout.entryRva) | 1;

  ImageRecord record;
  record.name = files.name;
  record.base = base;
  record.size = static_cast<uint32_t>(layout.memory.size());
  // The debug twin beside the build's image; an image from a firmware volume has it only when
  // it is the build's very image (which is when it has the map).
  if (!files.volume)
    record.symbols = files.efi.parent_path() / (files.efi.stem().string() + ".debug.efi");
  else if (!files.map.empty())
    record.symbols = files.map.parent_path() / (files.map.stem().string() + ".debug.efi");
  for (const auto& s : layout.sections)
    if (s.Executable())
      record.code.emplace_back(base + s.rva, base + s.rva + s.size);
  for (const auto& symbol : ParseLinkerMap(
           std::string_view(reinterpret_cast<const char*>(mapText.data()), mapText.size()))) {
    const PeSection* section = layout.SectionAt(symbol.rva);
    if (!section || !section->Executable())
      continue;
    // File-local functions only name a place in a report.
    if (!symbol.local)
      image.symbols[symbol.name] = base + symbol.rva;
    record.functions.emplace_back(base + symbol.rva, symbol.name);
  }
  std::sort(record.functions.begin(), record.functions.end());
  if (auto halt = image.symbols.find("CpuDeadLoop"); halt != image.symbols.end()) {
    uc_hook hook;
    Check(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&UnicornArmEngine::OnHalt),
                      this, halt->second, halt->second),
          "cannot watch CpuDeadLoop");
  }
  record.source = bus_.AddSource(record.name);
  record.entry = static_cast<uint32_t>(image.entry);
  if (stub_)
    stub_->Loaded(record.name, record.symbols, base, record.entry);
  images_.push_back(std::move(record));
  covering_ = nullptr; // the vector may have moved
  return image;
}

void UnicornArmEngine::AddImage(const std::string& name, uint32_t base, uint32_t size,
                                uint32_t entry, const std::filesystem::path& map) {
  ImageRecord record;
  record.name = name;
  record.base = base;
  record.size = size;
  record.code.emplace_back(base, base + size);
  // Only the build's images are held to strict alignment.
  record.lenient = map.empty();
  std::vector<uint8_t> mapText;
  std::error_code ec;
  if (!map.empty() && std::filesystem::exists(map, ec)) {
    mapText = ReadRegularFile(map, kMaxFileSize);
    record.symbols = map.parent_path() / (map.stem().string() + ".debug.efi");
  }
  for (const auto& symbol : ParseLinkerMap(
           std::string_view(reinterpret_cast<const char*>(mapText.data()), mapText.size()))) {
    record.functions.emplace_back(base + symbol.rva, symbol.name);
    if (symbol.name == "CpuDeadLoop" && !symbol.local) {
      uc_hook hook;
      Check(uc_hook_add(uc_.get(), &hook, UC_HOOK_CODE,
                        reinterpret_cast<void*>(&UnicornArmEngine::OnHalt), this, base + symbol.rva,
                        base + symbol.rva),
            "cannot watch CpuDeadLoop");
    }
  }
  std::sort(record.functions.begin(), record.functions.end());
  // Memory a core loads into may have held code before.
  Check(uc_ctl_remove_cache(uc_.get(), base, uint64_t{base} + size), "cannot drop cached code");
  record.source = bus_.AddSource(record.name);
  record.entry = entry;
  if (stub_)
    stub_->Loaded(record.name, record.symbols, base, entry);
  images_.push_back(std::move(record));
  covering_ = nullptr;
}

uint64_t UnicornArmEngine::Call(Addr function, std::span<const Arg> args) {
  if (function > 0xFFFFFFFFull)
    throw std::logic_error(Str("arm engine: call of 0x%llX, beyond the 32-bit address space",
                               static_cast<unsigned long long>(function)));
  uint32_t regs[4] = {};
  unsigned ncrn = 0;
  std::vector<uint32_t> stacked;
  for (const Arg& arg : args) {
    if (arg.quad) {
      ncrn = (ncrn + 1) & ~1u;
      if (ncrn < 4) {
        regs[ncrn++] = static_cast<uint32_t>(arg.value);
        regs[ncrn++] = static_cast<uint32_t>(arg.value >> 32);
      } else {
        ncrn = 4;
        if (stacked.size() % 2)
          stacked.push_back(0);
        stacked.push_back(static_cast<uint32_t>(arg.value));
        stacked.push_back(static_cast<uint32_t>(arg.value >> 32));
      }
      continue;
    }
    // A word is 32 bits here; a wider value is a board-side mistake, except a negative number
    // written as its 64-bit two's complement.
    const uint64_t high = arg.value >> 32;
    if (high != 0 && !(high == 0xFFFFFFFFu && (arg.value & 0x80000000u)))
      throw std::logic_error(Str("arm engine: word argument 0x%llX does not fit 32 bits",
                                 static_cast<unsigned long long>(arg.value)));
    if (ncrn < 4)
      regs[ncrn++] = static_cast<uint32_t>(arg.value);
    else
      stacked.push_back(static_cast<uint32_t>(arg.value));
  }
  if (stacked.size() % 2)
    stacked.push_back(0);
  if (running_)
    return NestedCall(static_cast<uint32_t>(function), regs, stacked);
  const uint32_t sp = arm::StackTop - static_cast<uint32_t>(stacked.size() * 4);
  if (!stacked.empty())
    Check(uc_mem_write(uc_.get(), sp, stacked.data(), stacked.size() * 4),
          "cannot write stacked arguments");

  SetReg(UC_ARM_REG_CPSR, kCleanCpsr);
  for (unsigned i = 0; i < 4; ++i)
    SetReg(UC_ARM_REG_R0 + i, regs[i]);
  SetReg(UC_ARM_REG_SP, sp);
  SetReg(UC_ARM_REG_LR, kSentinel | 1);

  running_ = true;
  stopping_ = false;
  pending_ = nullptr;
  covering_ = nullptr;
  executed_ = 0;
  budgetSpent_ = false;
  bus_.ResetBudget(kBusBudget);
  // Not under a debugger (it sees every instruction) or when counting what each one ran.
  leaping_ = bus_.FastForward() && !stub_ && !CoverageStore::Get();
  loop_ = {};
  const uc_err err = Run(static_cast<uint32_t>(function) | 1);
  running_ = false;
  stopping_ = false;
  try {
    return Finish(err);
  } catch (ImageStop& stop) {
    if (stop.backtrace.empty())
      stop.backtrace = Backtrace();
    // The debugger sees the processor where it stopped before the run ends.
    if (stub_) {
      using Event = arm::GdbStub::Event;
      stub_->Stopped(stop.kind == ImageStop::Kind::Halted  ? Event::Halt
                     : stop.kind == ImageStop::Kind::Fault ? Event::Fault
                                                           : Event::Budget,
                     stop.what());
    }
    throw;
  }
}

uc_err UnicornArmEngine::Run(uint32_t begin) {
  interruptAt_ = 0;
  uc_err err = uc_emu_start(uc_.get(), begin, kSentinel, 0, 0);
  for (;;) {
    if (err != UC_ERR_OK || pending_ || budgetSpent_ || stopping_)
      return err;
    // Unicorn ends the run at WFI: the processor sleeps until an interrupt is pending, board
    // time going from event to event; the instruction after it runs once one it can take has
    // been taken, or at once for one it has masked.
    // Without one to come the call ends there as halted (Finish).
    if (const uint32_t pc = Reg(UC_ARM_REG_PC);
        pc != kSentinel && !interruptCheck_ && AfterWaitForInterrupt(pc) && Sleep()) {
      loop_ = {};
      err = uc_emu_start(uc_.get(), pc | ((Reg(UC_ARM_REG_CPSR) & 0x20) ? 1 : 0), kSentinel, 0, 0);
      continue;
    }
    const uint32_t at = std::exchange(interruptAt_, 0);
    if (!interruptCheck_ || at == 0)
      return err;
    interruptCheck_ = false;
    // Stopped before a block for an interrupt: the handlers run on the interrupted stack with
    // interrupts masked, and the interrupted context comes back whole, as an exception entry
    // and return would keep it; the block then runs as it would have.
    uc_context* context = nullptr;
    Check(uc_context_alloc(uc_.get(), &context), "cannot keep the interrupted context");
    uc_context_save(uc_.get(), context);
    try {
      host_.TakeInterrupt();
    } catch (...) {
      uc_context_free(context);
      throw;
    }
    uc_context_restore(uc_.get(), context);
    uc_context_free(context);
    err = uc_emu_start(uc_.get(), at | ((Reg(UC_ARM_REG_CPSR) & 0x20) ? 1 : 0), kSentinel, 0, 0);
  }
}

uint64_t UnicornArmEngine::NestedCall(uint32_t function, const uint32_t regs[4],
                                      const std::vector<uint32_t>& stacked) {
  uc_context* context = nullptr;
  Check(uc_context_alloc(uc_.get(), &context), "cannot keep the caller's context");
  uc_context_save(uc_.get(), context);
  // Below the caller's stack, 8-byte aligned as a call requires.
  const uint32_t sp = ((Reg(UC_ARM_REG_SP) - 64) & ~7u) - static_cast<uint32_t>(stacked.size() * 4);
  uc_err err = UC_ERR_OK;
  // The caller's polling-loop watch is not the callee's.
  const PollLoop loop = std::exchange(loop_, {});
  try {
    if (!stacked.empty())
      Check(uc_mem_write(uc_.get(), sp, stacked.data(), stacked.size() * 4),
            "cannot write stacked arguments");
    // Thumb, IT state cleared, interrupts masked as in the caller's service.
    SetReg(UC_ARM_REG_CPSR, (Reg(UC_ARM_REG_CPSR) & ~0x0600FC00u) | 0x20 | 0x80);
    for (unsigned i = 0; i < 4; ++i)
      SetReg(UC_ARM_REG_R0 + i, regs[i]);
    SetReg(UC_ARM_REG_SP, sp);
    SetReg(UC_ARM_REG_LR, kSentinel | 1);
    err = Run(function | 1);
  } catch (...) {
    uc_context_free(context);
    throw;
  }
  const bool stopped = pending_ || stopping_ || err != UC_ERR_OK;
  uint64_t result = 0;
  if (!stopped && Reg(UC_ARM_REG_PC) == kSentinel)
    result = Reg(UC_ARM_REG_R0);
  else if (!stopped)
    err = UC_ERR_OK; // ran out of its budget: Finish says so
  if (stopped || Reg(UC_ARM_REG_PC) != kSentinel) {
    uc_context_free(context);
    stopping_ = false;
    try {
      Finish(err);
    } catch (ImageStop& stop) {
      if (stop.backtrace.empty())
        stop.backtrace = Backtrace();
      throw;
    }
  }
  uc_context_restore(uc_.get(), context);
  uc_context_free(context);
  loop_ = loop;
  return result;
}

uint64_t UnicornArmEngine::Finish(uc_err err) {
  if (pending_)
    std::rethrow_exception(std::exchange(pending_, nullptr));

  const uint32_t pc = Reg(UC_ARM_REG_PC);
  if (budgetSpent_)
    throw ImageStop(ImageStop::Kind::Budget,
                    Str("instruction budget exhausted at %s after %llu instructions",
                        Where(pc).c_str(), static_cast<unsigned long long>(executed_)));
  if (err == UC_ERR_INSN_INVALID)
    throw ImageStop(ImageStop::Kind::Fault, "invalid instruction at " + Where(pc));
  if (err != UC_ERR_OK)
    throw ImageStop(ImageStop::Kind::Fault, Str("%s at %s", uc_strerror(err), Where(pc).c_str()));
  if (pc == kSentinel)
    return Reg(UC_ARM_REG_R0);
  if (AfterWaitForInterrupt(pc))
    throw ImageStop(ImageStop::Kind::Halted,
                    "halted waiting for an interrupt, which never comes, at " + Where(pc - 2));
  throw ImageStop(ImageStop::Kind::Budget,
                  Str("instruction budget exhausted at %s after %llu instructions",
                      Where(pc).c_str(), static_cast<unsigned long long>(budget_)));
}

uint16_t UnicornArmEngine::Debug(uint16_t port, std::ostream& log) {
  if (stub_)
    throw std::logic_error("arm engine: a debugger stub is already listening");
  if (running_)
    throw std::logic_error("arm engine: debugging switched on during a call");
  stub_ = arm::GdbStub::Open(static_cast<arm::DebugTarget&>(*this), port, log);
  debugLog_ = &log;
  for (const auto& image : images_)
    stub_->Loaded(image.name, image.symbols, image.base, image.entry);
  uc_hook hook;
  Check(uc_hook_add(uc_.get(), &hook, UC_HOOK_CODE,
                    reinterpret_cast<void*>(&UnicornArmEngine::OnDebug), this, arm::ServicePage,
                    arm::ImageLimit - 1),
        "cannot watch the instructions for the debugger");
  if (nextBase_ > arm::ImageBase)
    Check(uc_ctl_remove_cache(uc_.get(), arm::ImageBase, nextBase_), "cannot drop cached code");
  return stub_->Port();
}

void UnicornArmEngine::SetCounting(bool on) {
  if (running_)
    throw std::logic_error("arm engine: counting switched during a call");
  counting_ = on;
}

} // namespace

std::unique_ptr<ArmEngine> MakeArmEngine(Bus& bus, ServiceHost& host) {
  return std::make_unique<UnicornArmEngine>(bus, host);
}

} // namespace vb

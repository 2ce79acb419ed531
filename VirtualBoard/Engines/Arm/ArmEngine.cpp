// The ARM engine: the shipped PE32 Thumb-2 images, executed by Unicorn. Service calls trap
// through SVC stubs back into the core, peripheral space is I/O memory onto the bus, and every
// way a run can go wrong (bus fault, bad address, bad instruction, halt, endless loop) ends the
// call with an ImageStop that says where.
#include "Engines/Arm/ArmEngine.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "Base/Bus.h"
#include "Base/Files.h"
#include "Base/ServiceMap.h"
#include "Base/Util.h"
#include "Engines/Arm/PeImage.h"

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
  uint32_t base, size;
  uint16_t source = 0;                             // the bus's name for the image's accesses
  std::vector<std::pair<uint32_t, uint32_t>> code; // executable ranges
  std::vector<std::pair<uint32_t, std::string>> functions; // by address, for reports
};

class UnicornArmEngine final : public ArmEngine {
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
  }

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

  void SetCounting(bool on) override;
  void SetBudget(uint64_t instructions) override {
    if (instructions == 0)
      throw std::invalid_argument("arm engine: an instruction budget of 0 would be unbounded");
    budget_ = instructions;
  }

private:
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
    const uint32_t pc = Reg(UC_ARM_REG_PC);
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
      self.NameSource();
      return self.bus_.Read(static_cast<uint32_t>(arm::PeripheralBase + offset), size);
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
      self.NameSource();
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
      if (number != kExcpSwi || entry < arm::ServicePage || entry >= kSentinel ||
          (entry - arm::ServicePage) % 4 != 0) {
        self.Stop(ImageStop::Kind::Fault,
                  number == kExcpSwi
                      ? "SVC outside the service entries at " + self.Where(pc - 2)
                      : Str("processor exception %u at %s", number, self.Where(pc).c_str()));
        return;
      }
      const unsigned service = (entry - arm::ServicePage) / 4;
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
    self.Stop(ImageStop::Kind::Fault,
              Str("misaligned %d-byte %s at 0x%08llX at %s", size,
                  type == UC_MEM_WRITE ? "write" : "read", static_cast<unsigned long long>(address),
                  self.WherePc().c_str()));
  }

  static void OnHalt(uc_engine*, uint64_t, uint32_t, void* user) {
    auto& self = *static_cast<UnicornArmEngine*>(user);
    if (!self.stopping_)
      self.Stop(ImageStop::Kind::Halted, "halted in CpuDeadLoop");
  }

  static void OnCount(uc_engine*, uint64_t, uint32_t, void* user) {
    ++static_cast<UnicornArmEngine*>(user)->instructions_;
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
  bool counting_ = false;
  uc_hook countHook_ = 0;
  bool running_ = false;
  bool stopping_ = false;
  std::exception_ptr pending_;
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

  ImageRecord record{files.name, base, static_cast<uint32_t>(layout.memory.size()), 0, {}, {}};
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
  images_.push_back(std::move(record));
  return image;
}

uint64_t UnicornArmEngine::Call(Addr function, std::span<const Arg> args) {
  if (running_)
    throw std::logic_error(
        "arm engine: call into an image while one is running (calls are made only at top "
        "level)");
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
  bus_.ResetBudget(kBusBudget);
  const uc_err err = uc_emu_start(uc_.get(), function | 1, kSentinel, 0, budget_);
  running_ = false;
  stopping_ = false;
  if (pending_)
    std::rethrow_exception(std::exchange(pending_, nullptr));

  const uint32_t pc = Reg(UC_ARM_REG_PC);
  if (err == UC_ERR_INSN_INVALID)
    throw ImageStop(ImageStop::Kind::Fault, "invalid instruction at " + Where(pc));
  if (err != UC_ERR_OK)
    throw ImageStop(ImageStop::Kind::Fault, Str("%s at %s", uc_strerror(err), Where(pc).c_str()));
  if (pc == kSentinel)
    return Reg(UC_ARM_REG_R0);
  if (AfterWaitForInterrupt(pc))
    throw ImageStop(ImageStop::Kind::Halted,
                    "halted waiting for an interrupt, which never comes during a call, at " +
                        Where(pc - 2));
  throw ImageStop(ImageStop::Kind::Budget,
                  Str("instruction budget exhausted at %s after %llu instructions",
                      Where(pc).c_str(), static_cast<unsigned long long>(budget_)));
}

void UnicornArmEngine::SetCounting(bool on) {
  if (on == counting_)
    return;
  if (running_)
    throw std::logic_error("arm engine: counting switched during a call");
  if (on)
    Check(uc_hook_add(uc_.get(), &countHook_, UC_HOOK_CODE,
                      reinterpret_cast<void*>(&UnicornArmEngine::OnCount), this, arm::ImageBase,
                      arm::ImageLimit - 1),
          "cannot count instructions");
  else
    Check(uc_hook_del(uc_.get(), countHook_), "cannot stop counting");
  counting_ = on;
  // Code already translated carries the hooks of its time.
  if (nextBase_ > arm::ImageBase)
    Check(uc_ctl_remove_cache(uc_.get(), arm::ImageBase, nextBase_), "cannot drop cached code");
}

} // namespace

std::unique_ptr<ArmEngine> MakeArmEngine(Bus& bus, ServiceHost& host) {
  return std::make_unique<UnicornArmEngine>(bus, host);
}

} // namespace vb

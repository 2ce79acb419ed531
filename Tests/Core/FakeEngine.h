// A stand-in engine for testing the core by itself: host memory as target memory, "images" that
// are host functions, and service entries that lead straight into the core. The pointer size is
// a parameter, so the table layouts of both targets are checked.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Base/Engine.h"
#include "Base/Util.h"

namespace vb::test {

class FakeEngine final : public Engine {
public:
  using Function = std::function<uint64_t(std::span<const Arg>)>;

  static constexpr Addr kArenaBase = 0x80000000;
  static constexpr uint64_t kArenaSize = 32u << 20;
  // Image-side memory: the globals and stack variables a fake image passes by address.
  static constexpr Addr kImageMemory = 0x10000000;
  static constexpr uint64_t kImageMemorySize = 1u << 20;
  static constexpr Addr kServiceEntries = 0xF0000000;
  static constexpr Addr kFunctions = 0x20000000;

  FakeEngine(ServiceHost& host, unsigned pointerSize)
      : host_(host), pointerSize_(pointerSize), arena_(kArenaSize), image_(kImageMemorySize) {}

  std::string_view Name() const override { return "fake"; }
  unsigned PointerSize() const override { return pointerSize_; }
  Addr ArenaBase() const override { return kArenaBase; }
  std::span<uint8_t> Arena() override { return arena_; }

  void Read(Addr address, std::span<uint8_t> out) override {
    std::span<uint8_t> m = Memory(address, out.size());
    std::copy(m.begin(), m.end(), out.begin());
  }
  void Write(Addr address, std::span<const uint8_t> in) override {
    std::span<uint8_t> m = Memory(address, in.size());
    std::copy(in.begin(), in.end(), m.begin());
  }

  Addr ServiceEntry(unsigned service) override { return kServiceEntries + service * 4; }

  // An image named `name` whose entry point is `entry`.
  void AddImage(const std::string& name, Function entry) { images_[name] = AddFunction(entry); }
  // A callable address (an interrupt handler, an unload function).
  Addr AddFunction(Function f) {
    Addr at = kFunctions + functions_.size() * 16;
    functions_[at] = std::move(f);
    return at;
  }

  LoadedImage Load(const ImageFiles& files) override {
    auto it = images_.find(files.name);
    if (it == images_.end())
      throw std::runtime_error("fake engine: no image " + files.name);
    LoadedImage image;
    image.name = files.name;
    image.base = 0x30000000 + 0x100000 * loads_++;
    image.size = 0x4000;
    image.entry = it->second;
    return image;
  }

  uint64_t Call(Addr function, std::span<const Arg> args) override {
    ++calls_;
    if (function >= kServiceEntries && (function - kServiceEntries) % 4 == 0) {
      const auto service = static_cast<unsigned>((function - kServiceEntries) / 4);
      Reader reader(args);
      uint64_t result = host_.Serve(service, reader);
      return host_.ReturnsStatus(service) ? TargetStatus(static_cast<uint32_t>(result)) : result;
    }
    auto it = functions_.find(function);
    if (it == functions_.end())
      throw ImageStop(ImageStop::Kind::Fault, Str("call to 0x%llX, where there is no code",
                                                  static_cast<unsigned long long>(function)));
    return it->second(args);
  }
  using Engine::Call;

  // A service call the way an image makes it; the status comes back canonical.
  uint64_t Service(unsigned service, std::initializer_list<Arg> args) {
    return Call(ServiceEntry(service), std::span<const Arg>(args.begin(), args.size()));
  }
  uint32_t ServiceStatus(unsigned service, std::initializer_list<Arg> args) {
    return CanonicalStatus(Service(service, args));
  }

  // Image-side memory for the variables a fake image passes by address.
  Addr ImageVariable(uint64_t size) {
    Addr at = kImageMemory + imageUsed_;
    imageUsed_ += (size + 15) / 16 * 16;
    return at;
  }

  uint64_t Calls() const { return calls_; }

private:
  class Reader final : public ArgReader {
  public:
    explicit Reader(std::span<const Arg> args) : args_(args) {}
    uint64_t Word() override { return Next(); }
    uint64_t Quad() override { return Next(); }

  private:
    uint64_t Next() {
      if (next_ >= args_.size())
        throw ImageStop(ImageStop::Kind::Fault, "service read past its arguments");
      return args_[next_++].value;
    }
    std::span<const Arg> args_;
    size_t next_ = 0;
  };

  std::span<uint8_t> Memory(Addr address, size_t size) {
    if (address >= kArenaBase && address - kArenaBase + size <= kArenaSize)
      return std::span<uint8_t>(arena_).subspan(address - kArenaBase, size);
    if (address >= kImageMemory && address - kImageMemory + size <= kImageMemorySize)
      return std::span<uint8_t>(image_).subspan(address - kImageMemory, size);
    throw ImageStop(ImageStop::Kind::Fault, Str("access to 0x%llX, where there is no memory",
                                                static_cast<unsigned long long>(address)));
  }

  ServiceHost& host_;
  unsigned pointerSize_;
  std::vector<uint8_t> arena_, image_;
  uint64_t imageUsed_ = 0;
  std::map<std::string, Addr> images_;
  std::map<Addr, Function> functions_;
  unsigned loads_ = 0;
  uint64_t calls_ = 0;
};

} // namespace vb::test

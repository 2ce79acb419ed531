// What the core, the models and the clients need from an engine: load an image, call into it,
// give it the core's services, and read and write its memory. Nothing above this header knows
// which engine runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vb {

class Bus;

using Addr = uint64_t;

// One argument of a call into an image: a word (pointer, UINTN, UINT32, BOOLEAN) or a 64-bit
// value, which the ARM calling convention places differently.
struct Arg {
  uint64_t value;
  bool quad = false;
};
inline Arg W(uint64_t v) { return {v, false}; }
inline Arg Q(uint64_t v) { return {v, true}; }

// Arguments of a service call made by an image, read in order.
class ArgReader {
public:
  virtual ~ArgReader() = default;
  virtual uint64_t Word() = 0;
  virtual uint64_t Quad() = 0;
};

// The core: serves the numbered services that an engine's service entries lead to.
class ServiceHost {
public:
  virtual ~ServiceHost() = default;
  // Returns the value for the image's return register; statuses in the canonical 32-bit form
  // (error bit 31), which the engine widens for its target.
  virtual uint64_t Serve(unsigned service, ArgReader& args) = 0;
  // True when the service returns an EFI_STATUS (the engine converts those).
  virtual bool ReturnsStatus(unsigned service) const = 0;
};

// One frame of an image's call stack where a run stopped, innermost first. The engine fills in
// where it is; Symbolize (Engines/Symbolizer.h) adds function, file and line from the debug
// information, and the functions inlined there as frames of their own.
struct StackFrame {
  Addr address = 0;              // the instruction (innermost frame) or the return address
  std::string image;             // the image it lies in; empty outside every image
  std::filesystem::path symbols; // the file with that image's debug information, if any
  uint64_t lookup = 0;           // where to look in `symbols`: the instruction or the call
  std::string function;          // from the linker map or the symbols; empty when unknown
  std::string file;              // relative to the repository; empty without line information
  unsigned line = 0;
  bool inlined = false; // inlined into the next frame, at the same address
};

// Why a run ended early. Thrown out of Call/Load in either engine.
class ImageStop : public std::runtime_error {
public:
  enum class Kind { Halted, Fault, Budget };
  ImageStop(Kind kind, std::string what) : std::runtime_error(std::move(what)), kind(kind) {}
  Kind kind;
  std::vector<StackFrame> backtrace; // where the image was, when the engine can tell
};

struct ImageFiles {
  std::string name;               // deliverable name, e.g. "Gpio"
  std::filesystem::path efi;      // PE32 image (ARM engine)
  std::filesystem::path map;      // linker map beside it (ARM engine)
  std::filesystem::path hostLib;  // host shared object (native engine)
  std::filesystem::path depex;    // PI dependency expression beside the image
};

struct LoadedImage {
  std::string name;
  Addr base = 0;
  uint64_t size = 0;
  Addr entry = 0;
  std::map<std::string, Addr> symbols; // functions the board may call or watch
};

class Engine {
public:
  virtual ~Engine() = default;
  virtual std::string_view Name() const = 0; // "arm" or "native"
  virtual unsigned PointerSize() const = 0;  // 4 or 8

  // Target memory the core allocates from: tables, pool, pages, handles. It lies below 4 GiB in
  // both engines, so the low 32 bits of an address in it mean the same memory.
  virtual Addr ArenaBase() const = 0;
  virtual std::span<uint8_t> Arena() = 0;

  virtual void Read(Addr address, std::span<uint8_t> out) = 0;
  virtual void Write(Addr address, std::span<const uint8_t> in) = 0;

  // A callable target address that reaches ServiceHost::Serve(service).
  virtual Addr ServiceEntry(unsigned service) = 0;

  virtual LoadedImage Load(const ImageFiles& files) = 0;
  // Calls a function of an image; returns the raw return register (statuses as the target has
  // them: use CanonicalStatus).
  virtual uint64_t Call(Addr function, std::span<const Arg> args) = 0;

  // Instructions executed so far (ARM engine; 0 where not counted).
  virtual uint64_t InstructionCount() const { return 0; }

  // Typed access to target memory, little-endian.
  template <typename T> T ReadValue(Addr address) {
    T value{};
    Read(address, std::span<uint8_t>(reinterpret_cast<uint8_t*>(&value), sizeof(T)));
    return value;
  }
  template <typename T> void WriteValue(Addr address, T value) {
    Write(address, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&value), sizeof(T)));
  }
  Addr ReadPointer(Addr address) {
    return PointerSize() == 4 ? ReadValue<uint32_t>(address) : ReadValue<uint64_t>(address);
  }
  void WritePointer(Addr address, Addr value) {
    if (PointerSize() == 4)
      WriteValue<uint32_t>(address, static_cast<uint32_t>(value));
    else
      WriteValue<uint64_t>(address, value);
  }
  // Calls member number `slot` of a table of function pointers (a protocol interface).
  uint64_t CallMember(Addr table, unsigned slot, std::span<const Arg> args) {
    return Call(ReadPointer(table + uint64_t{slot} * PointerSize()), args);
  }
  uint64_t CallMember(Addr table, unsigned slot, std::initializer_list<Arg> args) {
    return CallMember(table, slot, std::span<const Arg>(args.begin(), args.size()));
  }
  uint64_t Call(Addr function, std::initializer_list<Arg> args) {
    return Call(function, std::span<const Arg>(args.begin(), args.size()));
  }

  uint32_t CanonicalStatus(uint64_t raw) const {
    if (PointerSize() == 8 && (raw >> 63))
      return 0x80000000u | static_cast<uint32_t>(raw & 0x7FFFFFFF);
    return static_cast<uint32_t>(raw);
  }
  uint64_t TargetStatus(uint32_t status) const {
    if (PointerSize() == 8 && (status & 0x80000000u))
      return (uint64_t{1} << 63) | (status & 0x7FFFFFFF);
    return status;
  }
};

enum class EngineKind { Arm, Native };
std::unique_ptr<Engine> MakeArmEngine(Bus& bus, ServiceHost& host);
std::unique_ptr<Engine> MakeNativeEngine(Bus& bus, ServiceHost& host);

} // namespace vb

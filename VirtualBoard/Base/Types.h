// What the core and the engines share: target addresses, the arguments of calls in either
// direction, the service-host interface the engines call back into, and the images they load.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vb {

using Addr = uint64_t;

// One argument of a call into an image: a word (pointer, UINTN, UINT32, BOOLEAN) or a 64-bit
// value, which the ARM calling convention places differently.
struct Arg {
  uint64_t value;
  bool quad = false;
};
inline Arg W(uint64_t v) {
  return {v, false};
}
inline Arg Q(uint64_t v) {
  return {v, true};
}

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
  // Stall without a reader, for an engine that has the argument at hand: the drivers' bounded
  // waits call it tens of thousands of times in a row. The same as Serve for Stall's number.
  virtual uint64_t Stall(uint64_t microseconds);
  // Called by an engine that stopped between two instructions of a call for an interrupt
  // (Engine::InterruptRaised): runs the handlers of what is deliverable now, through nested
  // calls. The engine saves the interrupted context before and restores it after.
  virtual void TakeInterrupt() {}
  // True while a source asserts an interrupt at the processor, whether or not the processor
  // would take it now (masked, or below the task priority level): what ends a wait for an
  // interrupt (WFI).
  virtual bool InterruptPending() const { return false; }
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
  std::string name;              // deliverable name, e.g. "Gpio"
  std::filesystem::path efi;     // PE32 image (ARM engine)
  std::filesystem::path map;     // linker map beside it (ARM engine)
  std::filesystem::path hostLib; // host shared object (native engine)
  std::filesystem::path depex;   // PI dependency expression beside the image
  // Taken from a firmware volume: the image and its expression themselves, instead of the files
  // above (no expression: the file had no dependency section). The engine uses the map only for
  // the build's own image of that name.
  struct FromVolume {
    std::vector<uint8_t> efi;
    std::optional<std::vector<uint8_t>> depex;
  };
  std::shared_ptr<const FromVolume> volume;
};

struct LoadedImage {
  std::string name;
  Addr base = 0;
  uint64_t size = 0;
  Addr entry = 0;
  std::map<std::string, Addr> symbols; // functions the board may call or watch
};

} // namespace vb

// What the core, the models and the clients need from an engine: load an image, call into it,
// give it the core's services, and read and write its memory. Nothing above this header knows
// which engine runs; the engines themselves live in Engines/.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "Base/Types.h"

namespace vb {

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

  // An interrupt may have become deliverable during a call: the ARM engine stops at the next
  // instruction boundary and asks its ServiceHost to take it (TakeInterrupt). The native engine
  // takes interrupts between calls only.
  virtual void InterruptRaised() {}
  // Whether the engine takes interrupts inside a call (between two instructions) rather than
  // between calls only; a Stall then takes each one as it falls due.
  virtual bool InterruptsInCalls() const { return false; }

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

} // namespace vb

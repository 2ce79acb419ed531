// The ARM engine's loader: a PE32 boot-service driver for 32-bit ARM, checked, laid out in memory
// and relocated for its load base, plus the symbols of the linker map beside it. Pure data work,
// so that the engine only maps the result.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vb {

// A file the loader refuses, with the reason.
class ImageFormatError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

namespace pe {
constexpr uint16_t MachineArmThumb = 0x01C2; // the only machine a UEFI loader for 32-bit ARM takes
constexpr uint16_t MagicPe32 = 0x10B;
constexpr uint16_t SubsystemBootServiceDriver = 11;
constexpr uint32_t ScnMemExecute = 0x20000000;
constexpr uint32_t ScnMemRead = 0x40000000;
constexpr uint32_t ScnMemWrite = 0x80000000;
constexpr unsigned RelAbsolute = 0;
constexpr unsigned RelHighLow = 3;
constexpr unsigned RelThumbMov32 = 7;
} // namespace pe

struct PeSection {
  std::string name;
  uint32_t rva = 0;
  uint32_t size = 0; // in memory
  uint32_t characteristics = 0;
  bool Executable() const { return (characteristics & pe::ScnMemExecute) != 0; }
  bool Writable() const { return (characteristics & pe::ScnMemWrite) != 0; }
};

struct PeLayout {
  uint32_t base = 0;     // where it was relocated for
  uint32_t entryRva = 0; // as the header has it (Thumb bit set for a Thumb entry)
  uint32_t sectionAlignment = 0;
  uint32_t headersSize = 0;
  std::vector<uint8_t> memory; // SizeOfImage bytes: headers, sections, zero fill, relocated
  std::vector<PeSection> sections;
  unsigned relocationsApplied = 0;

  const PeSection* SectionAt(uint32_t rva) const;
};

// Checks `file` and lays it out for `base`; throws ImageFormatError naming what is wrong. A loader
// that maps sections with their own permissions passes its mapping granule: a section that does
// not start on one is refused, since it could not be given its permissions.
PeLayout LoadPe32(std::span<const uint8_t> file, uint32_t base, uint32_t granule = 1);

// Decodes and encodes the 16-bit immediate of a Thumb MOVW/MOVT (imm4:i:imm3:imm8).
uint16_t ThumbMovImmediate(uint16_t first, uint16_t second);
void SetThumbMovImmediate(uint16_t& first, uint16_t& second, uint16_t value);

struct MapSymbol {
  std::string name;
  uint32_t rva;       // relative to the image base
  bool local = false; // from "Static symbols": file-local, not for callers
};

// The "Publics by Value" and the named "Static symbols" of an lld-link map, with addresses made
// relative to the preferred load address the map states. Assembler-local labels are left out.
std::vector<MapSymbol> ParseLinkerMap(std::string_view text);

} // namespace vb

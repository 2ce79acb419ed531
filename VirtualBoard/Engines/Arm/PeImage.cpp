/*
 * Turns the bytes of a PE32 driver into a memory image laid out for a given load address, and
 * extracts symbols from linker map text. LoadPe32 reads header fields through the bounds-checked
 * Reader, copies headers and sections to their RVAs in a zeroed buffer, and lets ApplyRelocations
 * patch that buffer in place. Get and Put check no bounds, so their callers must do so first. A
 * bad image ends in an ImageFormatError, whereas ParseLinkerMap skips lines it cannot use.
 */
#include "Engines/Arm/PeImage.h"

#include <cstring>

#include "Base/Util.h"

namespace vb {
namespace {

// Offsets in the PE/COFF headers.
constexpr uint32_t kDosLfanew = 0x3C;
constexpr uint32_t kFileHeaderSize = 20;
constexpr uint32_t kOptFixedSize = 96; // PE32 optional header up to the data directories
constexpr uint32_t kSectionHeaderSize = 40;
constexpr unsigned kDirImport = 1;
constexpr unsigned kDirBaseReloc = 5;
constexpr uint16_t kRelocsStripped = 0x0001;
// Bounds the allocation made from a header field, and keeps sums of an RVA and a size within the
// image far below 32-bit overflow.
constexpr uint32_t kMaxImageSize = 64u << 20;

// A view of the file, not a copy: the bytes must outlive it.
class Reader {
public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool Has(uint64_t offset, uint64_t size) const {
    // Comparing against the remaining length, rather than adding offset and size, keeps huge
    // values from wrapping round to a small sum.
    return offset <= bytes_.size() && size <= bytes_.size() - offset;
  }
  template <typename T> T At(uint64_t offset, const char* what) const {
    if (!Has(offset, sizeof(T)))
      throw ImageFormatError(Str("not a PE32 image: the file ends inside the %s", what));
    T value;
    // Copying allows fields at unaligned offsets. The bytes are taken in host order, which matches
    // the file's little-endian fields on a little-endian host.
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }

private:
  std::span<const uint8_t> bytes_;
};

// The caller guarantees that offset plus sizeof(T) lies within memory.
template <typename T> T Get(const std::vector<uint8_t>& memory, uint32_t offset) {
  T value;
  std::memcpy(&value, memory.data() + offset, sizeof(T));
  return value;
}
template <typename T> void Put(std::vector<uint8_t>& memory, uint32_t offset, T value) {
  std::memcpy(memory.data() + offset, &value, sizeof(T));
}

// The mask leaves out the bits of the first halfword that carry immediate data (bit 10 and the low
// four), so 0xF64A matches as well as 0xF240.
bool IsMovw(uint16_t first) {
  return (first & 0xFBF0) == 0xF240;
}
bool IsMovt(uint16_t first) {
  return (first & 0xFBF0) == 0xF2C0;
}

// Walks the relocation blocks in the loaded image, not in the file, so the sections must already
// be in place. Each block is an 8-byte header (page RVA, block size) followed by 16-bit entries. A
// throw midway leaves the image partly patched.
void ApplyRelocations(PeLayout& image, uint32_t dirRva, uint32_t dirSize, uint32_t delta) {
  const uint32_t imageSize = static_cast<uint32_t>(image.memory.size());
  if (dirRva > imageSize || dirSize > imageSize - dirRva)
    throw ImageFormatError(
        Str("base relocations at RVA 0x%X (0x%X bytes) lie outside the image", dirRva, dirSize));
  uint32_t at = dirRva;
  const uint32_t end = dirRva + dirSize;
  while (at < end) {
    if (end - at < 8)
      throw ImageFormatError(Str("corrupt base relocation block at RVA 0x%X", at));
    const uint32_t page = Get<uint32_t>(image.memory, at);
    const uint32_t blockSize = Get<uint32_t>(image.memory, at + 4);
    // A size of at least 8 guarantees that the walk advances; an even size keeps the last 16-bit
    // entry inside the block.
    if (blockSize < 8 || blockSize > end - at || blockSize % 2 != 0)
      throw ImageFormatError(
          Str("corrupt base relocation block at RVA 0x%X (size 0x%X)", at, blockSize));
    for (uint32_t e = at + 8; e < at + blockSize; e += 2) {
      const uint16_t entry = Get<uint16_t>(image.memory, e);
      // The top four bits are the type, the low twelve the offset in the page: entry 0x3010 in
      // page 0x2000 is type 3 at RVA 0x2010.
      const unsigned type = entry >> 12;
      // Summed in 64 bits so that a page near 4 GiB cannot wrap round and pass the range check.
      const uint64_t target = uint64_t{page} + (entry & 0xFFF);
      auto require = [&](uint32_t width) {
        if (target + width > imageSize)
          throw ImageFormatError(Str("base relocation at RVA 0x%llX lies outside the image",
                                     static_cast<unsigned long long>(target)));
      };
      const uint32_t t = static_cast<uint32_t>(target);
      switch (type) {
      // A padding entry that patches nothing, so its target is not range-checked.
      case pe::RelAbsolute:
        break;
      case pe::RelHighLow:
        require(4);
        Put<uint32_t>(image.memory, t, Get<uint32_t>(image.memory, t) + delta);
        ++image.relocationsApplied;
        break;
      case pe::RelThumbMov32: {
        require(8);
        uint16_t w1 = Get<uint16_t>(image.memory, t), w2 = Get<uint16_t>(image.memory, t + 2);
        uint16_t t1 = Get<uint16_t>(image.memory, t + 4), t2 = Get<uint16_t>(image.memory, t + 6);
        // Both instructions must load the same register (bits 8 to 11 of the second halfword), or
        // the two halves would not form one address.
        if (t % 2 != 0 || !IsMovw(w1) || !IsMovt(t1) || (w2 & 0x8000) || (t2 & 0x8000) ||
            ((w2 >> 8) & 0xF) != ((t2 >> 8) & 0xF))
          throw ImageFormatError(
              Str("base relocation at RVA 0x%X is not on a Thumb MOVW/MOVT pair", t));
        uint32_t value = (uint32_t{ThumbMovImmediate(t1, t2)} << 16) | ThumbMovImmediate(w1, w2);
        // The halves are joined before adding so that a carry reaches the upper one: 0x0001F000
        // plus 0x2000 gives 0x00021000, changing MOVT from 1 to 2 and MOVW from 0xF000 to 0x1000.
        value += delta;
        SetThumbMovImmediate(w1, w2, static_cast<uint16_t>(value));
        SetThumbMovImmediate(t1, t2, static_cast<uint16_t>(value >> 16));
        Put(image.memory, t, w1);
        Put(image.memory, t + 2, w2);
        Put(image.memory, t + 4, t1);
        Put(image.memory, t + 6, t2);
        ++image.relocationsApplied;
        break;
      }
      default:
        throw ImageFormatError(Str("unsupported base relocation type %u at RVA 0x%X", type, t));
      }
    }
    at += blockSize;
  }
}

// Takes bare digits without a 0x prefix. Empty input, a foreign character or more than 16 digits
// clears ok; the result counts only when ok is true.
uint64_t ParseHex(std::string_view s, bool& ok) {
  uint64_t v = 0;
  ok = !s.empty() && s.size() <= 16;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else {
      ok = false;
      return 0;
    }
    v = v << 4 | d;
  }
  return v;
}

// The tokens point into the line and live no longer than its text. A carriage return counts as a
// blank, so CRLF files leave none on the last token.
std::vector<std::string_view> Tokens(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
      ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
      ++i;
    if (i > start)
      out.push_back(line.substr(start, i - start));
  }
  return out;
}

} // namespace

// Null when no section covers the RVA; a section of size zero never matches. The pointer is into
// the sections vector and is invalidated if that reallocates.
const PeSection* PeLayout::SectionAt(uint32_t rva) const {
  for (const auto& s : sections)
    if (rva >= s.rva && rva - s.rva < s.size)
      return &s;
  return nullptr;
}

// The 16 bits are scattered over the instruction: four in the first halfword's low bits, one in
// its bit 10, then three and eight in the second. 0xF64A 0x30CD yields 0xA, 1, 3 and 0xCD, that is
// 0xABCD.
uint16_t ThumbMovImmediate(uint16_t first, uint16_t second) {
  return static_cast<uint16_t>((first & 0xF) << 12 | ((first >> 10) & 1) << 11 |
                               ((second >> 12) & 7) << 8 | (second & 0xFF));
}

// The inverse of ThumbMovImmediate: the masks keep the opcode and destination register and clear
// just the immediate's bits, so either MOVW or MOVT can be rewritten.
void SetThumbMovImmediate(uint16_t& first, uint16_t& second, uint16_t value) {
  first = static_cast<uint16_t>((first & 0xFBF0) | (value >> 12) | ((value >> 11) & 1) << 10);
  second = static_cast<uint16_t>((second & 0x8F00) | ((value >> 8) & 7) << 12 | (value & 0xFF));
}

PeLayout LoadPe32(std::span<const uint8_t> file, uint32_t base, uint32_t granule) {
  Reader in(file);
  if (!in.Has(0, 0x40) || file[0] != 'M' || file[1] != 'Z')
    throw ImageFormatError("not a PE32 image: no DOS header");
  const uint32_t pe = in.At<uint32_t>(kDosLfanew, "DOS header");
  if (in.At<uint32_t>(pe, "PE signature") != 0x00004550)
    throw ImageFormatError("not a PE32 image: no PE signature");
  const uint32_t fh = pe + 4;
  const uint16_t machine = in.At<uint16_t>(fh, "file header");
  if (machine != pe::MachineArmThumb)
    throw ImageFormatError(Str("not an image for 32-bit ARM (machine 0x%04X)", machine));
  const uint16_t sectionCount = in.At<uint16_t>(fh + 2, "file header");
  const uint16_t optSize = in.At<uint16_t>(fh + 16, "file header");
  const uint16_t fileFlags = in.At<uint16_t>(fh + 18, "file header");
  const uint32_t opt = fh + kFileHeaderSize;
  // From here on, the fixed fields up to offset 96 are known to be present.
  if (optSize < kOptFixedSize || !in.Has(opt, optSize))
    throw ImageFormatError("not a PE32 image: optional header missing or cut short");
  const uint16_t magic = in.At<uint16_t>(opt, "optional header");
  if (magic != pe::MagicPe32)
    throw ImageFormatError(Str("not a PE32 image (optional header magic 0x%04X)", magic));
  const uint16_t subsystem = in.At<uint16_t>(opt + 68, "optional header");
  if (subsystem != pe::SubsystemBootServiceDriver)
    throw ImageFormatError(Str("not a boot-service driver (subsystem %u)", subsystem));

  PeLayout image;
  image.base = base;
  image.entryRva = in.At<uint32_t>(opt + 16, "optional header");
  const uint32_t imageBase = in.At<uint32_t>(opt + 28, "optional header");
  image.sectionAlignment = in.At<uint32_t>(opt + 32, "optional header");
  const uint32_t sizeOfImage = in.At<uint32_t>(opt + 56, "optional header");
  image.headersSize = in.At<uint32_t>(opt + 60, "optional header");
  const uint32_t dirCount = in.At<uint32_t>(opt + 92, "optional header");
  auto directory = [&](unsigned index) -> std::pair<uint32_t, uint32_t> {
    const uint32_t at = kOptFixedSize + 8 * index;
    // A directory must be both counted and inside the optional header; otherwise it reads as
    // empty. Index 5 starts at 136 and so needs a header of at least 144 bytes.
    if (index >= dirCount || at + 8 > optSize)
      return {0, 0};
    return {in.At<uint32_t>(opt + at, "data directories"),
            in.At<uint32_t>(opt + at + 4, "data directories")};
  };

  const uint32_t alignment = image.sectionAlignment;
  if (alignment == 0 || (alignment & (alignment - 1)) != 0)
    throw ImageFormatError(Str("section alignment 0x%X is not a power of two", alignment));
  if (sizeOfImage == 0 || sizeOfImage > kMaxImageSize)
    throw ImageFormatError(Str("image size 0x%X is not loadable", sizeOfImage));
  if (image.headersSize > sizeOfImage)
    throw ImageFormatError(Str("headers of 0x%X bytes do not fit the image", image.headersSize));
  if (!in.Has(0, image.headersSize))
    throw ImageFormatError(Str("the file ends inside the headers (0x%X bytes of 0x%X)",
                               static_cast<unsigned>(file.size()), image.headersSize));
  if (directory(kDirImport).second != 0)
    throw ImageFormatError("the image imports from other images, which nothing here provides");

  // The zero fill supplies whatever the file does not, such as gaps between sections and
  // uninitialised data.
  image.memory.assign(sizeOfImage, 0);
  std::memcpy(image.memory.data(), file.data(), image.headersSize);

  const uint32_t table = opt + optSize;
  for (unsigned i = 0; i < sectionCount; ++i) {
    const uint32_t sh = table + i * kSectionHeaderSize;
    if (!in.Has(sh, kSectionHeaderSize))
      throw ImageFormatError("not a PE32 image: the file ends inside the section table");
    // The ninth byte terminates names that use all eight characters.
    char name[9] = {};
    std::memcpy(name, file.data() + sh, 8);
    // The name goes into messages: only what prints.
    for (char& c : name)
      if (c != 0 && (c < 0x20 || c > 0x7E))
        c = '?';
    const uint32_t virtualSize = in.At<uint32_t>(sh + 8, "section table");
    const uint32_t rva = in.At<uint32_t>(sh + 12, "section table");
    const uint32_t rawSize = in.At<uint32_t>(sh + 16, "section table");
    const uint32_t rawOffset = in.At<uint32_t>(sh + 20, "section table");
    const uint32_t flags = in.At<uint32_t>(sh + 36, "section table");
    // A virtual size of zero falls back to the raw size. With 0x1800 virtual and 0x1000 raw bytes,
    // 0x1000 are copied and 0x800 stay zero; with 0x234 virtual and 0x400 raw, the file padding is
    // dropped.
    const uint32_t memSize = virtualSize ? virtualSize : rawSize;
    const uint32_t copy = rawSize < memSize ? rawSize : memSize;
    if (rva > sizeOfImage || memSize > sizeOfImage - rva)
      throw ImageFormatError(Str("section %s lies outside the image", name));
    if (rva % alignment != 0)
      throw ImageFormatError(Str("section %s at RVA 0x%X is not aligned to the image's section "
                                 "alignment 0x%X",
                                 name, rva, alignment));
    // A granule of 0 or 1 turns this check off.
    if (granule > 1 && rva % granule != 0)
      throw ImageFormatError(Str("section %s at RVA 0x%X is not aligned to the engine's mapping "
                                 "granule 0x%X",
                                 name, rva, granule));
    // Ranges are half-open, so sections may touch; empty ones occupy nothing and are exempt.
    for (const PeSection& other : image.sections)
      if (memSize != 0 && other.size != 0 && rva < other.rva + other.size &&
          other.rva < rva + memSize)
        throw ImageFormatError(Str("section %s overlaps section %s", name, other.name.c_str()));
    if (copy && !in.Has(rawOffset, copy))
      throw ImageFormatError(Str("section %s lies beyond the end of the file", name));
    std::memcpy(image.memory.data() + rva, file.data() + rawOffset, copy);
    image.sections.push_back({name, rva, memSize, flags});
  }

  // Bit 0 of a Thumb entry address marks the instruction set, so it is masked for the lookup but
  // kept in entryRva.
  const PeSection* entry = image.SectionAt(image.entryRva & ~1u);
  if (!entry || !entry->Executable())
    throw ImageFormatError(
        Str("entry point at RVA 0x%X is not in the image's code", image.entryRva));

  // Wraps modulo 2^32 when loading below the preferred base: 0x10000 less 0x400000 is 0xFFC10000,
  // and adding that to 0x401000 gives 0x11000 as wanted.
  const uint32_t delta = base - imageBase;
  const auto [relocRva, relocSize] = directory(kDirBaseReloc);
  // An empty directory without the stripped flag is accepted as an image that has nothing to
  // adjust.
  if (delta != 0 && relocSize == 0 && (fileFlags & kRelocsStripped))
    throw ImageFormatError(
        Str("the image has no base relocations and cannot be loaded at 0x%08X", base));
  if (relocSize != 0)
    ApplyRelocations(image, relocRva, relocSize, delta);
  return image;
}

// Works line by line, with the latest heading deciding whether symbols count as public or static.
// Addresses become RVAs as they are read, so the preferred load address has to come before the
// symbols.
std::vector<MapSymbol> ParseLinkerMap(std::string_view text) {
  std::vector<MapSymbol> symbols;
  uint64_t preferred = 0;
  enum { Before, Publics, Statics } part = Before;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    std::string_view line = text.substr(at, eol == std::string_view::npos ? text.npos : eol - at);
    at = eol == std::string_view::npos ? text.size() : eol + 1;

    constexpr std::string_view kPreferred = "Preferred load address is ";
    if (auto p = line.find(kPreferred); p != line.npos) {
      auto t = Tokens(line.substr(p + kPreferred.size()));
      bool ok = false;
      if (!t.empty()) {
        uint64_t v = ParseHex(t[0], ok);
        if (ok)
          preferred = v;
      }
      continue;
    }
    if (line.find("Publics by Value") != line.npos) {
      part = Publics;
      continue;
    }
    if (line.find("Static symbols") != line.npos) {
      part = Statics;
      continue;
    }
    // Lines ahead of the first heading are passed over, since the map's section table also starts
    // with section:offset pairs.
    if (part == Before)
      continue;
    auto t = Tokens(line);
    // A symbol line starts with four digits, a colon and eight digits, as in 0001:00000010,
    // followed by the name and the full address.
    if (t.size() < 3 || t[0].size() != 13 || t[0][4] != ':')
      continue;
    bool okSection = false, okOffset = false, okAddress = false;
    ParseHex(t[0].substr(0, 4), okSection);
    ParseHex(t[0].substr(5), okOffset);
    uint64_t address = ParseHex(t[2], okAddress);
    // Addresses below the preferred base, such as those of absolute symbols, have no RVA, and the
    // difference must fit 32 bits. With base 0x10000000, address 0x10001010 becomes 0x1010. Names
    // starting with .L are assembler-local labels.
    if (!okSection || !okOffset || !okAddress || address < preferred ||
        address - preferred > 0xFFFFFFFFu || t[1].starts_with(".L"))
      continue;
    symbols.push_back(
        {std::string(t[1]), static_cast<uint32_t>(address - preferred), part == Statics});
  }
  return symbols;
}

} // namespace vb

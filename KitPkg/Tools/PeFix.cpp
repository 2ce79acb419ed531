// Post-link step of every firmware image: pe-fix [--application] LINKED OUT
//
// The linker marks 32-bit ARM images 0x01C4 and stamps them with a hash; UEFI loaders for this
// processor accept only 0x01C2, and identical sources must give identical bytes. So this sets
// the machine type and clears every time stamp, and refuses to write an image that a firmware
// loader would refuse or relocate wrongly: not PE32, not a boot-service driver, not based at 0,
// without base relocations or with relocation types other than absolute, HIGHLOW and MOV32T,
// with imports (nothing provides them), or with an ARM-state entry point. --application expects
// a UEFI application (subsystem 10) instead, for the test rig's own programs.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ToolFile.h"

namespace {

constexpr uint16_t kMachineArmThumbMixed = 0x01C2; // what UEFI loaders for 32-bit ARM accept
constexpr uint16_t kMachineArmNt = 0x01C4;         // what the linker writes
constexpr uint16_t kPe32Magic = 0x010B;
constexpr uint16_t kSubsystemApplication = 10;
constexpr uint16_t kSubsystemBootServiceDriver = 11;
constexpr unsigned kImportDirectory = 1, kBaseRelocDirectory = 5, kDebugDirectory = 6,
                   kImportAddressTable = 12, kDelayImportDirectory = 13;
constexpr unsigned kRelAbsolute = 0, kRelHighLow = 3, kRelArmMov32T = 7;

class Image {
public:
  explicit Image(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  bool Has(size_t offset, size_t size) const {
    return offset <= bytes_.size() && size <= bytes_.size() - offset;
  }
  uint32_t Read(size_t offset, unsigned size) const {
    uint32_t value = 0;
    for (unsigned i = 0; i < size; ++i)
      value |= uint32_t{bytes_[offset + i]} << (8 * i);
    return value;
  }
  void Write(size_t offset, unsigned size, uint32_t value) {
    for (unsigned i = 0; i < size; ++i)
      bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  std::span<const uint8_t> Bytes() const { return bytes_; }

private:
  std::vector<uint8_t> bytes_;
};

struct Section {
  uint32_t virtualAddress, virtualSize, rawOffset, rawSize;
};

std::optional<size_t> FileOffset(const std::vector<Section>& sections, uint32_t rva,
                                 uint32_t size) {
  for (const Section& s : sections) {
    const uint64_t extent = s.rawSize < s.virtualSize ? s.rawSize : s.virtualSize;
    if (rva >= s.virtualAddress && uint64_t{rva} + size <= uint64_t{s.virtualAddress} + extent)
      return size_t{s.rawOffset} + (rva - s.virtualAddress);
  }
  return std::nullopt;
}

// Returns an empty string when the image passes, else why it does not; fixes it on the way.
std::string Fix(Image& image, bool application) {
  if (!image.Has(0, 0x40) || image.Read(0, 2) != 0x5A4D)
    return "no DOS header ('MZ')";
  const size_t pe = image.Read(0x3C, 4);
  if (!image.Has(pe, 24) || image.Read(pe, 4) != 0x00004550)
    return "no PE signature";
  const size_t coff = pe + 4;
  const uint32_t machine = image.Read(coff, 2);
  if (machine != kMachineArmNt && machine != kMachineArmThumbMixed)
    return "machine type is not 32-bit ARM";
  const unsigned sectionCount = image.Read(coff + 2, 2);
  const unsigned optionalSize = image.Read(coff + 16, 2);
  const size_t opt = coff + 20;
  if (optionalSize < 96 || !image.Has(opt, optionalSize))
    return "optional header missing or truncated";
  if (image.Read(opt, 2) != kPe32Magic)
    return "not a PE32 image (optional-header magic is not 0x10B)";
  if (application && image.Read(opt + 68, 2) != kSubsystemApplication)
    return "subsystem is not 10 (EFI application)";
  if (!application && image.Read(opt + 68, 2) != kSubsystemBootServiceDriver)
    return "subsystem is not 11 (EFI boot-service driver)";
  if (image.Read(opt + 28, 4) != 0)
    return "image base is not 0";
  if ((image.Read(opt + 16, 4) & 1) == 0)
    return "entry point is not Thumb code (bit 0 clear)";
  const unsigned directoryCount = image.Read(opt + 92, 4);
  if (96 + uint64_t{directoryCount} * 8 > optionalSize)
    return "data directories run past the optional header";
  auto directory = [&](unsigned index) -> std::pair<uint32_t, uint32_t> {
    if (index >= directoryCount)
      return {0, 0};
    return {image.Read(opt + 96 + index * 8, 4), image.Read(opt + 96 + index * 8 + 4, 4)};
  };
  for (unsigned index : {kImportDirectory, kImportAddressTable, kDelayImportDirectory})
    if (directory(index).second != 0)
      return "the image imports from other images, which no firmware provides";

  std::vector<Section> sections;
  const size_t table = opt + optionalSize;
  if (!image.Has(table, size_t{sectionCount} * 40))
    return "section table truncated";
  for (unsigned i = 0; i < sectionCount; ++i) {
    const size_t s = table + i * 40;
    sections.push_back({image.Read(s + 12, 4), image.Read(s + 8, 4), image.Read(s + 20, 4),
                        image.Read(s + 16, 4)});
  }

  const auto [relocRva, relocSize] = directory(kBaseRelocDirectory);
  if (relocSize == 0)
    return "no base relocations: the image could only run at address 0";
  const auto relocs = FileOffset(sections, relocRva, relocSize);
  if (!relocs)
    return "base relocation directory lies outside the sections";
  for (uint32_t at = 0; at < relocSize;) {
    if (relocSize - at < 8)
      return "base relocation block truncated";
    const uint32_t blockSize = image.Read(*relocs + at + 4, 4);
    if (blockSize < 8 || blockSize > relocSize - at || blockSize % 2 != 0)
      return "base relocation block of a bad size";
    for (uint32_t e = 8; e < blockSize; e += 2) {
      const unsigned type = image.Read(*relocs + at + e, 2) >> 12;
      if (type != kRelAbsolute && type != kRelHighLow && type != kRelArmMov32T)
        return "base relocation of type " + std::to_string(type) +
               " (only absolute 0, HIGHLOW 3 and ARM MOV32T 7 are supported by loaders)";
    }
    at += blockSize;
  }

  image.Write(coff, 2, kMachineArmThumbMixed);
  image.Write(coff + 4, 4, 0);
  // The reproducible-build entry of the debug directory carries the same hash.
  const auto [debugRva, debugSize] = directory(kDebugDirectory);
  if (debugSize != 0) {
    const auto debug = FileOffset(sections, debugRva, debugSize);
    if (!debug || debugSize % 28 != 0)
      return "debug directory malformed";
    for (uint32_t e = 0; e < debugSize; e += 28)
      image.Write(*debug + e + 4, 4, 0);
  }
  return {};
}

} // namespace

int main(int argc, char** argv) {
  const bool application = argc == 4 && std::string_view(argv[1]) == "--application";
  if (argc != 3 && !application) {
    std::fprintf(stderr, "usage: %s [--application] LINKED-IMAGE OUTPUT-IMAGE\n", argv[0]);
    return 2;
  }
  const std::filesystem::path in = argv[argc - 2], out = argv[argc - 1];
  std::ifstream file(in, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "%s: cannot read\n", in.c_str());
    return 1;
  }
  Image image(std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {}));
  if (const std::string problem = Fix(image, application); !problem.empty()) {
    std::fprintf(stderr, "%s: not a usable firmware image: %s\n", in.c_str(), problem.c_str());
    // An image from an earlier build must not stand in for this one.
    std::error_code ignored;
    std::filesystem::remove(out, ignored);
    return 1;
  }
  return kit::WriteFile(argv[0], out, image.Bytes()) ? 0 : 1;
}

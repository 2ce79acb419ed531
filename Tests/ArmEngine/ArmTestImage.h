// The ARM engine's own test image (Image/ArmTestImage.cpp), as the linker wrote it and as the
// build's post-link step leaves it, and a PE file view for tests that alter it.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "Base/Engine.h"
#include "Common/TempFile.h"

namespace vb::test {

inline std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline uint32_t PeOffset(const std::vector<uint8_t>& file) {
  uint32_t pe;
  std::memcpy(&pe, file.data() + 0x3C, 4);
  return pe;
}

template <typename T> void Poke(std::vector<uint8_t>& file, size_t offset, T value) {
  std::memcpy(file.data() + offset, &value, sizeof value);
}
template <typename T> T Peek(const std::vector<uint8_t>& file, size_t offset) {
  T value;
  std::memcpy(&value, file.data() + offset, sizeof value);
  return value;
}

// The linker's output, machine 0x01C4 as lld-link writes it.
inline std::vector<uint8_t> LinkedTestImage() {
  return ReadBytes(ARM_TEST_IMAGE ".linked.efi");
}

// What the build's post-link step made of it: machine 0x01C2, no time stamps.
inline std::vector<uint8_t> TestImageBytes() {
  return ReadBytes(ARM_TEST_IMAGE ".efi");
}

struct Relocation {
  unsigned type;
  uint32_t rva;
  size_t fileOffset; // of the entry itself
};

// A PE file's own view for tests, read independently of the loader.
struct FileView {
  std::vector<uint8_t> bytes;
  uint32_t pe, opt, sections;
  uint16_t sectionCount;

  explicit FileView(std::vector<uint8_t> file) : bytes(std::move(file)) {
    pe = PeOffset(bytes);
    opt = pe + 24;
    sectionCount = Peek<uint16_t>(bytes, pe + 6);
    sections = opt + Peek<uint16_t>(bytes, pe + 20);
  }
  uint32_t Directory(unsigned i) const { return opt + 96 + 8 * i; }
  size_t FileOffsetOf(uint32_t rva) const {
    for (unsigned i = 0; i < sectionCount; ++i) {
      const uint32_t sh = sections + 40 * i;
      const uint32_t va = Peek<uint32_t>(bytes, sh + 12), raw = Peek<uint32_t>(bytes, sh + 16);
      if (rva >= va && rva < va + raw)
        return Peek<uint32_t>(bytes, sh + 20) + (rva - va);
    }
    throw std::runtime_error("RVA not in the file");
  }
  uint32_t RelocationRva() const { return Peek<uint32_t>(bytes, Directory(5)); }
  uint32_t SectionRva(unsigned i) const { return Peek<uint32_t>(bytes, sections + 40 * i + 12); }
  // Moves section i in memory by `by` bytes (its file data stays where it is).
  void MoveSection(unsigned i, int32_t by) {
    Poke<uint32_t>(bytes, sections + 40 * i + 12, static_cast<uint32_t>(SectionRva(i) + by));
  }
  std::vector<Relocation> Relocations() const {
    std::vector<Relocation> out;
    const uint32_t size = Peek<uint32_t>(bytes, Directory(5) + 4);
    const size_t start = FileOffsetOf(RelocationRva());
    for (size_t at = start; at < start + size;) {
      const uint32_t page = Peek<uint32_t>(bytes, at), blockSize = Peek<uint32_t>(bytes, at + 4);
      for (size_t e = at + 8; e < at + blockSize; e += 2) {
        const uint16_t entry = Peek<uint16_t>(bytes, e);
        out.push_back({unsigned{entry} >> 12, page + (entry & 0xFFFu), e});
      }
      at += blockSize;
    }
    return out;
  }
  size_t FirstOfType(unsigned type) const {
    for (const auto& r : Relocations())
      if (r.type == type)
        return r.fileOffset;
    throw std::runtime_error("no relocation of that type");
  }
};

// A test image written where the engine can load it from, removed again with this object.
class ScratchImage {
public:
  ScratchImage(const std::vector<uint8_t>& bytes, const std::string& name, bool withMap = true)
      : file_(bytes, "-" + name + ".efi") {
    files_.name = name;
    files_.efi = file_.path();
    if (withMap)
      files_.map = ARM_TEST_IMAGE ".map";
  }
  const ImageFiles& files() const { return files_; }

private:
  TempFile file_;
  ImageFiles files_;
};

} // namespace vb::test

// Packs images the way a firmware build ships them, in the PI firmware file system (FFS2):
//
//   fv file OUTPUT --guid GUID --name NAME --pe32 IMAGE [--depex EXPRESSION]
//     one DXE driver file named GUID: a DXE dependency section holding EXPRESSION (when
//     given), a PE32 section holding IMAGE and a user-interface section holding NAME
//   fv volume OUTPUT FILE...
//     one firmware volume holding the files in the order given
//
// The files are written for a volume with erase polarity 1 (state bits stored inverted) and
// carry a header and a data checksum. The volume has one block map entry of 4 KiB blocks; its
// files start 8-byte aligned, and the gaps and the free space behind the last file are erased
// (0xFF). Nothing in either depends on time or place: the same inputs give the same bytes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ToolFile.h"
#include "ToolGuid.h"

namespace {

namespace fs = std::filesystem;

// Firmware file system, revision 2.
constexpr std::array<uint8_t, 16> kFfs2FileSystem = {
    0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F, 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
constexpr uint32_t kVolumeSignature = 0x4856465F; // "_FVH"
constexpr uint8_t kVolumeRevision = 2;
// Readable (and able to be made unreadable), memory mapped, erased bits read 1, writes only
// clear bits, files aligned to at most 8 bytes.
constexpr uint32_t kReadDisabledCap = 0x00000001, kReadEnabledCap = 0x00000002,
                   kReadStatus = 0x00000004, kStickyWrite = 0x00000200, kMemoryMapped = 0x00000400,
                   kErasePolarity = 0x00000800, kAlignment8 = 0x00030000;
constexpr uint32_t kVolumeAttributes = kReadDisabledCap | kReadEnabledCap | kReadStatus |
                                       kStickyWrite | kMemoryMapped | kErasePolarity | kAlignment8;
constexpr size_t kVolumeHeaderSize = 56;
constexpr size_t kBlockMapEntrySize = 8;
constexpr uint32_t kBlockSize = 4096;
constexpr uint8_t kErased = 0xFF;

constexpr size_t kFileHeaderSize = 24;
constexpr size_t kMaxFileSize = 0xFFFFFF; // larger files need the FFS3 header
constexpr uint8_t kFileTypeDriver = 0x07;
constexpr uint8_t kFileAttribChecksum = 0x40;
// Header construction, header valid, data valid; stored inverted under erase polarity 1.
constexpr uint8_t kFileStateComplete = 0x07;
constexpr size_t kFileAlignment = 8;

constexpr size_t kSectionHeaderSize = 4;
constexpr uint8_t kSectionPe32 = 0x10, kSectionDxeDepex = 0x13, kSectionUserInterface = 0x15;
constexpr size_t kSectionAlignment = 4;

size_t AlignUp(size_t value, size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

void Put(std::vector<uint8_t>& bytes, size_t offset, unsigned size, uint64_t value) {
  for (unsigned i = 0; i < size; ++i)
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t Get(std::span<const uint8_t> bytes, size_t offset, unsigned size) {
  uint64_t value = 0;
  for (unsigned i = 0; i < size; ++i)
    value |= uint64_t{bytes[offset + i]} << (8 * i);
  return value;
}

uint8_t Sum8(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t b : bytes)
    sum = static_cast<uint8_t>(sum + b);
  return sum;
}

std::optional<std::vector<uint8_t>> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void AppendSection(std::vector<uint8_t>& file, uint8_t type, std::span<const uint8_t> data) {
  file.resize(AlignUp(file.size(), kSectionAlignment), 0);
  const size_t at = file.size();
  file.resize(at + kSectionHeaderSize);
  Put(file, at, 3, kSectionHeaderSize + data.size());
  file[at + 3] = type;
  file.insert(file.end(), data.begin(), data.end());
}

struct FileRequest {
  std::array<uint8_t, 16> guid{};
  std::string name;
  std::vector<uint8_t> pe32;
  std::optional<std::vector<uint8_t>> depex;
};

std::optional<std::vector<uint8_t>> MakeFile(const FileRequest& request) {
  std::vector<uint8_t> file(kFileHeaderSize, 0);
  if (request.depex)
    AppendSection(file, kSectionDxeDepex, *request.depex);
  AppendSection(file, kSectionPe32, request.pe32);
  std::vector<uint8_t> name;
  for (char c : request.name) {
    name.push_back(static_cast<uint8_t>(c));
    name.push_back(0);
  }
  name.insert(name.end(), {0, 0});
  AppendSection(file, kSectionUserInterface, name);
  if (file.size() > kMaxFileSize) {
    std::fprintf(stderr, "fv: %s: %zu bytes, more than a file of this file system holds\n",
                 request.name.c_str(), file.size());
    return std::nullopt;
  }

  std::copy(request.guid.begin(), request.guid.end(), file.begin());
  file[18] = kFileTypeDriver;
  file[19] = kFileAttribChecksum;
  Put(file, 20, 3, file.size());
  // The header checksum counts the data checksum and the state as zero.
  file[16] = 0;
  file[17] = 0;
  file[23] = 0;
  file[16] = static_cast<uint8_t>(-Sum8(std::span(file).first(kFileHeaderSize)));
  file[17] = static_cast<uint8_t>(-Sum8(std::span(file).subspan(kFileHeaderSize)));
  file[23] = static_cast<uint8_t>(~kFileStateComplete);
  return file;
}

std::optional<std::vector<uint8_t>> MakeVolume(const std::vector<fs::path>& inputs) {
  const size_t headerLength = kVolumeHeaderSize + 2 * kBlockMapEntrySize;
  std::vector<uint8_t> volume(headerLength, 0);
  std::set<std::array<uint8_t, 16>> names;
  for (const auto& input : inputs) {
    const auto file = ReadFile(input);
    if (!file) {
      std::fprintf(stderr, "fv: cannot read %s\n", input.c_str());
      return std::nullopt;
    }
    if (file->size() < kFileHeaderSize || Get(*file, 20, 3) != file->size()) {
      std::fprintf(stderr, "fv: %s is not one firmware file (its header gives another size)\n",
                   input.c_str());
      return std::nullopt;
    }
    std::array<uint8_t, 16> name{};
    std::copy(file->begin(), file->begin() + 16, name.begin());
    if (!names.insert(name).second) {
      std::fprintf(stderr, "fv: %s: a file of that name is already in the volume\n", input.c_str());
      return std::nullopt;
    }
    volume.resize(AlignUp(volume.size(), kFileAlignment), kErased);
    volume.insert(volume.end(), file->begin(), file->end());
  }
  const size_t length = AlignUp(volume.size(), kBlockSize);
  volume.resize(length, kErased);

  std::copy(kFfs2FileSystem.begin(), kFfs2FileSystem.end(), volume.begin() + 16);
  Put(volume, 32, 8, length);
  Put(volume, 40, 4, kVolumeSignature);
  Put(volume, 44, 4, kVolumeAttributes);
  Put(volume, 48, 2, headerLength);
  Put(volume, 50, 2, 0); // checksum, below
  Put(volume, 52, 2, 0); // no extended header
  volume[54] = 0;
  volume[55] = kVolumeRevision;
  Put(volume, 56, 4, length / kBlockSize);
  Put(volume, 60, 4, kBlockSize);
  Put(volume, 64, 8, 0); // end of the block map
  uint16_t sum = 0;
  for (size_t i = 0; i < headerLength; i += 2)
    sum = static_cast<uint16_t>(sum + Get(volume, i, 2));
  Put(volume, 50, 2, static_cast<uint16_t>(-sum));
  return volume;
}

int Usage() {
  std::fprintf(stderr,
               "usage: fv file OUTPUT --guid GUID --name NAME --pe32 IMAGE [--depex EXPRESSION]\n"
               "       fv volume OUTPUT FILE...\n");
  return 2;
}

int RunFile(std::span<char*> args) {
  FileRequest request;
  bool haveGuid = false, havePe32 = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view option = args[i];
    if (i + 1 >= args.size())
      return Usage();
    const char* value = args[++i];
    if (option == "--guid") {
      const auto guid = kit::ParseGuid(value);
      if (!guid) {
        std::fprintf(stderr, "fv: '%s' is not a GUID\n", value);
        return 1;
      }
      request.guid = *guid;
      haveGuid = true;
    } else if (option == "--name") {
      request.name = value;
      for (char c : request.name)
        if (c < 0x20 || c > 0x7E) {
          std::fprintf(stderr, "fv: the name '%s' is not printable ASCII\n", value);
          return 1;
        }
    } else if (option == "--pe32" || option == "--depex") {
      auto bytes = ReadFile(value);
      if (!bytes) {
        std::fprintf(stderr, "fv: cannot read %s\n", value);
        return 1;
      }
      if (option == "--pe32") {
        request.pe32 = std::move(*bytes);
        havePe32 = true;
      } else {
        request.depex = std::move(*bytes);
      }
    } else {
      return Usage();
    }
  }
  if (!haveGuid || !havePe32 || request.name.empty())
    return Usage();
  const auto file = MakeFile(request);
  return file && kit::WriteFile("fv", args[0], *file) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3)
    return Usage();
  const std::string_view command = argv[1];
  std::span<char*> args(argv + 2, static_cast<size_t>(argc - 2));
  if (command == "file")
    return RunFile(args);
  if (command == "volume") {
    const auto volume = MakeVolume(std::vector<fs::path>(args.begin() + 1, args.end()));
    return volume && kit::WriteFile("fv", args[0], *volume) ? 0 : 1;
  }
  return Usage();
}

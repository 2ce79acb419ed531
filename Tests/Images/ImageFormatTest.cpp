// The built images as a firmware build would receive them: the PE32 format a UEFI loader for
// 32-bit ARM accepts, no floating-point or SIMD code, the dependency expressions, the maps the
// board relies on, and host builds that export only what the board calls.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Base/Util.h"
#include "Core/Guid.h"

namespace vb::test {
namespace {

namespace fs = std::filesystem;

const fs::path kImages = VB_IMAGE_DIR;

std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> parts;
  std::stringstream list{std::string(text)};
  for (std::string part; std::getline(list, part, ',');)
    if (!part.empty())
      parts.push_back(part);
  return parts;
}

// The deliverables the build declared (and found sources for).
std::vector<std::string> Declared() {
  return Split(VB_DELIVERABLES);
}

// Test builds of a deliverable under other settings: variant -> deliverable.
std::map<std::string, std::string> Variants() {
  std::map<std::string, std::string> variants;
  for (const auto& entry : Split(VB_VARIANTS)) {
    const size_t equals = entry.find('=');
    variants[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return variants;
}

std::vector<std::string> Built() {
  std::vector<std::string> names = Declared();
  for (const auto& [variant, base] : Variants())
    names.push_back(variant);
  return names;
}

// The deliverable an image was built from.
std::string Base(const std::string& name) {
  const auto variants = Variants();
  const auto it = variants.find(name);
  return it == variants.end() ? name : it->second;
}

bool IsHex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The parts of a PE32 file the checks look at, read independently of the build's own tools.
class PeFile {
public:
  struct Section {
    std::string name;
    uint32_t rva, virtualSize, rawOffset, rawSize, characteristics;
  };
  struct Directory {
    uint32_t rva = 0, size = 0;
  };

  explicit PeFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
    if (bytes_.size() < 0x40 || U16(0) != 0x5A4D)
      return;
    pe_ = U32(0x3C);
    if (pe_ + 24 > bytes_.size() || U32(pe_) != 0x00004550)
      return;
    opt_ = pe_ + 24;
    const size_t optSize = U16(pe_ + 20);
    if (optSize < 96 || opt_ + optSize > bytes_.size())
      return;
    const size_t table = opt_ + optSize;
    for (unsigned i = 0; i < U16(pe_ + 6); ++i) {
      const size_t s = table + i * 40;
      if (s + 40 > bytes_.size())
        return;
      std::string name(reinterpret_cast<const char*>(&bytes_[s]), 8);
      name.resize(name.find('\0') == std::string::npos ? 8 : name.find('\0'));
      sections_.push_back({name, U32(s + 12), U32(s + 8), U32(s + 20), U32(s + 16), U32(s + 36)});
    }
    valid_ = true;
  }

  bool Valid() const { return valid_; }
  uint16_t Machine() const { return U16(pe_ + 4); }
  uint32_t TimeStamp() const { return U32(pe_ + 8); }
  uint16_t Magic() const { return U16(opt_); }
  uint32_t Entry() const { return U32(opt_ + 16); }
  uint32_t ImageBase() const { return U32(opt_ + 28); }
  uint16_t Subsystem() const { return U16(opt_ + 68); }
  Directory DataDirectory(unsigned index) const {
    if (index >= U32(opt_ + 92))
      return {};
    return {U32(opt_ + 96 + index * 8), U32(opt_ + 100 + index * 8)};
  }
  const std::vector<Section>& Sections() const { return sections_; }

  // File offset of `size` bytes at `rva`, when they lie in a section's raw data.
  std::optional<size_t> Offset(uint32_t rva, uint32_t size) const {
    for (const auto& s : sections_) {
      const uint32_t extent = std::min(s.rawSize, s.virtualSize);
      if (rva >= s.rva && uint64_t{rva} + size <= uint64_t{s.rva} + extent)
        return s.rawOffset + (rva - s.rva);
    }
    return std::nullopt;
  }
  uint32_t At(size_t offset, unsigned size) const {
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i)
      v |= uint32_t{bytes_.at(offset + i)} << (8 * i);
    return v;
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

  // Base relocation types, with how many of each.
  std::map<unsigned, unsigned> RelocationTypes() const {
    std::map<unsigned, unsigned> types;
    const Directory dir = DataDirectory(5);
    const auto at = Offset(dir.rva, dir.size);
    if (!at)
      return types;
    for (uint32_t block = 0; block + 8 <= dir.size;) {
      const uint32_t size = At(*at + block + 4, 4);
      if (size < 8 || block + size > dir.size)
        break;
      for (uint32_t e = 8; e + 2 <= size; e += 2)
        ++types[At(*at + block + e, 2) >> 12];
      block += size;
    }
    return types;
  }

private:
  uint16_t U16(size_t o) const { return static_cast<uint16_t>(At(o, 2)); }
  uint32_t U32(size_t o) const { return At(o, 4); }

  std::vector<uint8_t> bytes_;
  size_t pe_ = 0, opt_ = 0;
  std::vector<Section> sections_;
  bool valid_ = false;
};

class Image : public ::testing::TestWithParam<std::string> {
protected:
  fs::path File(const char* extension) const { return kImages / (GetParam() + extension); }
  PeFile Pe() const { return PeFile(ReadFile(File(".efi"))); }
};

std::string ParamName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

// Every declared image is built with all its files, and nothing else lies among them.
TEST(Images, BuiltFilesAreTheDeclaredImages) {
  const auto built = Built();
  ASSERT_FALSE(Declared().empty()) << "the build declared no image with sources";
  std::set<std::string> found;
  for (const auto& entry : fs::directory_iterator(kImages)) {
    const std::string file = entry.path().filename().string();
    if (entry.path().extension() == ".efi" && !file.ends_with(".debug.efi"))
      found.insert(entry.path().stem().string());
  }
  EXPECT_EQ(found, std::set<std::string>(built.begin(), built.end()));
  for (const auto& name : built) {
    for (const char* extension : {".efi", ".map", ".depex", ".debug.efi", ".debug.elf"})
      EXPECT_TRUE(fs::is_regular_file(kImages / (name + extension))) << name << extension;
    EXPECT_TRUE(fs::is_regular_file(kImages / "native" / (name + ".so"))) << name << ".so";
  }
  // A variant whose settings did not reach the compiler would be its deliverable again.
  for (const auto& [variant, base] : Variants())
    EXPECT_NE(ReadFile(kImages / (variant + ".efi")), ReadFile(kImages / (base + ".efi")))
        << variant << " is built exactly like " << base;
}

TEST_P(Image, IsARelocatableArmBootServiceDriver) {
  const PeFile pe = Pe();
  ASSERT_TRUE(pe.Valid()) << File(".efi") << " is not a PE file";
  EXPECT_EQ(pe.Magic(), 0x010B) << "PE32 optional header";
  EXPECT_EQ(pe.Machine(), 0x01C2) << "the machine type UEFI loaders for 32-bit ARM accept";
  EXPECT_EQ(pe.Subsystem(), 11) << "EFI boot-service driver";
  EXPECT_EQ(pe.ImageBase(), 0u);
  EXPECT_EQ(pe.TimeStamp(), 0u);
  EXPECT_EQ(pe.Entry() & 1, 1u) << "the entry point must be Thumb code";
  for (unsigned directory : {1u, 12u, 13u})
    EXPECT_EQ(pe.DataDirectory(directory).size, 0u) << "import directory " << directory;

  const auto types = pe.RelocationTypes();
  ASSERT_NE(pe.DataDirectory(5).size, 0u) << "no base relocation directory";
  EXPECT_GT(types.count(3) + types.count(7), 0u) << "no HIGHLOW or MOV32T relocation";
  for (const auto& [type, count] : types)
    EXPECT_TRUE(type == 0 || type == 3 || type == 7)
        << count << " base relocations of type " << type;

  // The debug directory's entries (the linker's reproducible-build record) carry no date either.
  const auto debug = pe.DataDirectory(6);
  if (debug.size != 0) {
    const auto at = pe.Offset(debug.rva, debug.size);
    ASSERT_TRUE(at.has_value());
    for (uint32_t e = 0; e + 28 <= debug.size; e += 28)
      EXPECT_EQ(pe.At(*at + e + 4, 4), 0u) << "debug entry " << e / 28;
  }
}

// The debug twin is the shipped image plus DWARF: every section of the shipped image at the same
// address with the same bytes and attributes, the same entry point, and only debug sections
// beyond them. Only the machine field differs, set to what debuggers read.
TEST_P(Image, DebugTwinCarriesTheShippedSections) {
  const PeFile shipped = Pe();
  const PeFile twin(ReadFile(File(".debug.efi")));
  ASSERT_TRUE(shipped.Valid());
  ASSERT_TRUE(twin.Valid()) << File(".debug.efi") << " is not a PE file";
  EXPECT_EQ(twin.Machine(), 0x01C4);
  EXPECT_EQ(twin.Entry(), shipped.Entry());
  EXPECT_EQ(twin.ImageBase(), shipped.ImageBase());
  EXPECT_EQ(twin.Subsystem(), shipped.Subsystem());
  for (unsigned directory = 0; directory < 16; ++directory) {
    EXPECT_EQ(twin.DataDirectory(directory).rva, shipped.DataDirectory(directory).rva) << directory;
    EXPECT_EQ(twin.DataDirectory(directory).size, shipped.DataDirectory(directory).size)
        << directory;
  }
  const auto& mine = shipped.Sections();
  const auto& theirs = twin.Sections();
  ASSERT_GT(theirs.size(), mine.size()) << "the twin carries no debug sections";
  auto contents = [](const PeFile& pe, const PeFile::Section& s) {
    const auto& b = pe.Bytes();
    const size_t n = std::min(s.rawSize, s.virtualSize);
    return std::vector<uint8_t>(b.begin() + s.rawOffset, b.begin() + s.rawOffset + n);
  };
  for (size_t i = 0; i < mine.size(); ++i) {
    SCOPED_TRACE(mine[i].name);
    EXPECT_EQ(theirs[i].name, mine[i].name);
    EXPECT_EQ(theirs[i].rva, mine[i].rva);
    EXPECT_EQ(theirs[i].virtualSize, mine[i].virtualSize);
    EXPECT_EQ(theirs[i].characteristics, mine[i].characteristics);
    EXPECT_TRUE(contents(twin, theirs[i]) == contents(shipped, mine[i])) << "bytes differ";
  }
  // The rest is debug information, never loaded: discardable, not executable, not writable.
  for (size_t i = mine.size(); i < theirs.size(); ++i) {
    EXPECT_NE(theirs[i].characteristics & 0x02000000u, 0u) << "section " << i << " kept";
    EXPECT_EQ(theirs[i].characteristics & 0xA0000000u, 0u) << "section " << i << " loadable";
  }
}

// The ELF twin, for gdb: a shared object whose one loaded segment, from address 0, is the shipped
// image as a loader lays it out (headers, then each section at its address), a section for each
// of the image's at the same address and size, the DWARF, and functions marked as Thumb code.
TEST_P(Image, ElfTwinIsTheShippedImageAsLoaded) {
  const PeFile shipped = Pe();
  ASSERT_TRUE(shipped.Valid());
  const auto elf = ReadFile(File(".debug.elf"));
  auto at = [&](size_t offset, unsigned size) {
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i)
      v |= uint32_t{elf.at(offset + i)} << (8 * i);
    return v;
  };
  ASSERT_GE(elf.size(), 52u);
  ASSERT_EQ(std::string(elf.begin(), elf.begin() + 4), "\x7F"
                                                       "ELF");
  EXPECT_EQ(at(16, 2), 3u) << "ET_DYN: debuggers place it where the image was loaded";
  EXPECT_EQ(at(18, 2), 40u) << "EM_ARM";
  EXPECT_EQ(at(24, 4), shipped.Entry());
  ASSERT_EQ(at(44, 2), 1u) << "one program header";
  const uint32_t ph = at(28, 4);
  EXPECT_EQ(at(ph, 4), 1u) << "PT_LOAD";
  EXPECT_EQ(at(ph + 8, 4), 0u) << "from the link address";
  const uint32_t offset = at(ph + 4, 4), size = at(ph + 16, 4);
  ASSERT_LE(uint64_t{offset} + size, elf.size());
  // The loaded image, as the engine lays it out.
  std::vector<uint8_t> loaded(size, 0);
  const auto& bytes = shipped.Bytes();
  std::copy(bytes.begin(),
            bytes.begin() + std::min<size_t>(shipped.Sections().front().rawOffset, size),
            loaded.begin());
  for (const auto& s : shipped.Sections()) {
    ASSERT_LE(uint64_t{s.rva} + s.virtualSize, size) << s.name;
    std::copy(bytes.begin() + s.rawOffset,
              bytes.begin() + s.rawOffset + std::min(s.rawSize, s.virtualSize),
              loaded.begin() + s.rva);
  }
  EXPECT_TRUE(std::equal(loaded.begin(), loaded.end(), elf.begin() + offset))
      << "the segment is not the shipped image";

  std::map<std::string, std::array<uint32_t, 3>> sections; // name: flags, address, size
  const uint32_t table = at(32, 4), count = at(48, 2), names = at(50, 2);
  const uint32_t strings = at(table + names * 40 + 16, 4);
  uint32_t symtab = 0;
  for (uint32_t i = 1; i < count; ++i) {
    const uint32_t h = table + i * 40;
    const std::string name(reinterpret_cast<const char*>(&elf.at(strings + at(h, 4))));
    sections[name] = {at(h + 8, 4), at(h + 12, 4), at(h + 20, 4)};
    if (at(h + 4, 4) == 2)
      symtab = h;
  }
  for (const auto& s : shipped.Sections()) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(sections.count(s.name));
    EXPECT_EQ(sections[s.name][1], s.rva);
    EXPECT_EQ(sections[s.name][2], s.virtualSize);
    EXPECT_EQ((sections[s.name][0] & 4) != 0, (s.characteristics & 0x20000000u) != 0)
        << "executable as in the image";
  }
  EXPECT_TRUE(sections.count(".debug_info") && sections.count(".debug_line"));
  // Thumb: a mapping symbol at the code's start, and every function's address odd.
  ASSERT_NE(symtab, 0u);
  const uint32_t symbols = at(symtab + 16, 4), symbolsSize = at(symtab + 20, 4);
  const uint32_t names2 = at(table + at(symtab + 24, 4) * 40 + 16, 4);
  bool mapping = false;
  unsigned functions = 0;
  for (uint32_t e = symbols + 16; e + 16 <= symbols + symbolsSize; e += 16) {
    const std::string name(reinterpret_cast<const char*>(&elf.at(names2 + at(e, 4))));
    mapping |= name == "$t" && at(e + 4, 4) == sections[".text"][1];
    if ((elf.at(e + 12) & 15) == 2) {
      ++functions;
      EXPECT_EQ(at(e + 4, 4) & 1, 1u) << name;
    }
  }
  EXPECT_TRUE(mapping) << "no $t at the start of .text";
  EXPECT_GT(functions, 0u);
}

// Neither build directory nor source checkout may leak into an image: assertion reports name
// files relative to the repository, and a rebuild elsewhere gives the same bytes. (The host
// builds carry paths in their debug and sanitizer data; only their __FILE__ texts are mapped.)
TEST_P(Image, CarriesNoBuildPaths) {
  const auto bytes = ReadFile(File(".efi"));
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (const char* dir : {VB_SOURCE_DIR "/", VB_BINARY_DIR "/"})
    EXPECT_EQ(text.find(dir), std::string_view::npos) << File(".efi") << " contains " << dir;
  EXPECT_NE(text.find("BoardPkg/"), std::string_view::npos)
      << "no repository-relative source path at all: are assertion reports compiled in?";
}

struct Instruction {
  uint32_t address;
  std::string mnemonic, operands, line;
};

// Disassembles [start, stop) of the image as Thumb code.
std::vector<Instruction> Disassemble(const fs::path& efi, uint32_t start, uint32_t stop) {
  const std::string command =
      Str("%s -d --no-show-raw-insn --triple=thumbv7-pc-windows-msvc --start-address=0x%X "
          "--stop-address=0x%X '%s' 2>&1",
          VB_OBJDUMP, start, stop, efi.c_str());
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::vector<Instruction> out;
  if (!pipe)
    return out;
  std::array<char, 512> buffer;
  while (fgets(buffer.data(), buffer.size(), pipe.get())) {
    std::string text(buffer.data());
    if (!text.empty() && text.back() == '\n')
      text.pop_back();
    // "    1000:      \tpush.w\t{r4, r5, r11, lr}"
    std::istringstream in(text);
    std::string address, mnemonic, operands;
    if (!(in >> address >> mnemonic) || address.size() < 2 || address.back() != ':' ||
        !IsHex(address.substr(0, address.size() - 1)) || mnemonic[0] < 'a' || mnemonic[0] > 'z')
      continue;
    std::getline(in >> std::ws, operands);
    out.push_back(
        {static_cast<uint32_t>(std::stoul(address, nullptr, 16)), mnemonic, operands, text});
  }
  return out;
}

bool FloatingPointOrSimd(const Instruction& i) {
  if (i.mnemonic[0] == 'v')
    return true;
  static const std::set<std::string> coprocessor = {
      "mcr",  "mcr2", "mrc",   "mrc2", "mcrr", "mcrr2", "mrrc",  "mrrc2", "ldc",
      "ldc2", "ldcl", "ldc2l", "stc",  "stc2", "stcl",  "stc2l", "cdp",   "cdp2"};
  return coprocessor.count(i.mnemonic) != 0 &&
         (i.operands.rfind("p10", 0) == 0 || i.operands.rfind("p11", 0) == 0);
}

// A TBB/TBH jump table follows its instruction inline; it is data, and decoded as code it could
// look like anything. Returns where the table ends: at its lowest branch target.
uint32_t JumpTableEnd(const PeFile& pe, const Instruction& branch) {
  const uint32_t table = branch.address + 4;
  const unsigned entry = branch.mnemonic == "tbb" ? 1 : 2;
  uint32_t end = UINT32_MAX;
  for (uint32_t at = table; at < end; at += entry) {
    const auto offset = pe.Offset(at, entry);
    if (!offset)
      break;
    end = std::min(end, table + 2 * pe.At(*offset, entry));
  }
  return (end + 1) & ~1u;
}

TEST_P(Image, HasNoFloatingPointOrSimdInstructions) {
  const PeFile pe = Pe();
  ASSERT_TRUE(pe.Valid());
  size_t decoded = 0;
  for (const auto& section : pe.Sections()) {
    if ((section.characteristics & 0x20000000) == 0) // executable
      continue;
    const uint32_t stop = section.rva + std::min(section.virtualSize, section.rawSize);
    for (uint32_t start = section.rva; start < stop;) {
      const auto code = Disassemble(File(".efi"), start, stop);
      ASSERT_FALSE(code.empty()) << "no instructions decoded from 0x" << std::hex << start;
      start = stop;
      for (size_t i = 0; i < code.size(); ++i) {
        const Instruction& instruction = code[i];
        ++decoded;
        EXPECT_FALSE(FloatingPointOrSimd(instruction)) << instruction.line;
        if (instruction.mnemonic == "tbb" || instruction.mnemonic == "tbh") {
          const uint32_t end = std::max(JumpTableEnd(pe, instruction), instruction.address + 4);
          // The decoding goes on from the table's end as a new one from there would, when an
          // instruction of it starts exactly there and no IT among the four before it sets the
          // conditions (and so the mnemonics) of what follows; otherwise decode again from there.
          size_t next = i + 1;
          while (next < code.size() && code[next].address < end)
            ++next;
          bool same = next < code.size() && code[next].address == end;
          for (size_t back = 1; same && back <= 4 && back <= next - i - 1; ++back)
            same = !code[next - back].mnemonic.starts_with("it");
          if (same) {
            i = next - 1;
            continue;
          }
          start = end;
          break;
        }
      }
    }
  }
  EXPECT_GT(decoded, 16u);
}

// What each image waits for before it may start.
const std::map<std::string, std::vector<Guid>> kDependencies = {
    {"Gpio", {}},
    {"Smbus", {}},
    {"PanelGop", {}},
    {"UartSerial", {}},
    {"TickTimer", {guids::HardwareInterrupt}},
    {"PowerChip", {guids::SmbusHc}},
    {"MMC", {guids::EmbeddedExternalDevice, guids::CpuArch}},
};

TEST_P(Image, DependencyExpressionNamesWhatItNeeds) {
  const auto it = kDependencies.find(Base(GetParam()));
  ASSERT_NE(it, kDependencies.end()) << "no known dependencies for " << GetParam();
  std::vector<uint8_t> expected;
  for (size_t i = 0; i < it->second.size(); ++i) {
    expected.push_back(0x02); // PUSH
    expected.insert(expected.end(), it->second[i].bytes.begin(), it->second[i].bytes.end());
    if (i > 0)
      expected.push_back(0x03); // AND
  }
  if (it->second.empty())
    expected.push_back(0x06); // TRUE
  expected.push_back(0x08);   // END
  EXPECT_EQ(ReadFile(File(".depex")), expected);
}

// The README's image table is what the build declares and builds: each deliverable's module
// GUID, and the protocols its dependency expression waits for, in order.
TEST(Images, ReadmeImageTableIsTheBuild) {
  std::ifstream readme(VB_SOURCE_DIR "/README.md");
  ASSERT_TRUE(readme) << VB_SOURCE_DIR "/README.md";
  std::map<std::string, std::vector<Guid>> rows; // image -> module GUID, then dependencies
  bool inTable = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("| Image | Module GUID |", 0) == 0) {
      inTable = true;
      continue;
    }
    if (!inTable || line.rfind("|---", 0) == 0)
      continue;
    if (line.rfind("| `", 0) != 0)
      break;
    const size_t close = line.find('`', 3);
    ASSERT_NE(close, std::string::npos) << line;
    auto& guids = rows[line.substr(3, close - 3)];
    for (size_t at = line.find('-'); at != std::string::npos; at = line.find('-', at + 1)) {
      if (at < 8 || at + 28 > line.size())
        continue;
      if (auto guid = Guid::Parse(std::string_view(line).substr(at - 8, 36))) {
        guids.push_back(*guid);
        at += 27;
      }
    }
  }
  std::set<std::string> declared;
  for (const auto& entry : Split(VB_MODULE_GUIDS)) {
    const std::string name = entry.substr(0, entry.find('='));
    declared.insert(name);
    const auto row = rows.find(name);
    if (row == rows.end()) {
      ADD_FAILURE() << "the README's image table has no row for " << name;
      continue;
    }
    ASSERT_FALSE(row->second.empty()) << name << ": no module GUID in its row";
    EXPECT_EQ(row->second[0], Guid::Parse(entry.substr(entry.find('=') + 1)))
        << name << ": module GUID";
    std::vector<Guid> pushed;
    const auto depex = ReadFile(kImages / (name + ".depex"));
    for (size_t i = 0; i + 17 <= depex.size(); ++i)
      if (depex[i] == 0x02) { // PUSH
        Guid guid;
        std::copy_n(depex.begin() + static_cast<long>(i) + 1, 16, guid.bytes.begin());
        pushed.push_back(guid);
        i += 16;
      }
    EXPECT_EQ(std::vector<Guid>(row->second.begin() + 1, row->second.end()), pushed)
        << name << ": the protocols its dependency expression waits for";
  }
  for (const auto& [name, guids] : rows)
    EXPECT_TRUE(declared.count(name))
        << "the README's image table names " << name << ", which the build does not declare";
}

// The public symbols of a linker map, with their addresses.
std::map<std::string, uint64_t> MapSymbols(const fs::path& path) {
  std::ifstream map(path);
  // "  0001:00000000       _ModuleEntryPoint          0000000000001000     Gpio.obj"
  std::map<std::string, uint64_t> symbols;
  for (std::string line; std::getline(map, line);) {
    std::istringstream in(line);
    std::string where, name, address;
    if (in >> where >> name >> address && where.size() == 13 && where[4] == ':' &&
        IsHex(where.substr(0, 4)) && IsHex(where.substr(5)) && IsHex(address))
      symbols[name] = std::stoull(address, nullptr, 16);
  }
  return symbols;
}

// The board finds the halt loop and the entry point through the map; they must be where the
// image says.
TEST_P(Image, MapAgreesWithTheImage) {
  const PeFile pe = Pe();
  ASSERT_TRUE(pe.Valid());
  auto symbols = MapSymbols(File(".map"));
  ASSERT_TRUE(symbols.count("_ModuleEntryPoint")) << File(".map");
  EXPECT_EQ(symbols["_ModuleEntryPoint"], pe.Entry() & ~1u);
  ASSERT_TRUE(symbols.count("CpuDeadLoop")) << "the board cannot see a halt without it";
  EXPECT_TRUE(pe.Offset(static_cast<uint32_t>(symbols["CpuDeadLoop"]), 2).has_value());
}

// The library constructors each image runs. The linker keeps only what the entry glue calls,
// so the map shows exactly the constructors an image was built with.
const std::map<std::string, std::set<std::string>> kConstructors = [] {
  const std::set<std::string> two = {"DebugLib", "UefiBootServicesTableLib"};
  std::set<std::string> four = two;
  four.insert({"UefiRuntimeServicesTableLib", "UefiLib"});
  std::set<std::string> seven = four;
  seven.insert({"DxeServicesTableLib", "UncachedMemoryAllocationLib", "DmaLib"});
  return std::map<std::string, std::set<std::string>>{
      {"Gpio", two},       {"UartSerial", two}, {"PanelGop", four}, {"Smbus", four},
      {"TickTimer", four}, {"PowerChip", four}, {"MMC", seven}};
}();

TEST_P(Image, RunsExactlyTheConstructorsOfItsKind) {
  const auto expected = kConstructors.find(Base(GetParam()));
  ASSERT_NE(expected, kConstructors.end());
  const auto symbols = MapSymbols(File(".map"));
  for (const auto& library : kConstructors.at("MMC")) {
    const bool runs = expected->second.count(library) != 0;
    EXPECT_EQ(symbols.count(library + "Constructor") != 0, runs)
        << library << "Constructor " << (runs ? "missing" : "linked in");
  }
}

// The driver entry point each image's glue calls.
const std::map<std::string, const char*> kDriverEntries = {
    {"Gpio", "GpioInitialize"},
    {"TickTimer", "TimerInitialize"},
    {"Smbus", "SmbusInitialize"},
    {"PowerChip", "PowerChipInitialize"},
    {"MMC", "MMCInitialize"},
    {"PanelGop", "LcdGraphicsOutputDxeEntry"},
    {"UartSerial", "UartSerialInitialize"},
};

// Images loaded side by side must not bind to each other's functions: only the entry point,
// the board's seam and the functions the board calls by name are visible.
TEST_P(Image, HostBuildExportsOnlyWhatTheBoardCalls) {
  const fs::path so = kImages / "native" / (GetParam() + ".so");
  std::unique_ptr<void, int (*)(void*)> handle(dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL), dlclose);
  ASSERT_TRUE(handle) << dlerror();
  std::vector<std::string> wanted = {"_ModuleEntryPoint", "KitHostAttach"};
  if (Base(GetParam()) == "PanelGop")
    wanted.push_back("LcdCreateInstance");
  for (const auto& symbol : wanted)
    EXPECT_NE(dlsym(handle.get(), symbol.c_str()), nullptr) << symbol;
  const auto entry = kDriverEntries.find(Base(GetParam()));
  ASSERT_NE(entry, kDriverEntries.end());
  for (const char* internal : {entry->second, "DebugPrint", "DebugAssert", "CpuDeadLoop",
                               "SerialPortWrite", "gBS", "gST", "gEfiCallerIdGuid"})
    EXPECT_EQ(dlsym(handle.get(), internal), nullptr) << internal << " is exported";
}

INSTANTIATE_TEST_SUITE_P(Built, Image, ::testing::ValuesIn(Built()), ParamName);

} // namespace
} // namespace vb::test

// Debug twin of a firmware image: debug-twin SHIPPED DWARF-LINKED OUT [ELF-OUT]
//
// The debugger needs the image's DWARF; the image we ship must stay exactly as it is. So the
// twin is the shipped file, byte for byte in every section, with the .debug_* sections and the
// symbol and string tables of a second link of the same objects (/debug:dwarf) appended. That
// link differs from the shipped one only in its debug directory (inside .rdata), so the DWARF
// holds for the shipped layout; this checks that it does (same sections at the same addresses,
// the same code) and refuses to write a twin that would lie. The machine field is the linker's
// 0x01C4, which debuggers read (they refuse 0x01C2); nothing ever loads a twin as firmware.
// ELF-OUT gets the same twin in ELF (ElfTwin), for gdb, which reads no ARM PE, and for debuggers
// that learn the loaded images from the board.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ToolFile.h"

namespace {

constexpr uint16_t kMachineArmNt = 0x01C4;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kSymbolSize = 18;
constexpr uint32_t kExecutable = 0x20000000; // IMAGE_SCN_MEM_EXECUTE

[[gnu::format(printf, 1, 2)]] std::string Str(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

template <typename Bytes> uint32_t Get(const Bytes& b, size_t at, unsigned size) {
  uint32_t v = 0;
  for (unsigned i = 0; i < size; ++i)
    v |= uint32_t{b[at + i]} << (8 * i);
  return v;
}
void Put(std::vector<uint8_t>& b, size_t at, unsigned size, uint32_t v) {
  for (unsigned i = 0; i < size; ++i)
    b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t AlignUp(uint32_t v, uint32_t a) {
  return (v + a - 1) / a * a;
}

struct Section {
  std::string name; // long names resolved through the string table
  uint8_t header[kSectionHeaderSize];
  uint32_t virtualSize, rva, rawSize, rawOffset;
};

struct Pe {
  std::vector<uint8_t> bytes;
  size_t coff = 0, opt = 0, table = 0;
  unsigned optionalSize = 0;
  uint32_t fileAlignment = 0, sectionAlignment = 0, sizeOfHeaders = 0;
  uint32_t symbols = 0, symbolCount = 0;
  std::vector<Section> sections;

  bool Has(size_t at, size_t size) const { return at <= bytes.size() && size <= bytes.size() - at; }
  // The bytes of a section as loaded (raw data, zero-filled up to its virtual size).
  std::vector<uint8_t> Contents(const Section& s) const {
    std::vector<uint8_t> out(s.virtualSize, 0);
    const uint32_t n = s.rawSize < s.virtualSize ? s.rawSize : s.virtualSize;
    std::memcpy(out.data(), bytes.data() + s.rawOffset, n);
    return out;
  }
  const Section* Find(const std::string& name) const {
    for (const auto& s : sections)
      if (s.name == name)
        return &s;
    return nullptr;
  }
};

// Returns why the file is not a PE32 image this tool can work on, or nothing.
std::optional<std::string> Parse(Pe& pe) {
  auto& b = pe.bytes;
  if (!pe.Has(0, 0x40) || Get(b, 0, 2) != 0x5A4D)
    return "no DOS header ('MZ')";
  const size_t at = Get(b, 0x3C, 4);
  if (!pe.Has(at, 24) || Get(b, at, 4) != 0x00004550)
    return "no PE signature";
  pe.coff = at + 4;
  const unsigned count = Get(b, pe.coff + 2, 2);
  pe.symbols = Get(b, pe.coff + 8, 4);
  pe.symbolCount = Get(b, pe.coff + 12, 4);
  pe.optionalSize = Get(b, pe.coff + 16, 2);
  pe.opt = pe.coff + 20;
  if (pe.optionalSize < 96 || !pe.Has(pe.opt, pe.optionalSize) || Get(b, pe.opt, 2) != 0x010B)
    return "not a PE32 image";
  pe.sectionAlignment = Get(b, pe.opt + 32, 4);
  pe.fileAlignment = Get(b, pe.opt + 36, 4);
  pe.sizeOfHeaders = Get(b, pe.opt + 60, 4);
  if (pe.sectionAlignment == 0 || pe.fileAlignment == 0)
    return "zero section or file alignment";
  pe.table = pe.opt + pe.optionalSize;
  if (!pe.Has(pe.table, count * kSectionHeaderSize))
    return "section table truncated";
  if (pe.symbols != 0 && !pe.Has(pe.symbols, size_t{pe.symbolCount} * kSymbolSize + 4))
    return "symbol table truncated";
  const size_t strings = pe.symbols + size_t{pe.symbolCount} * kSymbolSize;
  for (unsigned i = 0; i < count; ++i) {
    Section s{};
    const size_t h = pe.table + i * kSectionHeaderSize;
    std::memcpy(s.header, b.data() + h, kSectionHeaderSize);
    s.name.assign(reinterpret_cast<const char*>(s.header),
                  strnlen(reinterpret_cast<const char*>(s.header), 8));
    if (s.name.size() > 1 && s.name[0] == '/') {
      if (pe.symbols == 0)
        return "a long section name without a string table";
      const size_t offset = std::stoul(s.name.substr(1));
      if (!pe.Has(strings + offset, 1))
        return "a section name beyond the string table";
      s.name = reinterpret_cast<const char*>(b.data() + strings + offset);
    }
    s.virtualSize = Get(b, h + 8, 4);
    s.rva = Get(b, h + 12, 4);
    s.rawSize = Get(b, h + 16, 4);
    s.rawOffset = Get(b, h + 20, 4);
    if (!pe.Has(s.rawOffset, s.rawSize))
      return "section " + s.name + " runs past the end of the file";
    pe.sections.push_back(s);
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// lld-link sets bit 0 in every address it relocates into code, as a Thumb code pointer needs;
// in DWARF that makes each address one past its instruction, and line lookups land in the row
// before. The twin's DWARF gets the instruction addresses: bit 0 cleared in every address
// (DW_FORM_addr, DW_LNE_set_address, range and location list bounds) that points into code.
class ThumbAddressFix {
public:
  ThumbAddressFix(std::map<std::string, std::vector<uint8_t>>& sections,
                  std::vector<std::pair<uint32_t, uint32_t>> code)
      : sections_(sections), code_(std::move(code)) {}

  std::optional<std::string> Run() {
    try {
      Info();
      Line();
      Lists(".debug_ranges", false);
      Lists(".debug_loc", true);
    } catch (const std::string& problem) {
      return problem;
    }
    return std::nullopt;
  }

private:
  struct Cursor {
    std::vector<uint8_t>& b;
    size_t at;
    std::string what;
    void Need(size_t n) const {
      if (n > b.size() || at > b.size() - n)
        throw what + " ends early";
    }
    uint32_t U(unsigned n) {
      Need(n);
      const uint32_t v = Get(b, at, n);
      at += n;
      return v;
    }
    uint64_t Leb(bool isSigned = false) {
      uint64_t v = 0;
      unsigned shift = 0;
      uint8_t byte = 0;
      do {
        Need(1);
        byte = b[at++];
        if (shift < 64)
          v |= uint64_t{byte & 0x7Fu} << shift;
        shift += 7;
      } while (byte & 0x80);
      if (isSigned && shift < 64 && (byte & 0x40))
        v |= ~uint64_t{0} << shift;
      return v;
    }
    void Skip(size_t n) {
      Need(n);
      at += n;
    }
    void String() {
      while (U(1) != 0) {
      }
    }
  };

  std::vector<uint8_t>& Section(const char* name) {
    static std::vector<uint8_t> none;
    auto it = sections_.find(name);
    return it == sections_.end() ? none : it->second;
  }
  // Clears bit 0 of the 32-bit address at `at` when it points into code.
  void Address(std::vector<uint8_t>& b, size_t at) {
    const uint32_t v = Get(b, at, 4);
    if ((v & 1) == 0)
      return;
    for (const auto& [start, end] : code_)
      if (v >= start && v <= end + 1) {
        Put(b, at, 4, v & ~1u);
        return;
      }
  }
  void CheckUnit(uint32_t length, unsigned addressSize, const std::string& what) {
    if (length >= 0xFFFFFFF0u)
      throw what + ": 64-bit DWARF is not expected here";
    if (addressSize != 4)
      throw what + ": addresses are not 4 bytes";
  }

  void Info() {
    auto& info = Section(".debug_info");
    auto& abbrev = Section(".debug_abbrev");
    for (Cursor c{info, 0, ".debug_info"}; c.at < info.size();) {
      const uint32_t length = c.U(4);
      const size_t end = c.at + length;
      const unsigned version = c.U(2);
      const uint32_t abbrevOffset = c.U(4);
      const unsigned addressSize = c.U(1);
      CheckUnit(length, addressSize, ".debug_info");
      if (version < 2 || version > 4)
        throw Str(".debug_info: DWARF version %u", version);
      // code -> attribute forms
      std::map<uint64_t, std::vector<uint64_t>> forms;
      for (Cursor a{abbrev, abbrevOffset, ".debug_abbrev"};;) {
        const uint64_t code = a.Leb();
        if (code == 0)
          break;
        a.Leb(); // tag
        a.U(1);  // children
        auto& list = forms[code];
        for (;;) {
          const uint64_t attribute = a.Leb(), form = a.Leb();
          if (attribute == 0 && form == 0)
            break;
          list.push_back(form);
        }
      }
      while (c.at < end) {
        const uint64_t code = c.Leb();
        if (code == 0)
          continue;
        const auto it = forms.find(code);
        if (it == forms.end())
          throw Str(".debug_info: unknown abbreviation %llu",
                    static_cast<unsigned long long>(code));
        for (uint64_t form : it->second)
          Attribute(c, form);
      }
      c.at = end;
    }
  }
  void Attribute(Cursor& c, uint64_t form) {
    switch (form) {
    case 0x01: // addr
      c.Need(4);
      Address(c.b, c.at);
      c.at += 4;
      return;
    case 0x0b:
    case 0x0c:
    case 0x11:
      c.Skip(1);
      return; // data1, flag, ref1
    case 0x05:
    case 0x12:
      c.Skip(2);
      return; // data2, ref2
    case 0x06:
    case 0x0e:
    case 0x10:
    case 0x13:
    case 0x17:
      c.Skip(4);
      return; // 4-byte offsets
    case 0x07:
    case 0x14:
    case 0x20:
      c.Skip(8);
      return; // data8, ref8, ref_sig8
    case 0x0d:
      c.Leb(true);
      return; // sdata
    case 0x0f:
    case 0x15:
      c.Leb();
      return; // udata, ref_udata
    case 0x08:
      c.String();
      return; // string
    case 0x0a:
      c.Skip(c.U(1));
      return; // block1
    case 0x03:
      c.Skip(c.U(2));
      return; // block2
    case 0x04:
      c.Skip(c.U(4));
      return; // block4
    case 0x09:
    case 0x18:
      c.Skip(c.Leb());
      return; // block, exprloc
    case 0x19:
      return; // flag_present
    case 0x16:
      Attribute(c, c.Leb());
      return; // indirect
    default:
      throw Str(".debug_info: attribute form 0x%llx", static_cast<unsigned long long>(form));
    }
  }

  void Line() {
    auto& line = Section(".debug_line");
    for (Cursor c{line, 0, ".debug_line"}; c.at < line.size();) {
      const uint32_t length = c.U(4);
      const size_t end = c.at + length;
      CheckUnit(length, 4, ".debug_line");
      const unsigned version = c.U(2);
      const uint32_t headerLength = c.U(4);
      const size_t program = c.at + headerLength;
      c.Skip(version >= 4 ? 4 : 3); // instruction length, [ops per instruction], is_stmt, base
      c.U(1);                       // line range
      const unsigned opcodeBase = c.U(1);
      std::vector<unsigned> lengths(opcodeBase, 0);
      for (unsigned i = 1; i < opcodeBase; ++i)
        lengths[i] = c.U(1);
      c.at = program;
      if (end > line.size())
        throw std::string(".debug_line ends early");
      while (c.at < end) {
        const unsigned op = c.U(1);
        if (op >= opcodeBase)
          continue;
        if (op == 0) {
          const uint64_t size = c.Leb();
          const size_t next = c.at + size;
          if (size >= 5 && c.b[c.at] == 2) // DW_LNE_set_address
            Address(c.b, c.at + 1);
          c.at = next;
        } else if (op == 9) { // DW_LNS_fixed_advance_pc takes a uhalf
          c.Skip(2);
        } else {
          for (unsigned i = 0; i < lengths[op]; ++i)
            c.Leb();
        }
      }
      c.at = end;
    }
  }

  // Range lists (begin, end) and location lists (begin, end, expression), each ended by (0, 0).
  void Lists(const char* name, bool expressions) {
    auto& b = Section(name);
    for (Cursor c{b, 0, name}; c.at < b.size();) {
      c.Need(8);
      const uint32_t begin = Get(b, c.at, 4), end = Get(b, c.at + 4, 4);
      if (begin == 0xFFFFFFFFu) { // base address selection
        Address(b, c.at + 4);
        c.at += 8;
        continue;
      }
      Address(b, c.at);
      Address(b, c.at + 4);
      c.at += 8;
      if (begin == 0 && end == 0)
        continue;
      if (expressions)
        c.Skip(c.U(2));
    }
  }

  std::map<std::string, std::vector<uint8_t>>& sections_;
  std::vector<std::pair<uint32_t, uint32_t>> code_;
};

// The twin in ELF, for debuggers that read no PE (gdb): the shipped image as it lies in memory,
// headers and sections at their addresses from the link address 0 on, in one loadable segment;
// a section for each of the image's, the DWARF (Thumb addresses fixed) and a symbol table from
// the debug link's, with the mapping symbols that mark the code as Thumb. A shared object, so
// that a debugger places it where the image was loaded rather than where it was linked.
std::vector<uint8_t> ElfTwin(const Pe& shipped, const Pe& linked,
                             const std::map<std::string, std::vector<uint8_t>>& dwarf) {
  constexpr uint32_t kPage = 0x1000;
  constexpr uint32_t kAlloc = 2, kWrite = 1, kExec = 4;
  struct Out {
    std::string name;
    uint32_t type, flags, addr, offset, size, link = 0, info = 0, align = 1, entsize = 0;
  };
  std::vector<uint8_t> b(kPage, 0); // headers, filled in at the end
  std::vector<Out> sections{{"", 0, 0, 0, 0, 0}};

  // The image as loaded: headers, then each section at its address, zero-filled.
  uint32_t imageSize = shipped.sizeOfHeaders;
  for (const auto& s : shipped.sections)
    imageSize = std::max(imageSize, s.rva + s.virtualSize);
  b.resize(kPage + imageSize, 0);
  std::memcpy(b.data() + kPage, shipped.bytes.data(),
              std::min<size_t>(shipped.sizeOfHeaders, shipped.bytes.size()));
  for (const auto& s : shipped.sections) {
    const auto contents = shipped.Contents(s);
    std::memcpy(b.data() + kPage + s.rva, contents.data(), contents.size());
    const uint32_t characteristics = Get(s.header, 36, 4);
    uint32_t flags = kAlloc;
    if (characteristics & 0x80000000u) // IMAGE_SCN_MEM_WRITE
      flags |= kWrite;
    if (characteristics & kExecutable)
      flags |= kExec;
    sections.push_back({s.name, 1, flags, s.rva, kPage + s.rva, s.virtualSize, 0, 0, 4});
  }
  for (const auto& [name, contents] : dwarf) {
    sections.push_back(
        {name, 1, 0, 0, static_cast<uint32_t>(b.size()), static_cast<uint32_t>(contents.size())});
    b.insert(b.end(), contents.begin(), contents.end());
  }

  // Symbols: the mapping symbols and the debug link's statics (locals first, as ELF wants them),
  // then its externals. Functions carry the Thumb bit, as ARM ELF writes them.
  std::string strings(1, '\0');
  auto name = [&](const std::string& text) {
    const uint32_t at = static_cast<uint32_t>(strings.size());
    strings += text;
    strings += '\0';
    return at;
  };
  struct Symbol {
    uint32_t name, value, size;
    uint8_t info;
    uint16_t section;
  };
  std::vector<Symbol> locals{{0, 0, 0, 0, 0}}, globals;
  for (size_t i = 0; i < shipped.sections.size(); ++i)
    if (Get(shipped.sections[i].header, 36, 4) & kExecutable)
      locals.push_back({name("$t"), shipped.sections[i].rva, 0, 0 /* local notype */,
                        static_cast<uint16_t>(i + 1)});
  const size_t coffStrings = linked.symbols + size_t{linked.symbolCount} * kSymbolSize;
  for (uint32_t i = 0; linked.symbols != 0 && i < linked.symbolCount; ++i) {
    const size_t at = linked.symbols + size_t{i} * kSymbolSize;
    const uint8_t* raw = linked.bytes.data() + at;
    const unsigned auxiliary = raw[17];
    const int16_t number = static_cast<int16_t>(Get(linked.bytes, at + 12, 2));
    const unsigned type = Get(linked.bytes, at + 14, 2), storage = raw[16];
    i += auxiliary;
    if (number <= 0 || static_cast<size_t>(number) > linked.sections.size() ||
        (storage != 2 && storage != 3))
      continue;
    const Section& in = linked.sections[number - 1];
    // Only what lies in the shipped image's sections.
    size_t index = 0;
    for (size_t j = 0; j < shipped.sections.size(); ++j)
      if (shipped.sections[j].name == in.name)
        index = j + 1;
    if (index == 0)
      continue;
    std::string text;
    if (Get(linked.bytes, at, 4) == 0) {
      const size_t offset = coffStrings + Get(linked.bytes, at + 4, 4);
      if (!linked.Has(offset, 1))
        continue;
      text = reinterpret_cast<const char*>(linked.bytes.data() + offset);
    } else {
      text.assign(reinterpret_cast<const char*>(raw),
                  strnlen(reinterpret_cast<const char*>(raw), 8));
    }
    if (text.empty() || text[0] == '.') // assembler labels (literal pools, jump tables)
      continue;
    const bool function = (type >> 4) == 2 && (Get(in.header, 36, 4) & kExecutable);
    const uint32_t value = in.rva + Get(linked.bytes, at + 8, 4);
    const uint8_t kind = function ? 2 /* STT_FUNC */ : 1 /* STT_OBJECT */;
    Symbol symbol{name(text), function ? value | 1 : value, 0, kind, static_cast<uint16_t>(index)};
    if (storage == 3)
      locals.push_back(symbol);
    else
      globals.push_back(
          {symbol.name, symbol.value, 0, static_cast<uint8_t>(0x10 | kind), symbol.section});
  }
  std::vector<uint8_t> table;
  for (const auto* list : {&locals, &globals})
    for (const Symbol& s : *list) {
      const size_t at = table.size();
      table.resize(at + 16, 0);
      Put(table, at, 4, s.name);
      Put(table, at + 4, 4, s.value);
      Put(table, at + 8, 4, s.size);
      table[at + 12] = s.info;
      Put(table, at + 14, 2, s.section);
    }
  const uint32_t symtabIndex = static_cast<uint32_t>(sections.size());
  b.resize(AlignUp(static_cast<uint32_t>(b.size()), 4), 0);
  sections.push_back({".symtab", 2, 0, 0, static_cast<uint32_t>(b.size()),
                      static_cast<uint32_t>(table.size()), symtabIndex + 1,
                      static_cast<uint32_t>(locals.size()), 4, 16});
  b.insert(b.end(), table.begin(), table.end());
  sections.push_back(
      {".strtab", 3, 0, 0, static_cast<uint32_t>(b.size()), static_cast<uint32_t>(strings.size())});
  b.insert(b.end(), strings.begin(), strings.end());
  std::string names(1, '\0');
  std::vector<uint32_t> nameAt;
  for (auto& s : sections) {
    nameAt.push_back(s.name.empty() ? 0 : static_cast<uint32_t>(names.size()));
    if (!s.name.empty())
      names += s.name + '\0';
  }
  nameAt.push_back(static_cast<uint32_t>(names.size()));
  names += std::string(".shstrtab") + '\0';
  sections.push_back(
      {".shstrtab", 3, 0, 0, static_cast<uint32_t>(b.size()), static_cast<uint32_t>(names.size())});
  b.insert(b.end(), names.begin(), names.end());

  b.resize(AlignUp(static_cast<uint32_t>(b.size()), 4), 0);
  const uint32_t sectionTable = static_cast<uint32_t>(b.size());
  for (size_t i = 0; i < sections.size(); ++i) {
    const Out& s = sections[i];
    const size_t at = b.size();
    b.resize(at + 40, 0);
    Put(b, at, 4, nameAt[i]);
    Put(b, at + 4, 4, s.type);
    Put(b, at + 8, 4, s.flags);
    Put(b, at + 12, 4, s.addr);
    Put(b, at + 16, 4, s.offset);
    Put(b, at + 20, 4, s.size);
    Put(b, at + 24, 4, s.link);
    Put(b, at + 28, 4, s.info);
    Put(b, at + 32, 4, s.align);
    Put(b, at + 36, 4, s.entsize);
  }

  // ELF header and the one program header.
  const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1 /* 32-bit */, 1 /* little-endian */, 1};
  std::memcpy(b.data(), ident, sizeof ident);
  Put(b, 16, 2, 3);  // ET_DYN
  Put(b, 18, 2, 40); // EM_ARM
  Put(b, 20, 4, 1);
  Put(b, 24, 4, Get(shipped.bytes, shipped.opt + 16, 4)); // AddressOfEntryPoint, Thumb bit set
  Put(b, 28, 4, 52);
  Put(b, 32, 4, sectionTable);
  Put(b, 36, 4, 0x05000000); // EABI version 5
  Put(b, 40, 2, 52);
  Put(b, 42, 2, 32);
  Put(b, 44, 2, 1);
  Put(b, 46, 2, 40);
  Put(b, 48, 2, static_cast<uint32_t>(sections.size()));
  Put(b, 50, 2, static_cast<uint32_t>(sections.size() - 1));
  Put(b, 52, 4, 1); // PT_LOAD
  Put(b, 56, 4, kPage);
  Put(b, 60, 4, 0);
  Put(b, 64, 4, 0);
  Put(b, 68, 4, imageSize);
  Put(b, 72, 4, AlignUp(imageSize, shipped.sectionAlignment));
  Put(b, 76, 4, 7); // read, write, execute
  Put(b, 80, 4, kPage);
  return b;
}

// Builds the twin into shipped.bytes, and its ELF form into `elf` when asked for; returns why it
// cannot, or nothing.
std::optional<std::string> MakeTwin(Pe& shipped, const Pe& linked, std::vector<uint8_t>* elf) {
  if (shipped.symbols != 0)
    return "the shipped image already carries a symbol table";
  // The one place the two links may differ: the debug directory (the debug link adds an entry).
  uint32_t directory = 0, directorySize = 0;
  if (Get(shipped.bytes, shipped.opt + 92, 4) > 6) {
    directory = Get(shipped.bytes, shipped.opt + 96 + 6 * 8, 4);
    directorySize = Get(shipped.bytes, shipped.opt + 96 + 6 * 8 + 4, 4);
  }
  for (const auto& s : shipped.sections) {
    const Section* other = linked.Find(s.name);
    if (!other || other->rva != s.rva || other->virtualSize < s.virtualSize)
      return "section " + s.name + " lies elsewhere in the debug link";
    // Code must be the same instruction for instruction, or the line table would describe
    // other code; data the same but for the debug directory.
    const auto mine = shipped.Contents(s), theirs = linked.Contents(*other);
    for (uint32_t i = 0; i < mine.size(); ++i) {
      const uint32_t at = s.rva + i;
      if (mine[i] != theirs[i] &&
          (s.name == ".text" || at < directory || at - directory >= directorySize))
        return "section " + s.name + " of the debug link differs from the shipped image's";
    }
  }
  std::vector<const Section*> debug;
  std::map<std::string, std::vector<uint8_t>> dwarf;
  for (const auto& s : linked.sections)
    if (s.name.starts_with(".debug_")) {
      debug.push_back(&s);
      dwarf[s.name] = linked.Contents(s); // without the file alignment's padding
    }
  if (debug.empty())
    return "the debug link has no DWARF sections (linked without /debug:dwarf?)";
  std::vector<std::pair<uint32_t, uint32_t>> code;
  for (const auto& s : shipped.sections)
    if (Get(s.header, 36, 4) & kExecutable)
      code.emplace_back(s.rva, s.rva + s.virtualSize);
  if (auto problem = ThumbAddressFix(dwarf, code).Run())
    return "cannot read the DWARF: " + *problem;
  if (elf)
    *elf = ElfTwin(shipped, linked, dwarf);

  auto& b = shipped.bytes;
  const size_t count = shipped.sections.size() + debug.size();
  const uint32_t firstRaw = [&] {
    uint32_t first = static_cast<uint32_t>(b.size());
    for (const auto& s : shipped.sections)
      if (s.rawSize != 0 && s.rawOffset < first)
        first = s.rawOffset;
    return first;
  }();
  if (shipped.table + count * kSectionHeaderSize > std::min(shipped.sizeOfHeaders, firstRaw))
    return "no room in the headers for the debug section table";

  uint32_t rva = 0;
  for (const auto& s : shipped.sections)
    rva = std::max(rva, AlignUp(s.rva + s.virtualSize, shipped.sectionAlignment));
  size_t header = shipped.table + shipped.sections.size() * kSectionHeaderSize;
  for (const Section* s : debug) {
    b.resize(AlignUp(static_cast<uint32_t>(b.size()), shipped.fileAlignment), 0);
    const uint32_t raw = static_cast<uint32_t>(b.size());
    auto contents = dwarf[s->name];
    contents.resize(s->rawSize, 0);
    b.insert(b.end(), contents.begin(), contents.end());
    std::memcpy(b.data() + header, s->header, kSectionHeaderSize); // name, characteristics
    Put(b, header + 12, 4, rva);
    Put(b, header + 20, 4, raw);
    header += kSectionHeaderSize;
    rva = AlignUp(rva + s->virtualSize, shipped.sectionAlignment);
  }
  // The symbol table and, right behind it, the string table the long section names point into.
  if (linked.symbols == 0)
    return "the debug link has no string table for its section names";
  const size_t strings = linked.symbols + size_t{linked.symbolCount} * kSymbolSize;
  const uint32_t stringSize = Get(linked.bytes, strings, 4);
  if (stringSize < 4 || !linked.Has(strings, stringSize))
    return "the debug link's string table is truncated";
  const uint32_t symbols = static_cast<uint32_t>(b.size());
  b.insert(b.end(), linked.bytes.begin() + linked.symbols,
           linked.bytes.begin() + strings + stringSize);

  Put(b, shipped.coff, 2, kMachineArmNt);
  Put(b, shipped.coff + 2, 2, static_cast<uint32_t>(count));
  Put(b, shipped.coff + 8, 4, symbols);
  Put(b, shipped.coff + 12, 4, linked.symbolCount);
  Put(b, shipped.opt + 56, 4, rva); // SizeOfImage
  return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s SHIPPED-IMAGE DWARF-LINKED-IMAGE OUTPUT [ELF-OUTPUT]\n",
                 argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[3];
  Pe shipped, linked;
  for (auto [pe, path] : {std::pair{&shipped, argv[1]}, std::pair{&linked, argv[2]}}) {
    auto bytes = Read(path);
    if (!bytes) {
      std::fprintf(stderr, "%s: cannot read\n", path);
      return 1;
    }
    pe->bytes = std::move(*bytes);
    if (auto problem = Parse(*pe)) {
      std::fprintf(stderr, "%s: %s\n", path, problem->c_str());
      return 1;
    }
  }
  std::error_code ignored;
  std::vector<uint8_t> elf;
  if (auto problem = MakeTwin(shipped, linked, argc == 5 ? &elf : nullptr)) {
    std::fprintf(stderr, "%s: no debug twin: %s\n", out.c_str(), problem->c_str());
    // A twin from an earlier build must not describe this image.
    std::filesystem::remove(out, ignored);
    if (argc == 5)
      std::filesystem::remove(argv[4], ignored);
    return 1;
  }
  if (argc == 5 && !kit::WriteFile(argv[0], argv[4], elf))
    return 1;
  return kit::WriteFile(argv[0], out, shipped.bytes) ? 0 : 1;
}

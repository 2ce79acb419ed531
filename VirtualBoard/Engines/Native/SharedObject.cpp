/*
 * Lists the functions a 64-bit ELF shared object defines, working only on the file's bytes in
 * memory. The ELF header leads to the section headers, these to each dynamic symbol table and its
 * linked string table, and the names are copied from there. Every offset, size and index taken
 * from the file is checked before it is used, and a failed check throws SharedObjectError.
 * LoadCopy calls this before dlopen, and NativeEngine::Load later looks the names up with dlsym.
 */
#include "Engines/Native/SharedObject.h"

#include <elf.h>

#include <algorithm>
#include <cstring>

#include "Base/Util.h"

namespace vb {
namespace {

#if defined(__x86_64__)
constexpr uint16_t kHostMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kHostMachine = EM_AARCH64;
#else
#error "the native engine knows no ELF machine for this host"
#endif

// True when [offset, offset + size) lies within a file of `total` bytes; no sum can wrap.
bool Within(uint64_t offset, uint64_t size, uint64_t total) {
  // The first test keeps the subtraction from wrapping below zero. With a total of 100, offset 90
  // and size 20 fail, as 20 > 10.
  return offset <= total && size <= total - offset;
}

// Copies the value out because a file offset need not be aligned for T. It checks no bounds: the
// caller must have done so.
template <typename T> T ReadAt(std::span<const uint8_t> file, uint64_t offset) {
  T value;
  std::memcpy(&value, file.data() + offset, sizeof value);
  return value;
}

} // namespace

std::vector<std::string> ExportedFunctions(std::span<const uint8_t> file) {
  if (file.size() < sizeof(Elf64_Ehdr))
    throw SharedObjectError(Str("not an ELF file: %zu bytes", file.size()));
  const auto eh = ReadAt<Elf64_Ehdr>(file, 0);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
    throw SharedObjectError("not an ELF file");
  // ReadAt swaps no bytes and the Elf64 layouts are fixed, so another class or byte order would be
  // misread.
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB)
    throw SharedObjectError("not a 64-bit little-endian ELF file");
  if (eh.e_type != ET_DYN)
    throw SharedObjectError(Str("not a shared object (ELF type %u)", eh.e_type));
  if (eh.e_machine != kHostMachine)
    throw SharedObjectError(Str("built for another machine (ELF machine %u)", eh.e_machine));
  // Longer entries are fine, since section() steps by e_shentsize; shorter ones would let the last
  // header be read past the range checked below.
  if (eh.e_shnum != 0 && eh.e_shentsize < sizeof(Elf64_Shdr))
    throw SharedObjectError(Str("section headers of %u bytes, too short", eh.e_shentsize));
  // Both factors are 16 bits wide, and 65535 * 65535 overflows an int, hence the 64-bit product.
  const uint64_t tableSize = uint64_t{eh.e_shnum} * eh.e_shentsize;
  if (!Within(eh.e_shoff, tableSize, file.size()))
    throw SharedObjectError(Str("section headers at 0x%llX (%u of %u bytes) lie beyond the end "
                                "of the file",
                                static_cast<unsigned long long>(eh.e_shoff), eh.e_shnum,
                                eh.e_shentsize));
  auto section = [&](unsigned i) {
    return ReadAt<Elf64_Shdr>(file, eh.e_shoff + uint64_t{i} * eh.e_shentsize);
  };
  auto checkExtent = [&](const Elf64_Shdr& sh, unsigned i, const char* what) {
    if (!Within(sh.sh_offset, sh.sh_size, file.size()))
      throw SharedObjectError(Str("%s (section %u) at 0x%llX, 0x%llX bytes, lies beyond the end "
                                  "of the file",
                                  what, i, static_cast<unsigned long long>(sh.sh_offset),
                                  static_cast<unsigned long long>(sh.sh_size)));
  };

  std::vector<std::string> names;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = section(i);
    if (sh.sh_type != SHT_DYNSYM)
      continue;
    checkExtent(sh, i, "the dynamic symbol table");
    if (sh.sh_entsize != sizeof(Elf64_Sym))
      throw SharedObjectError(Str("dynamic symbols of %llu bytes each, not %zu",
                                  static_cast<unsigned long long>(sh.sh_entsize),
                                  sizeof(Elf64_Sym)));
    // section() does not check its index, so this must come first.
    if (sh.sh_link >= eh.e_shnum)
      throw SharedObjectError(
          Str("the dynamic symbol table names string table %u of %u", sh.sh_link, eh.e_shnum));
    const Elf64_Shdr strtab = section(sh.sh_link);
    if (strtab.sh_type != SHT_STRTAB)
      throw SharedObjectError(
          Str("section %u, the dynamic symbols' names, is not a string table", sh.sh_link));
    checkExtent(strtab, sh.sh_link, "the dynamic string table");
    const auto strings = file.subspan(strtab.sh_offset, strtab.sh_size);
    // Comparing what remains drops a partial last entry: with 24-byte symbols, a size of 50 gives
    // entries at 0 and 24, then stops with 2 bytes left.
    for (uint64_t off = 0; sh.sh_size - off >= sizeof(Elf64_Sym); off += sizeof(Elf64_Sym)) {
      const auto sym = ReadAt<Elf64_Sym>(file, sh.sh_offset + off);
      // Undefined symbols are imports from elsewhere.
      if (sym.st_shndx == SHN_UNDEF || ELF64_ST_TYPE(sym.st_info) != STT_FUNC)
        continue;
      if (sym.st_name >= strings.size())
        throw SharedObjectError(Str("symbol %llu has its name outside the string table",
                                    static_cast<unsigned long long>(off / sizeof(Elf64_Sym))));
      const auto rest = strings.subspan(sym.st_name);
      // One byte more than the longest name leaves room for its terminating zero.
      const size_t bound = std::min(rest.size(), kMaxSymbolName + 1);
      const void* end = std::memchr(rest.data(), 0, bound);
      if (end == nullptr)
        throw SharedObjectError(Str("symbol %llu has a name longer than %zu bytes or without its "
                                    "end",
                                    static_cast<unsigned long long>(off / sizeof(Elf64_Sym)),
                                    kMaxSymbolName));
      names.emplace_back(reinterpret_cast<const char*>(rest.data()),
                         static_cast<const uint8_t*>(end) - rest.data());
    }
  }
  return names;
}

} // namespace vb

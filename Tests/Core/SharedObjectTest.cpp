// The native engine's reading of a host build before the dynamic loader sees it: the exported
// functions of a built image, each way a file can lie about its own layout refused with the
// reason, and loading from a memory file that leaves nothing behind.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <Protocol/MmcHost.h>

#include "Board.h"
#include "Clients/MmcBlockDriver.h"
#include "Engines/Native/SharedObject.h"
#include "Soc/Mmchs.h"
#include "Soc/SdCard.h"

namespace vb {
namespace {

std::vector<uint8_t> BuiltObject(const char* name) {
  std::ifstream in(std::string(VB_IMAGE_DIR) + "/native/" + name + ".so", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A built object with its headers at hand, for the cases to bend.
struct Elf {
  std::vector<uint8_t> bytes = BuiltObject("Gpio");

  template <typename T> T* At(uint64_t offset) { return reinterpret_cast<T*>(&bytes[offset]); }
  Elf64_Ehdr& Header() { return *At<Elf64_Ehdr>(0); }
  Elf64_Shdr& Section(unsigned i) {
    return *At<Elf64_Shdr>(Header().e_shoff + i * sizeof(Elf64_Shdr));
  }
  Elf64_Shdr& DynSym() {
    for (unsigned i = 0; i < Header().e_shnum; ++i)
      if (Section(i).sh_type == SHT_DYNSYM)
        return Section(i);
    throw std::runtime_error("no dynamic symbol table");
  }
  Elf64_Shdr& DynStr() { return Section(DynSym().sh_link); }
  // The first defined function in the dynamic symbol table.
  Elf64_Sym& AFunction() {
    Elf64_Shdr& table = DynSym();
    for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= table.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym& sym = *At<Elf64_Sym>(table.sh_offset + off);
      if (sym.st_shndx != SHN_UNDEF && ELF64_ST_TYPE(sym.st_info) == STT_FUNC)
        return sym;
    }
    throw std::runtime_error("no defined function");
  }
};

TEST(SharedObject, ListsTheFunctionsABuiltImageExports) {
  Elf elf;
  ASSERT_FALSE(elf.bytes.empty()) << "the native Gpio image has not been built";
  const auto names = ExportedFunctions(elf.bytes);
  for (const char* expected : {"_ModuleEntryPoint", "KitHostAttach"})
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  for (const auto& name : names)
    EXPECT_FALSE(name.empty());
}

struct Lie {
  const char* name;
  std::function<void(Elf&)> bend;
  const char* reason;
};
void PrintTo(const Lie& lie, std::ostream* os) {
  *os << lie.name;
}

class SharedObjectRefuses : public ::testing::TestWithParam<Lie> {};

TEST_P(SharedObjectRefuses, WithTheReason) {
  Elf elf;
  ASSERT_FALSE(elf.bytes.empty()) << "the native Gpio image has not been built";
  GetParam().bend(elf);
  try {
    const auto names = ExportedFunctions(elf.bytes);
    FAIL() << "read " << names.size() << " names from a file that lies about its layout";
  } catch (const SharedObjectError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().reason), std::string::npos) << e.what();
  }
}

const Lie kLies[] = {
    {"Empty", [](Elf& e) { e.bytes.resize(16); }, "not an ELF file"},
    {"NotElf", [](Elf& e) { e.bytes[1] = 'X'; }, "not an ELF file"},
    {"OtherMachine", [](Elf& e) { e.Header().e_machine = EM_ARM; }, "another machine"},
    {"Executable", [](Elf& e) { e.Header().e_type = ET_EXEC; }, "not a shared object"},
    {"SectionTableWraps", [](Elf& e) { e.Header().e_shoff = ~uint64_t{0} - 0xFF; },
     "section headers at 0xFFFFFFFFFFFFFF00"},
    {"SectionTablePastTheEnd", [](Elf& e) { e.Header().e_shoff = e.bytes.size() - 8; },
     "lie beyond the end of the file"},
    {"ShortSectionHeaders", [](Elf& e) { e.Header().e_shentsize = 8; }, "too short"},
    {"SymbolsPastTheEnd", [](Elf& e) { e.DynSym().sh_offset = e.bytes.size(); },
     "the dynamic symbol table"},
    {"SymbolSizeWraps", [](Elf& e) { e.DynSym().sh_size = ~uint64_t{0}; },
     "the dynamic symbol table"},
    {"OddSymbolEntries", [](Elf& e) { e.DynSym().sh_entsize = 16; }, "not 24"},
    {"StringTableOutOfRange", [](Elf& e) { e.DynSym().sh_link = e.Header().e_shnum; },
     "names string table"},
    {"StringTableNotOne", [](Elf& e) { e.DynStr().sh_type = SHT_PROGBITS; },
     "is not a string table"},
    {"StringsPastTheEnd", [](Elf& e) { e.DynStr().sh_size = e.bytes.size(); },
     "the dynamic string table"},
    {"NameOutsideTheStrings",
     [](Elf& e) { e.AFunction().st_name = static_cast<Elf64_Word>(e.DynStr().sh_size); },
     "outside the string table"},
    {"NameWithoutItsEnd",
     [](Elf& e) {
       // The table ends in the middle of a name: reading on would leave the table.
       e.DynStr().sh_size = e.AFunction().st_name + 2;
     },
     "without its end"},
    {"NameTooLong",
     [](Elf& e) {
       // A name of kMaxSymbolName + 8 letters at the end of the file, in a string table that
       // reaches there.
       const uint64_t at = e.bytes.size();
       e.bytes.insert(e.bytes.end(), kMaxSymbolName + 8, 'A');
       e.bytes.push_back(0);
       e.DynStr().sh_size = e.bytes.size() - e.DynStr().sh_offset;
       e.AFunction().st_name = static_cast<Elf64_Word>(at - e.DynStr().sh_offset);
     },
     "longer than 256 bytes"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SharedObjectRefuses, ::testing::ValuesIn(kLies),
                         [](const auto& info) { return std::string(info.param.name); });

// The private copy each board loads has no name in any folder: nothing to remove when the
// process ends, however it ends.
TEST(SharedObject, ImagesRunFromMemoryFilesNotNamedCopies) {
  Board board(BoardOptions{EngineKind::Native});
  ASSERT_EQ(board.Boot({"Gpio"})[0].state, ImageResult::State::Started);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  bool fromMemory = false;
  while (std::getline(maps, line)) {
    EXPECT_EQ(line.find("Gpio.so"), std::string::npos) << line;
    fromMemory |= line.find("/memfd:Gpio") != std::string::npos;
  }
  EXPECT_TRUE(fromMemory);
}

// Each board gets its images as newly loaded, even when the process lends it a copy that an
// earlier board used: MMC remembers the card's relative address from a CMD3 response, and a
// fresh MMC addresses its 4-bit switch to address 0 until it has seen one.
TEST(SharedObject, ALentCopyHasTheGlobalsOfAFreshLoad) {
  uint64_t firstBase = 0;
  {
    Board board(BoardOptions{EngineKind::Native});
    board.card().AttachMemory(std::vector<uint8_t>(1 << 20));
    const auto results = board.Boot({"Smbus", "PowerChip", "MMC"});
    ASSERT_EQ(results.back().state, ImageResult::State::Started);
    MmcBlockDriver client(board.core());
    ASSERT_EQ(client.Identify(), status::Success) << client.Error();
    ASSERT_NE(client.Card().rca, 0);
    firstBase = board.core().Loaded().at("MMC").base;
  }
  Board board(BoardOptions{EngineKind::Native});
  board.card().AttachMemory(std::vector<uint8_t>(1 << 20));
  ASSERT_EQ(board.Boot({"Smbus", "PowerChip", "MMC"}).back().state, ImageResult::State::Started);
  EXPECT_EQ(board.core().Loaded().at("MMC").base, firstBase) << "the same copy, lent again";
  MmcBlockDriver client(board.core());
  ASSERT_EQ(client.NotifyState(MmcHwInitializationState), status::Success);
  board.mmchs().ClearCommands();
  client.NotifyState(MmcTransferState);
  ASSERT_FALSE(board.mmchs().Commands().empty());
  EXPECT_EQ(board.mmchs().Commands().front().index, 55u);
  EXPECT_EQ(board.mmchs().Commands().front().argument, 0u);
}

// The engine keeps a host build's bytes between loads, but what it loads is the file as it is
// now: a build rewritten in place, same size, within the file system's timestamp granularity,
// is read again.
TEST(SharedObject, AHostBuildRewrittenInPlaceIsLoadedAsItIsNow) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "vb-rewritten";
  std::filesystem::create_directories(dir);
  const std::vector<uint8_t> good = BuiltObject("Gpio");
  std::vector<uint8_t> bad = good;
  bad[1] = 'X'; // no longer an ELF file
  std::filesystem::copy_file(std::string(VB_IMAGE_DIR) + "/Gpio.depex", dir / "Image.depex",
                             std::filesystem::copy_options::overwrite_existing);
  auto write = [&](const std::vector<uint8_t>& bytes) {
    std::ofstream out(dir / "Image.so", std::ios::binary | std::ios::in | std::ios::out);
    if (!out)
      out.open(dir / "Image.so", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  };
  auto boot = [&] {
    Board board(BoardOptions{EngineKind::Native});
    return board.Boot({(dir / "Image").string()}).at(0);
  };
  write(good);
  EXPECT_EQ(boot().state, ImageResult::State::Started);
  write(bad);
  const ImageResult refused = boot();
  EXPECT_NE(refused.state, ImageResult::State::Started);
  EXPECT_NE(refused.report.find("Image.so"), std::string::npos) << refused.report;
  write(good);
  EXPECT_EQ(boot().state, ImageResult::State::Started);
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace vb

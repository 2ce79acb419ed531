// The ARM engine's loader on its own: what it refuses, and that relocation changes exactly the
// relocated words by exactly the load delta.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "ArmEngine/ArmTestImage.h"
#include "Engines/Arm/PeImage.h"

namespace vb {
namespace {

using test::FileView;
using test::Peek;
using test::PeOffset;
using test::Poke;

// Checks the loader from two sides. The refusal cases each damage the test image through FileView,
// load it, and look for the expected reason in the ImageFormatError. The plain tests load the
// undamaged image, once at base 0 as linked and once at another base, and compare the memory byte
// by byte with the file or with each other. The rest pins down the helpers this relies on: the
// Thumb MOVW/MOVT immediate coding, and the linker map parser, first on a short text and then
// against the built image.
struct Refusal {
  const char* name;
  std::function<void(FileView&)> mutate;
  const char* message;
  uint32_t granule = 1; // the loader's mapping granule
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Refusal.
// A failing case then prints its name instead of raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) {
  *os << r.name;
}

class PeLoaderRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(PeLoaderRefuses, WithItsReason) {
  FileView file(test::TestImageBytes());
  GetParam().mutate(file);
  try {
    LoadPe32(file.bytes, 0x10000000, GetParam().granule);
    // FAIL returns from the test and throws nothing by default, so the handler below sees only
    // what the loader threw. An exception of another type escapes and also fails the case.
    FAIL() << "loaded an image that should be refused";
  } catch (const ImageFormatError& e) {
    // A substring is enough, so the loader may add details such as section names around the reason
    // without breaking the case.
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// A relocation entry is 16 bits: the type in the top four, the offset within the page in the low
// twelve. Only the type changes here: 0x7010 with type 5 becomes 0x5010.
void SetEntryType(FileView& f, size_t entry, unsigned type) {
  const uint16_t old = Peek<uint16_t>(f.bytes, entry);
  Poke<uint16_t>(f.bytes, entry, static_cast<uint16_t>((type << 12) | (old & 0xFFF)));
}

const Refusal kRefusals[] = {
    {"LinkerMachine", [](FileView& f) { f.bytes = test::LinkedTestImage(); },
     "not an image for 32-bit ARM (machine 0x01C4)"},
    {"OtherMachine", [](FileView& f) { Poke<uint16_t>(f.bytes, f.pe + 4, 0x8664); },
     "not an image for 32-bit ARM (machine 0x8664)"},
    {"NoDosHeader", [](FileView& f) { f.bytes[0] = 'X'; }, "no DOS header"},
    {"NoPeSignature", [](FileView& f) { f.bytes[f.pe + 1] = 'X'; }, "no PE signature"},
    {"PlusMagic", [](FileView& f) { Poke<uint16_t>(f.bytes, f.opt, 0x20B); },
     "optional header magic 0x020B"},
    {"Application", [](FileView& f) { Poke<uint16_t>(f.bytes, f.opt + 68, 10); },
     "not a boot-service driver (subsystem 10)"},
    {"RelocationType", [](FileView& f) { SetEntryType(f, f.FirstOfType(pe::RelThumbMov32), 5); },
     "unsupported base relocation type 5"},
    {"MovPairMissing",
     [](FileView& f) {
       // Onto the MOVT half of the pair: no MOVW there.
       const size_t e = f.FirstOfType(pe::RelThumbMov32);
       // MOVW and MOVT take four bytes each, so adding 4 to the entry points it at the second
       // instruction. The type bits survive as long as the page offset does not carry out of its
       // twelve bits.
       Poke<uint16_t>(f.bytes, e, static_cast<uint16_t>(Peek<uint16_t>(f.bytes, e) + 4));
     },
     "not on a Thumb MOVW/MOVT pair"},
    {"BlockSize",
     [](FileView& f) { Poke<uint32_t>(f.bytes, f.FileOffsetOf(f.RelocationRva()) + 4, 6); },
     "corrupt base relocation block"},
    {"RelocationOutside",
     [](FileView& f) {
       // The first word of a block is its page RVA. Setting it to the image size puts every entry
       // of that block past the end, whatever its offset.
       Poke<uint32_t>(f.bytes, f.FileOffsetOf(f.RelocationRva()),
                      Peek<uint32_t>(f.bytes, f.opt + 56));
     },
     "outside the image"},
    {"Truncated", [](FileView& f) { f.bytes.resize(Peek<uint32_t>(f.bytes, f.opt + 60)); },
     "beyond the end of the file"},
    {"Imports",
     [](FileView& f) {
       // Directory entry 1 is the import table: its RVA comes first, its size four bytes later.
       Poke<uint32_t>(f.bytes, f.Directory(1), 0x2000);
       Poke<uint32_t>(f.bytes, f.Directory(1) + 4, 40);
     },
     "imports"},
    {"EntryInData", [](FileView& f) { Poke<uint32_t>(f.bytes, f.opt + 16, f.RelocationRva()); },
     "entry point"},
    {"NoSize", [](FileView& f) { Poke<uint32_t>(f.bytes, f.opt + 56, 0); }, "image size"},
    {"TruncatedHeaders", [](FileView& f) { f.bytes.resize(f.sections + 8); },
     "the file ends inside the headers"},
    {"AlignmentNotAPowerOfTwo", [](FileView& f) { Poke<uint32_t>(f.bytes, f.opt + 32, 0x1800); },
     "section alignment 0x1800 is not a power of two"},
    {"SectionOffItsAlignment", [](FileView& f) { f.MoveSection(1, 0x10); },
     "is not aligned to the image's section alignment 0x1000"},
    {"SectionsOverlap",
     [](FileView& f) {
       // The alignment drops to 0x10 first. Otherwise the move below would be refused for its
       // alignment and never reach the overlap check.
       Poke<uint32_t>(f.bytes, f.opt + 32, 0x10);
       // The shift cancels the distance between the two sections and adds 0x10. With sections at
       // 0x1000 and 0x3000 it is -0x1FF0, which puts the second at 0x1010, inside the first.
       f.MoveSection(1, -static_cast<int32_t>(f.SectionRva(1) - f.SectionRva(0)) + 0x10);
     },
     "overlaps section .text"},
    {"SectionOffTheMappingGranule",
     [](FileView& f) {
       // Legal in the file format, but the engine cannot give that section its own permissions.
       Poke<uint32_t>(f.bytes, f.opt + 32, 0x200);
       // The last section has no neighbour above it to run into, and 0x200 satisfies the alignment
       // just set, so the granule of 0x1000 is what refuses it.
       f.MoveSection(f.sectionCount - 1u, 0x200);
     },
     "is not aligned to the engine's mapping granule 0x1000", 0x1000},
};

INSTANTIATE_TEST_SUITE_P(Cases, PeLoaderRefuses, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Base 0 gives the image as linked, so any difference between the two loads comes from relocation,
// and each relocated value must differ by kBase itself.
TEST(PeLoader, RelocationMovesExactlyTheRelocatedWordsByTheDelta) {
  const FileView file(test::TestImageBytes());
  constexpr uint32_t kBase = 0x10230000;
  const PeLayout linked = LoadPe32(file.bytes, 0);
  const PeLayout loaded = LoadPe32(file.bytes, kBase);
  ASSERT_EQ(linked.memory.size(), loaded.memory.size());

  // One flag for each byte of memory, set for the four bytes of a HIGHLOW word and the eight of a
  // MOVW/MOVT pair. The final loop demands equality wherever no flag is set.
  std::vector<bool> relocated(loaded.memory.size(), false);
  unsigned highLow = 0, mov32 = 0;
  for (const auto& r : file.Relocations()) {
    if (r.type == pe::RelHighLow) {
      ++highLow;
      EXPECT_EQ(Peek<uint32_t>(loaded.memory, r.rva), Peek<uint32_t>(linked.memory, r.rva) + kBase)
          << "HIGHLOW at 0x" << std::hex << r.rva;
      for (unsigned i = 0; i < 4; ++i)
        relocated[r.rva + i] = true;
    } else if (r.type == pe::RelThumbMov32) {
      ++mov32;
      // Puts the 32-bit operand of a pair together: halfwords 0 and 1 are the MOVW with the low
      // half, 2 and 3 the MOVT with the high half. Immediates 0xABCD and 0x1234 give 0x1234ABCD.
      auto value = [&](const PeLayout& l) {
        auto h = [&](unsigned i) { return Peek<uint16_t>(l.memory, r.rva + 2 * i); };
        return uint32_t{ThumbMovImmediate(h(2), h(3))} << 16 | ThumbMovImmediate(h(0), h(1));
      };
      EXPECT_EQ(value(loaded), value(linked) + kBase) << "MOV32T at 0x" << std::hex << r.rva;
      for (unsigned i = 0; i < 8; ++i)
        relocated[r.rva + i] = true;
    }
  }
  // Both kinds must occur in the image, or the loop above would pass without having checked one of
  // them.
  EXPECT_GT(highLow, 0u);
  EXPECT_GT(mov32, 0u);
  EXPECT_EQ(loaded.relocationsApplied, highLow + mov32);
  for (size_t i = 0; i < loaded.memory.size(); ++i) {
    if (!relocated[i]) {
      ASSERT_EQ(loaded.memory[i], linked.memory[i])
          << "unrelocated byte changed at 0x" << std::hex << i;
    }
  }
}

TEST(PeLoader, LaysOutSectionsFromTheFileAndZeroFillsTheRest) {
  FileView file(test::TestImageBytes());
  // File padding past a section's virtual size must not reach memory: make it visible.
  for (unsigned i = 0; i < file.sectionCount; ++i) {
    // Section headers are 40 bytes each. The fields read in this test are the virtual size at +8,
    // the RVA at +12, the raw size at +16 and the file position at +20.
    const uint32_t sh = file.sections + 40 * i;
    const uint32_t size = Peek<uint32_t>(file.bytes, sh + 8);
    const uint32_t raw = Peek<uint32_t>(file.bytes, sh + 16);
    const uint32_t rawAt = Peek<uint32_t>(file.bytes, sh + 20);
    for (uint32_t b = size; b < raw; ++b)
      file.bytes[rawAt + b] = 0xAA;
  }
  const PeLayout image = LoadPe32(file.bytes, 0); // delta 0: every byte as linked
  EXPECT_EQ(image.memory.size(), Peek<uint32_t>(file.bytes, file.opt + 56));
  ASSERT_EQ(image.sections.size(), file.sectionCount);
  for (unsigned i = 0; i < file.sectionCount; ++i) {
    const uint32_t sh = file.sections + 40 * i;
    const uint32_t va = Peek<uint32_t>(file.bytes, sh + 12);
    const uint32_t raw = Peek<uint32_t>(file.bytes, sh + 16);
    const uint32_t rawAt = Peek<uint32_t>(file.bytes, sh + 20);
    const PeSection& s = image.sections[i];
    EXPECT_EQ(s.rva, va);
    // Raw data longer than the section is cut at the section's size. Shorter raw data is copied
    // whole, and the zero check below covers the remainder.
    const uint32_t copied = std::min(raw, s.size);
    for (uint32_t b = 0; b < copied; ++b)
      ASSERT_EQ(image.memory[va + b], file.bytes[rawAt + b]) << s.name << " +0x" << std::hex << b;
    // The rest of the section, and the gap to the next one, is zero (not the file's padding).
    const uint32_t end = i + 1 < file.sectionCount ? image.sections[i + 1].rva
                                                   : static_cast<uint32_t>(image.memory.size());
    for (uint32_t b = va + copied; b < end; ++b)
      ASSERT_EQ(image.memory[b], 0) << s.name << " at 0x" << std::hex << b;
  }
  // Bit 0 of the entry marks Thumb state and is not part of the address, so it is cleared before
  // the lookup.
  EXPECT_TRUE(image.SectionAt(image.entryRva & ~1u)->Executable());
  EXPECT_EQ(image.entryRva & 1, 1u) << "a Thumb entry";
}

TEST(PeLoader, ThumbMovImmediates) {
  // Encodings from the assembler: movw r2,#0xABCD; movt r7,#0x1234; movw r0,#0xFFFF;
  // movt r12,#0x0800.
  struct Known {
    uint16_t first, second, value;
  };
  for (const Known& k : {Known{0xF64A, 0x32CD, 0xABCD}, Known{0xF2C1, 0x2734, 0x1234},
                         Known{0xF64F, 0x70FF, 0xFFFF}, Known{0xF6C0, 0x0C00, 0x0800}}) {
    // The immediate is scattered over both halfwords as imm4:i:imm3:imm8. In 0xF64A, 0x32CD these
    // are 0xA, 1, 3 and 0xCD, which join to 0xABCD; the 2 in the second halfword is the register.
    EXPECT_EQ(ThumbMovImmediate(k.first, k.second), k.value);
    uint16_t first = k.first, second = k.second;
    // Clearing first makes the next call rebuild every immediate bit, which writing the same value
    // over itself would not show.
    SetThumbMovImmediate(first, second, 0);
    SetThumbMovImmediate(first, second, k.value);
    EXPECT_EQ(first, k.first);
    EXPECT_EQ(second, k.second);
  }
  // Every value survives, and the opcode and register fields are untouched.
  for (uint32_t v = 0; v <= 0xFFFF; ++v) {
    uint16_t first = 0xF240, second = 0x0500; // movw r5
    SetThumbMovImmediate(first, second, static_cast<uint16_t>(v));
    ASSERT_EQ(ThumbMovImmediate(first, second), v);
    // The mask leaves out i (bit 10) and imm4 (bits 0 to 3), the only bits of this halfword that
    // the immediate may change.
    ASSERT_EQ(first & 0xFBF0, 0xF240);
    // This keeps bit 15 and the register field and drops imm3, so r5 must still read as 5.
    ASSERT_EQ((second >> 8) & 0x8F, 0x05);
  }
}

TEST(PeLoader, MapPublicsRelativeToThePreferredBase) {
  const std::string text =
      " Preferred load address is 0000000000010000\n"
      "\n"
      "  Address         Publics by Value              Rva+Base    Lib:Object\n"
      "\n"
      " 0001:00000000       _ModuleEntryPoint          0000000000011000     a.obj\n"
      " 0001:00000010       CpuDeadLoop                0000000000011010     b.obj\n"
      "\n"
      " entry point at         0001:00000000\n"
      "\n"
      " Static symbols\n"
      "\n"
      " 0001:00000020       Hidden                     0000000000011020     b.obj\n"
      " 0001:00000030       .LCPI0_0                   0000000000011030     b.obj\n";
  const auto symbols = ParseLinkerMap(text);
  // Four symbol lines give three symbols, because the constant-pool label .LCPI0_0 is dropped.
  // RVAs are Rva+Base less the preferred address: 0x11010 - 0x10000 = 0x1010.
  ASSERT_EQ(symbols.size(), 3u);
  EXPECT_EQ(symbols[0].name, "_ModuleEntryPoint");
  EXPECT_EQ(symbols[0].rva, 0x1000u);
  EXPECT_FALSE(symbols[0].local);
  EXPECT_EQ(symbols[1].name, "CpuDeadLoop");
  EXPECT_EQ(symbols[1].rva, 0x1010u);
  EXPECT_EQ(symbols[2].name, "Hidden");
  EXPECT_EQ(symbols[2].rva, 0x1020u);
  EXPECT_TRUE(symbols[2].local) << "file-local";
}

TEST(PeLoader, BuiltMapAgreesWithTheImage) {
  const FileView file(test::TestImageBytes());
  const PeLayout image = LoadPe32(file.bytes, 0);
  const auto map = test::ReadBytes(ARM_TEST_IMAGE ".map");
  const auto symbols =
      ParseLinkerMap(std::string_view(reinterpret_cast<const char*>(map.data()), map.size()));
  // Without these flags a map that parsed to nothing would pass, since the checks sit inside the
  // loop.
  bool entry = false, deadLoop = false;
  for (const auto& s : symbols) {
    if (s.name == "_ModuleEntryPoint") {
      entry = true;
      EXPECT_EQ(s.rva, image.entryRva & ~1u);
    }
    if (s.name == "CpuDeadLoop") {
      deadLoop = true;
      ASSERT_NE(image.SectionAt(s.rva), nullptr);
      EXPECT_TRUE(image.SectionAt(s.rva)->Executable());
    }
  }
  EXPECT_TRUE(entry);
  EXPECT_TRUE(deadLoop);
}

} // namespace
} // namespace vb

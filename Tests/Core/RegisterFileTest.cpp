// Register tables that keep their registers: plain writes, fields of each kind, reserved bits,
// and a block refused when a register it says it acts on has no behaviour.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Base/Bus.h"
#include "Base/RegisterFile.h"

namespace vb {
namespace {

constexpr uint32_t kCtrl = 0x00, kStat = 0x04, kLegacy = 0x08, kCount = 0x0C;
// The numbers after the name are the lowest bit and the width, which is one bit when left out.
// MODE therefore covers bits 4 to 6, mask 0x70, and SUMMARY is 0x8000.
constexpr BitField kEnable{kCtrl, "ENABLE", 0}, kMode{kCtrl, "MODE", 4, 3}, kBusy{kCtrl, "BUSY", 8},
    kDone{kStat, "DONE", 0}, kError{kStat, "ERROR", 1}, kSummary{kStat, "SUMMARY", 15};

// CTRL resets to 0x100, so BUSY reads 1 until something stores over it. COUNT declares that
// reading it acts, which obliges the block to supply a read hook before it can be mapped.
const RegisterMap kMap{
    "the test block",
    {
        {kCtrl,
         "CTRL",
         widths::W32,
         RegisterKind::ReadWrite,
         0x00000100,
         0,
         nullptr,
         {{kEnable}, {kMode}, {kBusy, FieldKind::ReadOnly}}},
        {kStat,
         "STAT",
         widths::W32,
         RegisterKind::ReadWrite,
         0,
         0,
         nullptr,
         {{kDone, FieldKind::WriteOneToClear},
          {kError, FieldKind::WriteOneToClear},
          {kSummary, FieldKind::ReadOnly}}},
        // Without fields: the kind and the writable bits say it all.
        {kLegacy, "LEGACY", widths::W32, RegisterKind::WriteOneToClear, 0, 0x0000000F},
        {kCount, "COUNT", widths::W32, RegisterKind::ReadOnly, 7, 0, nullptr, {}, acts::OnRead},
    }};

class Block final : public RegisterFile {
public:
  // Passing false leaves COUNT without the hook its table entry calls for. The hook captures this,
  // so a copied Block would go on counting in the object it was copied from.
  explicit Block(bool withBehaviour) : RegisterFile(kMap) {
    if (withBehaviour)
      OnRead(kCount, [this] { return ++reads; });
  }
  // Incremented before it is returned, so the first read of COUNT gives 1.
  uint32_t reads = 0;
};

TEST(RegisterFile, PlainWritesKeepToTheFieldKinds) {
  struct Case {
    const char* what;
    // The value stored first, the value written over the bus, and the value expected afterwards.
    // For LEGACY, 0xF5 cut to the writable bits 0x0F is 0x05, and clearing those from 0xFF leaves
    // 0xFA. The upper four bits survive although ones were written to them.
    uint32_t offset, before, written, after;
  } cases[] = {
      {"read-write fields take the value", kCtrl, 0x00000000, 0x00000071, 0x00000071},
      {"a read-only field keeps its value", kCtrl, 0x00000100, 0x00000000, 0x00000100},
      {"reserved bits take nothing", kCtrl, 0x00000000, 0xFFFF0E00, 0x00000000},
      {"a 1 clears a write-1-to-clear flag", kStat, 0x00000003, 0x00000001, 0x00000002},
      {"a 0 leaves it", kStat, 0x00000003, 0x00000000, 0x00000003},
      {"a read-only flag stays", kStat, 0x00008003, 0xFFFFFFFF, 0x00008000},
      {"a whole-register flag set clears within its bits", kLegacy, 0x000000FF, 0x000000F5,
       0x000000FA},
  };
  for (const Case& c : cases) {
    // A new bus and block for each case, so no stored value carries over to the next.
    Bus bus;
    Block block(true);
    bus.Map("test", 0x40000000, 0x100, block);
    // Set stores the whole value whatever the field kinds say, which is how read-only bits such as
    // SUMMARY get their starting state. Only the bus write below is filtered by kind.
    block.Set(c.offset, c.before);
    bus.Write(0x40000000 + c.offset, 4, c.written);
    EXPECT_EQ(block.Get(c.offset), c.after) << c.what;
    // These registers have no read hook, so the bus must return exactly what is stored.
    EXPECT_EQ(bus.Read(0x40000000 + c.offset, 4), c.after) << c.what;
  }
}

TEST(RegisterFile, FieldsReadAndWriteByName) {
  Block block(true);
  EXPECT_EQ(block.Get(kBusy), 1u) << "the reset value";
  // 5 shifted to bit 4 is 0x50, and BUSY keeps its reset 0x100, so CTRL becomes 0x150.
  block.Set(kMode, 5);
  EXPECT_EQ(block.Get(kCtrl), 0x00000150u);
  EXPECT_EQ(block.Get(kMode), 5u);
  // 9 is binary 1001 and MODE holds three bits, so 001 remains and nothing spills into bit 7.
  block.Set(kMode, 9); // wider than the field: only its bits
  EXPECT_EQ(block.Get(kMode), 1u);
  EXPECT_TRUE(block.Is(kBusy));
  block.ResetAll();
  EXPECT_EQ(block.Get(kCtrl), 0x00000100u);
}

TEST(RegisterFile, ABehaviourComesFromItsHook) {
  Bus bus;
  Block block(true);
  bus.Map("test", 0x40000000, 0x100, block);
  // The address is the base plus kCount. Each bus read runs the hook once and returns its count in
  // place of the stored 7.
  EXPECT_EQ(bus.Read(0x4000000C, 4), 1u);
  EXPECT_EQ(bus.Read(0x4000000C, 4), 2u);
  // Get looks at storage and does not run the hook, and the hook's results are not written back.
  EXPECT_EQ(block.Get(kCount), 7u) << "the stored value is the reset value still";
}

TEST(RegisterFile, ARegisterWithoutItsBehaviourIsRefusedWhenMapped) {
  Bus bus;
  Block block(false);
  // The exception is caught by hand because its text matters: it must name the block, the register
  // and the kind of access that lacks its hook.
  try {
    bus.Map("test", 0x40000000, 0x100, block);
    FAIL() << "mapped";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "the test block: registers without their behaviour: COUNT "
                                     "(read)");
  }
  // The check has to come before the region is recorded, or a failed Map would leave a half-made
  // mapping behind. An empty name means no region covers the address.
  EXPECT_EQ(bus.RegionName(0x40000000), "") << "nothing was mapped";
}

TEST(RegisterFile, ATableRefusesFieldsThatDoNotFit) {
  // Makes a one-register table at offset 0x10, so each case differs only in its fields and the
  // register's kind.
  const auto build = [](std::vector<FieldSpec> fields,
                        RegisterKind kind = RegisterKind::ReadWrite) {
    return RegisterMap("t",
                       {{.offset = 0x10, .name = "R", .kind = kind, .fields = std::move(fields)}});
  };
  // The field names offset 0x14 but is listed under the register at 0x10.
  EXPECT_THROW(build({{BitField{0x14, "ELSEWHERE", 0}}}), std::logic_error);
  // A takes bits 0 to 3 and B bits 3 and 4, so both claim bit 3.
  EXPECT_THROW(build({{BitField{0x10, "A", 0, 4}}, {BitField{0x10, "B", 3, 2}}}), std::logic_error);
  // Bits 30 to 33 would run past the top of a 32-bit register.
  EXPECT_THROW(build({{BitField{0x10, "WIDE", 30, 4}}}), std::logic_error);
  // Bits 0 to 3 and 4 to 31 meet without overlap and fill the register exactly.
  EXPECT_NO_THROW(build({{BitField{0x10, "A", 0, 4}}, {BitField{0x10, "B", 4, 28}}}));
  // A field cannot take a write its register refuses.
  EXPECT_THROW(build({{BitField{0x10, "A", 0}}}, RegisterKind::ReadOnly), std::logic_error);
  EXPECT_THROW(
      build({{BitField{0x10, "A", 0}, FieldKind::WriteOneToClear}}, RegisterKind::ReadOnly),
      std::logic_error);
  // A field given no kind is read-write, which a write-1-to-clear register refuses. The same
  // register accepts write-1-to-clear and read-only fields, as the next case shows.
  EXPECT_THROW(build({{BitField{0x10, "A", 0}}}, RegisterKind::WriteOneToClear), std::logic_error);
  EXPECT_NO_THROW(build({{BitField{0x10, "A", 0}, FieldKind::WriteOneToClear},
                         {BitField{0x10, "B", 1}, FieldKind::ReadOnly}},
                        RegisterKind::WriteOneToClear));
}

// One set of events declared once and shown by a status and an enable register: each register
// takes them as its kind says, under the same names.
TEST(RegisterFile, EventsSharedByTwoRegistersKeepTheirNamesAndBits) {
  constexpr uint32_t kStatus = 0x00, kEnable = 0x04;
  // The masks are 0x01, 0x08 and 0x30, together 0x39. All three are declared at the status offset,
  // and FieldsAt gives each register its own set with the offset replaced.
  constexpr BitField kRx{kStatus, "RX", 0}, kTx{kStatus, "TX", 3}, kErr{kStatus, "ERR", 4, 2};
  const RegisterMap map{
      "the event block",
      {{.offset = kStatus,
        .name = "STATUS",
        .kind = RegisterKind::WriteOneToClear,
        .fields = FieldsAt(kStatus, FieldKind::WriteOneToClear, {kRx, kTx, kErr})},
       {.offset = kEnable,
        .name = "ENABLE",
        .fields = FieldsAt(kEnable, FieldKind::ReadWrite, {kRx, kTx, kErr})},
       {.offset = 0x08, .name = "ID", .kind = RegisterKind::ReadOnly, .reset = 0x1234}}};
  EXPECT_EQ(MaskOf(kRx, kTx, kErr), 0x39u);
  // With no fields the mask is empty, not an error.
  EXPECT_EQ(MaskOf(), 0u);
  const Register& enable = map.At(kEnable);
  ASSERT_EQ(enable.fields.size(), 3u);
  EXPECT_EQ(enable.fields[2].field.offset, kEnable);
  EXPECT_STREQ(enable.fields[2].field.name, "ERR");
  EXPECT_EQ(enable.fields[2].field.Mask(), 0x30u);
  EXPECT_EQ(enable.WritableBits(), 0x39u);
  // Bits that a 1 clears are not counted as writable, since a write never stores them. They are
  // reported by ClearOnOneBits instead.
  EXPECT_EQ(map.At(kStatus).WritableBits(), 0u);
  EXPECT_EQ(map.At(kStatus).ClearOnOneBits(), 0x39u);
  EXPECT_EQ(map.At(0x08).WritableBits(), 0u) << "a read-only register stores no write";

  struct Events final : RegisterFile {
    explicit Events(const RegisterMap& map) : RegisterFile(map) {}
  } block(map);
  Bus bus;
  bus.Map("events", 0x40000000, 0x100, block);
  bus.Write(0x40000004, 4, 0xFFFFFFFF);
  EXPECT_EQ(block.Get(kEnable), 0x39u) << "reserved bits of the enable take nothing";
  // In gives the same bits at another register's offset, so one declaration serves both registers.
  EXPECT_TRUE(block.Is(kErr.In(kEnable)));
  block.Set(kStatus, 0x39);
  // TX is 0x08, and 0x39 without it is 0x31. Bit 31 belongs to no field and changes nothing.
  bus.Write(0x40000000, 4, kTx.Mask() | 0x80000000);
  EXPECT_EQ(block.Get(kStatus), 0x31u) << "a 1 clears its event only";
}

} // namespace
} // namespace vb

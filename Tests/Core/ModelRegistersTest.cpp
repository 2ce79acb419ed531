// Every register of every model's table, through the bus of a fresh board: each reads its reset
// value, each read-only one refuses a write and keeps its value, and each write-1-to-clear one
// clears exactly the flags written with 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "Board.h"
#include "Soc/ClockControl.h"
#include "Soc/ControlModule.h"
#include "Soc/Dss.h"
#include "Soc/GpTimer.h"
#include "Soc/GpioBanks.h"
#include "Soc/I2c.h"
#include "Soc/Mmchs.h"
#include "Soc/Uart.h"

namespace vb {
namespace {

struct Block {
  std::string name;
  uint32_t base;
  const RegisterMap* map;
};

// Every block on the board's bus that has a table: a new model's is checked as it is mapped.
std::vector<Block> Blocks(Board& b) {
  std::vector<Block> blocks;
  for (const Bus::Block& mapped : b.bus().Blocks())
    if (const RegisterMap* map = mapped.device.Registers())
      blocks.push_back({mapped.name, mapped.base, map});
  // Last: its module clock is off until the clock control's registers have been read.
  std::stable_partition(blocks.begin(), blocks.end(),
                        [](const Block& block) { return block.base != Uart::Base; });
  return blocks;
}

// The display subsystem answers only with its clocks on and settled.
void DisplayClocksOn(Board& b) {
  b.bus().Write(Dss::ClockBase + Dss::CM_ICLKEN_DSS, 4, Dss::EN_DSS.Mask());
  b.bus().Write(Dss::ClockBase + Dss::CM_FCLKEN_DSS, 4, Dss::EN_DSS1.Mask());
  b.clock().Advance(Dss::ClockSettleNs);
}

// The drivers turn a module's clocks on before they touch it (the console code the UART's, the
// display driver the display subsystem's); so do the tests.
void ClockTheBlock(Board& b, const Block& block) {
  if (block.base == Uart::Base)
    b.bus().Write(ClockControl::Base + ClockControl::L4PER_UART3_CLKCTRL, 4,
                  ClockControl::ModeEnabled);
  if (block.base == Dss::Base)
    DisplayClocksOn(b);
}

unsigned WidestWidth(const Register& reg) {
  return (reg.widths & widths::W32) ? 4 : (reg.widths & widths::W16) ? 2 : 1;
}

uint32_t WidthMask(unsigned width) {
  return width == 4 ? 0xFFFFFFFFu : (uint32_t{1} << (8 * width)) - 1;
}

// Registers and fields are named as the data sheet writes them (upper case, digits and
// underscores), each name once in its table and each field name once in its register.
TEST(ModelRegisters, EveryRegisterAndFieldIsNamedInOneStyleAndOnce) {
  const auto dataSheetName = [](const char* name) {
    const std::string text = name ? name : "";
    return !text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
           std::all_of(text.begin(), text.end(), [](char c) {
             return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
           });
  };
  Board board;
  std::set<std::string> tables;
  for (const Block& block : Blocks(board)) {
    tables.insert(block.map->Block());
    std::set<std::string> registers;
    for (const Register& reg : block.map->All()) {
      EXPECT_TRUE(dataSheetName(reg.name)) << block.name << ": '" << reg.name << "'";
      EXPECT_TRUE(registers.insert(reg.name).second) << block.name << ": " << reg.name << " twice";
      if (reg.writeName) {
        EXPECT_TRUE(dataSheetName(reg.writeName)) << block.name << ": '" << reg.writeName << "'";
        EXPECT_TRUE(registers.insert(reg.writeName).second)
            << block.name << ": " << reg.writeName << " twice";
      }
      std::set<std::string> fields;
      for (const FieldSpec& f : reg.fields) {
        EXPECT_TRUE(dataSheetName(f.field.name))
            << block.name << " " << reg.name << ": '" << f.field.name << "'";
        EXPECT_TRUE(fields.insert(f.field.name).second)
            << block.name << " " << reg.name << ": " << f.field.name << " twice";
      }
    }
  }
  EXPECT_GE(tables.size(), 7u) << "the tables of every kind of block were seen";
}

TEST(ModelRegisters, EveryRegisterReadsItsResetValue) {
  Board board;
  for (const Block& block : Blocks(board)) {
    ClockTheBlock(board, block);
    for (const Register& reg : block.map->All()) {
      if (reg.kind == RegisterKind::WriteOnly)
        continue;
      const unsigned width = WidestWidth(reg);
      EXPECT_EQ(board.bus().Read(block.base + reg.offset, width), reg.reset & WidthMask(width))
          << block.name << " " << reg.name;
    }
  }
}

TEST(ModelRegisters, ReadOnlyRegistersRefuseWritesAndKeepTheirValue) {
  Board board;
  unsigned checked = 0;
  for (const Block& block : Blocks(board)) {
    ClockTheBlock(board, block);
    for (const Register& reg : block.map->All()) {
      if (reg.kind != RegisterKind::ReadOnly)
        continue;
      const unsigned width = WidestWidth(reg);
      const uint32_t address = block.base + reg.offset;
      const uint32_t before = board.bus().Read(address, width);
      try {
        board.bus().Write(address, width, ~before);
        ADD_FAILURE() << block.name << " " << reg.name << " took a write";
      } catch (const BusFault& fault) {
        EXPECT_NE(std::string(fault.what()).find(std::string(reg.name) + " is read-only"),
                  std::string::npos)
            << fault.what();
      }
      EXPECT_EQ(board.bus().Read(address, width), before) << block.name << " " << reg.name;
      ++checked;
    }
  }
  EXPECT_GT(checked, 20u);
}

// How each write-1-to-clear register gets its flags: through the block's own way of raising
// them where it has one, else set as the device would have.
struct FlagCase {
  const char* name;
  uint32_t address;
  uint32_t flags;                  // raised before the clearing write
  void (*raise)(Board&, uint32_t); // raises `flags`
};

const FlagCase kFlagCases[] = {
    {"MMCHS_STAT", Mmchs::Base + Mmchs::STAT,
     Mmchs::CC.Mask() | Mmchs::TC.Mask() | Mmchs::BRR.Mask(),
     [](Board& b, uint32_t flags) {
       b.bus().Write(Mmchs::Base + Mmchs::IE, 4, 0xFFFFFFFF);
       b.bus().Write(Mmchs::Base + Mmchs::FE, 4, flags);
     }},
    {"I2C_STAT", I2cController::Base + I2cController::STAT,
     I2cController::NACK | I2cController::ARDY | I2cController::RRDY,
     [](Board& b, uint32_t flags) {
       b.bus().Write(I2cController::Base + I2cController::IE, 2, 0x7FFF);
       b.bus().Write(I2cController::Base + I2cController::IRQSTATUS_RAW, 2, flags);
     }},
    {"I2C_IRQSTATUS", I2cController::Base + I2cController::IRQSTATUS,
     I2cController::NACK | I2cController::XRDY,
     [](Board& b, uint32_t flags) {
       b.bus().Write(I2cController::Base + I2cController::IRQENABLE_SET, 2, 0x7FFF);
       b.bus().Write(I2cController::Base + I2cController::IRQSTATUS_RAW, 2, flags);
     }},
    {"GPT_IRQSTATUS", GpTimers::Bases[2] + GpTimer::IRQSTATUS, GpTimer::Events,
     [](Board& b, uint32_t flags) {
       b.bus().Write(GpTimers::Bases[2] + GpTimer::IRQENABLE_SET, 4, GpTimer::Events);
       b.bus().Write(GpTimers::Bases[2] + GpTimer::IRQSTATUS_RAW, 4, flags);
     }},
    {"GPIO_IRQSTATUS1", GpioBanks::Bases[5] + GpioBank::IRQSTATUS1, 0x80000401,
     [](Board& b, uint32_t flags) { b.gpio().Bank(6).Set(GpioBank::IRQSTATUS1, flags); }},
    {"GPIO_IRQSTATUS2", GpioBanks::Bases[5] + GpioBank::IRQSTATUS2, 0x00010002,
     [](Board& b, uint32_t flags) { b.gpio().Bank(6).Set(GpioBank::IRQSTATUS2, flags); }},
    {"DISPC_IRQSTATUS", Dss::Base + Dss::DISPC_IRQSTATUS, 0x00000083,
     [](Board& b, uint32_t flags) {
       DisplayClocksOn(b);
       b.dss().RaiseEvents(flags);
     }},
};

TEST(ModelRegisters, WriteOneToClearRegistersClearExactlyTheFlagsWrittenWithOne) {
  std::set<std::string> covered;
  for (const FlagCase& c : kFlagCases) {
    Board board;
    c.raise(board, c.flags);
    const unsigned width =
        c.address >= I2cController::Base && c.address < I2cController::Base + I2cController::Size
            ? 2
            : 4;
    ASSERT_EQ(board.bus().Read(c.address, width), c.flags) << c.name << ": flags raised";
    const uint32_t lowest = c.flags & (~c.flags + 1);
    board.bus().Write(c.address, width, lowest);
    EXPECT_EQ(board.bus().Read(c.address, width), c.flags & ~lowest) << c.name << ": one cleared";
    board.bus().Write(c.address, width, 0);
    EXPECT_EQ(board.bus().Read(c.address, width), c.flags & ~lowest) << c.name << ": 0 clears none";
    board.bus().Write(c.address, width, c.flags);
    EXPECT_EQ(board.bus().Read(c.address, width), 0u) << c.name << ": all cleared";
    covered.insert(c.name);
  }
  // Every write-1-to-clear register of the tables has a case.
  Board board;
  for (const Block& block : Blocks(board))
    for (const Register& reg : block.map->All())
      if (reg.ClearOnOneBits() != 0)
        EXPECT_TRUE(covered.count(reg.name)) << block.name << " " << reg.name << " has no case";
}

} // namespace
} // namespace vb

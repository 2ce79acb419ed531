// Faults on demand: every name `board faults` lists, armed with --fault on the command it is
// meant for, reaches a failure path and shows there with its status and exit code; --fault
// refuses what names no fault, as typed.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Common/TempFile.h"
#include "Common/ToolRun.h"
#include "Faults.h"

namespace vb::test {
namespace {

struct Row {
  std::string fault; // the name as board faults lists it
  std::vector<std::string> args;
  int exit;
  std::vector<std::string> fragments; // each in what the command printed
  // Ends only on the engine's budget of register accesses: about 1 s optimised, 40 s under the
  // sanitizers, so the sanitizer build leaves it to the normal one.
  bool spendsTheBudget = false;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

TEST(Faults, EachListedFaultReachesItsFailurePath) {
  // A small card of its own: writes must not touch the build's.
  std::vector<uint8_t> contents(1 << 20, 0x11);
  contents[510] = 0x55;
  contents[511] = 0xAA;
  TempFile card(contents), block(std::vector<uint8_t>(512, 0x77)), out;
  const std::string c = card.string();
  const std::vector<std::string> info = {"mmc", "info", "--card", c};
  auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::vector<std::string> pmicRead = {"pmic", "read", "0x489A"};
  const std::vector<std::string> display = {"display", "--mode", "0"};

  const std::vector<Row> rows = {
      {"i2c.nack",
       with(pmicRead, {"--fault", "i2c.nack@1"}),
       3,
       {"read 0x489A, 1 byte: EFI_DEVICE_ERROR", "START 0x48 W [9A NACK] STOP"}},
      {"i2c.nack",
       {"pmic", "write", "0x489A", "1", "--fault", "i2c.nack@2"},
       3,
       {"write 0x489A [01]: EFI_DEVICE_ERROR", "START 0x48 W [9A 01 NACK] STOP"}},
      {"i2c.silent",
       with(pmicRead, {"--fault", "i2c.silent"}),
       3,
       {"EFI_DEVICE_ERROR", "START 0x48 W NACK STOP"}},
      {"i2c.silent",
       with(info, {"--fault", "i2c.silent"}),
       3,
       {"mmc: identification failed: no card in the slot: EFI_NO_MEDIA"}},
      {"i2c.xrdy",
       {"pmic", "write", "0x489A", "1", "--fault", "i2c.xrdy"},
       3,
       {"write 0x489A [01]: EFI_TIMEOUT"}},
      {"i2c.rrdy",
       with(pmicRead, {"--fault", "i2c.rrdy"}),
       3,
       {"read 0x489A, 1 byte: EFI_TIMEOUT", "START 0x48 R [00] STOP\n"}},
      {"i2c.ardy",
       with(pmicRead, {"--fault", "i2c.ardy"}),
       3,
       {"read 0x489A, 1 byte: EFI_TIMEOUT"}},
      // A transfer command that fails once is stopped and tried again; one that always fails
      // ends the read.
      {"mmc.cmdN.crc",
       with(info, {"--fault", "mmc.cmd17.crc@1"}),
       0,
       {"mmc: recovery: block 0: CMD17 (read block): EFI_DEVICE_ERROR; the card was in its data "
        "state, stopped with CMD12; tried again: recovered",
        "Partition table (block 0):"}},
      {"mmc.cmdN.crc",
       with(info, {"--fault", "mmc.cmd17.crc"}),
       3,
       {"mmc: reading block 0 failed: block 0: CMD17 (read block): EFI_DEVICE_ERROR; the card "
        "was in its data state, stopped with CMD12; tried again: CMD17 (read block): "
        "EFI_DEVICE_ERROR"}},
      {"mmc.cmdN.crc",
       {"mmc", "write", "--card", c, "--lba", "5", "--in", block.string(), "--fault",
        "mmc.cmd24.crc@1"},
       0,
       {"mmc: recovery: block 5: CMD24 (write block): EFI_DEVICE_ERROR; the card was in its "
        "receive state, stopped with CMD12; tried again: recovered",
        "mmc: wrote blocks 5 to 5"}},
      {"mmc.cmdN.crc",
       with(info, {"--fault", "mmc.cmd2.crc@1"}),
       3,
       {"mmc: identification failed: CMD2 (send CID): EFI_DEVICE_ERROR"}},
      {"mmc.cmdN.timeout",
       with(info, {"--fault", "mmc.cmd17.timeout@1"}),
       0,
       {"the card was in its transfer state, no stop needed; tried again: recovered"}},
      // Without an answer to CMD8 the card is taken for one of physical layer 1.x.
      {"mmc.cmdN.timeout",
       with(info, {"--fault", "mmc.cmd8.timeout"}),
       0,
       {"SDSC (physical layer 1.x)"}},
      {"mmc.cmdN.hang",
       with(info, {"--fault", "mmc.cmd17.hang@1"}),
       3,
       {"mmc: reading block 0 failed: CMD17 (read block): EFI_TIMEOUT",
        "MMCHS: no status after a command"}},
      {"mmc.cmdN.stray",
       with(info, {"--fault", "mmc.cmd17.stray@1"}),
       3,
       {"mmc: reading block 0 failed: CMD17 (read block): EFI_TIMEOUT"}},
      {"mmc.data",
       with(info, {"--fault", "mmc.data"}),
       3,
       {"mmc: reading block 0 failed: block data of block 0: EFI_TIMEOUT"}},
      {"mmc.init-cc",
       with(info, {"--fault", "mmc.init-cc"}),
       3,
       {"hardware initialization: EFI_TIMEOUT", "MMCHS: CC never came"}},
      {"mmc.bwr",
       {"mmc", "write", "--card", c, "--lba", "5", "--in", block.string(), "--fault", "mmc.bwr"},
       3,
       {"mmc: write failed: block data of block 5: EFI_TIMEOUT"}},
      {"card.program",
       {"mmc", "write", "--card", c, "--lba", "5", "--in", block.string(), "--fault",
        "card.program@5"},
       3,
       {"mmc: write failed: block data of block 5: EFI_DEVICE_ERROR"}},
      // N is a place here: block 0 is one, and it is typed as any other number.
      {"card.program",
       {"mmc", "write", "--card", c, "--lba", "0", "--in", block.string(), "--fault",
        "card.program@0"},
       3,
       {"mmc: write failed: block data of block 0: EFI_DEVICE_ERROR"}},
      {"card.program",
       {"mmc", "write", "--card", c, "--lba", "26", "--in", block.string(), "--fault",
        "card.program@0x1A"},
       3,
       {"mmc: write failed: block data of block 26: EFI_DEVICE_ERROR"}},
      {"mmc.softreset",
       with(info, {"--fault", "mmc.softreset"}),
       3,
       {"identification failed: hardware initialization: EFI_DEVICE_ERROR",
        "MMCHS: RESETDONE never came"}},
      {"mmc.resetall",
       with(info, {"--fault", "mmc.resetall"}),
       3,
       {"hardware initialization: EFI_DEVICE_ERROR", "MMCHS: SRA clear never came"}},
      // The line reset follows a command error only; a command line that stays in reset takes
      // no command, so the recovery's commands are lost too.
      {"mmc.resetlines",
       with(info, {"--fault", "mmc.resetlines", "--fault", "mmc.cmd17.crc@1"}),
       3,
       {"MMCHS: SRC clear never came", "reading block 0 failed",
        "MMCHS_CMD was written while the command line's reset (MMCHS_SYSCTL SRC) ran"}},
      {"mmc.clock",
       with(info, {"--fault", "mmc.clock"}),
       3,
       {"hardware initialization: EFI_TIMEOUT", "MMCHS: ICS never came"}},
      {"mmc.buspower",
       with(info, {"--fault", "mmc.buspower"}),
       3,
       {"hardware initialization: EFI_TIMEOUT", "MMCHS: SDBP never came"}},
      {"mmc.nocard",
       with(info, {"--fault", "mmc.nocard"}),
       3,
       {"no card in the slot: EFI_NO_MEDIA"}},
      {"mmc.pbias",
       with(info, {"--fault", "mmc.pbias"}),
       2,
       {"mmc: the MMC image stopped", "!(MmioRead32(0x4a100600) & 0x00800000)"}},
      {"core.pool",
       with(display, {"--fault", "core.pool@1"}),
       2,
       {"display: LcdCreateInstance: EFI_OUT_OF_RESOURCES"}},
      {"core.pool",
       with(display, {"--fault", "core.pool@2"}),
       2,
       {"ASSERT_EFI_ERROR (Status = Out of Resources)"}},
      {"core.pool",
       with(info, {"--fault", "core.pool"}),
       2,
       {"mmc: the MMC image stopped", "ASSERT_EFI_ERROR (Status = Out of Resources)"}},
      {"core.pages",
       with(display, {"--fault", "core.pages@1"}),
       3,
       {"display: SetMode(0): EFI_DEVICE_ERROR"}},
      {"core.locate.smbus",
       {"boot", "--fault", "core.locate.smbus"},
       2,
       {"PowerChip: halted", "ASSERT_EFI_ERROR (Status = Not Found)"}},
      {"core.locate.external-device",
       {"boot", "--fault", "core.locate.external-device"},
       2,
       {"MMC: halted", "ASSERT_EFI_ERROR (Status = Not Found)"}},
      {"core.locate.cpu",
       {"boot", "--fault", "core.locate.cpu"},
       2,
       {"MMC: halted", "UncachedMemoryAllocationLib"}},
      {"core.locate.interrupt",
       {"boot", "--fault", "core.locate.interrupt"},
       2,
       {"TickTimer: halted"}},
      // A driver whose installation fails returns the status or, where it asserts on it, halts.
      {"core.install.gpio",
       {"boot", "--fault", "core.install.gpio"},
       0,
       {"Gpio: entered, EFI_OUT_OF_RESOURCES"}},
      {"core.install.timer",
       {"boot", "--fault", "core.install.timer"},
       2,
       {"TickTimer: halted", "ASSERT_EFI_ERROR (Status = Out of Resources)"}},
      {"core.install.smbus",
       {"boot", "--fault", "core.install.smbus"},
       2,
       {"Smbus: halted", "ASSERT_EFI_ERROR (Status = Out of Resources)"}},
      {"core.install.external-device",
       {"boot", "--fault", "core.install.external-device"},
       0,
       {"PowerChip: entered, EFI_OUT_OF_RESOURCES",
        "MMC: not started, waiting for EMBEDDED_EXTERNAL_DEVICE"}},
      {"core.install.mmc-host",
       {"boot", "--fault", "core.install.mmc-host"},
       2,
       {"MMC: halted", "ASSERT_EFI_ERROR (Status = Out of Resources)"}},
      {"core.interrupt.register",
       {"boot", "--fault", "core.interrupt.register"},
       2,
       {"TickTimer: halted", "ASSERT_EFI_ERROR (Status = Device Error)"}},
      {"core.interrupt.enable",
       {"timer", "--ms", "20", "--fault", "core.interrupt.enable"},
       2,
       {"TickTimer: halted", "ASSERT_EFI_ERROR (Status = Device Error)"}},
      {"core.memattr",
       with(display, {"--fault", "core.memattr"}),
       3,
       {"display: SetMode(0): EFI_DEVICE_ERROR", "frame buffer 0x0, 0 bytes"}},
      {"core.nodxe", {"boot", "--fault", "core.nodxe"}, 2, {"MMC: halted", "DxeServicesTableLib"}},
      {"dss.reset",
       with(display, {"--fault", "dss.reset"}),
       3,
       {"display: SetMode(0): EFI_DEVICE_ERROR"}},
      {"dss.clock",
       with(display, {"--fault", "dss.clock"}),
       2,
       {"DSS_SYSCONFIG: the display subsystem is not functional (CM_IDLEST_DSS): its clocks "
        "never settle"}},
      // The console's write waits for the transmitter without a bound: the first message a
      // driver prints never ends (the native engine, to spend less time on the budget).
      {"uart.stuck",
       {"boot", "--engine", "native", "--fault", "uart.stuck", "--fault", "core.locate.smbus"},
       2,
       {"PowerChip faulted", "access budget exhausted", "Console:\n(nothing written)"},
       true},
      {"uart.clock",
       {"boot", "--images", "Gpio", "--fault", "uart.clock"},
       2,
       {"Gpio faulted", "UART 3's module clock never became functional"}},
      {"timer.stuck",
       {"timer", "--ms", "10", "--fault", "timer.stuck"},
       0,
       {"interrupt 71 stayed asserted", "interrupt flags 0x2 still set"}},
  };

  std::set<std::string> covered;
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    if (row.spendsTheBudget && kSanitized) {
      covered.insert(row.fault);
      continue;
    }
    const ToolOutput o =
        RunTool(row.args[0], std::vector<std::string>(row.args.begin() + 1, row.args.end()));
    EXPECT_EQ(o.exit, row.exit) << o.out << o.err;
    for (const std::string& fragment : row.fragments)
      EXPECT_NE((o.out + o.err).find(fragment), std::string::npos)
          << "wanted: " << fragment << "\ngot:\n"
          << o.out << o.err;
    covered.insert(row.fault);
  }
  for (const FaultInfo& fault : Faults())
    EXPECT_TRUE(covered.count(fault.name)) << fault.name << " has no row";
}

TEST(Faults, TheOptionRefusesWhatNamesNoFaultAsTyped) {
  const struct {
    const char* spec;
    const char* message;
  } cases[] = {
      {"nope@1", "option --fault: 'nope@1' is not a fault (see board faults)"},
      {"mmc.cmd99.crc@1", "'mmc.cmd99.crc@1' is not a fault"},
      {"i2c.nack", "option --fault: 'i2c.nack': say which time it strikes (i2c.nack@N)"},
      {"i2c.silent@2", "'i2c.silent@2': i2c.silent strikes always, not the N-th time"},
      {"i2c.nack@0", "'i2c.nack@0': say when after @, a count from 1 or always"},
      {"core.pool@x", "'core.pool@x': say when after @"},
      {"i2c.nack@0x", "'i2c.nack@0x': say when after @, a count from 1 or always"},
      {"i2c.nack@-1", "'i2c.nack@-1': say when after @, a count from 1 or always"},
      {"i2c.nack@18446744073709551616", "say when after @, a count from 1 or always"},
      {"card.program@x", "'card.program@x': say where after @, a number"},
      {"card.program", "'card.program': say where it strikes (card.program@N)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    const ToolOutput o = RunTool("pmic", {"read", "0x489A", "--fault", c.spec});
    EXPECT_EQ(o.exit, 1);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
  }
  // Numbers as every other option takes them: a count beyond 32 bits is not cut down to one that
  // would strike now.
  const ToolOutput far = RunTool("pmic", {"read", "0x489A", "--fault", "i2c.nack@0x100000001"});
  EXPECT_EQ(far.exit, 0) << far.out << far.err;
  EXPECT_NE(far.out.find("EFI_SUCCESS"), std::string::npos) << far.out;
  const ToolOutput list = RunTool("faults", {});
  EXPECT_EQ(list.exit, 0);
  for (const FaultInfo& fault : Faults())
    EXPECT_NE(list.out.find(fault.name + " "), std::string::npos) << fault.name;
}

// Two faults of one family are armed each on its own: the first is not replaced by the second.
TEST(Faults, TwoOfOneFamilyBothStrike) {
  const std::vector<std::string> info = {"info", "--card", VB_IMAGE_DIR "/card.img"};
  const struct {
    std::vector<std::string> faults;
    int exit;
    const char* fragment;
  } cases[] = {
      // The first to strike ends identification: CMD2, although CMD9's fault came last.
      {{"mmc.cmd2.crc@1", "mmc.cmd9.timeout@1"},
       3,
       "mmc: identification failed: CMD2 (send CID): EFI_DEVICE_ERROR"},
      // The first CMD17 and the one that tries it again.
      {{"mmc.cmd17.crc@1", "mmc.cmd17.crc@2"},
       3,
       "CMD17 (read block): EFI_DEVICE_ERROR; the card was in its data state, stopped with "
       "CMD12; tried again: CMD17 (read block): EFI_DEVICE_ERROR"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = info;
    for (const std::string& fault : c.faults)
      args.insert(args.end(), {"--fault", fault});
    SCOPED_TRACE(::testing::PrintToString(args));
    const ToolOutput o = RunTool("mmc", args);
    EXPECT_EQ(o.exit, c.exit) << o.out << o.err;
    EXPECT_NE(o.out.find(c.fragment), std::string::npos) << o.out << o.err;
  }
}

} // namespace
} // namespace vb::test

// `board mmc` as its users see it, on both engines: what identification shows, blocks moved
// between files and the card image, and errors that leave the image alone.
#include "Mmc/MmcFixture.h"

#include "Common/ToolRun.h"
#include "Tool/Run.h"
#include "Tool/Tool.h"

namespace vb {
namespace {

using test::RunTool;
using test::ToolOutput;

// Drives the mmc command with argument lists and checks its exit code, its printed text and the
// bytes left in the card image. The fixture writes a partitioned image to a temporary file and
// keeps the same bytes in memory as the expected state. A test passes its arguments through Args,
// which picks the engine, then through RunMmc, and after a successful write patches the expected
// bytes before comparing them with the file.
ToolOutput RunMmc(std::vector<std::string> args) {
  return RunTool("mmc", std::move(args));
}

class MmcCommand : public ::testing::TestWithParam<EngineKind> {
protected:
  MmcCommand() {
    // 1 MiB with one FAT32 (LBA) partition from block 8 to the end.
    contents_ = RandomBytes(1 << 20, 42);
    // Bytes 446 to 511 hold the four partition entries and the signature. Random values there
    // could read as extra partitions, so they are cleared before the single entry goes in.
    std::fill(contents_.begin() + 446, contents_.begin() + 512, 0);
    // Multi-byte fields are little-endian: the start is 0x00000008 and the length 0x000007F8, or
    // 2040 blocks. The last block is therefore 8 + 2040 - 1 = 2047, the end of the image, and 2040
    // * 512 bytes is the 1020 KiB that info must print.
    const uint8_t entry[16] = {0x80, 0xFE, 0xFF, 0xFF, 0x0C, 0xFE, 0xFF, 0xFF,
                               0x08, 0x00, 0x00, 0x00, 0xF8, 0x07, 0x00, 0x00};
    std::copy(std::begin(entry), std::end(entry), contents_.begin() + 446);
    // The signature 0x55 0xAA in the last two bytes marks block 0 as a master boot record.
    contents_[510] = 0x55;
    contents_[511] = 0xAA;
    // The file is made last, once the partition table is in contents_; an earlier copy would hold
    // different bytes and every comparison with the image would fail.
    card_ = test::TempFile(contents_);
  }
  std::string Engine() const { return GetParam() == EngineKind::Arm ? "arm" : "native"; }
  // Options are appended, so the subcommand stays first. The list is taken by value, which leaves
  // the case tables of the callers unchanged.
  std::vector<std::string> Args(std::vector<std::string> args) {
    args.push_back("--engine=" + Engine());
    args.push_back("--console=" + console_.path().string());
    return args;
  }

  // What the image file must hold at this point of the test. A test that expects a write to land
  // has to apply the same change here before it compares.
  std::vector<uint8_t> contents_;
  test::TempFile card_, console_{std::vector<uint8_t>{}};
};

TEST_P(MmcCommand, InfoShowsTheIdentificationAndThePartitionTable) {
  // The image is the same for both kinds; only the kind line and the CSD version differ in what is
  // expected.
  for (const char* kind : {"sdsc", "sdhc"}) {
    SCOPED_TRACE(kind);
    ToolOutput o = RunMmc(Args({"info", "--card", card_.path().string(), "--kind", kind}));
    EXPECT_EQ(o.exit, 0) << o.out << o.err;
    const bool high = std::string(kind) == "sdhc";
    // The numbers follow from the image and the clock: 1048576 / 512 gives 2048 blocks, and 96 MHz
    // / 4 gives 24 MHz, the fastest whole division within the card's 25 Mbit/s rate, since
    // dividing by 3 would give 32 MHz.
    for (const std::string& line : {
             std::string(high ? "  kind        SDHC, block addresses\n"
                              : "  kind        SDSC (physical layer 2.0), byte addresses\n"),
             std::string("  capacity    1048576 bytes (1 MiB), 2048 blocks of 512\n"),
             std::string("  CID         manufacturer 0x5A, OEM \"VB\", product \"VCARD\""),
             std::string("  CSD         version ") + (high ? "2" : "1") +
                 ".0, TRAN_SPEED 0x32 (25 Mbit/s)\n",
             std::string("  card clock  24000000 Hz (96 MHz / CLKD 4)\n"),
             std::string("  bus width   4 bits\n"),
             std::string("  1: type 0x0C (FAT32, LBA), active, blocks 8 to 2047 (1020 KiB)\n"),
         })
      EXPECT_NE(o.out.find(line), std::string::npos) << line << "\nin:\n" << o.out;
  }
  EXPECT_TRUE(card_.Read() == contents_) << "info never writes";
}

TEST_P(MmcCommand, ReadAndWriteMoveBlocksBetweenFiles) {
  test::TempFile out(std::vector<uint8_t>{});
  // 0x7FE is 2046, so two blocks end exactly at the last one, 2047. This covers the upper limit of
  // the range check as well as a hexadecimal block number.
  ToolOutput o = RunMmc(Args({"read", "--card", card_.path().string(), "--lba", "0x7FE", "--count",
                              "2", "--out", out.path().string()}));
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("mmc: read blocks 2046 to 2047 (1024 bytes) into "), std::string::npos);
  EXPECT_TRUE(out.Read() == std::vector<uint8_t>(contents_.end() - 1024, contents_.end()));

  std::vector<uint8_t> block = RandomBytes(3 * 512, 7);
  test::TempFile in(block);
  // No count is given: the length of the input file decides it. 1536 bytes are three blocks, so
  // the write covers 17 to 19.
  o = RunMmc(Args({"write", "--card", card_.path().string(), "--lba", "17", "--in",
                   in.path().string(), "--kind", "sdhc"}));
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("mmc: wrote blocks 17 to 19 (1536 bytes) from "), std::string::npos);
  std::copy(block.begin(), block.end(), contents_.begin() + 17 * 512);
  EXPECT_TRUE(card_.Read() == contents_) << "exactly blocks 17 to 19 changed";
}

// A block the card fails to program stops the write there: exit 3 naming the block, and the
// image holds the blocks before it and nothing else.
TEST_P(MmcCommand, AWriteStopsAtTheBlockTheCardFailedToProgram) {
  // Four blocks from 17 would reach 20. The fault sits at 19, the third, so there are blocks on
  // both sides of the failure to check.
  std::vector<uint8_t> blocks = RandomBytes(4 * 512, 8);
  test::TempFile in(blocks);
  ToolOutput o = RunMmc(Args({"write", "--card", card_.path().string(), "--lba", "17", "--in",
                              in.path().string(), "--fault", "card.program@19"}));
  EXPECT_EQ(o.exit, 3) << o.out << o.err;
  EXPECT_NE(o.out.find("mmc: write failed: block data of block 19: EFI_DEVICE_ERROR"),
            std::string::npos)
      << o.out;
  // Only the first two blocks, 1024 bytes, enter the expected image.
  std::copy(blocks.begin(), blocks.begin() + 2 * 512, contents_.begin() + 17 * 512);
  EXPECT_TRUE(card_.Read() == contents_) << "blocks 17 and 18 written, 19 and 20 as they were";
}

TEST_P(MmcCommand, ErrorsSayWhatIsWrongAndLeaveTheImageAlone) {
  test::TempFile out(std::vector<uint8_t>{});
  // Written at block 2047, two blocks run exactly one past the end, which shows that the whole
  // range is checked before the first block is written.
  test::TempFile twoBlocks(RandomBytes(1024, 1));
  // 700 bytes are one full block and 188 bytes over.
  test::TempFile ragged(RandomBytes(700, 2));
  const std::string card = card_.path().string();
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string message; // on stdout or stderr
  } cases[] = {
      {{"read", "--card", "/nonexistent/card.img", "--lba", "0", "--out", out.path().string()},
       1,
       "no such card image: /nonexistent/card.img"},
      {{"write", "--card", card, "--lba", "2047", "--in", twoBlocks.path().string()},
       1,
       "mmc: blocks 2047 to 2048 lie beyond the card's 2048 blocks; nothing was written"},
      {{"read", "--card", card, "--lba", "2048", "--out", out.path().string()},
       1,
       "mmc: blocks 2048 to 2048 lie beyond the card's 2048 blocks; nothing was read"},
      {{"write", "--card", card, "--lba", "0", "--in", ragged.path().string()},
       1,
       "holds 700 bytes, not a whole number of 512-byte blocks"},
      {{"write", "--card", card, "--lba", "0", "--in", "/nonexistent/in.bin"},
       1,
       "cannot read /nonexistent/in.bin"},
      {{"read", "--card", card, "--out", out.path().string()}, 1, "read needs --lba N"},
      {{"read", "--card", card, "--lba", "1"}, 1, "read needs --out FILE"},
      {{"format", "--card", card}, 1, "say info, read or write"},
      {{"info", "--card", card, "--kind", "mmc"}, 1, "'mmc' is not a card kind (sdsc or sdhc)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.message);
    ToolOutput o = RunMmc(Args(c.args));
    EXPECT_EQ(o.exit, c.exit);
    EXPECT_NE((o.out + o.err).find(c.message), std::string::npos) << o.out << o.err;
    // Checked after each case, so a refused command that changed the image is reported under its
    // own trace.
    EXPECT_TRUE(card_.Read() == contents_);
  }
}

// Drivers that depart from the shipped one in one step (test variants of the MMC image, see
// BoardPkg/CMakeLists.txt): the board itself names each mistake the silicon punishes and the
// command fails; a departure the silicon takes passes. Every case runs on the native engine,
// the ARM engine repeats those marked (an ARM boot costs seconds under the sanitizers).
TEST_P(MmcCommand, TheBoardsVerdictOnDriversThatDepartFromTheShippedOne) {
  // The first two cases share one fault: the shipped driver recovers from it, the variant loses a
  // register write. Both the exit code and the text must match, as variants fail in different
  // ways. In the data time-out case, 8192 clocks at 24 MHz last about 341 us, far below 100 ms.
  struct Case {
    const char* what;
    const char* image;
    std::vector<std::string> args;
    bool onArm;
    int exit;
    const char* named; // "" when the run must name no problem
  } cases[] = {
      {"the shipped driver, with a command that fails once",
       "MMC",
       {"info", "--fault", "mmc.cmd8.timeout@1"},
       false,
       0,
       ""},
      {"no wait for the command-line reset",
       "MMCNoLineResetWait",
       {"info", "--fault", "mmc.cmd8.timeout@1"},
       false,
       3,
       "MMCHS 1: MMCHS_CMD was written while the command line's reset (MMCHS_SYSCTL SRC) ran: "
       "the write was lost"},
      {"the slot's I/O cells powered before the supply",
       "MMCCellsBeforeSupply",
       {"info"},
       false,
       2,
       "control module: the slot's I/O cells were powered (MMC1_PWRDNZ) in 3.0 V mode while the "
       "slot supply was not at 3.0 V"},
      {"the slot's I/O cells powered before the bias cell settled",
       "MMCCellsBeforeBiasSettled",
       {"info"},
       false,
       2,
       "control module: the slot's I/O cells were powered (MMC1_PWRDNZ) 500 ns after the bias "
       "cell came on (MMC1_PBIASLITE_PWRDNZ), before it had settled"},
      {"the card clock divisor changed with the clock running",
       "MMCDivisorWithClockRunning",
       {"info"},
       true,
       4,
       "MMCHS 1: CLKD was changed from 600 to 240 while the card clock ran (MMCHS_SYSCTL CEN "
       "set)"},
      {"the data time-out never programmed",
       "MMCNoDataTimeout",
       {"info"},
       false,
       4,
       "MMCHS 1: the data time-out (MMCHS_SYSCTL DTO 0: 8192 card clocks, 341 us at 24000000 Hz) "
       "is shorter than the 100 ms the card may take to send a read block"},
      {"the data time-out never programmed, on a write: the busy outlasts it",
       "MMCNoDataTimeout",
       {"write", "--lba", "9", "--in", "BLOCK"},
       false,
       3,
       "mmc: write failed: block data of block 9: EFI_DEVICE_ERROR"},
      {"no initialization stream: the card never starts up",
       "MMCNoInitStream",
       {"info"},
       false,
       3,
       "SD card: CMD0 GO_IDLE_STATE came to the card after 0 of the 74 start-up clocks it needs"},
      {"the soft reset waited out with a stall and no poll",
       "MMCStallOnlySoftReset",
       {"info"},
       true,
       0,
       ""},
  };
  const test::TempFile block(std::vector<uint8_t>(512, 0x5A));
  for (const Case& c : cases) {
    if (GetParam() == EngineKind::Arm && !c.onArm)
      continue;
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    // BLOCK in the table stands for the input file, whose path is known only at run time. The
    // replacement works on the copy of the arguments.
    for (std::string& arg : args)
      if (arg == "BLOCK")
        arg = block.path().string();
    // Inserted after the subcommand, which must stay first: info with a fault becomes info,
    // --card, the path, --images, Smbus,PowerChip,MMC, then --fault and its value.
    args.insert(args.begin() + 1, {"--card", card_.path().string(), "--images",
                                   std::string("Smbus,PowerChip,") + c.image});
    const ToolOutput o = RunMmc(Args(args));
    EXPECT_EQ(o.exit, c.exit) << o.out << o.err;
    // This heading decides only the cases with an empty name. The others look for their own text,
    // which may also be the command's failure line, as in the write case.
    const bool named = (o.out + o.err).find("Problems the models named:") != std::string::npos;
    if (*c.named == '\0')
      EXPECT_FALSE(named) << o.out << o.err;
    else
      EXPECT_NE((o.out + o.err).find(c.named), std::string::npos) << o.out << o.err;
  }
}

// The parameterized tests run only for the engines supplied here; GetParam in the fixture turns
// each into the --engine option.
INSTANTIATE_BOTH_ENGINES(MmcCommand);

} // namespace
} // namespace vb

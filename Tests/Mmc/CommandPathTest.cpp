// Commands, responses and block data through the MMC host protocol, on both engines: the
// register sequences, the error and time-out paths, and the refusals that keep the data port
// safe.
#include "Mmc/MmcFixture.h"

#include <algorithm>

#include <Protocol/MmcHost.h>

namespace vb {
namespace {

using Step = RegisterStep;
constexpr uint32_t M(uint32_t offset) {
  return Mmchs::Base + offset;
}

class MmcCommands : public MmcTest {
protected:
  void SetUp() override {
    Start();
    Identify();
  }
  uint32_t Rca() const { return uint32_t{host_->Card().rca} << 16; }
  // CMD17 and its response for the block, ready for the data.
  void StartRead(uint64_t lba) {
    ASSERT_EQ(host().SendCommand(MMC_CMD17, static_cast<uint32_t>(lba * 512)), status::Success);
    std::array<uint32_t, 4> r{};
    ASSERT_EQ(host().ReceiveResponse(MMC_RESPONSE_TYPE_R1, r), status::Success);
    ASSERT_EQ(r[0] & (SdCard::OUT_OF_RANGE | SdCard::ADDRESS_ERROR), 0u);
  }
  void StartWrite(uint64_t lba) {
    ASSERT_EQ(host().SendCommand(MMC_CMD24, static_cast<uint32_t>(lba * 512)), status::Success);
    std::array<uint32_t, 4> r{};
    ASSERT_EQ(host().ReceiveResponse(MMC_RESPONSE_TYPE_R1, r), status::Success);
  }
  // Status reads from `from` on that found some flag set, and those that found none.
  std::pair<size_t, size_t> StatusReads(size_t from) {
    size_t counted = 0, zero = 0;
    for (const Access& a : MmchsTrace(from))
      if (a.address == M(Mmchs::STAT) && a.dir == Dir::Read)
        (a.value ? counted : zero)++;
    return {counted, zero};
  }
};

TEST_P(MmcCommands, ReadCommandGoesOutInRegisterOrder) {
  const uint32_t argument = 3 * 512;
  size_t mark = Mark();
  ASSERT_EQ(host().SendCommand(0x00010011, argument), status::Success);
  EXPECT_EQ(
      MatchSteps(MmchsTrace(mark), {{Step::Poll, M(Mmchs::PSTATE)},
                                    {Step::Write, M(Mmchs::BLK), 0x00000200},
                                    {Step::ReplaceField, M(Mmchs::SYSCTL), 0xFFF0FFFF, 0x000E0000},
                                    {Step::Write, M(Mmchs::STAT), 0xFFFFFFFF},
                                    {Step::Write, M(Mmchs::ARG), argument},
                                    {Step::Write, M(Mmchs::CMD), 0x113A0014},
                                    {Step::Poll, M(Mmchs::STAT)},
                                    {Step::Write, M(Mmchs::STAT), 0x00000001}}),
      "");
  // The call returns at command completion, while the block is still on its way.
  EXPECT_EQ(Reg(Mmchs::STAT), 0u);
  board().clock().Advance(1'000'000);
  EXPECT_EQ(Reg(Mmchs::STAT), Mmchs::BRR.Mask()) << "only CC was acknowledged";
  EXPECT_EQ(Reg(Mmchs::PSTATE) & 0x802, 0x802u) << "the block waits in the controller";
}

TEST_P(MmcCommands, CommandCodesMapThroughTheTable) {
  struct Case {
    uint32_t code;
    uint32_t word;
  } cases[] = {
      {0x00010007, 0x071A0000}, // CMD7, deselect: no answer
      {0x00010010, 0x101A0000},
      {0x00010037, 0x371A0000},
      {0x00000000, 0x00000000}, // outside the table: unchanged
      {0x00040000, 0x00040000},
      {0x0000000C, 0x0000000C}, // CMD12 without the response flag is not skipped
      {0x0000000D, 0x0000000D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Str("0x%08X", c.code));
    size_t mark = Mark();
    host().SendCommand(c.code, 0);
    uint32_t written = 0;
    for (const Access& a : MmchsTrace(mark))
      if (a.address == M(Mmchs::CMD) && a.dir == Dir::Write)
        written = a.value;
    EXPECT_EQ(written, c.word);
  }
}

TEST_P(MmcCommands, SkippedCommandsTouchNothing) {
  std::array<uint32_t, 4> before{};
  ASSERT_EQ(host().SendCommand(MMC_CMD16, 512), status::Success);
  ASSERT_EQ(host().ReceiveResponse(MMC_RESPONSE_TYPE_R1, before), status::Success);
  for (uint32_t code : {0x0001000Cu, 0x0001000Du}) {
    SCOPED_TRACE(code);
    size_t mark = Mark();
    EXPECT_EQ(host().SendCommand(code, 0x12345678), status::Success);
    EXPECT_EQ(AccessesSince(mark), 0u);
    std::array<uint32_t, 4> after{};
    EXPECT_EQ(host().ReceiveResponse(MMC_RESPONSE_TYPE_R1, after), status::Success);
    EXPECT_EQ(after[0], before[0]) << "the previous command's response";
  }
}

TEST_P(MmcCommands, ErrorWithCompletionIsADeviceErrorAndResetsTheCommandLine) {
  mmchs().faults().commands = {{MmchsFaults::Command::CrcError, -1, 1}};
  size_t mark = Mark();
  EXPECT_EQ(host().SendCommand(MMC_CMD16, 512), status::DeviceError);
  std::vector<Access> trace = MmchsTrace(mark);
  // The status showed CC with ERRI; then SRC, polled until clear; no acknowledgement.
  auto cmd = std::find_if(trace.begin(), trace.end(), [](const Access& a) {
    return a.address == M(Mmchs::CMD) && a.dir == Dir::Write;
  });
  ASSERT_NE(cmd, trace.end());
  std::vector<Access> after(cmd + 1, trace.end());
  // Polls that found nothing yet while the command was on the line.
  while (!after.empty() && after[0].address == M(Mmchs::STAT) && after[0].value == 0)
    after.erase(after.begin());
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0].value, Mmchs::CC.Mask() | Mmchs::CCRC.Mask() | Mmchs::ERRI.Mask());
  after.erase(after.begin());
  EXPECT_EQ(MatchSteps(after, {{Step::SetBits, M(Mmchs::SYSCTL), Mmchs::SRC.Mask()},
                               {Step::Poll, M(Mmchs::SYSCTL)}}),
            "");
  EXPECT_EQ(Reg(Mmchs::SYSCTL) & Mmchs::SRC.Mask(), 0u);
  EXPECT_EQ(Reg(Mmchs::STAT), Mmchs::CCRC.Mask() | Mmchs::ERRI.Mask())
      << "errors stay until the next command";

  // A command no card answers: the controller's command time-out.
  EXPECT_EQ(host().SendCommand(MMC_CMD9, 0x77770000), status::DeviceError);
  EXPECT_EQ(Reg(Mmchs::STAT), Mmchs::CTO.Mask() | Mmchs::ERRI.Mask());
  // The next command starts clean.
  EXPECT_EQ(host().SendCommand(MMC_CMD16, 512), status::Success);
  EXPECT_EQ(Reg(Mmchs::STAT), 0u);
}

TEST_P(MmcCommands, CompletionThatNeverComesTimesOutAfter500Polls) {
  mmchs().faults().commands = {{MmchsFaults::Command::StrayFlag, -1, 1}};
  size_t mark = Mark();
  EXPECT_EQ(host().SendCommand(MMC_CMD16, 512), status::Timeout);
  EXPECT_EQ(StatusReads(mark).first, 500u) << "reads of 0 before the stray flag do not count";
  EXPECT_EQ(Count(MmchsTrace(mark), Mmchs::SYSCTL, Dir::Write), 1u) << "DTO only: no SRC";
  EXPECT_EQ(Reg(Mmchs::STAT), Mmchs::TC.Mask()) << "nothing acknowledged";
}

TEST_P(MmcCommands, ResponseTypesDecideWhatIsCopiedAndKept) {
  // Back to stand-by, where CMD9 is allowed, and a CSD with a rate of its own.
  ASSERT_EQ(host().SendCommand(MMC_CMD7, 0), status::DeviceError);
  card().SetTranSpeed(0x5A);
  ASSERT_EQ(host().SendCommand(MMC_CMD9, Rca()), status::Success);

  // Type 1: four words, TRAN_SPEED kept (the next stand-by notification uses it).
  Addr buffer = Words({0xAAAAAAAA, 0xBBBBBBBB, 0xCCCCCCCC, 0xDDDDDDDD, 0xEEEEEEEE});
  size_t mark = Mark();
  ASSERT_EQ(host().ReceiveResponse(MMC_RESPONSE_TYPE_R2, buffer), status::Success);
  auto csd = card().Csd();
  EXPECT_EQ(ReadWords(buffer, 5),
            (std::vector<uint32_t>{csd[0], csd[1], csd[2], csd[3], 0xEEEEEEEE}));
  EXPECT_EQ(MatchSteps(MmchsTrace(mark), {{Step::Read, M(Mmchs::RSP10)},
                                          {Step::Read, M(Mmchs::RSP32)},
                                          {Step::Read, M(Mmchs::RSP54)},
                                          {Step::Read, M(Mmchs::RSP76)}}),
            "");
  ASSERT_EQ(host().NotifyState(MmcStandByState), status::Success);
  EXPECT_EQ(mmchs().Clkd(), 2u);

  // Type 2: one word, nothing kept, although RSP76 now carries another rate.
  card().SetTranSpeed(0x2A);
  ASSERT_EQ(host().SendCommand(MMC_CMD9, Rca()), status::Success);
  buffer = Words({0xAAAAAAAA, 0xBBBBBBBB});
  mark = Mark();
  ASSERT_EQ(host().ReceiveResponse(MMC_RESPONSE_TYPE_R1, buffer), status::Success);
  EXPECT_EQ(ReadWords(buffer, 2), (std::vector<uint32_t>{card().Csd()[0], 0xBBBBBBBB}));
  EXPECT_EQ(MatchSteps(MmchsTrace(mark), {{Step::Read, M(Mmchs::RSP10)}}), "");
  ASSERT_EQ(host().NotifyState(MmcStandByState), status::Success);
  EXPECT_EQ(mmchs().Clkd(), 2u) << "still the rate of the last type-1 response";

  // Type 0: one word, and its upper half becomes the address of the 4-bit switch's CMD55,
  // whatever command the response answered.
  buffer = Words({0, 0xBBBBBBBB});
  ASSERT_EQ(host().ReceiveResponse(MMC_RESPONSE_TYPE_R6, buffer), status::Success);
  EXPECT_EQ(ReadWords(buffer, 2), (std::vector<uint32_t>{card().Csd()[0], 0xBBBBBBBB}));
  ASSERT_EQ(host().SendCommand(MMC_CMD7, Rca()), status::Success);
  ASSERT_EQ(host().NotifyState(MmcHwInitializationState), status::Success); // 4-bit flag off
  mmchs().ClearCommands();
  EXPECT_EQ(host().NotifyState(MmcTransferState), status::Success);
  ASSERT_FALSE(mmchs().Commands().empty());
  EXPECT_EQ(mmchs().Commands()[0].index, 55u);
  EXPECT_EQ(mmchs().Commands()[0].argument, card().Csd()[0] & 0xFFFF0000);

  // No buffer: refused before any register is read.
  mark = Mark();
  EXPECT_EQ(host().ReceiveResponse(MMC_RESPONSE_TYPE_R2, Addr{0}), status::InvalidParameter);
  EXPECT_EQ(AccessesSince(mark), 0u);
}

TEST_P(MmcCommands, ReadBlockDataMovesLengthOverFourWords) {
  struct Case {
    uint64_t length;
    size_t words;
  } cases[] = {{512, 128}, {6, 1}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Identify(); // a fresh controller: a short read leaves the rest of the block in it
    StartRead(5);
    std::vector<uint32_t> sentinel(129, 0xC0FFEE00);
    Addr buffer = Words(sentinel);
    size_t mark = Mark();
    ASSERT_EQ(host().ReadBlockData(5, c.length, buffer), status::Success);
    std::vector<Access> trace = MmchsTrace(mark);
    EXPECT_EQ(Count(trace, Mmchs::DATA, Dir::Read), c.words);
    // BRR acknowledged with a read-modify-write of the status.
    std::vector<Step> steps = {{Step::Poll, M(Mmchs::STAT)},
                               {Step::SetBits, M(Mmchs::STAT), Mmchs::BRR.Mask()}};
    for (size_t i = 0; i < c.words; ++i)
      steps.push_back({Step::Read, M(Mmchs::DATA)});
    EXPECT_EQ(MatchSteps(trace, steps), "");
    std::vector<uint32_t> expected = CardWords(5);
    expected.resize(c.words);
    expected.resize(129, 0xC0FFEE00);
    EXPECT_EQ(ReadWords(buffer, 129), expected);
  }
}

TEST_P(MmcCommands, WriteBlockDataMovesLengthOverFourWords) {
  // Only a whole block ends in transfer complete; a shorter one leaves the controller waiting
  // for the rest, which the bounded wait turns into a time-out and a data-line reset.
  struct Case {
    uint64_t length;
    size_t words;
    uint32_t status;
  } cases[] = {{512, 128, status::Success}, {6, 1, status::Timeout}, {0, 0, status::Timeout}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Identify();
    StartWrite(9);
    std::vector<uint8_t> block = RandomBytes(512, static_cast<uint32_t>(c.length));
    std::vector<uint32_t> words(128);
    std::memcpy(words.data(), block.data(), 512);
    Addr buffer = Words(words);
    size_t mark = Mark();
    ASSERT_EQ(host().WriteBlockData(9, c.length, buffer), c.status);
    std::vector<Access> trace = MmchsTrace(mark);
    EXPECT_EQ(Count(trace, Mmchs::DATA, Dir::Write), c.words);
    std::vector<Step> steps = {{Step::Poll, M(Mmchs::STAT)},
                               {Step::SetBits, M(Mmchs::STAT), Mmchs::BWR.Mask()}};
    for (size_t i = 0; i < c.words; ++i)
      steps.push_back({Step::Write, M(Mmchs::DATA), words[i]});
    steps.push_back({Step::Poll, M(Mmchs::STAT)});
    if (c.status == status::Success) {
      steps.push_back({Step::Write, M(Mmchs::STAT), Mmchs::TC.Mask()});
    } else {
      steps.push_back({Step::SetBits, M(Mmchs::SYSCTL), Mmchs::SRD.Mask()});
      steps.push_back({Step::Poll, M(Mmchs::SYSCTL)});
    }
    EXPECT_EQ(MatchSteps(trace, steps), "");
    EXPECT_EQ(Reg(Mmchs::PSTATE) & Mmchs::DATI.Mask(), 0u) << "ready for the next command";
  }
  // Only the whole block reached the card and the file.
  std::vector<uint8_t> expected = contents_;
  std::vector<uint8_t> block = RandomBytes(512, 512);
  std::copy(block.begin(), block.end(), expected.begin() + 9 * 512);
  EXPECT_EQ(image_.Read(), expected);
}

TEST_P(MmcCommands, DataThatNeverComesTimesOutWithTheFlagLeftSet) {
  mmchs().faults().dataNeverArrives = true;
  StartRead(2);
  Addr buffer = Words(std::vector<uint32_t>(128, 0x11111111));
  size_t mark = Mark();
  EXPECT_EQ(host().ReadBlockData(2, 512, buffer), status::Timeout);
  auto [counted, zero] = StatusReads(mark);
  EXPECT_EQ(counted, 500u);
  EXPECT_GT(zero, 0u) << "the time-out comes a little after the command";
  std::vector<Access> trace = MmchsTrace(mark);
  EXPECT_EQ(Count(trace, Mmchs::DATA, Dir::Read), 0u);
  EXPECT_EQ(Count(trace, Mmchs::STAT, Dir::Write), 0u);
  // The data line is reset for the next command; the error flag stays for diagnosis.
  auto reset = std::find_if(trace.begin(), trace.end(),
                            [](const Access& a) { return a.address == M(Mmchs::SYSCTL); });
  EXPECT_EQ(MatchSteps(std::vector<Access>(reset, trace.end()),
                       {{Step::SetBits, M(Mmchs::SYSCTL), Mmchs::SRD.Mask()},
                        {Step::Poll, M(Mmchs::SYSCTL)}}),
            "");
  EXPECT_EQ(Reg(Mmchs::STAT), Mmchs::DTO.Mask() | Mmchs::ERRI.Mask());
  EXPECT_EQ(ReadWords(buffer, 128), std::vector<uint32_t>(128, 0x11111111));
}

TEST_P(MmcCommands, BlockOperationsRefuseBadBuffersBeforeTheDataPort) {
  StartRead(1);
  Addr buffer = Words(std::vector<uint32_t>(160, 0));
  struct Case {
    bool write;
    uint64_t length;
    Addr buffer;
  } cases[] = {{false, 512, 0},
               {false, 513, buffer},
               {false, 4096, buffer},
               {true, 512, 0},
               {true, 516, buffer}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    size_t mark = Mark();
    uint32_t s = c.write ? host().WriteBlockData(1, c.length, c.buffer)
                         : host().ReadBlockData(1, c.length, c.buffer);
    EXPECT_EQ(s, status::InvalidParameter);
    // The data port is never touched; the data line is reset so that the controller takes
    // the next command at once.
    EXPECT_EQ(MatchSteps(MmchsTrace(mark), {{Step::SetBits, M(Mmchs::SYSCTL), Mmchs::SRD.Mask()},
                                            {Step::Poll, M(Mmchs::SYSCTL)}}),
              "");
    EXPECT_EQ(Reg(Mmchs::PSTATE) & Mmchs::DATI.Mask(), 0u);
  }
  const uint64_t before = board().clock().NowNs();
  StartRead(1);
  EXPECT_LT(board().clock().NowNs() - before, 1'000'000u) << "no wait for a busy data line";
  ASSERT_EQ(host().ReadBlockData(1, 512, buffer), status::Success);
  EXPECT_EQ(ReadWords(buffer, 128), CardWords(1));
}

// Waits the design leaves to the controller get a bound; a broken controller ends them with a
// status instead of holding the firmware.
TEST_P(MmcCommands, BrokenControllerWaitsEndWithAStatus) {
  // Each bound is tens of thousands of polls: read as a user's run reads them (the trace
  // counts a run of equal reads as one entry).
  board().bus().SetFastForward(true);
  struct Case {
    const char* what;
    void (*arm)(MmchsFaults&);
    uint32_t expected;
  } init[] = {
      {"soft reset", [](MmchsFaults& f) { f.softResetNeverCompletes = true; }, status::DeviceError},
      {"reset all", [](MmchsFaults& f) { f.resetAllNeverCompletes = true; }, status::DeviceError},
      {"clock", [](MmchsFaults& f) { f.clockNeverStable = true; }, status::Timeout},
      {"bus power", [](MmchsFaults& f) { f.busPowerNeverOn = true; }, status::Timeout},
      {"initialization stream", [](MmchsFaults& f) { f.initStreamNeverCompletes = true; },
       status::Timeout},
  };
  for (const Case& c : init) {
    SCOPED_TRACE(c.what);
    mmchs().faults() = {};
    c.arm(mmchs().faults());
    uint64_t start = board().clock().NowNs();
    EXPECT_EQ(host().NotifyState(MmcHwInitializationState), c.expected);
    EXPECT_GE(board().clock().NowNs() - start, 8'000'000'000u) << "the bound is board time";
  }
  EXPECT_NE(board().Console().find("MMCHS: RESETDONE never came"), std::string::npos)
      << board().Console();

  mmchs().faults() = {};
  Identify();
  // No status at all after a command.
  mmchs().faults().commands = {{MmchsFaults::Command::NeverCompletes, -1, 1}};
  EXPECT_EQ(host().SendCommand(MMC_CMD16, 512), status::Timeout);
  // An error whose command-line reset never ends.
  mmchs().faults().resetLinesNeverComplete = true;
  EXPECT_EQ(host().SendCommand(MMC_CMD9, 0x77770000), status::DeviceError);
  mmchs().faults() = {};
  // Data lines left busy by a short read: the next command does not go out.
  StartRead(0);
  Addr buffer = Words(std::vector<uint32_t>(128, 0));
  ASSERT_EQ(host().ReadBlockData(0, 8, buffer), status::Success);
  size_t mark = Mark();
  EXPECT_EQ(host().SendCommand(MMC_CMD16, 512), status::Timeout);
  EXPECT_EQ(Count(MmchsTrace(mark), Mmchs::CMD, Dir::Write), 0u);
}

// A write whose buffer never opens, or whose block the card fails to program, is lost: the
// caller hears so, the image holds what it held, and the controller takes the next command.
TEST_P(MmcCommands, ALostWriteIsReportedAndTheControllerGoesOn) {
  // A card that never got its block still waits for it (only CMD12 would end that, and the
  // host answers CMD12 without the bus); one that failed to program is back in tran.
  struct Case {
    const char* what;
    void (*arm)(Board&);
    uint32_t expected;
    bool cardInTran;
  } cases[] = {
      {"buffer never writable", [](Board& b) { b.mmchs().faults().bufferNeverWritable = true; },
       status::Timeout, false},
      {"card fails to program", [](Board& b) { b.card().faults().programFailsAt = 9; },
       status::DeviceError, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Identify();
    c.arm(board());
    StartWrite(9);
    Addr buffer = Words(std::vector<uint32_t>(128, 0x5A5A5A5A));
    EXPECT_EQ(host().WriteBlockData(9, 512, buffer), c.expected);
    EXPECT_EQ(image_.Read(), contents_);
    EXPECT_EQ(Reg(Mmchs::PSTATE) & Mmchs::DATI.Mask(), 0u) << "the data line is free";
    board().ResetFaults();
    EXPECT_FALSE(card().faults().programFailsAt.Armed());
    EXPECT_FALSE(mmchs().faults().bufferNeverWritable);
    if (!c.cardInTran) {
      EXPECT_EQ(card().State(), CardState::ReceiveData);
      Identify();
    }
    const uint64_t before = board().clock().NowNs();
    StartRead(9);
    EXPECT_LT(board().clock().NowNs() - before, 1'000'000u) << "no wait for a busy data line";
    ASSERT_EQ(host().ReadBlockData(9, 512, buffer), status::Success);
    EXPECT_EQ(ReadWords(buffer, 128), CardWords(9));
  }
}

INSTANTIATE_BOTH_ENGINES(MmcCommands);

} // namespace
} // namespace vb

// The SMBus host controller over the first I2C controller, on both engines: what each Execute
// puts on the registers and on the wires.
#include "I2c/I2cFixture.h"

namespace vb::test {
namespace {

constexpr uint32_t kAl = I2cController::AL, kNack = I2cController::NACK,
                   kRrdy = I2cController::RRDY, kXrdy = I2cController::XRDY,
                   kBb = I2cController::BB;
// I2C_CON for a transaction the driver starts: enabled master, start and stop, and for a write
// the transmitter bit.
constexpr uint32_t kConRead = I2cController::I2C_EN | I2cController::MST | I2cController::STP |
                              I2cController::STT,
                   kConWrite = kConRead | I2cController::TRX;
constexpr uint64_t kRead = SmbusOperation::ReadBlock, kWrite = SmbusOperation::WriteBlock;

using SmbusTest = SmbusBoardTest;

TEST_P(SmbusTest, BringUpProgramsTheControllerAndInstallsOnANewHandle) {
  EXPECT_EQ(FormatTraceIn(kBase, I2cController::Size),
            (std::vector<std::string>{
                "W16 0x480700B0 = 0x0000  tpl 4", // I2C_PSC
                "W16 0x480700B4 = 0x0035  tpl 4", // I2C_SCLL
                "W16 0x480700B8 = 0x0035  tpl 4", // I2C_SCLH
                "R16 0x480700A4 = 0x0000  tpl 4", // I2C_CON |= I2C_EN
                "W16 0x480700A4 = 0x8000  tpl 4",
                "R16 0x480700A4 = 0x8000  tpl 4", // I2C_CON |= MST, separately
                "W16 0x480700A4 = 0x8400  tpl 4",
                "R16 0x48070084 = 0x0000  tpl 4", // I2C_IE |= XRDY RRDY ARDY NACK
                "W16 0x48070084 = 0x001E  tpl 4",
            }));
  EXPECT_EQ(loaded_.status, status::Success);
  auto handles = core().HandlesWith(guids::SmbusHc);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_NE(handles[0], loaded_.imageHandle) << "installed on a new handle, not the image's";
  EXPECT_TRUE(Decoded().empty());
}

TEST_P(SmbusTest, UnsupportedMembersTouchNothing) {
  size_t mark = Mark();
  EXPECT_EQ(CallStatus(smbus_, SmbusMember::ArpDevice, {W(smbus_), W(1), W(0), W(0)}),
            status::Unsupported);
  EXPECT_EQ(CallStatus(smbus_, SmbusMember::GetArpMap, {W(0), W(0), W(0)}), status::Unsupported);
  EXPECT_EQ(CallStatus(smbus_, SmbusMember::Notify, {W(0), W(0x48), W(0), W(0)}),
            status::Unsupported);
  EXPECT_EQ(Mark(), mark) << "no register access at all";
}

// Refused before any register is touched, with the caller's buffer and *Length as they were.
TEST_P(SmbusTest, RefusalsTouchNoRegister) {
  struct Case {
    const char* what;
    uint64_t operation, pec, length;
    bool nullLength, nullBuffer;
    uint32_t status;
  };
  const Case cases[] = {
      {"PEC on a block read", kRead, 1, 1, false, false, status::Unsupported},
      {"PEC on a block write", kWrite, 1, 1, false, false, status::Unsupported},
      {"quick read", SmbusOperation::QuickRead, 0, 1, false, false, status::Unsupported},
      {"read byte", SmbusOperation::ReadByte, 0, 1, false, false, status::Unsupported},
      {"write byte", SmbusOperation::WriteByte, 0, 1, false, false, status::Unsupported},
      {"write word", SmbusOperation::WriteWord, 0, 1, false, false, status::Unsupported},
      {"process call", SmbusOperation::ProcessCall, 0, 1, false, false, status::Unsupported},
      {"block process call", SmbusOperation::BlockProcessCall, 0, 1, false, false,
       status::Unsupported},
      {"no such operation", 0xFFFFFFFF, 0, 1, false, false, status::Unsupported},
      {"null Length, read", kRead, 0, 1, true, false, status::InvalidParameter},
      {"null Length, write", kWrite, 0, 1, true, false, status::InvalidParameter},
      {"null Buffer, read", kRead, 0, 1, false, true, status::InvalidParameter},
      {"null Buffer, write", kWrite, 0, 1, false, true, status::InvalidParameter},
      {"null Buffer, zero length", kWrite, 0, 0, false, true, status::InvalidParameter},
      {"65536 bytes, read", kRead, 0, 0x10000, false, false, status::InvalidParameter},
      {"65536 bytes, write", kWrite, 0, 0x10000, false, false, status::InvalidParameter},
      {"4 GiB - 1 bytes, write", kWrite, 0, 0xFFFFFFFF, false, false, status::InvalidParameter},
  };
  const std::vector<uint8_t> pattern(16, 0x5C);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Addr buffer = Scratch(pattern);
    size_t mark = Mark();
    EXPECT_EQ(
        Execute(0x48, c.operation, c.length, c.nullBuffer ? 0 : buffer, 0, c.pec, c.nullLength),
        c.status);
    EXPECT_TRUE(I2cSince(mark).empty());
    EXPECT_EQ(ReadBuffer(buffer, pattern.size()), pattern);
  }
  EXPECT_TRUE(Decoded().empty());
}

TEST_P(SmbusTest, SlaveAddressKeepsOnlyItsLowSevenBits) {
  for (uint64_t slave : {0x48ull, 0xC8ull, 0x3C8ull, 0xFFFFFFC8ull}) {
    SCOPED_TRACE(slave);
    i2c().ClearTransactions();
    size_t mark = Mark();
    EXPECT_EQ(WriteBlock(slave, {0x9A, 0xE0}), status::Success);
    EXPECT_EQ(Values(I2cSince(mark), kSa, Dir::Write), std::vector<uint32_t>{0x48});
    EXPECT_EQ(Decoded(), std::vector<std::string>{"START 0x48 W [9A E0] STOP"});
  }
}

TEST_P(SmbusTest, CommandNeverReachesTheBus) {
  std::vector<std::vector<std::string>> registerTraces, wireTraces;
  for (uint64_t command : {0ull, 0x9Bull, 0xFFFFFFFFull}) {
    i2c().ClearTransactions();
    size_t mark = Mark();
    EXPECT_EQ(WriteBlock(0x48, {0x9A, 0xE0}, command), status::Success);
    registerTraces.push_back(FormatTraceIn(kBase, I2cController::Size, mark));
    wireTraces.push_back(Decoded());
  }
  EXPECT_EQ(wireTraces[0], std::vector<std::string>{"START 0x48 W [9A E0] STOP"});
  for (size_t i = 1; i < registerTraces.size(); ++i) {
    EXPECT_EQ(registerTraces[i], registerTraces[0]);
    EXPECT_EQ(wireTraces[i], wireTraces[0]);
  }
}

// I2C_CNT 0 and the control word, no data byte, and the status of the ARDY wait.
TEST_P(SmbusTest, ZeroLengthTransaction) {
  struct Case {
    uint64_t slave, operation;
    uint32_t control, status;
    const char* wire;
  };
  const Case cases[] = {
      {0x48, kRead, kConRead, status::Success, "START 0x48 R [] STOP"},
      {0x4B, kWrite, kConWrite, status::Success, "START 0x4B W [] STOP"},
      // Nobody acknowledges: NACK, but no ARDY to wait for.
      {0x2A, kWrite, kConWrite, status::Timeout, "START 0x2A W NACK STOP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    i2c().ClearTransactions();
    Addr buffer = Scratch(4);
    size_t mark = Mark();
    EXPECT_EQ(Execute(c.slave, c.operation, 0, buffer), c.status);
    auto accesses = I2cSince(mark);
    EXPECT_EQ(Values(accesses, kCnt, Dir::Write), std::vector<uint32_t>{0});
    EXPECT_EQ(Values(accesses, kCon, Dir::Write), std::vector<uint32_t>{c.control});
    EXPECT_TRUE(Values(accesses, kData, Dir::Read).empty());
    EXPECT_TRUE(Values(accesses, kData, Dir::Write).empty());
    EXPECT_EQ(Decoded(), std::vector<std::string>{c.wire});
  }
}

// A byte that is not acknowledged ends the write after it: no later byte reaches I2C_DATA and
// NACK stays set.
TEST_P(SmbusTest, NackStopsAWriteAfterThatByte) {
  struct Case {
    uint64_t slave;
    unsigned nackAt;
    std::vector<uint32_t> written;
    const char* wire;
  };
  const Case cases[] = {
      {0x48, 1, {0x9A}, "START 0x48 W [9A NACK] STOP"},
      {0x48, 2, {0x9A, 0xE0}, "START 0x48 W [9A E0 NACK] STOP"},
      {0x48, 4, {0x9A, 0xE0, 0xE1, 0xE2}, "START 0x48 W [9A E0 E1 E2 NACK] STOP"},
      // An absent slave refuses its address, which goes out with the first byte.
      {0x4A, 0, {0x9A}, "START 0x4A W NACK STOP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    i2c().ClearTransactions();
    i2c().faults().nackByte = c.nackAt;
    size_t mark = Mark();
    size_t stalls = core().Stalls().size();
    EXPECT_EQ(WriteBlock(c.slave, {0x9A, 0xE0, 0xE1, 0xE2}), status::DeviceError);
    auto accesses = I2cSince(mark);
    EXPECT_EQ(Values(accesses, kData, Dir::Write), c.written);
    EXPECT_EQ(core().Stalls().size() - stalls, c.written.size());
    EXPECT_TRUE(i2c().Stat() & kNack) << "NACK is left set";
    EXPECT_EQ(Decoded(), std::vector<std::string>{c.wire});
    i2c().faults().nackByte = 0;
  }
}

// Each status wait is bounded by 1000 reads of I2C_STAT, back to back.
TEST_P(SmbusTest, StatusWaitGivesUpAfterExactly1000Reads) {
  struct Case {
    const char* what;
    uint16_t neverRaised;
    uint64_t slave, operation;
    size_t dataMoved; // bytes through I2C_DATA before the wait that ran out
    size_t nackCheck; // the NACK check after the last byte written reads I2C_STAT just before
  };
  const Case cases[] = {
      {"RRDY never raised", I2cController::RRDY, 0x48, kRead, 0, 0},
      {"XRDY never raised", I2cController::XRDY, 0x48, kWrite, 0, 0},
      {"ARDY never raised after a write", I2cController::ARDY, 0x48, kWrite, 2, 1},
      {"ARDY never raised after a read", I2cController::ARDY, 0x48, kRead, 2, 0},
      {"read from a slave that does not answer", 0, 0x2A, kRead, 0, 0},
  };
  const std::vector<uint8_t> pattern = {0x5C, 0x5C};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    i2c().faults().neverRaise = c.neverRaised;
    Addr buffer = Scratch(pattern);
    size_t mark = Mark();
    EXPECT_EQ(Execute(c.slave, c.operation, 2, buffer), status::Timeout);
    auto accesses = I2cSince(mark);
    EXPECT_EQ(TrailingStatusReads(accesses), c.nackCheck + 1000);
    Dir dataDir = c.operation == kRead ? Dir::Read : Dir::Write;
    EXPECT_EQ(Values(accesses, kData, dataDir).size(), c.dataMoved);
    if (c.operation == kRead && c.dataMoved == 0) {
      EXPECT_EQ(ReadBuffer(buffer, 2), pattern) << "nothing was read into the buffer";
    }
    i2c().faults().neverRaise = 0;
    // Whatever was left behind, the next transaction starts afresh.
    i2c().ClearTransactions();
    EXPECT_EQ(WriteBlock(0x48, {0x9A}), status::Success);
    EXPECT_EQ(Decoded(), std::vector<std::string>{"START 0x48 W [9A] STOP"});
  }
}

// The acknowledgement is a read-modify-write: it writes back every flag set at its read, with
// the one waited for, so stale flags go with it.
TEST_P(SmbusTest, AcknowledgingWriteCarriesEverySetFlag) {
  struct Case {
    uint64_t operation;
    uint32_t waitedFor;
  };
  for (Case c : {Case{kWrite, kXrdy}, Case{kRead, kRrdy}}) {
    SCOPED_TRACE(c.operation);
    i2c().SetStatBits(kAl | kNack);
    Addr buffer = Scratch(1);
    size_t mark = Mark();
    EXPECT_EQ(Execute(0x48, c.operation, 1, buffer), status::Success);
    auto accesses = I2cSince(mark);
    auto firstWrite = std::find_if(accesses.begin(), accesses.end(), [](const Access& a) {
      return a.address == kStat && a.dir == Dir::Write;
    });
    ASSERT_NE(firstWrite, accesses.end());
    ASSERT_NE(firstWrite, accesses.begin());
    const Access& readBack = *(firstWrite - 1);
    EXPECT_EQ(readBack.address, kStat);
    EXPECT_EQ(readBack.dir, Dir::Read);
    EXPECT_EQ(readBack.value, kBb | c.waitedFor | kNack | kAl);
    EXPECT_EQ(firstWrite->value, readBack.value);
    EXPECT_EQ(i2c().Stat() & (kAl | kNack), 0u);
  }
}

TEST_P(SmbusTest, EachWrittenByteCostsOneMillisecond) {
  // Beside the stalls only the register accesses take time.
  auto accessNs = [this] { return board().bus().AccessCount() * vb::Board::AccessNs; };
  uint64_t start = board().clock().NowNs() - accessNs();
  EXPECT_EQ(WriteBlock(0x48, {0x9A, 0xE0, 0x15}), status::Success);
  EXPECT_EQ(board().clock().NowNs() - accessNs() - start, 3'000'000u);
  EXPECT_EQ(core().Stalls(), (std::vector<uint64_t>{1000, 1000, 1000}));

  start = board().clock().NowNs() - accessNs();
  EXPECT_EQ(Execute(0x48, kRead, 3, Scratch(3)), status::Success);
  EXPECT_EQ(board().clock().NowNs() - accessNs(), start) << "reads have no fixed delay";
}

// The widest transaction I2C_CNT holds goes through whole.
TEST_P(SmbusTest, ReadOf65535BytesIsOneTransaction) {
  std::vector<uint8_t> expected(0xFFFF);
  for (size_t i = 0; i < expected.size(); ++i)
    expected[i] = static_cast<uint8_t>(i);
  for (unsigned r = 0; r < 256; ++r)
    pmic().SetRegister(static_cast<uint16_t>(0x4B00 | r), static_cast<uint8_t>(r));
  board().bus().SetTracing(false);
  i2c().SetTimeless(true); // 65535 bytes at 100 kHz would be six seconds of polling
  Addr buffer = Scratch(expected.size());
  EXPECT_EQ(Execute(0x4B, kRead, expected.size(), buffer), status::Success);
  EXPECT_EQ(i2c().Cnt(), 0xFFFF);
  EXPECT_EQ(ReadBuffer(buffer, expected.size()), expected);
  ASSERT_EQ(i2c().Transactions().size(), 1u);
  EXPECT_EQ(i2c().Transactions()[0].bytes.size(), expected.size());
  EXPECT_TRUE(i2c().Transactions()[0].stopped);
}

INSTANTIATE_BOTH_ENGINES(SmbusTest);

} // namespace
} // namespace vb::test

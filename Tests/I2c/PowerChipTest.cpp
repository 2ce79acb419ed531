// PMIC register access through the external-device protocol over Smbus, on both engines: the
// transactions each Read and Write puts on the wires, and what they leave behind.
#include "I2c/I2cFixture.h"

namespace vb::test {
namespace {

using PowerChipTest = PowerChipBoardTest;
using Lines = std::vector<std::string>;

// Bits 8 to 14 of the address pick the slave and bits 0 to 7 the register; everything above is
// ignored. 0xC89A has the high byte 0xC8, and 0xC8 & 0x7F is 0x48; 0x1489A and 0xFFFF489A differ
// from 0x489A only above bit 15. So all four must give the same wire text.
TEST_P(PowerChipTest, RegisterAddressNamesSlaveAndRegister) {
  for (uint64_t reg : {0x489Aull, 0xC89Aull, 0x1489Aull, 0xFFFF489Aull}) {
    SCOPED_TRACE(reg);
    // Both logs grow until cleared, and the checks below compare them whole, so a second pass
    // without this would also see the transactions of the first.
    i2c().ClearTransactions();
    pmic().ClearWrites();
    const uint8_t value[] = {0xE1};
    EXPECT_EQ(client().Write(reg, value), status::Success);
    uint8_t back[1] = {0};
    EXPECT_EQ(client().Read(reg, back), status::Success);
    EXPECT_EQ(back[0], 0xE1);
    EXPECT_EQ(Decoded(), (Lines{"START 0x48 W [9A E1] STOP", "START 0x48 W [9A] STOP",
                                "START 0x48 R [E1] STOP"}));
    // One entry for two transactions that write: the lone [9A] of the Read only moves the slave's
    // register pointer and stores nothing.
    ASSERT_EQ(pmic().Writes().size(), 1u);
    EXPECT_EQ(pmic().Writes()[0].reg, 0x489A);
    EXPECT_EQ(pmic().Writes()[0].value, 0xE1);
    EXPECT_EQ(pmic().Writes()[0].tpl, tpl::Application) << "at the caller's level";
  }
}

// The register number in a write of its own, a stop, then one read of Length bytes.
TEST_P(PowerChipTest, ReadIsTwoTransactionsWithAStopBetween) {
  // 0x499B needs no value here, since the model starts with 0xA1 in it.
  pmic().SetRegister(0x48EE, 0xFE);
  pmic().SetRegister(0x4B90, 0x11);
  pmic().SetRegister(0x4B91, 0x22);
  pmic().SetRegister(0x4B92, 0x33);
  uint64_t allocations = core().PoolAllocations();
  struct Case {
    uint64_t reg;
    bool cardInserted;
    std::vector<uint8_t> expected;
    Lines wire;
  };
  // The two 0x48EE rows share the stored 0xFE: bit 0 follows the card, so with the card out the
  // model answers 0xFE | 1 = 0xFF. The last row shows that a read of length 0 succeeds and still
  // puts both transactions on the wires.
  const Case cases[] = {
      {0x499B, true, {0xA1}, {"START 0x49 W [9B] STOP", "START 0x49 R [A1] STOP"}},
      {0x48EE, true, {0xFE}, {"START 0x48 W [EE] STOP", "START 0x48 R [FE] STOP"}},
      {0x48EE, false, {0xFF}, {"START 0x48 W [EE] STOP", "START 0x48 R [FF] STOP"}},
      {0x4B90,
       true,
       {0x11, 0x22, 0x33},
       {"START 0x4B W [90] STOP", "START 0x4B R [11 22 33] STOP"}},
      {0x4B90, true, {}, {"START 0x4B W [90] STOP", "START 0x4B R [] STOP"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire.back());
    i2c().ClearTransactions();
    pmic().SetCardInserted(c.cardInserted);
    // 0x5C occurs in no expected row, so a Read that reported success without filling the buffer
    // would fail the comparison.
    std::vector<uint8_t> got(c.expected.size(), 0x5C);
    EXPECT_EQ(client().Read(c.reg, got), status::Success);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(Decoded(), c.wire);
  }
  EXPECT_TRUE(pmic().Writes().empty()) << "a read writes no register";
  EXPECT_EQ(core().PoolAllocations(), allocations) << "a read allocates nothing";
}

// A failed register-number write is returned as it is; no read starts and the buffer keeps
// what it held.
TEST_P(PowerChipTest, FailedRegisterNumberWriteStartsNoRead) {
  struct Case {
    const char* what;
    uint64_t reg;
    // Counted from 1 with the address byte left out, so 1 is the register number; 0 refuses
    // nothing.
    unsigned nackAt;
    uint16_t neverRaised;
    uint32_t status;
    Lines wire;
  };
  // A byte or address that is not acknowledged comes back as DeviceError, a flag that never rises
  // as Timeout. In the last row the transaction has begun but gets no byte, which is why its text
  // ends without STOP.
  const Case cases[] = {
      {"register number refused",
       0x489A,
       1,
       0,
       status::DeviceError,
       {"START 0x48 W [9A NACK] STOP"}},
      {"no slave at 0x4A", 0x4A00, 0, 0, status::DeviceError, {"START 0x4A W NACK STOP"}},
      {"controller never ready to transmit",
       0x489A,
       0,
       I2cController::XRDY,
       status::Timeout,
       {"START 0x48 W []"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    i2c().ClearTransactions();
    // Both switches are assigned on every pass, so a row that holds 0 cannot inherit the fault of
    // the row before it.
    i2c().faults().nackByte = c.nackAt;
    i2c().faults().neverRaise = c.neverRaised;
    std::vector<uint8_t> got(2, 0x5C);
    EXPECT_EQ(client().Read(c.reg, got), c.status);
    EXPECT_EQ(got, (std::vector<uint8_t>{0x5C, 0x5C}));
    EXPECT_EQ(Decoded(), c.wire);
    i2c().faults().neverRaise = 0;
    i2c().faults().nackByte = 0;
  }
}

// One transaction of Length + 1 bytes; the pool buffer is freed however it ends.
TEST_P(PowerChipTest, WriteIsOneTransactionAndFreesItsBuffer) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    unsigned nackAt;
    uint16_t neverRaised;
    uint32_t status;
    Lines wire;
  };
  // A failure does not mean that nothing was sent. With byte 2 refused, 0xE0 has been on the wires
  // and 0x15 never follows; without ARDY the whole transaction went out, STOP included, and the
  // status is still Timeout. A write of no data sends the register number alone.
  const Case cases[] = {
      {"one byte", {0xE1}, 0, 0, status::Success, {"START 0x48 W [9A E1] STOP"}},
      {"two bytes", {0xE0, 0x15}, 0, 0, status::Success, {"START 0x48 W [9A E0 15] STOP"}},
      {"no data", {}, 0, 0, status::Success, {"START 0x48 W [9A] STOP"}},
      {"second byte refused",
       {0xE0, 0x15},
       2,
       0,
       status::DeviceError,
       {"START 0x48 W [9A E0 NACK] STOP"}},
      {"never ready to transmit",
       {0xE0},
       0,
       I2cController::XRDY,
       status::Timeout,
       {"START 0x48 W []"}},
      {"never done",
       {0xE0},
       0,
       I2cController::ARDY,
       status::Timeout,
       {"START 0x48 W [9A E0] STOP"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    i2c().ClearTransactions();
    i2c().faults().nackByte = c.nackAt;
    i2c().faults().neverRaise = c.neverRaised;
    // Taken anew on each pass, because the counters run on over the whole test and only the
    // difference belongs to this one Write.
    uint64_t allocations = core().PoolAllocations(), frees = core().PoolFrees();
    size_t live = core().Pool().size();
    EXPECT_EQ(client().Write(0x489A, c.data), c.status);
    EXPECT_EQ(Decoded(), c.wire);
    EXPECT_EQ(core().PoolAllocations() - allocations, 1u);
    EXPECT_EQ(core().PoolFrees() - frees, 1u);
    EXPECT_EQ(core().Pool().size(), live);
    i2c().faults().neverRaise = 0;
    i2c().faults().nackByte = 0;
  }
  EXPECT_EQ(core().CheckPool(), 0u) << "nothing written past the buffer";
  EXPECT_TRUE(core().Defects().empty());
}

// The buffer is allocated before the controller is touched, so a failed allocation leaves nothing
// to undo: no register access, no free of a buffer that was never obtained, and the register keeps
// its 0x00.
TEST_P(PowerChipTest, PoolExhaustionPutsNothingOnTheBus) {
  core().faults().failPoolAt = 1;
  uint64_t frees = core().PoolFrees();
  size_t mark = Mark();
  const uint8_t value[] = {0xE1};
  EXPECT_EQ(client().Write(0x489A, value), status::OutOfResources);
  // The access trace is checked as well as the decoded one, since register accesses that start no
  // transaction would show only here.
  EXPECT_TRUE(I2cSince(mark).empty());
  EXPECT_TRUE(Decoded().empty());
  EXPECT_EQ(core().PoolFrees(), frees);
  EXPECT_EQ(pmic().Register(0x489A), 0x00);
}

// Requests one transaction cannot carry, and null buffers, are refused before any allocation
// or bus activity; Length + 1 never wraps.
TEST_P(PowerChipTest, RefusedBeforeAnyAllocationOrBusActivity) {
  struct Case {
    const char* what;
    bool write;
    uint64_t length;
    bool nullBuffer;
  };
  // The transfer count is 16 bits wide. A read may ask for 0xFFFF at most, and a write for one
  // less, because the register number adds a byte: 0xFFFF + 1 = 0x10000 does not fit. In 32 bits
  // 0xFFFFFFFF + 1 would be 0 and look small, so the length has to be checked before the addition.
  // A null buffer is refused even for length 0.
  const Case cases[] = {
      {"read into null", false, 1, true},
      {"write from null", true, 1, true},
      {"write of nothing from null", true, 0, true},
      {"read of 65536 bytes", false, 0x10000, false},
      {"read of 4 GiB - 1 bytes", false, 0xFFFFFFFF, false},
      {"write of 65535 bytes", true, 0xFFFF, false},
      {"write of 4 GiB - 1 bytes", true, 0xFFFFFFFF, false},
  };
  // Sixteen bytes are enough despite the huge lengths, as a refused request must not touch the
  // buffer. The pool counter is read after this call so that the buffer's own setup cannot count
  // against the driver.
  Addr buffer = Scratch(16);
  uint64_t allocations = core().PoolAllocations();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t mark = Mark();
    Addr b = c.nullBuffer ? 0 : buffer;
    // The raw calls take length and address separately, which lets a row pass a null pointer or a
    // length its buffer does not have.
    uint32_t s =
        c.write ? client().CallWrite(0x489A, c.length, b) : client().CallRead(0x489A, c.length, b);
    EXPECT_EQ(s, status::InvalidParameter);
    EXPECT_TRUE(I2cSince(mark).empty());
  }
  EXPECT_EQ(core().PoolAllocations(), allocations);
  EXPECT_TRUE(Decoded().empty());
}

// The 1 ms after each byte on the wire, register number included.
TEST_P(PowerChipTest, WriteOf0xE1To0x489ATakesTwoMillisecondsInOneTransaction) {
  // Beside the stalls only the register accesses take time.
  auto stalled = [this] {
    // Every access is charged the same time, polls included, so the remainder does not depend on
    // how often the driver had to poll. Only differences between two readings are used.
    return board().clock().NowNs() - board().bus().AccessCount() * vb::Board::AccessNs;
  };
  uint64_t start = stalled();
  const uint8_t value[] = {0xE1};
  EXPECT_EQ(client().Write(0x489A, value), status::Success);
  // Two bytes, 0x9A and 0xE1, at 1 ms each; the slave address adds no stall. The three data bytes
  // further down make four with the register number, hence 4 ms.
  EXPECT_EQ(stalled() - start, 2'000'000u);
  EXPECT_EQ(Decoded(), Lines{"START 0x48 W [9A E1] STOP"});

  start = stalled();
  const uint8_t three[] = {0xE0, 0x15, 0xE1};
  EXPECT_EQ(client().Write(0x489A, three), status::Success);
  EXPECT_EQ(stalled() - start, 4'000'000u);
}

// The largest transfers one transaction carries: a read of 65535 bytes, a write of 65534 (with
// the register number, 65535 on the wires).
TEST_P(PowerChipTest, TheLargestReadAndWriteGoThroughWhole) {
  i2c().SetTimeless(true); // 65535 bytes at 100 kHz would be seconds of polling
  // The bus would otherwise record every register access of these long transfers, and nothing
  // below looks at them.
  board().bus().SetTracing(false);
  // Each register of slave 0x4B holds its own number, so byte i of the read must be i mod 256:
  // offset 0x1FF is 511, and 511 mod 256 = 255 = 0xFF.
  for (unsigned r = 0; r < 256; ++r)
    pmic().SetRegister(static_cast<uint16_t>(0x4B00 | r), static_cast<uint8_t>(r));
  Addr buffer = Scratch(0xFFFF);
  EXPECT_EQ(client().CallRead(0x4B00, 0xFFFF, buffer), status::Success);
  ASSERT_EQ(i2c().Transactions().size(), 2u);
  EXPECT_EQ(i2c().Transactions()[1].bytes.size(), 0xFFFFu);
  std::vector<uint8_t> got = ReadBuffer(buffer, 0xFFFF);
  EXPECT_EQ(got[0], 0x00);
  EXPECT_EQ(got[0x1FF], 0xFF) << "the pointer wraps within the slave's registers";

  i2c().ClearTransactions();
  // 0xFFFE data bytes and the register number make 0xFFFF, the largest count; one byte more is the
  // 65535-byte write refused in the test above.
  std::vector<uint8_t> data(0xFFFE, 0x5A);
  EXPECT_EQ(client().CallWrite(0x4B00, data.size(), Scratch(data)), status::Success);
  ASSERT_EQ(i2c().Transactions().size(), 1u);
  EXPECT_EQ(i2c().Transactions()[0].bytes.size(), 0xFFFFu);
  EXPECT_EQ(i2c().Transactions()[0].bytes[0], 0x00) << "the register number first";
  EXPECT_TRUE(i2c().Transactions()[0].stopped);
}

INSTANTIATE_BOTH_ENGINES(PowerChipTest);

// Derives from BoardTest directly, so no driver is loaded beforehand and each test decides what
// PowerChip finds when it starts.
class PowerChipAloneTest : public BoardTest {};

TEST_P(PowerChipAloneTest, WithoutSmbusHaltsWithTheAssertionReport) {
  auto results = board().Boot({"PowerChip"}, /*inOrder=*/true);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].state, ImageResult::State::Halted);
  // The two lines, the second naming this driver's source file and the line of the check.
  const std::string& report = results[0].report;
  const std::string head = "\r\nASSERT_EFI_ERROR (Status = Not Found)\r\n"
                           "ASSERT BoardPkg/PowerChipDxe/PowerChip.cpp(";
  const std::string tail = "): !EFI_ERROR (Status)\r\n";
  // Has to stop the test when it fails: the subtractions below are unsigned and would wrap for a
  // shorter report. Being strictly greater, it also leaves at least one character for the line
  // number.
  ASSERT_GT(report.size(), head.size() + tail.size()) << report;
  EXPECT_EQ(report.substr(0, head.size()), head) << report;
  EXPECT_EQ(report.substr(report.size() - tail.size()), tail) << report;
  const std::string line = report.substr(head.size(), report.size() - head.size() - tail.size());
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << line;
  EXPECT_NE(board().Console().find(report), std::string::npos);
  EXPECT_FALSE(core().Locate(guids::EmbeddedExternalDevice).has_value());
}

TEST_P(PowerChipAloneTest, InstallsOnItsOwnImageHandle) {
  // Smbus goes first because PowerChip looks for the host controller protocol in its entry point
  // and does not wait for it.
  ASSERT_EQ(board().Load("Smbus").state, ImageResult::State::Started);
  ImageResult r = board().Load("PowerChip");
  ASSERT_EQ(r.state, ImageResult::State::Started) << r.report;
  EXPECT_EQ(r.status, status::Success);
  std::vector<Addr> handles = core().HandlesWith(guids::EmbeddedExternalDevice);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0], r.imageHandle) << "the image handle, not a new one";
}

// Where assertions are not evaluated, a missing host controller still publishes nothing: no
// caller can reach a Read or Write with no Execute behind it.
TEST_P(PowerChipAloneTest, WithoutSmbusAndAssertionsOffInstallsNothing) {
  ImageResult r = core().Start(board().Image("PowerChipNoAssert"));
  // Failed, where the asserting image is Halted: here the entry point returns, and its status
  // reaches the core.
  EXPECT_EQ(r.state, ImageResult::State::Failed) << r.report;
  EXPECT_EQ(r.status, status::NotFound);
  EXPECT_FALSE(core().Locate(guids::EmbeddedExternalDevice).has_value());
}

// A refused installation: Smbus asserts on it and halts naming its source; PowerChip hands the
// status back as its entry status, with no report.
TEST_P(PowerChipAloneTest, ARefusedInstallationHaltsSmbusAndIsReturnedByPowerChip) {
  // The fault is tied to one protocol, so other installations on this board are not affected by
  // it.
  core().faults().installFails[guids::SmbusHc] = status::OutOfResources;
  ImageResult smbus = core().Start(board().Image("Smbus"));
  EXPECT_EQ(smbus.state, ImageResult::State::Halted);
  EXPECT_NE(smbus.report.find("\r\nASSERT_EFI_ERROR (Status = Out of Resources)\r\n"
                              "ASSERT BoardPkg/SmbusDxe/Smbus.cpp("),
            std::string::npos)
      << smbus.report;
  EXPECT_FALSE(core().Locate(guids::SmbusHc).has_value());

  // A fresh board on the same engine, since PowerChip needs a working Smbus and the one on the
  // first board has halted.
  Board second(BoardOptions{GetParam()});
  ASSERT_EQ(second.Load("Smbus").state, ImageResult::State::Started);
  second.core().faults().installFails[guids::EmbeddedExternalDevice] = status::OutOfResources;
  // Read once Smbus is up, so that only text printed by PowerChip could make the later comparison
  // fail.
  const std::string before = second.Console();
  ImageResult power = second.core().Start(second.Image("PowerChip"));
  EXPECT_EQ(power.state, ImageResult::State::Failed) << power.report;
  EXPECT_EQ(power.status, status::OutOfResources);
  EXPECT_EQ(second.Console(), before) << "no report";
  EXPECT_FALSE(second.core().Locate(guids::EmbeddedExternalDevice).has_value());
}

// A host-controller protocol installed without an interface is no host controller: nothing is
// published, with assertions on or off.
TEST_P(PowerChipAloneTest, ANullHostControllerInterfaceInstallsNothing) {
  // The protocol is found this time, so the assertion on the lookup status does not fire even in
  // the asserting image. The driver has to test the interface pointer itself, and it reports
  // NotFound just as for a missing protocol.
  for (const char* image : {"PowerChip", "PowerChipNoAssert"}) {
    SCOPED_TRACE(image);
    Board b(BoardOptions{GetParam()});
    Addr handle = 0;
    ASSERT_EQ(b.core().Install(handle, guids::SmbusHc, 0, "test"), status::Success);
    ImageResult r = b.core().Start(b.Image(image));
    EXPECT_EQ(r.state, ImageResult::State::Failed) << r.report;
    EXPECT_EQ(r.status, status::NotFound);
    EXPECT_FALSE(b.core().Locate(guids::EmbeddedExternalDevice).has_value());
  }
}

INSTANTIATE_BOTH_ENGINES(PowerChipAloneTest);

} // namespace
} // namespace vb::test

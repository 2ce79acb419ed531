// Slot power, controller bring-up, the card clock, the state notifications and the members that
// carry no command traffic, on both engines.
#include "Mmc/MmcFixture.h"

#include <Protocol/MmcHost.h>

namespace vb {
namespace {

using Step = RegisterStep;
// The one control module register that the bring-up changes for the slot's I/O cells. The driver's
// voltage assertion names it as 0x4a100600.
constexpr uint32_t kPbias = (ControlModule::Base + ControlModule::PBIASLITE);
// Turns a controller register offset into the absolute address that the trace entries carry.
constexpr uint32_t M(uint32_t offset) {
  return Mmchs::Base + offset;
}

// UpdateMMCHSClkFrequency: card clock off, divisor, wait for the internal clock, card clock on.
std::vector<Step> ClockSteps(uint32_t clkd) {
  // The masks of ClearBits and ReplaceField name the bits that are kept. ~0x4 drops bit 2, the
  // card clock enable, and 0xFFFF003F makes room for the divisor in bits 6 to 15: 240 << 6 is
  // 0x3C00. The divisor changes only while the card clock is off.
  return {{Step::ClearBits, M(Mmchs::SYSCTL), ~0x4u},
          {Step::ReplaceField, M(Mmchs::SYSCTL), 0xFFFF003F, clkd << 6},
          {Step::Poll, M(Mmchs::SYSCTL)},
          {Step::SetBits, M(Mmchs::SYSCTL), 0x4}};
}

// The complete register sequence of a hardware initialization, in order: I/O cells, controller
// reset, bus set-up, a slow clock, the initialization stream, then the identification clock. The
// PMIC traffic in between is left out, as SlotAndControllerTrace drops it too.
std::vector<Step> HardwareInitializationSteps() {
  // The first two masks clear bits 26 and 22, then bit 25; the next two steps set bits 21 and 22,
  // then bit 26. Each is a read-modify-write of its own, and the tests below count and order them.
  std::vector<Step> steps = {
      {Step::ClearBits, kPbias, 0xFBBFFFFF},
      {Step::ClearBits, kPbias, 0xFDFFFFFF},
      {Step::SetBits, kPbias, 0x00600000},
      {Step::SetBits, kPbias, 0x04000000},
      {Step::Read, kPbias}, // the voltage-mode check
      {Step::Write, M(Mmchs::SYSCONFIG), 0x2},
      {Step::Poll, M(Mmchs::SYSSTATUS)},
      {Step::Write, M(Mmchs::SYSCTL), 0x01000000},
      {Step::Poll, M(Mmchs::SYSCTL)},
      {Step::SetBits, M(Mmchs::CAPA), 0x06000000},
      {Step::SetBits, M(Mmchs::SYSCONFIG), 0x4},
      {Step::SetBits, M(Mmchs::CON), 0x1},
      {Step::Write, M(Mmchs::HCTL), 0xC00},
      {Step::SetBits, M(Mmchs::SYSCTL), 0x1},
  };
  // 96 MHz / 600 is 160 kHz, the clock under which the initialization stream goes out.
  for (const Step& s : ClockSteps(600))
    steps.push_back(s);
  // Both writes of 0 to CMD happen while bit 1 of CON (INIT) is set. Completion is acknowledged in
  // STAT after the first one only, which is why the flag is still set when the sequence ends.
  std::vector<Step> rest = {
      {Step::SetBits, M(Mmchs::HCTL), 0x100},
      {Step::Poll, M(Mmchs::HCTL)},
      {Step::Write, M(Mmchs::IE), 0x307F0033},
      {Step::SetBits, M(Mmchs::CON), 0x2},
      {Step::Write, M(Mmchs::CMD), 0},
      {Step::Poll, M(Mmchs::STAT)},
      {Step::SetBits, M(Mmchs::STAT), 0x1},
      {Step::Write, M(Mmchs::CMD), 0},
      {Step::Poll, M(Mmchs::STAT)},
      {Step::ClearBits, M(Mmchs::CON), 0xFFFFFFFD},
      {Step::SetBits, M(Mmchs::HCTL), 0xD00},
  };
  steps.insert(steps.end(), rest.begin(), rest.end());
  // 96 MHz / 240 is 400 kHz, the upper limit for card identification. It stays until the stand-by
  // notification sets the clock from the card's own rate.
  for (const Step& s : ClockSteps(240))
    steps.push_back(s);
  return steps;
}

class MmcBringUp : public MmcTest {
protected:
  // Collects I/O cell and controller accesses in one pass, so their order relative to each other
  // is kept. The I2C accesses between them are dropped, otherwise the step list would have to
  // contain the SMBus driver's polling.
  std::vector<Access> SlotAndControllerTrace(size_t from) {
    std::vector<Access> out;
    const auto& trace = board().bus().Trace();
    for (size_t i = from; i < trace.size(); ++i)
      if (trace[i].address == kPbias ||
          (trace[i].address >= Mmchs::Base && trace[i].address < Mmchs::Base + Mmchs::Size))
        out.push_back(trace[i]);
    return out;
  }
  // Boots kNoAssertImage in place of MMC, so failures come back as status codes and do not halt.
  // Callers attach their card first.
  void BootNoAssert() { BootImages({"Smbus", "PowerChip", kNoAssertImage}); }
};

// Compares the whole register sequence first and then the state it leaves behind, both in the
// controller and in the card.
TEST_P(MmcBringUp, HardwareInitializationProgramsTheControllerInOrder) {
  Start();
  size_t mark = Mark();
  size_t stalls = core().Stalls().size();
  ASSERT_EQ(host().NotifyState(MmcHwInitializationState), status::Success) << board().Console();

  // MatchSteps gives an empty string when the trace fits the steps.
  EXPECT_EQ(MatchSteps(SlotAndControllerTrace(mark), HardwareInitializationSteps()), "");
  // 0xC00 written first, then 0x100 and 0xD00 ORed in, gives 0xD00. The 4-bit width flag is not
  // among these bits, so the bus starts at 1 bit.
  EXPECT_EQ(Reg(Mmchs::HCTL), 0xD00u);
  EXPECT_EQ(mmchs().Clkd(), 240u);
  EXPECT_EQ(Reg(Mmchs::SYSCTL) & 0x7, 0x7u) << "ICE, ICS and CEN";
  EXPECT_EQ(mmchs().CardClockHz(), 400'000u);
  EXPECT_EQ(Reg(Mmchs::STAT), Mmchs::CC.Mask()) << "the second CMD0's completion is left set";
  EXPECT_EQ(Reg(Mmchs::CON), 0x1u) << "open drain stays, INIT is over";
  EXPECT_EQ(Reg(Mmchs::IE), 0x307F0033u);
  EXPECT_EQ(Reg(Mmchs::ISE), 0u) << "no interrupt signalled";
  EXPECT_TRUE(card().Initialized()) << "the card got its initialization stream";
  EXPECT_EQ(card().State(), CardState::Idle);
  // The three controller stalls after the slot's (checked in the power-up test).
  std::vector<uint64_t> tail(core().Stalls().end() - 3, core().Stalls().end());
  EXPECT_EQ(tail, (std::vector<uint64_t>{1000, 1000, 1000}));
  // Nine stalls from switching the slot's power plus the three above. A poll that had to wait
  // would add to the twelve.
  EXPECT_EQ(core().Stalls().size() - stalls, 12u) << "no poll needed a stall";
  EXPECT_TRUE(board().Console().find("MMCHS") == std::string::npos) << board().Console();
}

TEST_P(MmcBringUp, SlotPowerGoesThroughThePmicWithItsStalls) {
  Start();
  // Drops what was written during boot, so that the indices below start with the slot's first
  // write.
  pmic().ClearWrites();
  size_t mark = Mark();
  size_t stalls = core().Stalls().size();
  ASSERT_EQ(host().NotifyState(MmcHwInitializationState), status::Success);

  ASSERT_EQ(pmic().Writes().size(), 3u);
  // The register number joins the I2C address and the register within it: 0x489A is register 0x9A
  // at 0x48. The supply is switched off, its voltage chosen, then it is switched on again.
  const std::pair<uint16_t, uint8_t> writes[] = {{0x489A, 0xE0}, {0x489B, 0x15}, {0x489A, 0xE1}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pmic().Writes()[i].reg, writes[i].first) << i;
    EXPECT_EQ(pmic().Writes()[i].value, writes[i].second) << i;
    EXPECT_EQ(pmic().Writes()[i].tpl, tpl::Application) << "no TPL change around the PMIC";
  }
  EXPECT_TRUE(pmic().SlotSupplyOn3V0());
  EXPECT_TRUE(board().control().MmcIoCellsPowered());
  // The SMBus driver waits 1 ms after each byte it writes (register number and value).
  std::vector<uint64_t> slot(core().Stalls().begin() + long(stalls),
                             core().Stalls().begin() + long(stalls) + 9);
  // In microseconds: two for the bytes of the first write, a pause of 500, four for the two writes
  // that follow, then 500 and 100 before the I/O cells come up.
  EXPECT_EQ(slot, (std::vector<uint64_t>{1000, 1000, 500, 1000, 1000, 1000, 1000, 500, 100}));

  // The I/O cells go down before the supply is cycled and come up after it.
  std::vector<std::string> order;
  const auto& trace = board().bus().Trace();
  for (size_t i = mark; i < trace.size(); ++i) {
    const Access& a = trace[i];
    // Writes only, since each change to this register also reads it first.
    if (a.address == kPbias && a.dir == Dir::Write)
      order.push_back(Str("PBIAS=%08X", a.value));
    // The slave address does not pass through DATA, so each PMIC write shows up as two entries,
    // register number and value.
    if (a.address == I2cController::Base + I2cController::DATA && a.dir == Dir::Write)
      order.push_back(Str("I2C %02X", a.value));
    // The slot's part ends at the first controller access. What follows is checked by the test
    // above.
    if (a.address >= Mmchs::Base && a.address < Mmchs::Base + Mmchs::Size)
      break;
  }
  // The first write clears bits 26 and 22 and leaves 02000000. After the supply cycle bit 25 goes
  // too, then 00600000 and 04000000 are added, ending at 04600000. Bringing the cells up before
  // the supply would change this order.
  EXPECT_EQ(order, (std::vector<std::string>{"PBIAS=02000000", "I2C 9A", "I2C E0", "I2C 9B",
                                             "I2C 15", "I2C 9A", "I2C E1", "PBIAS=00000000",
                                             "PBIAS=00600000", "PBIAS=04600000"}));
}

// The fault is set after Start, so the images load normally and only the slot's power sequence
// meets a silent PMIC.
TEST_P(MmcBringUp, SlotPowerFailuresHalt) {
  Start();
  // The PMIC not answering: the first slot write trips ASSERT_EFI_ERROR.
  pmic().faults().silent = true;
  size_t mark = Mark();
  std::string report = ExpectHalt([&] { host().NotifyState(MmcHwInitializationState); });
  EXPECT_NE(report.find("\r\nASSERT_EFI_ERROR (Status = "), std::string::npos) << report;
  EXPECT_TRUE(HasReport(report, "!EFI_ERROR (Status)")) << report;
  EXPECT_TRUE(MmchsTrace(mark).empty()) << "the controller is not touched";
}

TEST_P(MmcBringUp, VoltageModeErrorHalts) {
  Start();
  // Makes bit 23 of the register read as set, the error flag that the assertion below tests once
  // the cells are up.
  board().control().faults().pbiasVmodeError = true;
  size_t mark = Mark();
  std::string report = ExpectHalt([&] { host().NotifyState(MmcHwInitializationState); });
  EXPECT_TRUE(HasReport(report, "!(MmioRead32(0x4a100600) & 0x00800000)")) << report;
  EXPECT_TRUE(MmchsTrace(mark).empty());
}

// Three faults on one board, which works because nothing halts here. Each one is checked for the
// returned status and for what was still touched.
TEST_P(MmcBringUp, WithAssertionsOffPowerFailuresAreReturned) {
  contents_ = RandomBytes(kSmallCard, 1);
  image_ = test::TempFile(contents_);
  card().Attach(image_.path());
  BootNoAssert();

  // The voltage-mode flag is not even read without assertions; the bring-up goes on.
  board().control().faults().pbiasVmodeError = true;
  size_t mark = Mark();
  EXPECT_EQ(host().NotifyState(MmcHwInitializationState), status::Success);
  size_t pbiasReads = 0;
  // Two clears and two sets read the register once each. The assertion build reads it a fifth time
  // for the voltage check, as its step list shows.
  for (const Access& a : TraceIn(kPbias, 4, mark))
    pbiasReads += a.dir == Dir::Read;
  EXPECT_EQ(pbiasReads, 4u) << "the four read-modify-writes, no check";

  // Only the voltage byte refused: the supply write after it succeeds, yet the refusal is what
  // comes back, and the controller is left alone.
  board().i2c().faults().nackByte = 4; // 9A E0, 9B 15
  mark = Mark();
  EXPECT_EQ(host().NotifyState(MmcHwInitializationState), status::DeviceError);
  ASSERT_FALSE(pmic().Writes().empty());
  EXPECT_EQ(pmic().Writes().back().reg, 0x489A) << "the supply write still went out";
  EXPECT_EQ(pmic().Writes().back().value, 0xE1);
  EXPECT_TRUE(MmchsTrace(mark).empty());
  // Switches this fault off, so that the failure below comes from the silent PMIC alone.
  board().i2c().faults().nackByte = 0;

  // A silent PMIC: every slot write fails; the first failure comes back and the controller is
  // left alone.
  pmic().faults().silent = true;
  mark = Mark();
  uint32_t failed = host().NotifyState(MmcHwInitializationState);
  // The top bit marks a status as an error. Which error it is stays open here; only that one is
  // returned counts.
  EXPECT_TRUE(failed & 0x80000000u) << status::Name(failed);
  EXPECT_TRUE(MmchsTrace(mark).empty());
  EXPECT_TRUE(board().Console().find("ASSERT") == std::string::npos) << board().Console();
}

// cardClockHz is 96 MHz divided by clkd and rounded down: 96,000,000 / 81 gives 1,185,185.
struct ClockCase {
  uint8_t rate;
  uint32_t clkd;
  uint64_t cardClockHz;
};

// The divisor is the whole quotient of 96 MHz and the card's rate, plus one. At 25 MHz the
// quotient is 3, so 4 is programmed. An exact quotient also gets the extra one, and rates above 96
// MHz give 0 + 1, so the divisor is never zero and the card never runs faster than it allows.
TEST_P(MmcBringUp, CardClockFollowsTranSpeed) {
  Start();
  // The low three bits of the byte select the unit and the next four a multiplier. 0x32 is 2.5
  // times 10 Mbit/s, 0x5A is 5 times 10, 0x2A is 2 times 10 and 0x11 is 1.2 times 1.
  const ClockCase cases[] = {
      {0x32, 4, 24'000'000}, {0x5A, 2, 48'000'000},
      {0x2A, 5, 19'200'000}, {0x11, 81, 1'185'185}, // 96 MHz / 1.2 MHz is exactly 80: one more
      {0x0B, 1, 96'000'000}, {0x53, 1, 96'000'000},
      {0x7B, 1, 96'000'000}, {0xB2, 4, 24'000'000}, // bit 7 ignored
      {0x08, 961, 99'895},                          // 100 kbit/s, the slowest rate
  };
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(Str("TRAN_SPEED 0x%02X", c.rate));
    // Has to come before Identify, which reads the rate from the card and sets the clock from it.
    card().SetTranSpeed(c.rate);
    Identify();
    EXPECT_EQ(host().Card().tranSpeed, c.rate);
    EXPECT_EQ(mmchs().Clkd(), c.clkd);
    EXPECT_EQ(mmchs().CardClockHz(), c.cardClockHz);
  }
}

// Both bytes carry multiplier code 0, which is reserved, and 0x04 has a reserved unit as well.
// Each rate gets its own board because the call ends in a halt.
TEST_P(MmcBringUp, InvalidTranSpeedHalts) {
  for (uint8_t rate : {uint8_t{0x00}, uint8_t{0x04}}) {
    SCOPED_TRACE(rate);
    Board b(BoardOptions{GetParam()});
    test::TempFile image(RandomBytes(kSmallCard, rate));
    b.card().Attach(image.path());
    for (const ImageResult& r : b.Boot({"Smbus", "PowerChip", "MMC"}))
      ASSERT_EQ(r.state, ImageResult::State::Started) << r.report;
    MmcBlockDriver client(b.core());
    b.card().SetTranSpeed(rate);
    // Qualified because the fixture has an ExpectHalt of its own, which works on the fixture's
    // board and not on this one.
    const std::string report = vb::ExpectHalt(b, [&] { client.Identify(); });
    EXPECT_TRUE(HasReport(report, "((BOOLEAN)(0==1))")) << report;
    // Still the identification divisor: the halt comes before the clock is touched.
    EXPECT_EQ(b.mmchs().Clkd(), 240u);
  }
}

// Identifies once with a good rate, so there is a known divisor of 4 to keep, and then feeds in
// the bad bytes one by one.
TEST_P(MmcBringUp, WithAssertionsOffAnInvalidTranSpeedKeepsTheDivisor) {
  contents_ = RandomBytes(kSmallCard, 2);
  image_ = test::TempFile(contents_);
  card().Attach(image_.path());
  BootNoAssert();
  card().SetTranSpeed(0x32);
  Identify();
  ASSERT_EQ(mmchs().Clkd(), 4u);
  for (uint8_t rate : {0x00, 0x01, 0x04, 0x05, 0x06, 0x07, 0x87}) {
    SCOPED_TRACE(rate);
    card().SetTranSpeed(rate);
    // Back to stand-by for a fresh CSD, then the notification with the bad byte.
    ASSERT_EQ(host().SendCommand(MMC_CMD7, 0), status::DeviceError) << "deselect: no answer";
    std::array<uint32_t, 4> csd{};
    // A card sends its CSD only in stand-by, hence the deselect above. The relative address goes
    // in the upper 16 bits of the argument.
    ASSERT_EQ(host().SendCommand(MMC_CMD9, uint32_t{host().Card().rca} << 16), status::Success);
    // The notification carries just a state and, as checked below, reads no controller register.
    // The driver must therefore have the rate from this exchange already.
    ASSERT_EQ(host().ReceiveResponse(MMC_RESPONSE_TYPE_R2, csd), status::Success);
    size_t mark = Mark();
    EXPECT_EQ(host().NotifyState(MmcStandByState), status::Success);
    EXPECT_TRUE(MmchsTrace(mark).empty()) << "the running clock is left alone";
    EXPECT_EQ(mmchs().Clkd(), 4u);
    // Selects the card again, so that the deselect at the start of the next round finds it in the
    // same state.
    ASSERT_EQ(host().SendCommand(MMC_CMD7, uint32_t{host().Card().rca} << 16), status::Success);
  }
}

// Covers both sides of the driver's memory of the switch: it suppresses a second one, and a
// hardware initialization resets it.
TEST_P(MmcBringUp, FourBitSwitchHappensOnceAndAgainAfterReinitialization) {
  Start();
  Identify();
  EXPECT_EQ(Reg(Mmchs::HCTL) & Mmchs::DTW.Mask(), Mmchs::DTW.Mask());
  EXPECT_EQ(card().BusWidth(), 4u);
  EXPECT_EQ(mmchs().DataWidth(), 4u);

  size_t mark = Mark();
  EXPECT_EQ(host().NotifyState(MmcTransferState), status::Success);
  EXPECT_EQ(AccessesSince(mark), 0u) << "already switched: nothing sent";

  // A new hardware initialization goes back to 1 bit; the next transfer state switches again.
  ASSERT_EQ(host().NotifyState(MmcHwInitializationState), status::Success);
  EXPECT_EQ(Reg(Mmchs::HCTL), 0xD00u);
  // Leaves only the second identification in the log, whose last two commands must be the switch.
  mmchs().ClearCommands();
  Identify();
  std::vector<unsigned> sent;
  for (const auto& c : mmchs().Commands())
    sent.push_back(c.index);
  ASSERT_GE(sent.size(), 2u);
  // CMD55 announces an application command, so 55 followed by 6 is ACMD6. Its argument 2 asks for
  // 4 bits, and CMD55 carries the card's address in the upper half.
  EXPECT_EQ(std::vector<unsigned>(sent.end() - 2, sent.end()), (std::vector<unsigned>{55, 6}));
  EXPECT_EQ(mmchs().Commands().back().argument, 2u);
  EXPECT_EQ(mmchs().Commands()[sent.size() - 2].argument, uint32_t{host().Card().rca} << 16);
  EXPECT_EQ(card().BusWidth(), 4u);
}

TEST_P(MmcBringUp, FailedFourBitSwitchIsRetriedAtTheNextTransferState) {
  Start();
  // Identification by hand up to the selected card, so that the fault hits only the switch.
  ASSERT_EQ(host().NotifyState(MmcHwInitializationState), status::Success);
  EXPECT_EQ(host().SendCommand(MMC_CMD0, 0), status::Success);
  EXPECT_EQ(host().SendCommand(MMC_CMD8, 0x1AA), status::Success);
  std::array<uint32_t, 4> r{};
  // Asks until bit 31 of the answer says that the card is ready, at most ten times. CMD55 goes to
  // address 0 because the card has none yet.
  for (int i = 0; i < 10 && !(r[0] & 0x80000000u); ++i) {
    ASSERT_EQ(host().SendCommand(MMC_CMD55, 0), status::Success);
    ASSERT_EQ(host().SendCommand(MMC_ACMD41, 0x40FF8000), status::Success);
    ASSERT_EQ(host().ReceiveResponse(MMC_RESPONSE_TYPE_R3, r), status::Success);
  }
  ASSERT_EQ(host().SendCommand(MMC_CMD2, 0), status::Success);
  ASSERT_EQ(host().SendCommand(MMC_CMD3, 0), status::Success);
  ASSERT_EQ(host().ReceiveResponse(MMC_RESPONSE_TYPE_R6, r), status::Success);
  // R6 carries the address that the card has just published in its upper half; the selection and
  // the retried CMD55 both need it.
  uint32_t rca = r[0] >> 16;
  // Selection puts the card into the transfer state, where it accepts ACMD6. Without it the retry
  // below would fail as well.
  ASSERT_EQ(host().SendCommand(MMC_CMD7, rca << 16), status::Success);

  // CMD55 of the switch times out, once.
  mmchs().faults().commands = {{MmchsFaults::Command::Timeout, 55, 1}};
  mmchs().ClearCommands();
  uint32_t hctl = Reg(Mmchs::HCTL);
  // The failed switch is not reported: the notification succeeds and both sides stay at 1 bit,
  // which still works. Host and card must not end up with different widths.
  EXPECT_EQ(host().NotifyState(MmcTransferState), status::Success);
  ASSERT_EQ(mmchs().Commands().size(), 1u) << "no ACMD6 after the failed CMD55";
  EXPECT_EQ(mmchs().Commands()[0].index, 55u);
  EXPECT_EQ(Reg(Mmchs::HCTL), hctl);
  EXPECT_EQ(card().BusWidth(), 1u);

  EXPECT_EQ(host().NotifyState(MmcTransferState), status::Success);
  // The log was not cleared, so the failed CMD55 is entry 0 and the new pair are entries 1 and 2.
  ASSERT_EQ(mmchs().Commands().size(), 3u) << "the next notification tries again";
  EXPECT_EQ(mmchs().Commands()[1].index, 55u);
  EXPECT_EQ(mmchs().Commands()[1].argument, rca << 16);
  EXPECT_EQ(mmchs().Commands()[2].index, 6u);
  EXPECT_EQ(Reg(Mmchs::HCTL), hctl | Mmchs::DTW.Mask());
  EXPECT_EQ(card().BusWidth(), 4u);
}

// No CMD3 was sent, so the driver has received no address since the board started.
TEST_P(MmcBringUp, FourBitSwitchBeforeAnyAddressUsesAddressZero) {
  Start();
  ASSERT_EQ(host().NotifyState(MmcHwInitializationState), status::Success);
  ASSERT_EQ(host().SendCommand(MMC_CMD0, 0), status::Success);
  mmchs().ClearCommands();
  EXPECT_EQ(host().NotifyState(MmcTransferState), status::Success);
  ASSERT_EQ(mmchs().Commands().size(), 2u);
  EXPECT_EQ(mmchs().Commands()[0].argument, 0u) << "CMD55 to relative address 0";
  // An idle card takes CMD55 but not ACMD6: no answer, and the host stays at 1 bit.
  EXPECT_EQ(mmchs().Commands()[1].index, 6u);
  // The command timeout is the only event, so the driver must not widen its own side of the bus.
  EXPECT_EQ(mmchs().Commands()[1].events, Mmchs::CTO.Mask());
  EXPECT_EQ(Reg(Mmchs::HCTL) & Mmchs::DTW.Mask(), 0u);
}

TEST_P(MmcBringUp, OtherStatesTouchNothingAndInvalidStatesAssert) {
  Start();
  Identify();
  size_t mark = Mark();
  size_t stalls = core().Stalls().size();
  // The numbers left out between 1 and 9 are the states with work to do: hardware initialization,
  // stand-by and transfer.
  for (uint32_t state : {2u, 3u, 4u, 7u, 8u, 9u})
    EXPECT_EQ(host().NotifyState(state), status::Success) << state;
  EXPECT_EQ(AccessesSince(mark), 0u);
  EXPECT_EQ(core().Stalls().size(), stalls);

  std::string report = ExpectHalt([&] { host().NotifyState(10); });
  EXPECT_TRUE(HasReport(report, "0")) << report;
  // Printing the assertion makes accesses of its own, so this counts hardware accesses only and
  // not, as above, all of them.
  EXPECT_EQ(HardwareAccessesSince(mark), 0u) << "the report only: no register, no PMIC";
}

// Separate from the test for state 10, because each of the two ends in a halt.
TEST_P(MmcBringUp, StateZeroAsserts) {
  Start();
  size_t mark = Mark();
  std::string report = ExpectHalt([&] { host().NotifyState(MmcInvalidState); });
  EXPECT_TRUE(HasReport(report, "0")) << report;
  EXPECT_EQ(HardwareAccessesSince(mark), 0u);
}

TEST_P(MmcBringUp, WithAssertionsOffInvalidStatesReturnSuccess) {
  contents_ = RandomBytes(kSmallCard, 3);
  image_ = test::TempFile(contents_);
  card().Attach(image_.path());
  BootNoAssert();
  size_t mark = Mark();
  // Zero, the first number past the accepted ones and the largest possible value.
  for (uint32_t state : {0u, 10u, 0xFFFFFFFFu})
    EXPECT_EQ(host().NotifyState(state), status::Success) << state;
  EXPECT_EQ(AccessesSince(mark), 0u);
}

// Only bit 0 counts, and it is set when the slot is empty: 0xFE still means a card, 0x01 means
// none.
TEST_P(MmcBringUp, CardDetectReadsTheDetectBitOfThePmic) {
  Start();
  struct Case {
    uint8_t detect;
    bool present;
  } cases[] = {{0x00, true}, {0xFE, true}, {0x01, false}, {0xFF, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detect);
    pmic().SetCardInserted(c.present);
    // Set after SetCardInserted so that the register holds this exact byte, with the other bits as
    // the case wants them. The next line makes sure of it.
    pmic().SetRegister(Pmic::CARD_DETECT, c.detect);
    ASSERT_EQ(pmic().Register(Pmic::CARD_DETECT), c.detect);
    board().i2c().ClearTransactions();
    EXPECT_EQ(host().IsCardPresent(), c.present);
    // One transaction sends the register number 0xEE, the second reads the value.
    ASSERT_EQ(board().i2c().Transactions().size(), 2u);
    EXPECT_EQ(board().i2c().Transactions()[0].Format(), "START 0x48 W [EE] STOP");
  }
  pmic().faults().silent = true;
  size_t mark = Mark();
  EXPECT_FALSE(host().IsCardPresent()) << "a failed read counts as no card";
  EXPECT_TRUE(MmchsTrace(mark).empty());
  EXPECT_FALSE(host().IsReadOnly());
}

TEST_P(MmcBringUp, DevicePathIsOneVendorNodePerCall) {
  Start();
  // A hardware vendor node: type 1, subtype 4, length 0x0014 in little-endian order, then the 16
  // bytes of the GUID. Four and sixteen make the 20 bytes checked below, and no end node follows.
  const std::vector<uint8_t> expected = {0x01, 0x04, 0x14, 0x00, 0xFA, 0x2C, 0x0C,
                                         0x10, 0x86, 0xB5, 0x98, 0x41, 0x9B, 0x4C,
                                         0x16, 0x83, 0xD1, 0x95, 0xB1, 0xDA};
  // Eight bytes hold a pointer of either engine.
  Addr out = Scratch(8);
  size_t pool = core().Pool().size();
  ASSERT_EQ(host().BuildDevicePath(out), status::Success);
  Addr first = engine().ReadPointer(out);
  ASSERT_EQ(host().BuildDevicePath(out), status::Success);
  Addr second = engine().ReadPointer(out);
  // Each call allocates afresh, so freeing one node leaves the other intact.
  EXPECT_NE(first, second);
  EXPECT_EQ(ReadBuffer(first, 20), expected);
  EXPECT_EQ(ReadBuffer(second, 20), expected);
  ASSERT_EQ(core().Pool().size(), pool + 2) << "the caller owns both nodes";
  EXPECT_EQ(core().Pool().at(first).size, 20u);
  EXPECT_EQ(core().Pool().at(first).memoryType, 4u) << "boot-services data";

  // The pool exhausted: out of resources, the caller's pointer untouched.
  engine().WritePointer(out, 0x5A5A5A5A);
  // Makes the next pool allocation fail. The value put in out beforehand shows whether the driver
  // writes there in spite of that.
  core().faults().failPoolAt = 1;
  EXPECT_EQ(host().BuildDevicePath(out), status::OutOfResources);
  EXPECT_EQ(engine().ReadPointer(out), 0x5A5A5A5Au);
  EXPECT_EQ(host().BuildDevicePath(0), status::InvalidParameter) << "no place for the node";
}

TEST_P(MmcBringUp, EntryInstallsTheProtocolAndTouchesNoHardware) {
  contents_ = RandomBytes(kSmallCard, 4);
  image_ = test::TempFile(contents_);
  card().Attach(image_.path());
  // Stops short of MMC, so that the mark and the cleared PMIC log separate its entry point from
  // the work of the other two images.
  BootImages({"Smbus", "PowerChip"});
  size_t mark = Mark();
  pmic().ClearWrites();
  ImageResult r = core().Start(board().Image("MMC"));
  ASSERT_EQ(r.state, ImageResult::State::Started) << r.report;
  EXPECT_EQ(r.status, status::Success);
  std::vector<Addr> handles = core().HandlesWith(guids::MmcHost);
  // A second installation, or one on the image's own handle, would confuse clients that look the
  // protocol up.
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_NE(handles[0], r.imageHandle) << "a new handle, not the image's";
  EXPECT_EQ(core().FindHandle(handles[0])->protocols.size(), 1u);
  EXPECT_TRUE(MmchsTrace(mark).empty());
  EXPECT_TRUE(pmic().Writes().empty());
  Addr mmc = Protocol(guids::MmcHost);
  // The revision is the first field of the protocol, so it is read at the protocol's own address.
  EXPECT_EQ(engine().ReadValue<uint32_t>(mmc), 0x00010001u) << "revision";
}

TEST_P(MmcBringUp, MissingPmicProtocolHaltsAtEntry) {
  BootImages({"Smbus"});
  // Started directly, so that the halt comes back as a result to inspect.
  ImageResult r = core().Start(board().Image("MMC"));
  EXPECT_EQ(r.state, ImageResult::State::Halted);
  EXPECT_NE(board().Console().find("ASSERT_EFI_ERROR (Status = Not Found)"), std::string::npos)
      << board().Console();
  EXPECT_TRUE(HasReport(board().Console(), "!EFI_ERROR (Status)"));
  // The lookup fails before the installation, so no client can find a protocol that has no PMIC
  // behind it.
  EXPECT_TRUE(core().HandlesWith(guids::MmcHost).empty());
}

TEST_P(MmcBringUp, WithAssertionsOffAMissingPmicProtocolIsNoCardAndNoSlotPower) {
  contents_ = RandomBytes(kSmallCard, 5);
  image_ = test::TempFile(contents_);
  card().Attach(image_.path());
  BootImages({"Smbus"});
  ImageResult r = core().Start(board().Image(kNoAssertImage));
  ASSERT_EQ(r.state, ImageResult::State::Started) << r.report << board().Console();
  EXPECT_EQ(r.status, status::Success);
  size_t mark = Mark();
  EXPECT_FALSE(host().IsCardPresent());
  // The status of the failed lookup comes back. It is returned before the I/O cells are lowered,
  // which normally happens ahead of the first PMIC write, so the slot is not left half switched.
  EXPECT_EQ(host().NotifyState(MmcHwInitializationState), status::NotFound);
  EXPECT_EQ(AccessesSince(mark), 0u) << "no PMIC, no I/O cells, no controller";
}

INSTANTIATE_BOTH_ENGINES(MmcBringUp);

} // namespace
} // namespace vb

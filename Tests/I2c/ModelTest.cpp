// The I2C controller and PMIC models on their own, driven register by register as a driver
// would, without an engine.
#include <gtest/gtest.h>

#include <vector>

#include "Base/Bus.h"
#include "Soc/I2c.h"
#include "Soc/Pmic.h"

namespace {

using vb::I2cController;
using vb::Pmic;

// The flags a transfer raises, without the bus-busy and arbitration bits.
constexpr uint16_t kTransferFlags =
    I2cController::NACK | I2cController::ARDY | I2cController::RRDY | I2cController::XRDY;

class I2cModel : public ::testing::Test {
protected:
  I2cModel() {
    // Every access takes board time, as on the board, so that polls see the bus progress.
    bus.SetClock(&clock, 250);
    i2c.MapOn(bus);
    i2c.Attach(pmic);
    pmic.SetTplSource([this] { return tpl; });
    W16(I2cController::PSC, 0);
    W16(I2cController::SCLL, 0x35);
    W16(I2cController::SCLH, 0x35);
    W16(I2cController::CON, I2cController::I2C_EN | I2cController::MST);
    W16(I2cController::IE, kTransferFlags);
  }
  uint16_t R16(uint32_t off) {
    return static_cast<uint16_t>(bus.Read(I2cController::Base + off, 2));
  }
  void W16(uint32_t off, uint16_t v) { bus.Write(I2cController::Base + off, 2, v); }
  uint8_t RData() {
    return static_cast<uint8_t>(bus.Read(I2cController::Base + I2cController::DATA, 1));
  }
  void WData(uint8_t v) { bus.Write(I2cController::Base + I2cController::DATA, 1, v); }
  void Begin(uint8_t slave, uint16_t count, bool write) {
    W16(I2cController::SA, slave);
    W16(I2cController::CNT, count);
    const uint16_t start =
        I2cController::I2C_EN | I2cController::MST | I2cController::STP | I2cController::STT;
    W16(I2cController::CON, write ? start | I2cController::TRX : start);
  }
  // Takes one flag the way the driver does: polled for at most 1000 reads, then cleared by
  // writing it back.
  bool Take(uint16_t flag) {
    for (int i = 0; i < 1000; ++i)
      if (R16(I2cController::STAT) & flag) {
        W16(I2cController::STAT, flag);
        return true;
      }
    return false;
  }
  // Lets the bus run for a while.
  void Idle(uint64_t ns = 300'000) { clock.Advance(ns); }

  vb::VirtualClock clock;
  vb::Bus bus;
  I2cController i2c{clock};
  Pmic pmic;
  uint8_t tpl = 4;
};

TEST_F(I2cModel, WriteThenReadBackThroughTheRegisterPointer) {
  Begin(0x48, 3, true);
  for (uint8_t b : {0x9A, 0xE1, 0x15}) {
    ASSERT_TRUE(Take(I2cController::XRDY));
    WData(b);
    EXPECT_FALSE(R16(I2cController::STAT) & I2cController::NACK);
  }
  EXPECT_TRUE(Take(I2cController::ARDY));
  EXPECT_FALSE(R16(I2cController::STAT) & I2cController::BB);
  EXPECT_EQ(pmic.Register(0x489A), 0xE1);
  EXPECT_EQ(pmic.Register(0x489B), 0x15);
  EXPECT_TRUE(pmic.SlotSupplyOn3V0());

  tpl = 16;
  Begin(0x48, 1, true);
  ASSERT_TRUE(Take(I2cController::XRDY));
  WData(0x9A);
  ASSERT_TRUE(Take(I2cController::ARDY));
  Begin(0x48, 2, false);
  uint8_t got[2];
  for (auto& g : got) {
    ASSERT_TRUE(Take(I2cController::RRDY));
    g = RData();
  }
  EXPECT_TRUE(Take(I2cController::ARDY));
  EXPECT_EQ(got[0], 0xE1);
  EXPECT_EQ(got[1], 0x15);
  EXPECT_EQ(pmic.Pointer(0x48), 0x9C);

  EXPECT_EQ(i2c.DecodedTrace(),
            (std::vector<std::string>{"START 0x48 W [9A E1 15] STOP", "START 0x48 W [9A] STOP",
                                      "START 0x48 R [E1 15] STOP"}));
  ASSERT_EQ(pmic.Writes().size(), 2u);
  EXPECT_EQ(pmic.Writes()[0].reg, 0x489A);
  EXPECT_EQ(pmic.Writes()[1].reg, 0x489B);
  EXPECT_EQ(pmic.Writes()[1].tpl, 4);
}

TEST_F(I2cModel, AbsentSlaveIsNotAcknowledged) {
  // A read learns it once the address has gone out: no RRDY, no ARDY, only NACK.
  Begin(0x2A, 1, false);
  EXPECT_EQ(R16(I2cController::STAT) & kTransferFlags, 0) << "the address is still on the wires";
  Idle();
  EXPECT_EQ(R16(I2cController::STAT) & kTransferFlags, I2cController::NACK);
  W16(I2cController::STAT, I2cController::NACK);
  // A write loads its first byte before the address goes out, and sees NACK after it.
  Begin(0x4A, 2, true);
  ASSERT_TRUE(Take(I2cController::XRDY));
  WData(0x01);
  Idle();
  EXPECT_EQ(R16(I2cController::STAT) & kTransferFlags, I2cController::NACK);
  WData(0x02); // nothing wants it any more
  EXPECT_EQ(i2c.StrayDataAccesses(), 1u);
  EXPECT_EQ(i2c.DecodedTrace(),
            (std::vector<std::string>{"START 0x2A R NACK STOP", "START 0x4A W NACK STOP"}));
}

TEST_F(I2cModel, FlagsRiseOnlyWhenTheBusHasGotThere) {
  // 0x35 low and high at 96 MHz without prescaler: 118 cycles a bit (about 814 kHz), 9 bits a
  // byte.
  EXPECT_EQ(i2c.BitNs(), 1229u);
  EXPECT_EQ(i2c.SclHz(), 813669u);
  i2c.faults().nackByte = 1;
  Begin(0x48, 1, true);
  ASSERT_TRUE(Take(I2cController::XRDY));
  WData(0x9A);
  // The acknowledge bit comes after the address and the byte: a driver that looks at once
  // sees no NACK yet.
  EXPECT_FALSE(R16(I2cController::STAT) & I2cController::NACK);
  const uint64_t sent = clock.NowNs();
  while (!(R16(I2cController::STAT) & I2cController::NACK))
    ASSERT_LT(clock.NowNs() - sent, 1'000'000u);
  EXPECT_GE(clock.NowNs() - sent, 9 * i2c.BitNs()) << "not before the byte was on the wires";
  W16(I2cController::STAT, 0xFFFF);

  // Without its enable an event never shows in I2C_STAT.
  W16(I2cController::IE, 0);
  Begin(0x48, 1, false);
  Idle();
  EXPECT_EQ(R16(I2cController::STAT) & kTransferFlags, 0);
  EXPECT_EQ(i2c.Transactions().back().Format(), "START 0x48 R [00] STOP");
}

TEST_F(I2cModel, ADisabledOrUnprogrammedControllerMovesNothing) {
  W16(I2cController::CON, 0);
  W16(I2cController::SA, 0x48);
  W16(I2cController::CNT, 1);
  W16(I2cController::CON, I2cController::MST | I2cController::STP | I2cController::STT);
  Idle();
  EXPECT_TRUE(i2c.Transactions().empty());
  EXPECT_EQ(R16(I2cController::STAT), 0);

  // Timing registers at zero: SCL runs at 1 MHz, faster than the PMIC follows.
  W16(I2cController::SCLL, 0);
  W16(I2cController::SCLH, 0);
  W16(I2cController::CON, I2cController::I2C_EN | I2cController::MST);
  Begin(0x48, 1, false);
  Idle();
  EXPECT_EQ(R16(I2cController::STAT) & kTransferFlags, I2cController::NACK);
  EXPECT_EQ(i2c.Transactions().back().Format(), "START 0x48 R NACK STOP");
}

TEST_F(I2cModel, StatusFlagsClearOnlyWhereOnesAreWritten) {
  i2c.SetStatBits(I2cController::NACK | I2cController::ARDY | I2cController::BB);
  W16(I2cController::STAT, I2cController::ARDY | I2cController::BB);
  // Bus busy follows the wires and cannot be cleared; NACK was not written.
  EXPECT_EQ(R16(I2cController::STAT), I2cController::NACK | I2cController::BB);
}

TEST_F(I2cModel, MisbehaviourSwitches) {
  i2c.faults().nackByte = 2;
  Begin(0x49, 3, true);
  ASSERT_TRUE(Take(I2cController::XRDY));
  WData(0x9B);
  ASSERT_TRUE(Take(I2cController::XRDY));
  WData(0x55);
  Idle();
  EXPECT_TRUE(R16(I2cController::STAT) & I2cController::NACK);
  EXPECT_FALSE(R16(I2cController::STAT) & I2cController::XRDY);
  EXPECT_EQ(pmic.Register(0x499B), 0x55) << "the refused byte still reached the slave";
  EXPECT_EQ(i2c.Transactions().back().Format(), "START 0x49 W [9B 55 NACK] STOP");
  W16(I2cController::STAT, 0xFFFF);

  i2c.faults().neverRaise = I2cController::RRDY | I2cController::ARDY;
  pmic.SetRegister(0x499C, 0x5A); // where the pointer stands after the refused byte
  Begin(0x49, 1, false);
  Idle();
  EXPECT_EQ(R16(I2cController::STAT) & kTransferFlags, 0);
  EXPECT_EQ(i2c.Transactions().back().Format(), "START 0x49 R [5A] STOP");
}

TEST_F(I2cModel, WrongWidthsAndUnknownRegistersAreBusFaults) {
  const uint32_t base = I2cController::Base;
  EXPECT_THROW(bus.Read(base + I2cController::DATA, 2), vb::BusFault);
  EXPECT_THROW(bus.Write(base + I2cController::DATA, 4, 0), vb::BusFault);
  EXPECT_THROW(bus.Read(base + I2cController::STAT, 4), vb::BusFault);
  EXPECT_THROW(bus.Write(base + I2cController::CON, 1, 0), vb::BusFault);
  EXPECT_THROW(bus.Read(base + 0x0C, 2), vb::BusFault) << "reserved: no register there";
}

// A slave at 0x50 that takes every byte and sends 1, 2, 3, ...
struct Sink final : vb::I2cDevice {
  uint64_t MaxClockHz() const override { return 3'400'000; }
  bool Start(uint8_t address, bool) override { return address == 0x50; }
  bool WriteByte(uint8_t, uint8_t value) override {
    taken.push_back(value);
    return true;
  }
  uint8_t ReadByte(uint8_t) override { return ++sent; }
  void Stop(uint8_t) override {}
  std::vector<uint8_t> taken;
  uint8_t sent = 0;
};

class I2cFifo : public I2cModel {
protected:
  I2cFifo() {
    i2c.Attach(sink);
    W16(I2cController::IE,
        kTransferFlags | I2cController::XDR | I2cController::RDR | I2cController::ROVR);
  }
  uint16_t BufStat() { return R16(I2cController::BUFSTAT); }
  Sink sink;
};

TEST_F(I2cFifo, EachFifoHoldsThirtyTwoBytesAndAnOverfilledOneLosesTheByteNamed) {
  using I = I2cController;
  EXPECT_EQ(I::FIFODEPTH.Get(BufStat()), 2u) << "32-byte FIFOs";
  // 40 bytes to send: the driver writes 33 at once, while the address is still on the wires.
  Begin(0x50, 40, true);
  for (uint8_t b = 0; b < 33; ++b)
    WData(b);
  EXPECT_EQ(I::TXSTAT.Get(BufStat()), 8u) << "bytes the driver has still to write";
  ASSERT_EQ(i2c.Problems().size(), 1u);
  EXPECT_EQ(i2c.Problems()[0],
            "I2C_DATA was written with the transmit FIFO full (32 bytes): 0x20 is lost");
  // XRDY, raised while there was room, is acknowledged; it rises again as bytes leave.
  W16(I::STAT, I::XRDY);
  for (uint8_t b = 33; b < 41; ++b) {
    ASSERT_TRUE(Take(I::XRDY));
    WData(b);
  }
  Idle(500'000);
  ASSERT_TRUE(Take(I::ARDY)) << i2c.Transactions().back().Format();
  std::vector<uint8_t> sent;
  for (uint8_t b = 0; b < 41; ++b)
    if (b != 32)
      sent.push_back(b);
  EXPECT_EQ(sink.taken, sent);

  // 40 bytes to receive, none read: the bus stops with the receive FIFO full, holding SCL low.
  Begin(0x50, 40, false);
  Idle(500'000);
  EXPECT_EQ(I::RXSTAT.Get(BufStat()), 32u);
  EXPECT_EQ(i2c.Transactions().back().bytes.size(), 32u);
  EXPECT_TRUE(R16(I::STAT) & I::ROVR);
  EXPECT_TRUE(R16(I::STAT) & I::BB);
  std::vector<uint8_t> got;
  while (got.size() < 40 && Take(I::RRDY))
    got.push_back(RData());
  ASSERT_TRUE(Take(I::ARDY));
  ASSERT_EQ(got.size(), 40u);
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i], i + 1);
  EXPECT_EQ(i2c.Problems().size(), 1u) << "a full receive FIFO loses nothing";
}

TEST_F(I2cFifo, ThresholdsSetHowManyBytesEachFlagStandsFor) {
  using I = I2cController;
  // XTRSH 3 and RTRSH 3: XRDY for room for 4 bytes, RRDY for 4 received; fewer at the end of a
  // transaction: XDR and RDR.
  W16(I::BUF, I::XTRSH.Of(3) | I::RTRSH.Of(3));
  Begin(0x50, 3, true);
  EXPECT_EQ(R16(I::STAT) & (I::XRDY | I::XDR), I::XDR) << "three to write: fewer than four";
  for (uint8_t b : {1, 2, 3})
    WData(b);
  ASSERT_TRUE(Take(I::ARDY));
  W16(I::STAT, 0xFFFF);
  Begin(0x50, 6, true);
  EXPECT_EQ(R16(I::STAT) & (I::XRDY | I::XDR), I::XRDY);
  for (uint8_t b : {4, 5, 6, 7})
    WData(b);
  EXPECT_TRUE(R16(I::STAT) & I::XDR) << "two still to write";
  WData(8);
  WData(9);
  ASSERT_TRUE(Take(I::ARDY));
  EXPECT_EQ(sink.taken, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  W16(I::STAT, 0xFFFF);

  Begin(0x50, 6, false);
  ASSERT_TRUE(Take(I::RRDY));
  EXPECT_EQ(I::RXSTAT.Get(BufStat()), 4u);
  for (int i = 0; i < 4; ++i)
    RData();
  ASSERT_TRUE(Take(I::RDR));
  EXPECT_EQ(I::RXSTAT.Get(BufStat()), 2u);
  EXPECT_EQ(RData(), 5);
  EXPECT_EQ(RData(), 6);

  // The clear bits empty the FIFOs, and read 0.
  Begin(0x50, 4, true);
  WData(7);
  WData(8);
  W16(I::BUF, R16(I::BUF) | I::TXFIFO_CLR.Mask());
  EXPECT_EQ(I::TXSTAT.Get(BufStat()), 4u) << "the cleared bytes are to be written again";
  EXPECT_EQ(R16(I::BUF), I::XTRSH.Of(3) | I::RTRSH.Of(3));
}

TEST(PmicModel, CardDetectAndSupplies) {
  Pmic pmic;
  EXPECT_EQ(pmic.Register(0x499B), 0xA1);
  EXPECT_FALSE(pmic.SlotSupplyOn3V0());
  struct Case {
    uint8_t stored;
    bool inserted;
    uint8_t read;
  };
  for (auto c : {Case{0x00, true, 0x00}, Case{0xFE, true, 0xFE}, Case{0x00, false, 0x01},
                 Case{0xFF, false, 0xFF}, Case{0xFF, true, 0xFE}}) {
    pmic.SetRegister(Pmic::CARD_DETECT, c.stored);
    pmic.SetCardInserted(c.inserted);
    EXPECT_EQ(pmic.Register(Pmic::CARD_DETECT), c.read);
  }
  pmic.SetRegister(Pmic::SLOT_SUPPLY_VOLTAGE, 0x15);
  pmic.SetRegister(Pmic::SLOT_SUPPLY_STATE, 0xE0);
  EXPECT_FALSE(pmic.SlotSupplyOn3V0());
  pmic.SetRegister(Pmic::SLOT_SUPPLY_STATE, 0xE1);
  EXPECT_TRUE(pmic.SlotSupplyOn3V0());
  pmic.SetRegister(Pmic::SLOT_SUPPLY_VOLTAGE, 0x16);
  EXPECT_FALSE(pmic.SlotSupplyOn3V0());

  EXPECT_FALSE(pmic.Start(0x4A, false));
  pmic.faults().silent = true;
  EXPECT_FALSE(pmic.Start(0x48, false));
}

} // namespace

// The SD card and MMCHS models on their own: the register semantics the driver relies on and the
// card behaviour of the SD physical layer, checked against the standard's encodings.
#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "Base/Bus.h"
#include "Base/Clock.h"
#include "Common/CardRegisters.h"
#include "Common/TempFile.h"
#include "Soc/Mmchs.h"
#include "Soc/SdCard.h"

namespace vb {
namespace {

using test::CardField;
using test::Cid;
using test::Csd;

// The initialization stream as the controller sends it.
constexpr uint64_t kStreamClocks = Mmchs::InitStreamClocks;

// The CRC7 field of a CID or CSD, recomputed from bits 127:8.
uint8_t RegisterCrc(const std::array<uint32_t, 4>& reg) {
  std::array<uint8_t, 15> bytes{};
  for (unsigned i = 0; i < 15; ++i)
    bytes[i] = static_cast<uint8_t>(CardField(reg, 127 - 8 * i, 120 - 8 * i));
  return SdCard::Crc7(bytes);
}

// Capacity as a host computes it from the CSD.
uint64_t CsdCapacity(const std::array<uint32_t, 4>& reg) {
  if (CardField(reg, Csd::Structure) == 1)
    return (uint64_t{CardField(reg, Csd::CSizeV2)} + 1) * 512 * 1024;
  return ((uint64_t{CardField(reg, Csd::CSizeV1)} + 1) << (CardField(reg, Csd::CSizeMultV1) + 2))
         << CardField(reg, Csd::ReadBlLen);
}

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  std::mt19937 rng(seed);
  for (auto& b : out)
    b = static_cast<uint8_t>(rng());
  return out;
}

TEST(SdCardEncoding, Crc7MatchesTheCommandCrcsOfTheStandard) {
  // CMD0, CMD8 with 0x1AA and CMD17 with address 0 end in the bytes 0x95, 0x87 and 0x55.
  struct Case {
    std::array<uint8_t, 5> frame;
    uint8_t crcByte;
  } cases[] = {
      {{0x40, 0, 0, 0, 0}, 0x95}, {{0x48, 0, 0, 0x01, 0xAA}, 0x87}, {{0x51, 0, 0, 0, 0}, 0x55}};
  for (const Case& c : cases)
    EXPECT_EQ((SdCard::Crc7(c.frame) << 1) | 1, c.crcByte);
}

TEST(SdCardEncoding, CsdDescribesTheImageCapacity) {
  struct Case {
    uint64_t imageBytes;
    std::optional<CardKind> kind;
    unsigned structure;
    uint64_t capacity; // what the CSD says
  } cases[] = {
      {64 * 1024, std::nullopt, 0, 64 * 1024},
      {8 << 20, std::nullopt, 0, 8 << 20},
      {(3 << 20) + 512, std::nullopt, 0, 3 << 20}, // the tail block has no C_SIZE of its own
      {2 << 20, CardKind::HighCapacity, 1, 2 << 20},
      {(5 << 19) + 4096, CardKind::HighCapacity, 1, 5 << 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.imageBytes);
    SdCard card;
    CardOptions options;
    options.kind = c.kind;
    card.AttachMemory(std::vector<uint8_t>(c.imageBytes), options);
    auto csd = card.Csd();
    EXPECT_EQ(CardField(csd, Csd::Structure), c.structure);
    EXPECT_EQ(CsdCapacity(csd), c.capacity);
    EXPECT_EQ(card.CapacityBytes(), c.capacity);
    EXPECT_EQ(CardField(csd, Csd::TranSpeed), 0x32u); // 25 Mbit/s
    EXPECT_EQ(CardField(csd, Csd::ReadBlLen),
              c.structure == 1 ? 9u : CardField(csd, Csd::WriteBlLen));
    EXPECT_EQ(CardField(csd, Csd::Crc), RegisterCrc(csd));
    EXPECT_EQ(CardField(csd, Csd::End), 1u);
  }
}

TEST(SdCardEncoding, CidCarriesTheIdentityAndTranSpeedIsSettable) {
  SdCard card;
  CardOptions options;
  options.identity = {0x42, "XY", "ABCDE", 0x23, 0xDEADBEEF, 2019, 11};
  card.AttachMemory(std::vector<uint8_t>(1 << 20), options);
  auto cid = card.Cid();
  EXPECT_EQ(CardField(cid, Cid::Mid), 0x42u);
  EXPECT_EQ(CardField(cid, Cid::Oid), (uint32_t{'X'} << 8) | 'Y');
  std::string name;
  for (unsigned i = 0; i < 5; ++i)
    name += static_cast<char>(CardField(cid, Cid::Pnm.high - 8 * i, Cid::Pnm.high - 7 - 8 * i));
  EXPECT_EQ(name, "ABCDE");
  EXPECT_EQ(CardField(cid, Cid::Prv), 0x23u);
  EXPECT_EQ(CardField(cid, Cid::Psn), 0xDEADBEEFu);
  EXPECT_EQ(CardField(cid, Cid::MdtYear), 19u);
  EXPECT_EQ(CardField(cid, Cid::MdtMonth), 11u);
  EXPECT_EQ(CardField(cid, Cid::Crc), RegisterCrc(cid));

  card.SetTranSpeed(0x5A);
  EXPECT_EQ(CardField(card.Csd(), Csd::TranSpeed), 0x5Au);
  EXPECT_EQ(CardField(card.Csd(), Csd::Crc), RegisterCrc(card.Csd()));
  EXPECT_EQ(card.MaxClockHz(), 50'000'000u);
}

// A card with power and the initialization stream, driven command by command.
class CardFixture : public ::testing::Test {
protected:
  void Insert(CardOptions options = {}, size_t bytes = 1 << 20) {
    contents_ = Pattern(bytes, 7);
    card_.AttachMemory(contents_, options);
    card_.SetBusPower(true);
    card_.InitializationStream(kStreamClocks, 0, 0);
  }
  CardResponse Cmd(unsigned index, uint32_t argument = 0) {
    return card_.Command(index, argument, SdCard::IdentificationClockHz, nowNs_);
  }
  CardResponse App(unsigned index, uint32_t argument, uint16_t rca = 0) {
    EXPECT_EQ(Cmd(55, uint32_t{rca} << 16).length, CardResponse::Length::Short);
    return Cmd(index, argument);
  }
  // Idle to transfer state; returns the RCA.
  uint16_t ToTransfer(uint32_t hcs = SdCard::OCR_CCS) {
    EXPECT_EQ(Cmd(8, 0x1AA).value, 0x1AAu);
    for (int i = 0; i < 10 && card_.State() == CardState::Idle; ++i)
      App(41, SdCard::OCR_VOLTAGE_WINDOW | hcs);
    EXPECT_EQ(Cmd(2).length, CardResponse::Length::Long);
    uint16_t rca = static_cast<uint16_t>(Cmd(3).value >> 16);
    EXPECT_EQ(Cmd(7, uint32_t{rca} << 16).length, CardResponse::Length::Short);
    EXPECT_EQ(card_.State(), CardState::Transfer);
    return rca;
  }
  static unsigned StateOf(const CardResponse& r) { return (r.value >> 9) & 0xF; }

  SdCard card_;
  std::vector<uint8_t> contents_;
  uint64_t nowNs_ = 0; // when Cmd's commands come
};

// Power-up as the SD physical layer has it: the card takes its first command only 1 ms after
// its supply reached its level and after 74 start-up clocks (those of the initialization stream
// that came while it was powered and reachable); until then it answers nothing, and the first
// command that came too early is named.
TEST_F(CardFixture, StartsUpAfterItsSupplyAndItsStartupClocks) {
  constexpr uint64_t us = 1000;
  struct Stream {
    uint64_t fromUs, toUs;
    bool busPower = true;
  };
  struct Case {
    const char* what;
    std::vector<Stream> streams;
    bool cellsPowered;
    uint64_t commandUs;
    bool answers;
    const char* named;       // "" for nothing
    uint64_t insertedUs = 0; // into the slot, whose supply came on at 0
  } cases[] = {
      {"as the driver does it", {{1000, 1200}}, true, 1300, true, ""},
      {"the command 800 us after the supply's level",
       {{500, 700}},
       true,
       1000,
       false,
       "CMD8 SEND_IF_COND came to the card 800 us after its supply reached its level, before the "
       "1 ms it needs to start up"},
      {"no initialization stream",
       {},
       true,
       2000,
       false,
       "CMD8 SEND_IF_COND came to the card after 0 of the 74 start-up clocks it needs (the "
       "initialization stream, MMCHS_CON INIT)"},
      {"half the stream during the supply's ramp",
       {{100, 300}},
       true,
       2000,
       false,
       "after 40 of the 74 start-up clocks"},
      {"that stream and one more", {{100, 300}, {400, 600}}, true, 2000, true, ""},
      {"the stream without bus power", {{1000, 1200, false}}, true, 2000, false, "after 0 of"},
      {"the slot's I/O cells off: nothing reaches the card",
       {{1000, 1200}},
       false,
       2000,
       false,
       ""},
      {"inserted into the powered slot, the command 500 us later",
       {{5100, 5300}},
       true,
       5500,
       false,
       "500 us after its supply reached its level",
       5000},
      {"inserted into the powered slot, the command 1.2 ms later",
       {{5100, 5300}},
       true,
       6200,
       true,
       "",
       5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SdCard card;
    VirtualClock clock;
    card.SetClock(&clock);
    bool cells = c.cellsPowered;
    card.SetSignalPath([&cells] { return cells; });
    card.SupplyChanged(false, 0, 0);
    card.SupplyChanged(true, 0, 200 * us); // a 200 us ramp
    clock.Advance(c.insertedUs * us);
    card.AttachMemory(Pattern(1 << 20, 2));
    for (const Stream& stream : c.streams) {
      card.SetBusPower(stream.busPower);
      card.InitializationStream(kStreamClocks, stream.fromUs * us, stream.toUs * us);
    }
    card.SetBusPower(true);
    const CardResponse r = card.Command(8, 0x1AA, 400'000, c.commandUs * us);
    EXPECT_EQ(r.length == CardResponse::Length::Short, c.answers);
    if (*c.named == '\0') {
      EXPECT_TRUE(card.Problems().empty()) << card.Problems().front();
    } else {
      ASSERT_EQ(card.Problems().size(), 1u);
      EXPECT_NE(card.Problems()[0].find(c.named), std::string::npos) << card.Problems()[0];
    }
  }
}

// The card forgets its state only when its supply has stayed off for 1 ms; a shorter
// interruption, or the controller's bus power cycled, finds it where it was.
TEST_F(CardFixture, ResetsOnlyAfterItsSupplyWasOffLongEnough) {
  constexpr uint64_t us = 1000;
  struct Case {
    const char* what;
    uint64_t offUs; // how long the supply is off; 0: the bus power is cycled instead
    bool kept;
  } cases[] = {
      {"supply off for 500 us", 500, true},
      {"supply off for 999 us", 999, true},
      {"supply off for 1 ms", 1000, false},
      {"bus power cycled, supply on", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Insert();
    card_.SupplyChanged(false, 0, 0);
    card_.SupplyChanged(true, 0, 0);
    card_.InitializationStream(kStreamClocks, 1000 * us, 1200 * us);
    nowNs_ = 2000 * us;
    const uint16_t rca = ToTransfer(0);
    const uint64_t off = 10'000 * us;
    if (c.offUs > 0) {
      card_.SupplyChanged(false, off, off);
      const uint64_t on = off + c.offUs * us;
      card_.SupplyChanged(true, on, on + 200 * us);
    } else {
      card_.SetBusPower(false);
      card_.SetBusPower(true);
    }
    const uint64_t later = off + 5000 * us;
    const CardResponse status = card_.Command(13, uint32_t{rca} << 16, 400'000, later);
    EXPECT_EQ(status.length == CardResponse::Length::Short, c.kept);
    EXPECT_EQ(card_.State(), c.kept ? CardState::Transfer : CardState::Idle);
    EXPECT_EQ(card_.Initialized(), c.kept) << "start-up clocks needed again after a reset";
  }
}

TEST_F(CardFixture, OperatingConditionsFollowTheStandard) {
  struct Case {
    const char* what;
    std::optional<CardKind> kind;
    bool physicalLayer1;
    bool sendCmd8;
    uint32_t acmd41;
    bool ready; // after the busy answers
    uint32_t ocr;
  } cases[] = {
      {"SDSC, no HCS", CardKind::StandardCapacity, false, true, 0x00FF8000, true, 0x80FF8000},
      {"SDHC with CMD8 and HCS", CardKind::HighCapacity, false, true, 0x40FF8000, true, 0xC0FF8000},
      {"SDHC without HCS stays busy", CardKind::HighCapacity, false, true, 0x00FF8000, false,
       0x00FF8000},
      {"SDHC without CMD8 stays busy", CardKind::HighCapacity, false, false, 0x40FF8000, false,
       0x00FF8000},
      {"version 1 card", CardKind::StandardCapacity, true, false, 0x00FF8000, true, 0x80FF8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CardOptions options;
    options.kind = c.kind;
    options.physicalLayer1 = c.physicalLayer1;
    options.busyAnswers = 2;
    Insert(options);
    if (c.sendCmd8) {
      ASSERT_EQ(Cmd(8, 0x1AA).value, 0x1AAu);
    }
    for (unsigned round = 0; round < 2; ++round) {
      CardResponse r = App(41, c.acmd41);
      EXPECT_FALSE(r.crcValid);
      EXPECT_EQ(r.index, 0x3F);
      EXPECT_EQ(r.value, 0x00FF8000u) << "busy answer " << round;
    }
    EXPECT_EQ(App(41, c.acmd41).value, c.ocr);
    EXPECT_EQ(card_.State() == CardState::Ready, c.ready);
  }

  Insert();
  EXPECT_EQ(App(41, 0).value, 0x00FF8000u) << "inquiry";
  EXPECT_EQ(card_.State(), CardState::Idle);
  EXPECT_EQ(App(41, 0x00000080).length, CardResponse::Length::None) << "no common voltage";
  EXPECT_EQ(card_.State(), CardState::Inactive);
  EXPECT_EQ(Cmd(0).length, CardResponse::Length::None);
  EXPECT_EQ(card_.State(), CardState::Inactive) << "CMD0 does not leave the inactive state";
}

TEST_F(CardFixture, Cmd8EchoesAndStaysSilentForOtherVoltages) {
  Insert();
  CardResponse r = Cmd(8, 0x1A5);
  EXPECT_EQ(r.index, 8);
  EXPECT_EQ(r.value, 0x1A5u);
  EXPECT_EQ(Cmd(8, 0x2AA).length, CardResponse::Length::None);

  CardOptions v1;
  v1.physicalLayer1 = true;
  Insert(v1);
  EXPECT_EQ(Cmd(8, 0x1AA).length, CardResponse::Length::None);
  // The illegal command shows in the next response, once.
  EXPECT_TRUE(App(41, 0x00FF8000).length == CardResponse::Length::Short);
  Insert(v1);
  Cmd(8, 0x1AA);
  EXPECT_TRUE(Cmd(55).value & SdCard::ILLEGAL_COMMAND);
  EXPECT_FALSE(Cmd(55).value & SdCard::ILLEGAL_COMMAND);
}

TEST_F(CardFixture, AddressedCommandsHonourTheRelativeAddress) {
  CardOptions options;
  options.firstRca = 0x1234;
  Insert(options);
  ASSERT_EQ(Cmd(8, 0x1AA).value, 0x1AAu);
  for (int i = 0; i < 3; ++i)
    App(41, 0x40FF8000);
  ASSERT_EQ(card_.State(), CardState::Ready);
  EXPECT_EQ(Cmd(3).length, CardResponse::Length::None) << "CMD3 before CMD2 is illegal";
  CardResponse cid = Cmd(2);
  EXPECT_EQ(cid.words, card_.Cid());
  CardResponse r6 = Cmd(3);
  EXPECT_EQ(r6.value >> 16, 0x1234u);
  EXPECT_EQ((r6.value >> 9) & 0xF, 2u) << "R6 shows the identification state it was sent in";
  EXPECT_EQ(r6.value & 0x4000, 0x4000u) << "the illegal CMD3 shows in R6 bit 14";
  EXPECT_EQ(card_.State(), CardState::StandBy);

  EXPECT_EQ(Cmd(9, 0x43210000).length, CardResponse::Length::None) << "another card's CSD";
  EXPECT_EQ(Cmd(13, 0x43210000).length, CardResponse::Length::None);
  EXPECT_EQ(Cmd(55, 0x43210000).length, CardResponse::Length::None);
  EXPECT_EQ(Cmd(9, 0x12340000).words, card_.Csd());
  EXPECT_EQ(StateOf(Cmd(13, 0x12340000)), 3u);
  EXPECT_EQ(StateOf(Cmd(7, 0x12340000)), 3u) << "R1b of CMD7 shows stand-by";
  EXPECT_EQ(card_.State(), CardState::Transfer);
  EXPECT_EQ(Cmd(7, 0).length, CardResponse::Length::None) << "deselect";
  EXPECT_EQ(card_.State(), CardState::StandBy);
  EXPECT_EQ(Cmd(3).value >> 16, 0x2345u) << "a new address on request";
}

TEST_F(CardFixture, BusWidthAndResetToIdle) {
  Insert();
  uint16_t rca = ToTransfer();
  EXPECT_EQ(App(6, 2, rca).value & SdCard::APP_CMD, SdCard::APP_CMD);
  EXPECT_EQ(card_.BusWidth(), 4u);
  EXPECT_EQ(Cmd(6, 2).length, CardResponse::Length::None) << "CMD6 without CMD55 is not ACMD6";
  EXPECT_EQ(card_.BusWidth(), 4u);
  Cmd(0);
  EXPECT_EQ(card_.State(), CardState::Idle);
  EXPECT_EQ(card_.BusWidth(), 1u);
  EXPECT_EQ(card_.Rca(), 0u);
}

TEST_F(CardFixture, DataCommandsUseTheCardsAddressing) {
  struct Case {
    CardKind kind;
    uint32_t argument;
    uint32_t error;
    uint64_t offset;
  } cases[] = {
      {CardKind::StandardCapacity, 3 * 512, 0, 3 * 512},
      {CardKind::StandardCapacity, 3 * 512 + 4, SdCard::ADDRESS_ERROR, 0},
      {CardKind::StandardCapacity, (1 << 20) - 512, 0, (1 << 20) - 512},
      {CardKind::StandardCapacity, 1 << 20, SdCard::OUT_OF_RANGE, 0},
      {CardKind::HighCapacity, 3, 0, 3 * 512},
      {CardKind::HighCapacity, 2047, 0, 2047 * 512},
      {CardKind::HighCapacity, 2048, SdCard::OUT_OF_RANGE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    CardOptions options;
    options.kind = c.kind;
    Insert(options);
    ToTransfer();
    CardResponse r = Cmd(17, c.argument);
    EXPECT_EQ(r.value & (SdCard::ADDRESS_ERROR | SdCard::OUT_OF_RANGE), c.error);
    EXPECT_EQ(StateOf(r), 4u);
    ASSERT_EQ(card_.HasReadData(), c.error == 0);
    if (c.error == 0) {
      std::vector<uint8_t> block = card_.TakeReadBlock();
      EXPECT_EQ(block, std::vector<uint8_t>(contents_.begin() + long(c.offset),
                                            contents_.begin() + long(c.offset) + 512));
      EXPECT_EQ(card_.State(), CardState::Transfer);
    }
    EXPECT_EQ(Cmd(24, c.argument).value & (SdCard::ADDRESS_ERROR | SdCard::OUT_OF_RANGE), c.error);
    EXPECT_EQ(card_.AcceptsWriteData(), c.error == 0);
  }
}

TEST(SdCardImage, WritesChangeExactlyTheBlocksWritten) {
  std::vector<uint8_t> original = Pattern(64 * 1024, 3);
  test::TempFile file(original);
  SdCard card;
  card.Attach(file.path());
  card.SetBusPower(true);
  card.InitializationStream(kStreamClocks, 0, 0);
  card.Command(8, 0x1AA);
  for (int i = 0; i < 5 && card.State() == CardState::Idle; ++i) {
    card.Command(55, 0);
    card.Command(41, 0x00FF8000);
  }
  card.Command(2, 0);
  uint32_t rca = card.Command(3, 0).value & 0xFFFF0000;
  card.Command(7, rca);
  ASSERT_EQ(card.State(), CardState::Transfer);

  std::vector<uint8_t> block = Pattern(512, 9);
  card.Command(24, 7 * 512);
  ASSERT_TRUE(card.ReceiveWriteBlock(block));
  std::vector<uint8_t> expected = original;
  std::copy(block.begin(), block.end(), expected.begin() + 7 * 512);
  EXPECT_EQ(file.Read(), expected);
  EXPECT_EQ(card.ReadContents(0, card.CapacityBytes()),
            std::vector<uint8_t>(expected.begin(), expected.begin() + card.CapacityBytes()));

  // A read-only attach leaves the file alone and reports the failed block.
  SdCard readOnly;
  readOnly.Attach(file.path(), {}, false);
  readOnly.SetBusPower(true);
  readOnly.InitializationStream(kStreamClocks, 0, 0);
  readOnly.Command(8, 0x1AA);
  for (int i = 0; i < 5 && readOnly.State() == CardState::Idle; ++i) {
    readOnly.Command(55, 0);
    readOnly.Command(41, 0x00FF8000);
  }
  readOnly.Command(2, 0);
  rca = readOnly.Command(3, 0).value & 0xFFFF0000;
  readOnly.Command(7, rca);
  readOnly.Command(24, 0);
  EXPECT_FALSE(readOnly.ReceiveWriteBlock(Pattern(512, 10)));
  EXPECT_TRUE(readOnly.Command(13, rca).value & SdCard::ERROR);
  EXPECT_EQ(file.Read(), expected);
}

TEST(SdCardImage, RefusesMissingAndTinyImages) {
  SdCard card;
  try {
    card.Attach("/nonexistent/card.img");
    FAIL() << "attached a missing file";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no such card image: /nonexistent/card.img"),
              std::string::npos);
  }
  test::TempFile tiny(std::vector<uint8_t>(1024));
  EXPECT_THROW(card.Attach(tiny.path()), std::runtime_error);
  EXPECT_FALSE(card.Present());
  CardOptions high;
  high.kind = CardKind::HighCapacity;
  EXPECT_THROW(card.AttachMemory(std::vector<uint8_t>(256 * 1024), high), std::runtime_error);
}

// The card as a host leaves it after identification: selected, in the transfer state.
uint32_t SelectCard(SdCard& card) {
  card.SetBusPower(true);
  card.InitializationStream(kStreamClocks, 0, 0);
  card.Command(8, 0x1AA);
  for (int i = 0; i < 5 && card.State() == CardState::Idle; ++i) {
    card.Command(55, 0);
    card.Command(41, 0x40FF8000);
  }
  card.Command(2, 0);
  const uint32_t rca = card.Command(3, 0).value & 0xFFFF0000;
  card.Command(7, rca);
  return rca;
}

// Sparse files: the card reads and writes the blocks it is asked for and nothing else, so its
// size costs nothing.
TEST(SdCardImage, ServesAnySizeUpToTheLargestACsdStates) {
  struct Case {
    uint64_t fileBytes, capacity;
  } cases[] = {
      {64ull << 30, 64ull << 30},
      {SdCard::MaxHighCapacity, SdCard::MaxHighCapacity},
      {SdCard::MaxHighCapacity + (5ull << 30), SdCard::MaxHighCapacity}, // the rest unused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileBytes);
    test::TempFile file(std::vector<uint8_t>{});
    std::filesystem::resize_file(file.path(), c.fileBytes);
    SdCard card;
    card.Attach(file.path());
    EXPECT_EQ(card.Kind(), CardKind::HighCapacity);
    EXPECT_EQ(card.CapacityBytes(), c.capacity);
    EXPECT_EQ(CsdCapacity(card.Csd()), c.capacity);
    ASSERT_NE(SelectCard(card), 0u);
    ASSERT_EQ(card.State(), CardState::Transfer);
    // The last block, by its block address.
    const uint32_t last = static_cast<uint32_t>(c.capacity / 512 - 1);
    const std::vector<uint8_t> block = Pattern(512, last);
    card.Command(24, last);
    ASSERT_TRUE(card.ReceiveWriteBlock(block));
    card.Settle(card.BusyUntilNs()); // programmed
    card.Command(17, last);
    EXPECT_EQ(card.TakeReadBlock(), block);
    EXPECT_EQ(card.ReadContents(c.capacity - 512, 512), block);
    std::ifstream in(file.path(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(c.capacity - 512));
    std::vector<uint8_t> onDisk(512);
    in.read(reinterpret_cast<char*>(onDisk.data()), 512);
    EXPECT_EQ(onDisk, block) << "the write is in the file as soon as the card took it";
    EXPECT_EQ(std::filesystem::file_size(file.path()), c.fileBytes);
  }
}

TEST(SdCardImage, RefusesWhatIsNotARegularFile) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("vb-mmc-model-dir-" + std::to_string(::getpid()));
  std::filesystem::create_directory(folder);
  struct Case {
    std::filesystem::path path;
    const char* kind;
  } cases[] = {{folder, "(a directory)"}, {"/dev/zero", "(a character device)"}};
  for (const Case& c : cases) {
    SdCard card;
    try {
      card.Attach(c.path);
      ADD_FAILURE() << "attached " << c.path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "card image " + c.path.string() + ": not a regular file " + c.kind);
    }
    EXPECT_FALSE(card.Present());
  }
  std::filesystem::remove(folder);
}

// The controller with a card, brought to the point where commands reach the card.
// The controller with a card on a bus of its own, brought to the point where commands reach the
// card. Every access takes its time on the interconnect, as on the board, so that polls see the
// card's bus progress.
class MmchsFixture : public ::testing::Test {
protected:
  MmchsFixture() : mmchs_(clock_, card_) {
    bus_.SetClock(&clock_, 250);
    bus_.Map("MMCHS 1", Mmchs::Base, Mmchs::Size, mmchs_);
    contents_ = Pattern(1 << 20, 5);
    card_.AttachMemory(contents_);
  }
  uint32_t R(uint32_t offset) { return bus_.Read(Mmchs::Base + offset, 4); }
  void W(uint32_t offset, uint32_t value) { bus_.Write(Mmchs::Base + offset, 4, value); }
  // Polls MMCHS_STAT as a driver would until one of `flags` or an error shows, for at most
  // 200000 reads (50 ms of board time); what the last read showed.
  uint32_t WaitFor(uint32_t flags) {
    uint32_t stat = 0;
    for (int i = 0; i < 200'000; ++i)
      if ((stat = R(Mmchs::STAT)) & (flags | Mmchs::ERRI.Mask()))
        break;
    return stat;
  }
  void StartClock(unsigned clkd = 240) {
    W(Mmchs::SYSCTL, 1 | (clkd << 6));
    while (!(R(Mmchs::SYSCTL) & Mmchs::ICS.Mask())) {
    }
    W(Mmchs::SYSCTL, R(Mmchs::SYSCTL) | Mmchs::CEN.Mask());
  }
  void BringUp() {
    W(Mmchs::CAPA, 0x06000000);
    W(Mmchs::HCTL, 0xD00);
    StartClock();
    W(Mmchs::IE, 0xFFFFFFFF);
    W(Mmchs::CON, 0x2);
    W(Mmchs::CMD, 0);
    WaitFor(Mmchs::CC.Mask());
    W(Mmchs::CON, 0);
    W(Mmchs::STAT, 0xFFFFFFFF);
  }
  // Issues a command and waits for its completion (or a stray transfer complete).
  uint32_t Command(unsigned index, uint32_t argument, uint32_t flags) {
    W(Mmchs::STAT, 0xFFFFFFFF);
    W(Mmchs::BLK, 0x200);
    W(Mmchs::ARG, argument);
    W(Mmchs::CMD, (index << 24) | flags);
    return WaitFor(Mmchs::CC.Mask() | Mmchs::TC.Mask());
  }
  static constexpr uint32_t R1 = 0x001A0000, R2 = 0x00090000, R3 = 0x00020000;
  // CMD24 to block 0 with every word `word`: what MMCHS_STAT shows once the write has ended (0
  // when the buffer never opened).
  uint32_t WriteBlock(uint32_t word) {
    W(Mmchs::STAT, 0xFFFFFFFF);
    W(Mmchs::BLK, 0x200);
    W(Mmchs::ARG, 0);
    W(Mmchs::CMD, 24u << 24 | R1 | (1u << 21));
    if (!(WaitFor(Mmchs::BWR.Mask()) & Mmchs::BWR.Mask()))
      return 0;
    for (int i = 0; i < 128; ++i)
      W(Mmchs::DATA, word);
    return WaitFor(Mmchs::TC.Mask());
  }
  // To the transfer state, then to the 24 MHz the card's TRAN_SPEED allows.
  uint16_t ToTransfer() {
    Command(8, 0x1AA, R1);
    for (int i = 0; i < 5 && card_.State() == CardState::Idle; ++i) {
      Command(55, 0, R1);
      Command(41, 0x00FF8000, R3);
    }
    Command(2, 0, R2);
    Command(3, 0, R1);
    uint16_t rca = static_cast<uint16_t>(R(Mmchs::RSP10) >> 16);
    Command(7, uint32_t{rca} << 16, R1);
    W(Mmchs::SYSCTL, R(Mmchs::SYSCTL) & ~Mmchs::CEN.Mask());
    StartClock(4);
    // The data time-out a driver programs: 2^27 card clocks, longer than any busy.
    W(Mmchs::SYSCTL, R(Mmchs::SYSCTL) | (0xEu << 16));
    return rca;
  }

  VirtualClock clock_;
  Bus bus_;
  SdCard card_;
  Mmchs mmchs_;
  std::vector<uint8_t> contents_;
};

TEST_F(MmchsFixture, TakesOnlyWordAccessesToItsOwnRegisters) {
  const uint32_t base = Mmchs::Base;
  EXPECT_THROW(bus_.Read(base + Mmchs::STAT, 2), BusFault);
  EXPECT_THROW(bus_.Write(base + Mmchs::CMD, 1, 0), BusFault);
  EXPECT_THROW(bus_.Read(base + 0x100, 4), BusFault) << "reserved: no register there";
  EXPECT_THROW(bus_.Write(base + 0x244, 4, 0), BusFault) << "reserved: no register there";
  EXPECT_EQ(R(Mmchs::SYSSTATUS), 1u) << "reset done after power-up";
}

TEST_F(MmchsFixture, StatusFlagsNeedTheirEnableAndClearByWritingOne) {
  BringUp();
  W(Mmchs::IE, 0x1); // command complete only
  EXPECT_EQ(Command(8, 0x1AA, R1), Mmchs::CC.Mask());
  // A command nobody answers raises CTO; masked, it is nowhere.
  EXPECT_EQ(Command(9, 0x00010000, R2), 0u);
  W(Mmchs::IE, 0x307F0033);
  uint32_t stat = Command(9, 0x00010000, R2);
  EXPECT_EQ(stat, Mmchs::CTO.Mask() | Mmchs::ERRI.Mask());
  W(Mmchs::STAT, Mmchs::ERRI.Mask()); // the summary bit is not a flag of its own
  EXPECT_EQ(R(Mmchs::STAT), Mmchs::CTO.Mask() | Mmchs::ERRI.Mask());
  W(Mmchs::STAT, Mmchs::CTO.Mask());
  EXPECT_EQ(R(Mmchs::STAT), 0u);
}

// The controller's resets and its clock settle in board time, whether or not anyone polls:
// reads do not make them shorter, a wait by stall alone sees them done.
TEST_F(MmchsFixture, ResetsCompleteInTheirTimeAndSelfClear) {
  BringUp();
  ASSERT_TRUE(card_.Initialized());
  W(Mmchs::SYSCONFIG, 0x2);
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(R(Mmchs::SYSSTATUS), 0u) << "read " << i << ": polls do not end the reset";
  EXPECT_EQ(R(Mmchs::SYSCONFIG) & 0x2, 0x2u);
  EXPECT_EQ(R(Mmchs::HCTL), 0u) << "soft reset clears the registers";
  EXPECT_TRUE(card_.Initialized()) << "bus power off leaves the card its own supply";
  clock_.Advance(10'000);
  EXPECT_EQ(R(Mmchs::SYSSTATUS), 1u);
  EXPECT_EQ(R(Mmchs::SYSCONFIG), 0u);

  // A driver that stalls and never polls: one read after the reset's time sees it done.
  W(Mmchs::SYSCONFIG, 0x2);
  clock_.Advance(1'000'000);
  EXPECT_EQ(R(Mmchs::SYSSTATUS), 1u);

  BringUp();
  W(Mmchs::SYSCONFIG, 0x4);
  W(Mmchs::SYSCTL, Mmchs::SRA.Mask());
  EXPECT_EQ(R(Mmchs::SYSCTL) & Mmchs::SRA.Mask(), Mmchs::SRA.Mask());
  clock_.Advance(10'000);
  EXPECT_EQ(R(Mmchs::SYSCTL), 0u);
  EXPECT_EQ(R(Mmchs::SYSCONFIG), 0x4u) << "SRA keeps SYSCONFIG";
  EXPECT_EQ(R(Mmchs::IE), 0u);

  BringUp();
  EXPECT_EQ(Command(8, 0x1AA, R1), Mmchs::CC.Mask());
  W(Mmchs::SYSCTL, R(Mmchs::SYSCTL) | Mmchs::SRC.Mask());
  EXPECT_EQ(R(Mmchs::SYSCTL) & Mmchs::SRC.Mask(), Mmchs::SRC.Mask());
  clock_.Advance(1'000);
  EXPECT_EQ(R(Mmchs::STAT), 0u) << "SRC cleared command complete when it ended, unread";
  EXPECT_EQ(R(Mmchs::SYSCTL) & Mmchs::SRC.Mask(), 0u);
  EXPECT_TRUE(mmchs_.Problems().empty());

  mmchs_.faults().resetLinesNeverComplete = true;
  mmchs_.faults().softResetNeverCompletes = true;
  W(Mmchs::SYSCTL, R(Mmchs::SYSCTL) | Mmchs::SRC.Mask());
  W(Mmchs::SYSCONFIG, 0x2);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(R(Mmchs::SYSSTATUS), 0u);
  }
  clock_.Advance(10'000'000'000);
  EXPECT_EQ(R(Mmchs::SYSSTATUS), 0u) << "time does not help a broken reset";
}

TEST_F(MmchsFixture, ClockSettlesAfterEachDivisorChange) {
  W(Mmchs::SYSCTL, 240 << 6);
  EXPECT_EQ(R(Mmchs::SYSCTL) & Mmchs::ICS.Mask(), 0u) << "no internal clock without ICE";
  W(Mmchs::SYSCTL, 1 | (240 << 6));
  EXPECT_EQ(R(Mmchs::SYSCTL) & Mmchs::ICS.Mask(), 0u);
  clock_.Advance(1'000);
  EXPECT_EQ(R(Mmchs::SYSCTL) & Mmchs::ICS.Mask(), Mmchs::ICS.Mask());
  W(Mmchs::SYSCTL, 1 | (240 << 6) | 4 | (0xE << 16)); // DTO alone: no new settling
  EXPECT_EQ(R(Mmchs::SYSCTL) & Mmchs::ICS.Mask(), Mmchs::ICS.Mask());
  EXPECT_EQ(mmchs_.CardClockHz(), 400'000u);
  W(Mmchs::SYSCTL, 1 | (240 << 6));
  W(Mmchs::SYSCTL, 1 | (4 << 6) | 4);
  EXPECT_EQ(mmchs_.CardClockHz(), 0u) << "settling";
  clock_.Advance(1'000);
  EXPECT_EQ(mmchs_.CardClockHz(), 24'000'000u);
  EXPECT_TRUE(mmchs_.Problems().empty()) << "the divisor changed with the card clock off";

  mmchs_.faults().clockNeverStable = true;
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(R(Mmchs::SYSCTL) & Mmchs::ICS.Mask(), 0u);
}

// What the controller does not take, each named as the protocol violation it is: the trace
// notes it at the access and the model keeps it for the board's verdict.
TEST_F(MmchsFixture, ViolationsAreRefusedAndNamed) {
  struct Case {
    const char* what;
    std::function<void()> act;
    const char* problem;
  } cases[] = {
      {"a register written during the soft reset",
       [this] {
         W(Mmchs::SYSCONFIG, 0x2);
         W(Mmchs::IE, 0x1);
         clock_.Advance(10'000);
         EXPECT_EQ(R(Mmchs::IE), 0u) << "the write was lost";
       },
       "MMCHS_IE was written while the soft reset (MMCHS_SYSCONFIG SOFTRESET) ran: the write "
       "was lost"},
      {"a register written during SRA",
       [this] {
         W(Mmchs::SYSCTL, Mmchs::SRA.Mask());
         W(Mmchs::CAPA, 0x06000000);
         clock_.Advance(10'000);
         EXPECT_EQ(R(Mmchs::CAPA) & 0x06000000, 0x04000000u) << "the write was lost";
       },
       "MMCHS_CAPA was written while the reset of the whole controller (MMCHS_SYSCTL SRA) ran: "
       "the write was lost"},
      {"a command written during the command line's reset",
       [this] {
         BringUp();
         W(Mmchs::SYSCTL, R(Mmchs::SYSCTL) | Mmchs::SRC.Mask());
         const size_t before = mmchs_.Commands().size();
         W(Mmchs::CMD, 8u << 24 | R1);
         EXPECT_EQ(mmchs_.Commands().size(), before) << "nothing went out";
       },
       "MMCHS_CMD was written while the command line's reset (MMCHS_SYSCTL SRC) ran: the write "
       "was lost"},
      {"a command written while the last is on the line",
       [this] {
         BringUp();
         W(Mmchs::ARG, 0x1AA);
         W(Mmchs::CMD, 8u << 24 | R1);
         ASSERT_TRUE(R(Mmchs::PSTATE) & Mmchs::CMDI.Mask());
         W(Mmchs::CMD, 55u << 24 | R1);
         EXPECT_EQ(WaitFor(Mmchs::CC.Mask()), Mmchs::CC.Mask());
         EXPECT_EQ(mmchs_.Commands().back().index, 8u) << "the first went on";
       },
       "MMCHS_CMD was written while the last command was still on the command line "
       "(MMCHS_PSTATE CMDI): the new command was refused"},
      {"the divisor changed with the card clock running",
       [this] {
         StartClock(240);
         W(Mmchs::SYSCTL, (R(Mmchs::SYSCTL) & ~(0x3FFu << 6)) | (4u << 6));
       },
       "CLKD was changed from 240 to 4 while the card clock ran (MMCHS_SYSCTL CEN set)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    W(Mmchs::SYSCONFIG, 0x2); // a fresh controller
    clock_.Advance(10'000);
    mmchs_.ClearProblems();
    bus_.ClearTrace();
    c.act();
    EXPECT_EQ(mmchs_.Problems(), std::vector<std::string>{c.problem});
    bool noted = false;
    for (const Access& a : bus_.Trace())
      noted |= bus_.NoteText(a.note) == std::string("problem: ") + c.problem;
    EXPECT_TRUE(noted) << "the trace names it at the access";
  }
}

// The data time-out (MMCHS_SYSCTL DTO) covers the card's read access time and its busy time
// after a written block: left at its reset value (2^13 card clocks, 341 us at 24 MHz) it runs
// out before the 1 ms a block takes to program.
TEST_F(MmchsFixture, TheDataTimeOutCoversTheWriteBusy) {
  struct Case {
    unsigned dto;
    uint32_t flag; // what ends the write
  } cases[] = {{0, Mmchs::DTO.Mask()}, {0xE, Mmchs::TC.Mask()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dto);
    W(Mmchs::SYSCONFIG, 0x2);
    clock_.Advance(10'000);
    BringUp();
    Command(0, 0, 0); // the controller's reset leaves the card as it was
    ToTransfer();
    W(Mmchs::SYSCTL, (R(Mmchs::SYSCTL) & ~(0xFu << 16)) | (c.dto << 16));
    EXPECT_EQ(WriteBlock(0xA5A5A5A5) & (Mmchs::TC.Mask() | Mmchs::DTO.Mask()), c.flag);
  }
}

// A response with busy (R1b, RSP_TYPE 3): CC once the response has crossed, TC only when the
// card lets DAT0 go, DTO when its busy outlasts the data time-out. Selected again while it still
// programs a block, the card stays busy until the programming ends.
TEST_F(MmchsFixture, AResponseWithBusyCompletesWhenTheBusyEnds) {
  constexpr uint32_t R1b = 0x001B0000;
  struct Case {
    const char* what;
    bool busy;     // a block still programming when CMD7 selects the card
    unsigned dto;  // for the CMD7
    uint32_t ends; // what follows CC
  } cases[] = {
      {"card not busy", false, 0xE, Mmchs::TC.Mask()},
      {"card busy, the time-out covers it", true, 0xE, Mmchs::TC.Mask()},
      {"card busy beyond the time-out", true, 0, Mmchs::DTO.Mask()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    W(Mmchs::SYSCONFIG, 0x2);
    clock_.Advance(10'000);
    BringUp();
    Command(0, 0, 0);
    const uint16_t rca = ToTransfer();
    if (c.busy) {
      // Written with the reset data time-out: DTO comes while the card still programs.
      W(Mmchs::SYSCTL, R(Mmchs::SYSCTL) & ~(0xFu << 16));
      ASSERT_EQ(WriteBlock(0) & Mmchs::DTO.Mask(), Mmchs::DTO.Mask());
    }
    Command(7, 0, 0); // deselected, while it programs or not
    ASSERT_EQ(card_.State(), c.busy ? CardState::Disconnect : CardState::StandBy);
    const uint64_t busyEnd = card_.BusyUntilNs();
    W(Mmchs::SYSCTL, (R(Mmchs::SYSCTL) & ~(0xFu << 16)) | (c.dto << 16));
    W(Mmchs::STAT, 0xFFFFFFFF);
    W(Mmchs::ARG, uint32_t{rca} << 16);
    W(Mmchs::CMD, 7u << 24 | R1b);
    ASSERT_EQ(WaitFor(Mmchs::CC.Mask()) & (Mmchs::CC.Mask() | Mmchs::ERRI.Mask()),
              Mmchs::CC.Mask());
    EXPECT_EQ((R(Mmchs::STAT) & Mmchs::TC.Mask()) != 0, !c.busy) << "TC with the response";
    EXPECT_EQ((R(Mmchs::PSTATE) & Mmchs::DATI.Mask()) != 0, c.busy) << "the data line busy";
    EXPECT_EQ(WaitFor(Mmchs::TC.Mask()) & (Mmchs::TC.Mask() | Mmchs::DTO.Mask()), c.ends);
    if (c.busy && c.ends == Mmchs::TC.Mask())
      EXPECT_GE(clock_.NowNs(), busyEnd) << "TC before the card's busy ended";
  }
}

TEST_F(MmchsFixture, BusPowerReadsBackOnlyWithASupportedVoltage) {
  struct Case {
    uint32_t capa;
    uint32_t hctl;
    bool sdbp;
    bool cardPowered;
  } cases[] = {
      {0, 0xD00, false, false},          // 3.0 V not declared
      {0x02000000, 0xD00, true, true},   // 3.0 V
      {0x06000000, 0xB00, true, false},  // 1.8 V: the controller takes it, the card does not
      {0x02000000, 0x900, false, false}, // SDVS 4: no voltage
      {0x06000000, 0xC00, false, false}, // voltage alone, no bus power
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hctl);
    W(Mmchs::SYSCTL, Mmchs::SRA.Mask());
    while (R(Mmchs::SYSCTL) & Mmchs::SRA.Mask()) {
    }
    W(Mmchs::CAPA, c.capa);
    W(Mmchs::HCTL, c.hctl);
    EXPECT_EQ((R(Mmchs::HCTL) & Mmchs::SDBP.Mask()) != 0, c.sdbp);
    StartClock();
    W(Mmchs::IE, 0xFFFFFFFF);
    W(Mmchs::CON, 0x2);
    const uint64_t clocks = card_.StartupClocksSeen();
    W(Mmchs::CMD, 0);
    WaitFor(Mmchs::CC.Mask());
    EXPECT_EQ(card_.StartupClocksSeen() > clocks, c.cardPowered) << "the stream reached the card";
  }
  mmchs_.faults().busPowerNeverOn = true;
  W(Mmchs::HCTL, 0xD00);
  EXPECT_EQ(R(Mmchs::HCTL), 0xC00u);
}

TEST_F(MmchsFixture, ResponsesAndTheirChecks) {
  BringUp();
  EXPECT_EQ(Command(8, 0x1AA, R1), Mmchs::CC.Mask());
  EXPECT_EQ(R(Mmchs::RSP10), 0x1AAu);
  // ACMD41 has no CRC and no index: checking either is an error with the response kept.
  Command(55, 0, R1);
  EXPECT_EQ(Command(41, 0x00FF8000, R3 | 0x00080000),
            Mmchs::CC.Mask() | Mmchs::CCRC.Mask() | Mmchs::ERRI.Mask());
  EXPECT_EQ(R(Mmchs::RSP10), 0x00FF8000u);
  Command(55, 0, R1);
  EXPECT_EQ(Command(41, 0x00FF8000, R3 | 0x00100000),
            Mmchs::CC.Mask() | Mmchs::CIE.Mask() | Mmchs::ERRI.Mask());
  for (int i = 0; i < 5 && card_.State() == CardState::Idle; ++i) {
    Command(55, 0, R1);
    Command(41, 0x00FF8000, R3);
  }
  // A long response where a short one is expected has no end bit in its place.
  EXPECT_EQ(Command(2, 0, R1), Mmchs::CEB.Mask() | Mmchs::ERRI.Mask());
  EXPECT_EQ(card_.State(), CardState::Identification);
  Command(3, 0, R1);
  uint32_t rca = R(Mmchs::RSP10) & 0xFFFF0000;
  EXPECT_EQ(Command(9, rca, R2), Mmchs::CC.Mask());
  auto csd = card_.Csd();
  for (unsigned i = 0; i < 4; ++i)
    EXPECT_EQ(R(Mmchs::RSP10 + 4 * i), csd[i]);
  EXPECT_EQ(R(Mmchs::RSP76) & 0xFF, 0x32u) << "TRAN_SPEED in the low byte of RSP76";
  // No response expected: complete, whatever the card does.
  EXPECT_EQ(Command(13, rca, 0), Mmchs::CC.Mask());
}

TEST_F(MmchsFixture, BlockReadThroughTheDataPort) {
  BringUp();
  ToTransfer();
  EXPECT_EQ(Command(17, 2 * 512, 0x113A0014), Mmchs::CC.Mask()) << "the block is not across yet";
  // A driver that reads the port before BRR gets nothing, and the controller says so.
  R(Mmchs::DATA);
  EXPECT_NE(bus_.Describe(bus_.Trace().back()).find("MMCHS_DATA  t="), std::string::npos);
  EXPECT_NE(bus_.Describe(bus_.Trace().back()).find("bad access: no block in the buffer"),
            std::string::npos)
      << "the trace shows it";
  EXPECT_EQ(R(Mmchs::STAT), Mmchs::CC.Mask() | Mmchs::BADA.Mask() | Mmchs::ERRI.Mask());
  EXPECT_EQ(mmchs_.BadAccesses(), 1u);
  W(Mmchs::STAT, 0xFFFFFFFF);
  const uint64_t issued = mmchs_.Commands().back().doneNs;
  EXPECT_EQ(WaitFor(Mmchs::BRR.Mask()), Mmchs::BRR.Mask());
  // The card's access time, then start bit, 4096 data bits, CRC and end bit at 24 MHz.
  EXPECT_GE(clock_.NowNs() - issued, card_.Options().readAccessNs + mmchs_.ClocksNs(4114));
  EXPECT_EQ(R(Mmchs::PSTATE) & 0x802, 0x802u) << "DATI and BRE";
  W(Mmchs::STAT, Mmchs::BRR.Mask());
  std::vector<uint8_t> got;
  for (int i = 0; i < 128; ++i) {
    uint32_t w = R(Mmchs::DATA);
    for (int b = 0; b < 4; ++b)
      got.push_back(static_cast<uint8_t>(w >> (8 * b)));
  }
  EXPECT_EQ(got, std::vector<uint8_t>(contents_.begin() + 1024, contents_.begin() + 1536));
  EXPECT_EQ(R(Mmchs::STAT), Mmchs::TC.Mask());
  EXPECT_EQ(R(Mmchs::PSTATE) & 0x2, 0u);
  R(Mmchs::DATA);
  EXPECT_EQ(R(Mmchs::STAT), Mmchs::TC.Mask() | Mmchs::BADA.Mask() | Mmchs::ERRI.Mask())
      << "reading an empty port";

  // Host at 4 bits, card at 1: the block arrives garbled.
  W(Mmchs::HCTL, R(Mmchs::HCTL) | Mmchs::DTW.Mask());
  EXPECT_EQ(Command(17, 0, 0x113A0014), Mmchs::CC.Mask());
  EXPECT_EQ(WaitFor(Mmchs::BRR.Mask()), Mmchs::CC.Mask() | Mmchs::DCRC.Mask() | Mmchs::ERRI.Mask());
}

TEST_F(MmchsFixture, DataTimeoutWhenNoDataComes) {
  BringUp();
  ToTransfer();
  W(Mmchs::SYSCTL, R(Mmchs::SYSCTL) & ~(0xFu << 16));
  mmchs_.faults().dataNeverArrives = true;
  EXPECT_EQ(Command(17, 0, 0x113A0014), Mmchs::CC.Mask());
  W(Mmchs::STAT, Mmchs::CC.Mask());
  EXPECT_EQ(R(Mmchs::PSTATE) & 0x2, 0x2u);
  // DTO 0: 2^13 card clocks.
  const uint64_t issued = clock_.NowNs();
  EXPECT_EQ(WaitFor(Mmchs::BRR.Mask()), Mmchs::DTO.Mask() | Mmchs::ERRI.Mask());
  EXPECT_GE(clock_.NowNs() - issued, mmchs_.ClocksNs(8192) - 1000);
  EXPECT_LE(clock_.NowNs() - issued, mmchs_.ClocksNs(8192) + 1000);
  EXPECT_EQ(R(Mmchs::PSTATE) & 0x2, 0u) << "the data phase is over";

  // The card still thinks it is sending; CMD12 brings it back to the transfer state (its
  // response with busy raises TC too, the card being idle). Then a block beyond the card: the
  // card says so in R1 and sends nothing.
  mmchs_.faults().dataNeverArrives = false;
  EXPECT_EQ(Command(12, 0, 0x001B0000), Mmchs::CC.Mask() | Mmchs::TC.Mask());
  EXPECT_EQ(card_.State(), CardState::Transfer);
  EXPECT_EQ(Command(17, 1 << 20, 0x113A0014), Mmchs::CC.Mask());
  EXPECT_TRUE(R(Mmchs::RSP10) & SdCard::OUT_OF_RANGE);
}

TEST_F(MmchsFixture, BlockWriteThroughTheDataPort) {
  BringUp();
  const uint16_t rca = ToTransfer();
  EXPECT_EQ(Command(24, 5 * 512, 0x183A0004), Mmchs::CC.Mask() | Mmchs::BWR.Mask());
  std::vector<uint8_t> block = Pattern(512, 77);
  for (int i = 0; i < 128; ++i) {
    uint32_t w = 0;
    for (int b = 0; b < 4; ++b)
      w |= uint32_t{block[size_t(4 * i + b)]} << (8 * b);
    W(Mmchs::DATA, w);
  }
  EXPECT_EQ(R(Mmchs::STAT), Mmchs::CC.Mask() | Mmchs::BWR.Mask())
      << "the block is still on its way";
  W(Mmchs::DATA, 0);
  EXPECT_TRUE(R(Mmchs::STAT) & Mmchs::BADA.Mask()) << "the buffer is closed";
  // The card programs the block and holds DAT0 low meanwhile; it answers CMD13 from prg (7)
  // and refuses a data command.
  for (int i = 0; i < 100'000 && (R(Mmchs::PSTATE) & (1u << 20)); ++i) {
  }
  ASSERT_EQ(R(Mmchs::PSTATE) & (1u << 20), 0u) << "DAT0 low: busy";
  EXPECT_EQ(Command(13, uint32_t{rca} << 16, R1) & Mmchs::CC.Mask(), Mmchs::CC.Mask());
  EXPECT_EQ((R(Mmchs::RSP10) >> 9) & 0xF, 7u);
  W(Mmchs::STAT, 0xFFFFFFFF);
  EXPECT_EQ(WaitFor(Mmchs::TC.Mask()), Mmchs::TC.Mask())
      << "transfer complete when the card lets DAT0 go";
  EXPECT_EQ(card_.ReadContents(5 * 512, 512), block);
  EXPECT_EQ(Command(13, uint32_t{rca} << 16, R1) & Mmchs::CC.Mask(), Mmchs::CC.Mask());
  EXPECT_EQ((R(Mmchs::RSP10) >> 9) & 0xF, 4u) << "back in tran";
}

// A card in identification follows at most 400 kHz; faster, it sees no command of its own.
TEST_F(MmchsFixture, IdentificationAbove400KhzGetsNoAnswer) {
  BringUp();
  W(Mmchs::SYSCTL, R(Mmchs::SYSCTL) & ~Mmchs::CEN.Mask());
  StartClock(239); // 401.67 kHz
  EXPECT_EQ(Command(8, 0x1AA, R1), Mmchs::CTO.Mask() | Mmchs::ERRI.Mask());
  EXPECT_EQ(card_.State(), CardState::Idle);
  W(Mmchs::SYSCTL, R(Mmchs::SYSCTL) & ~Mmchs::CEN.Mask());
  StartClock(240);
  EXPECT_EQ(Command(8, 0x1AA, R1), Mmchs::CC.Mask());
}

// While the card programs a block it holds DAT0 low and takes no data command.
TEST_F(MmchsFixture, ABusyCardRefusesDataCommands) {
  BringUp();
  const uint16_t rca = ToTransfer();
  Command(24, 0, 0x183A0004);
  for (int i = 0; i < 128; ++i)
    W(Mmchs::DATA, 0x01020304);
  for (int i = 0; i < 100'000 && (R(Mmchs::PSTATE) & (1u << 20)); ++i) {
  }
  ASSERT_EQ(card_.State(), CardState::Programming);
  EXPECT_EQ(Command(17, 512, 0x113A0014), Mmchs::CTO.Mask() | Mmchs::ERRI.Mask());
  W(Mmchs::STAT, 0xFFFFFFFF);
  for (int i = 0; i < 100'000 && card_.State() == CardState::Programming; ++i)
    R(Mmchs::PSTATE);
  EXPECT_EQ(Command(13, uint32_t{rca} << 16, R1), Mmchs::CC.Mask());
  EXPECT_TRUE(R(Mmchs::RSP10) & SdCard::ILLEGAL_COMMAND) << "the refused CMD17, reported once";
  EXPECT_EQ(Command(17, 512, 0x113A0014), Mmchs::CC.Mask());
}

TEST_F(MmchsFixture, CommandMisbehaviour) {
  BringUp();
  struct Case {
    MmchsFaults::Command fault;
    uint32_t stat;
    bool cardSawIt;
  } cases[] = {
      {MmchsFaults::Command::Timeout, Mmchs::CTO.Mask() | Mmchs::ERRI.Mask(), false},
      {MmchsFaults::Command::CrcError, Mmchs::CC.Mask() | Mmchs::CCRC.Mask() | Mmchs::ERRI.Mask(),
       true},
      {MmchsFaults::Command::NeverCompletes, 0, false},
      {MmchsFaults::Command::StrayFlag, Mmchs::TC.Mask(), false},
  };
  for (const Case& c : cases) {
    mmchs_.faults().commands = {{c.fault, 55, 1}};
    EXPECT_EQ(Command(8, 0x1AA, R1), Mmchs::CC.Mask()) << "other commands pass";
    EXPECT_EQ(Command(55, 0, R1), c.stat);
    // The card takes ACMD41 as an application command only if it saw the CMD55.
    Command(41, 0x00FF8000, R3);
    EXPECT_EQ(R(Mmchs::STAT) == Mmchs::CC.Mask(), c.cardSawIt);
    EXPECT_EQ(Command(55, 0, R1), Mmchs::CC.Mask()) << "the fault hit one command";
    Command(0, 0, 0);
  }
}

} // namespace
} // namespace vb

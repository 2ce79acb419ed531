// The firmware's block driver over the MMC image, on both engines: identification as the client
// sees it, and blocks that arrive and land byte for byte as the image file holds them.
#include "Mmc/MmcFixture.h"

#include <Protocol/MmcHost.h>

namespace vb {
namespace {

// One row of the card table. physicalLayer1 has a default so that only the row for the older card
// names it; the whole-card test expects such a card to leave CMD8 unanswered.
struct CardCase {
  const char* name;
  size_t bytes;
  CardKind kind;
  bool physicalLayer1 = false;
};

class MmcBlockClient : public MmcTest {
protected:
  // Hides MmcTest::Start, hence the qualified call. It returns with the card already identified,
  // so a test can go straight to block transfers.
  void Start(const CardCase& c) {
    CardOptions options;
    options.kind = c.kind;
    options.physicalLayer1 = c.physicalLayer1;
    MmcTest::Start(c.bytes, options);
    Identify();
  }
};

// Other tests take entry 0 by index and rely on it: 64 KiB is 128 blocks of 512 bytes, the count
// that the range test's expected error text spells out. Keep that row first and its size
// unchanged.
const CardCase kSmallCards[] = {
    {"SDSC", 64 * 1024, CardKind::StandardCapacity},
    {"SDSC, physical layer 1", 32 * 1024, CardKind::StandardCapacity, true},
    {"SDHC", 512 * 1024, CardKind::HighCapacity},
};

// Calls the base Start, because CardCase has no room for an identity. Each expected field below is
// one that went in through options.identity or follows from the card's registers.
TEST_P(MmcBlockClient, IdentificationReportsTheCard) {
  CardOptions options;
  options.identity = {0x3C, "QB", "SLOT1", 0x21, 0x01020304, 2023, 9};
  MmcTest::Start(8 << 20, options);
  Identify();
  const CardIdentification& id = host().Card();
  EXPECT_EQ(id.KindName(), "SDSC (physical layer 2.0)");
  EXPECT_FALSE(id.highCapacity);
  EXPECT_EQ(id.capacityBytes, 8u << 20);
  EXPECT_EQ(id.manufacturerId, 0x3C);
  EXPECT_EQ(id.oemId, "QB");
  EXPECT_EQ(id.productName, "SLOT1");
  EXPECT_EQ(id.revision, 0x21);
  EXPECT_EQ(id.serialNumber, 0x01020304u);
  EXPECT_EQ(id.year, 2023u);
  EXPECT_EQ(id.month, 9u);
  EXPECT_EQ(id.tranSpeed, 0x32);
  // The card allows 25 MHz. The 96 MHz reference divided by 3 would give 32 MHz, too fast, so the
  // divisor is 4 and the clock runs at 24 MHz.
  EXPECT_EQ(id.maxTransferRate, 25'000'000u);
  EXPECT_EQ(mmchs().CardClockHz(), 24'000'000u);
  EXPECT_EQ(mmchs().DataWidth(), 4u);
  EXPECT_EQ(id.rca, card().Rca());
  // The card answers busy busyAnswers times, and the query after those is the first to report
  // ready, hence the one more.
  EXPECT_EQ(id.readyAfter, card().Options().busyAnswers + 1);
  EXPECT_EQ(card().State(), CardState::Transfer);
  EXPECT_EQ(card().BusWidth(), 4u) << "card and host both at 4 bits";
  EXPECT_EQ(Reg(Mmchs::HCTL) & Mmchs::DTW.Mask(), Mmchs::DTW.Mask());
}

TEST_P(MmcBlockClient, WholeSmallCardReadsAndWritesByteForByte) {
  for (const CardCase& c : kSmallCards) {
    SCOPED_TRACE(c.name);
    // Nothing here reads the trace, and the polls may be answered as a user's run answers them.
    BoardOptions boardOptions{GetParam()};
    boardOptions.fastForward = true;
    // A new board for each card, so the block counters checked at the end start from zero.
    Board b(boardOptions);
    b.bus().SetTracing(false);
    // The seed follows the size, so the cards differ in content and a failure repeats with the
    // same bytes.
    std::vector<uint8_t> original = RandomBytes(c.bytes, static_cast<uint32_t>(c.bytes) + 1);
    test::TempFile image(original);
    CardOptions options;
    options.kind = c.kind;
    options.physicalLayer1 = c.physicalLayer1;
    // Every block of the card, read and written: a fast card keeps the polling short.
    options.readAccessNs = 2'000;
    options.programmingNs = 10'000;
    b.card().Attach(image.path(), options);
    // PowerChip has to come before MMC, whose entry point looks up the PMIC protocol and halts
    // without it.
    for (const ImageResult& r : b.Boot({"Smbus", "PowerChip", "MMC"}))
      ASSERT_EQ(r.state, ImageResult::State::Started) << r.report;
    MmcBlockDriver client(b.core());
    ASSERT_EQ(client.Identify(), status::Success) << client.Error();
    EXPECT_EQ(client.Card().highCapacity, c.kind == CardKind::HighCapacity);
    EXPECT_EQ(client.Card().answeredCmd8, !c.physicalLayer1);
    // Fatal on a mismatch, because the buffers below are sized from the table and the transfers
    // must cover exactly the whole card.
    ASSERT_EQ(client.Card().capacityBytes, c.bytes);

    std::vector<uint8_t> read(c.bytes);
    ASSERT_EQ(client.ReadBlocks(0, read), status::Success) << client.Error();
    EXPECT_TRUE(read == original) << "read differs from the image";

    // Another seed than the original's, so a write that silently did nothing cannot pass.
    std::vector<uint8_t> written = RandomBytes(c.bytes, 99);
    ASSERT_EQ(client.WriteBlocks(0, written), status::Success) << client.Error();
    // Reads the file without the driver. Checking only through ReadBlocks would let the same
    // mistake in both directions, such as swapped bytes, cancel out.
    EXPECT_TRUE(image.Read() == written) << "the file holds what was written";
    std::vector<uint8_t> again(c.bytes);
    ASSERT_EQ(client.ReadBlocks(0, again), status::Success) << client.Error();
    EXPECT_TRUE(again == written);
    // Two full reads and one full write: the 64 KiB card gives 256 blocks read and 128 written. A
    // higher count would mean that blocks were repeated.
    EXPECT_EQ(b.card().BlocksRead(), 2 * c.bytes / 512);
    EXPECT_EQ(b.card().BlocksWritten(), c.bytes / 512);
  }
}

TEST_P(MmcBlockClient, RandomRangesOfALargerCard) {
  for (CardKind kind : {CardKind::StandardCapacity, CardKind::HighCapacity}) {
    SCOPED_TRACE(kind == CardKind::HighCapacity ? "SDHC" : "SDSC");
    Board b(BoardOptions{GetParam()});
    const size_t bytes = 16 << 20;
    // The model of the card: each successful write is copied into it, reads are compared with it,
    // and the file must equal it at the end.
    std::vector<uint8_t> expected = RandomBytes(bytes, 1234);
    test::TempFile image(expected);
    CardOptions options;
    options.kind = kind;
    options.readAccessNs = 2'000;
    options.programmingNs = 10'000;
    b.card().Attach(image.path(), options);
    for (const ImageResult& r : b.Boot({"Smbus", "PowerChip", "MMC"}))
      ASSERT_EQ(r.state, ImageResult::State::Started) << r.report;
    MmcBlockDriver client(b.core());
    ASSERT_EQ(client.Identify(), status::Success) << client.Error();
    const uint64_t blocks = bytes / 512;
    ASSERT_EQ(client.Card().Blocks(), blocks);

    // Fixed seeds, so a failing round can be repeated; each kind of card gets its own sequence of
    // ranges.
    std::mt19937 rng(kind == CardKind::HighCapacity ? 7 : 8);
    for (int round = 0; round < 24; ++round) {
      uint64_t count = 1 + rng() % 8;
      // Round 0 ends exactly on the last block: of 32768 blocks, a count of 8 starts at 32760.
      // Later rounds pick a start from 0 to blocks - count inclusive, so no range runs past the
      // end.
      uint64_t lba = round == 0 ? blocks - count : rng() % (blocks - count + 1);
      SCOPED_TRACE(Str("blocks %llu+%llu", static_cast<unsigned long long>(lba),
                       static_cast<unsigned long long>(count)));
      // Odd rounds write and even rounds read, so the range at the card's end in round 0 is a
      // read.
      if (round % 2) {
        std::vector<uint8_t> data = RandomBytes(count * 512, static_cast<uint32_t>(round));
        ASSERT_EQ(client.WriteBlocks(lba, data), status::Success) << client.Error();
        std::copy(data.begin(), data.end(), expected.begin() + long(lba * 512));
      } else {
        std::vector<uint8_t> data(count * 512);
        ASSERT_EQ(client.ReadBlocks(lba, data), status::Success) << client.Error();
        EXPECT_TRUE(std::equal(data.begin(), data.end(), expected.begin() + long(lba * 512)));
      }
    }
    // Compares all 16 MiB, so a block written to the wrong address shows even if no round read it
    // back.
    EXPECT_TRUE(image.Read() == expected) << "exactly the written blocks changed";
  }
}

TEST_P(MmcBlockClient, BlockBeyondTheCardIsRefusedAndChangesNothing) {
  Start(kSmallCards[0]);
  std::vector<uint8_t> data(2 * 512, 0xEE);
  // The first block number past the end, 128. This card is standard capacity and addressed in
  // bytes, so the raw CMD17 further down multiplies it by 512.
  const uint64_t end = host().Card().Blocks();
  size_t mark = Mark();
  EXPECT_EQ(host().ReadBlocks(end, data), status::InvalidParameter);
  EXPECT_EQ(host().Error(), "blocks 128 to 129 lie beyond the card's 128 blocks");
  // Starts on the last valid block, 127, and runs one past it, so checking the first block alone
  // is not enough.
  EXPECT_EQ(host().WriteBlocks(end - 1, data), status::InvalidParameter);
  // The largest block number plus two blocks wraps round to 1 in 64 bits, so a plain comparison of
  // the sum with the card's size would let it through.
  EXPECT_EQ(host().WriteBlocks(~uint64_t{0}, data), status::InvalidParameter);
  EXPECT_TRUE(MmchsTrace(mark).empty()) << "nothing reached the card";
  EXPECT_TRUE(image_.Read() == contents_);

  // The card itself refuses a block beyond its end: OUT_OF_RANGE in R1, and no data follows.
  ASSERT_EQ(host().SendCommand(MMC_CMD17, static_cast<uint32_t>(end * 512)), status::Success);
  std::array<uint32_t, 4> r{};
  ASSERT_EQ(host().ReceiveResponse(MMC_RESPONSE_TYPE_R1, r), status::Success);
  EXPECT_EQ(r[0] & SdCard::OUT_OF_RANGE, SdCard::OUT_OF_RANGE);
  EXPECT_EQ(host().ReadBlockData(end, 512, host().BlockBuffer()), status::Timeout);
  // Still usable afterwards.
  std::vector<uint8_t> last(512);
  ASSERT_EQ(host().ReadBlocks(end - 1, last), status::Success) << host().Error();
  EXPECT_TRUE(std::equal(last.begin(), last.end(), contents_.end() - 512));
}

// One damaged response to a transfer command leaves the card in its data state; the driver finds
// it there, stops it and tries once more, and later transfers work. The commands the card saw
// show the recovery: the command, CMD13, CMD12, the command again; never a CMD0.
TEST_P(MmcBlockClient, ACrcErrorOnATransferCommandIsRecoveredOnce) {
  Start(kSmallCards[0]);
  Identify();
  struct Case {
    unsigned index;
    unsigned lba;
  } cases[] = {{17, 3}, {24, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // The final 1 is how often the fault strikes: the first command with this index is damaged and
    // the retry gets through.
    mmchs().faults().commands = {{MmchsFaults::Command::CrcError, static_cast<int>(c.index), 1}};
    // Counts from here, so the commands of the identification stay out of the sequence compared
    // below.
    const size_t before = mmchs().Commands().size();
    std::vector<uint8_t> data(2 * 512, 0xC3);
    const uint32_t s =
        c.index == 17 ? host().ReadBlocks(c.lba, data) : host().WriteBlocks(c.lba, data);
    ASSERT_EQ(s, status::Success) << host().Error();
    std::vector<unsigned> seen;
    for (size_t i = before; i < mmchs().Commands().size(); ++i)
      seen.push_back(mmchs().Commands()[i].index);
    // For the read this is 17, 13, 12, 17, 17: the damaged command, the status query, the stop,
    // block one again, then block two. The last entry is no second retry, since each block has its
    // own command.
    EXPECT_EQ(seen, (std::vector<unsigned>{c.index, 13, 12, c.index, c.index})) << "two blocks";
    // The list is not cleared between the cases, so the read leaves one entry and the write after
    // it makes two.
    ASSERT_EQ(host().Recoveries().size(), c.index == 17 ? 1u : 2u);
    EXPECT_NE(host().Recoveries().back().find("stopped with CMD12; tried again: recovered"),
              std::string::npos)
        << host().Recoveries().back();
    // A write changes the model first, so the checks below suit both directions: for a read the
    // first one compares the data, for a write the file comparison decides.
    if (c.index == 24)
      std::copy(data.begin(), data.end(), contents_.begin() + c.lba * 512);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), contents_.begin() + c.lba * 512));
    EXPECT_TRUE(image_.Read() == contents_) << "exactly the blocks written changed";
  }
  std::vector<uint8_t> block(512);
  EXPECT_EQ(host().ReadBlocks(0, block), status::Success) << host().Error();
}

// Only the images are booted and nothing is attached, which is why this test does without Start.
TEST_P(MmcBlockClient, NoCardInTheSlot) {
  BootImages({"Smbus", "PowerChip", "MMC"});
  EXPECT_FALSE(card().Present());
  EXPECT_EQ(host().Identify(), status::NoMedia);
  EXPECT_EQ(host().Error(), "no card in the slot: EFI_NO_MEDIA");
}

INSTANTIATE_BOTH_ENGINES(MmcBlockClient);

} // namespace
} // namespace vb

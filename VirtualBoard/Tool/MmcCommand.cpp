// `board mmc`: a card image in the SD slot, identified and read or written through the MMC
// image's host protocol by the firmware's block driver, with the slot powered through the PMIC.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "Base/Files.h"
#include "Base/Util.h"
#include "Clients/MmcBlockDriver.h"
#include "Clients/Partitions.h"
#include "Soc/Mmchs.h"
#include "Soc/SdCard.h"
#include "Tool/Tool.h"

namespace vb::tool {
namespace {

// Identification or a block transfer returned an error status.
constexpr int kExitCardFailed = 3;
// What one command moves at most: the data is held in memory, and a block takes some tens of
// microseconds on the ARM engine.
constexpr uint64_t kMaxTransferBlocks = 131072;

int RunMmc(std::span<const std::string> args);

} // namespace

// RunMmc takes its action from the first positional word and compares it with these three strings,
// so a new action needs a branch there as well as an entry here.
Command MmcCommand() {
  return {
      "mmc",
      "identify an SD card image and read or write its blocks through the MMC image",
      {"info", "read", "write"},
      "Puts the card image FILE into the SD slot, starts Smbus, PowerChip and MMC, and lets the\n"
      "firmware's block driver identify the card through the MMC host protocol. info prints what\n"
      "identification found (card kind, capacity, CID, TRAN_SPEED, card clock, bus width) and\n"
      "the partition table in block 0; without --card it uses the build's default card image.\n"
      "read copies M blocks (default 1) from block N to the file --out; write copies the file\n"
      "--in (a whole number of 512-byte blocks) to the card from block N, and the image file\n"
      "changes in exactly those blocks. A range beyond the card is refused before anything is\n"
      "written. --images starts other builds in their place (Smbus,PowerChip,MMCNoAssert). Exit\n"
      "status 3 when identification or a transfer fails, 4 when a model named a problem with\n"
      "what the images did (listed at the end).",
      RunMmc,
  };
}

namespace {

// Whole megabits print as such and everything else in kilobits, rounded down: 25000000 gives "25
// Mbit/s", 1500000 gives "1500 kbit/s".
std::string Rate(uint64_t bitsPerSecond) {
  if (bitsPerSecond % 1'000'000 == 0)
    return Str("%llu Mbit/s", static_cast<unsigned long long>(bitsPerSecond / 1'000'000));
  return Str("%llu kbit/s", static_cast<unsigned long long>(bitsPerSecond / 1000));
}

// The card's facts come from what the driver decoded, but the clock and bus width come from the
// controller model, so they show what is really set rather than what the driver believes.
void PrintIdentification(const CardIdentification& id, const Mmchs& mmchs, std::ostream& out) {
  out << "Card:\n";
  out << "  kind        " << id.KindName()
      << (id.highCapacity ? ", block addresses" : ", byte addresses") << '\n';
  out << Str("  capacity    %llu bytes (%s), %llu blocks of 512\n",
             static_cast<unsigned long long>(id.capacityBytes), ByteSize(id.capacityBytes).c_str(),
             static_cast<unsigned long long>(id.Blocks()));
  out << Str("  OCR         0x%08X, ready after %u ACMD41 round%s\n", id.ocr, id.readyAfter,
             id.readyAfter == 1 ? "" : "s");
  out << Str("  RCA         0x%04X\n", id.rca);
  // The revision byte holds the major number in its high four bits and the minor in its low four:
  // 0x12 prints as 1.2.
  out << Str("  CID         manufacturer 0x%02X, OEM \"%s\", product \"%s\", revision %u.%u,\n"
             "              serial 0x%08X, made %04u-%02u\n",
             id.manufacturerId, id.oemId.c_str(), id.productName.c_str(), id.revision >> 4,
             id.revision & 0xF, id.serialNumber, id.year, id.month);
  // The structure field counts from zero, so 0 prints as version 1.0 and 1 as 2.0.
  out << Str("  CSD         version %u.0, TRAN_SPEED 0x%02X (%s)\n", id.csdStructure + 1,
             id.tranSpeed, Rate(id.maxTransferRate).c_str());
  // The clock and width the controller runs now that identification is over.
  out << Str("  card clock  %llu Hz (96 MHz / CLKD %u)\n",
             static_cast<unsigned long long>(mmchs.CardClockHz()), mmchs.Clkd());
  out << Str("  bus width   %u bit%s\n", mmchs.DataWidth(), mmchs.DataWidth() == 1 ? "" : "s");
}

// A range that does not lie on the card, in numbers that do not wrap: kExitUsage after the
// message, or nullopt.
std::optional<int> RefuseRange(uint64_t lba, uint64_t blocks, uint64_t cardBlocks,
                               const std::string& action) {
  // The first test keeps the subtraction from wrapping, and comparing with what remains avoids the
  // sum lba + blocks. On a card of 1000 blocks with lba 990, 10 blocks pass and 11 are refused;
  // lba 1000 is refused for any count.
  if (lba < cardBlocks && blocks <= cardBlocks - lba)
    return std::nullopt;
  const char* done = action == "read" ? "read" : "written";
  // The last block's number would not fit in 64 bits here, so the message names only the first.
  // blocks must be at least 1, which holds for the callers: --count starts at 1 and an empty --in
  // is refused.
  if (blocks - 1 > UINT64_MAX - lba)
    std::cout << Str("mmc: blocks from %llu on lie beyond the card's %llu blocks; nothing was %s\n",
                     static_cast<unsigned long long>(lba),
                     static_cast<unsigned long long>(cardBlocks), done);
  else
    std::cout << Str("mmc: blocks %llu to %llu lie beyond the card's %llu blocks; nothing was %s\n",
                     static_cast<unsigned long long>(lba),
                     static_cast<unsigned long long>(lba + blocks - 1),
                     static_cast<unsigned long long>(cardBlocks), done);
  return kExitUsage;
}

// What one `board mmc` asks for, as parsed.
struct Request {
  std::string action; // info, read or write
  // in and out stay empty for the actions that do not take them, and the file guard leaves empty
  // paths out.
  std::string card, in, out;
  uint64_t lba = 0;
  // For info this is 0, and neither range check is applied to it.
  uint64_t blocks = 0;       // read and write
  std::vector<uint8_t> data; // write: what --in holds
};

// The card's details are printed before any block is read, so they appear even if reading the
// partition table fails.
void Info(Run& run, MmcBlockDriver& client, Board& board) {
  PrintIdentification(client.Card(), board.mmchs(), std::cout);
  std::string error;
  const bool read = DescribePartitions(
      [&client](uint64_t lba, std::span<uint8_t> block, std::string& why) {
        // Turns the driver's status into the true or false DescribePartitions expects, with the
        // driver's own error text as the reason.
        if (client.ReadBlocks(lba, block) == status::Success)
          return true;
        why = client.Error();
        return false;
      },
      client.Card().Blocks(), std::cout, error);
  if (!read) {
    std::cout << "mmc: reading block 0 failed: " << error << '\n';
    run.Fail(kExitCardFailed);
  }
}

// Reads everything into memory before anything goes to the output, so a failed transfer leaves the
// target of --out as it was.
void Read(Run& run, MmcBlockDriver& client, const Request& request) {
  // ReadBlocks gets its length from this buffer. The limit on --count keeps it at 131072 * 512 =
  // 67108864 bytes.
  std::vector<uint8_t> data(request.blocks * 512);
  if (client.ReadBlocks(request.lba, data) != status::Success) {
    std::cout << "mmc: read failed: " << client.Error() << '\n';
    run.Fail(kExitCardFailed);
  } else if (run.Produce("--out", data)) {
    std::cout << Str("mmc: read blocks %llu to %llu (%zu bytes) into %s\n",
                     static_cast<unsigned long long>(request.lba),
                     static_cast<unsigned long long>(request.lba + request.blocks - 1), data.size(),
                     request.out.c_str());
  }
}

// Success needs two things: the driver's status, and a count of programmed blocks that grew by
// exactly the number asked for. If 8 blocks were sent and the card's counter went from 100 to 107,
// the run fails with "7 of 8".
void Write(Run& run, MmcBlockDriver& client, const Request& request) {
  const SdCard& card = run.board().card();
  // Taken just before the transfer, because the check uses the difference and not the card's
  // running total.
  const uint64_t before = card.BlocksWritten();
  if (client.WriteBlocks(request.lba, request.data) != status::Success) {
    std::cout << "mmc: write failed: " << client.Error() << '\n';
    run.Fail(kExitCardFailed);
  } else if (card.BlocksWritten() - before != request.blocks) {
    // A driver that reports a block the card never programmed as written: the card knows.
    std::cout << Str("mmc: the card programmed %llu of %llu blocks\n",
                     static_cast<unsigned long long>(card.BlocksWritten() - before),
                     static_cast<unsigned long long>(request.blocks));
    run.Fail(kExitCardFailed);
  } else {
    std::cout << Str("mmc: wrote blocks %llu to %llu (%zu bytes) from %s\n",
                     static_cast<unsigned long long>(request.lba),
                     static_cast<unsigned long long>(request.lba + request.blocks - 1),
                     request.data.size(), request.in.c_str());
  }
}

// Works from cheap checks to costly ones: options, the input file, the card image and the range
// are settled before an image starts. The transfer then runs inside run.Call. Refusals before the
// files are registered return their status directly; from Start on, the status comes from
// run.Finish.
int RunMmc(std::span<const std::string> args) {
  const Command& command = *Registry::Find("mmc");
  BootOptions boot;
  Request request;
  CardOptions cardOptions;
  std::optional<uint64_t> lba, count;
  std::vector<std::string> words;
  Options options(command);
  // Only and Required apply to the option named just before them, so their place in this chain
  // matters. Together they make an option compulsory for the listed actions and refused for the
  // others.
  options.Text("--card", "FILE", "the card image (read and write need one)", request.card)
      .Required({"read", "write"})
      .Number("--lba", "N", "the first block", lba)
      .Only({"read", "write"})
      .Required()
      .Number("--count", "M", "blocks to read (default 1, at most 131072: 64 MiB)", count,
              {1, kMaxTransferBlocks})
      .Only({"read"})
      .Text("--out", "FILE", "where read puts the blocks", request.out)
      .Only({"read"})
      .Required()
      .Text("--in", "FILE", "what write puts on the card: a regular file of at most 64 MiB",
            request.in)
      .Only({"write"})
      .Required()
      .Value("--kind", "sdsc|sdhc",
             "a standard-capacity (byte addresses) or high-capacity (block addresses) card; "
             "default: standard up to 2 GiB",
             [&cardOptions](std::string_view text) -> std::optional<std::string> {
               // Without --kind the field keeps its default, and the kind follows from the image's
               // size.
               if (text == "sdsc")
                 cardOptions.kind = CardKind::StandardCapacity;
               else if (text == "sdhc")
                 cardOptions.kind = CardKind::HighCapacity;
               else
                 return Str("'%.*s' is not a card kind (sdsc or sdhc)",
                            static_cast<int>(text.size()), text.data());
               return std::nullopt;
             })
      .Positional(words);
  AddBootOptions(options, boot, "Smbus,PowerChip,MMC");
  if (auto exit = options.Parse(args))
    return *exit;
  // The first word is the action, so a second one is an argument nobody asked for.
  if (words.size() > 1)
    return UsageError(command, Str("unexpected argument '%s'", words[1].c_str()));
  request.action = words[0];
  // read and write must give --lba, so the 0 is filled in only for info, which does not use it.
  request.lba = lba.value_or(0);

  // The default image serves info alone; read and write have to name their card, so a write cannot
  // land on the build's image by omission.
  if (request.action == "info" && request.card.empty()) {
    request.card = (BoardOptions{}.imageDir / "card.img").string();
    if (!std::filesystem::exists(request.card))
      return UsageError(command, Str("no card: the default image %s is missing (run ./x build) "
                                     "and no --card was given",
                                     request.card.c_str()));
  }
  if (request.action == "write") {
    try {
      // The whole input is in memory before the card is attached, so an unreadable or oversized
      // file cannot leave a write half done.
      request.data = ReadRegularFile(request.in, kMaxTransferBlocks * 512);
    } catch (const FileError& error) {
      return UsageError(command, Str("--in %s", error.what()));
    }
    // A file of 1000 bytes is refused because 488 are left over after one block. Refusing an empty
    // file also keeps the block count above zero for RefuseRange.
    if (request.data.empty() || request.data.size() % 512 != 0)
      return UsageError(command, Str("--in %s holds %zu bytes, not a whole number of 512-byte "
                                     "blocks",
                                     request.in.c_str(), request.data.size()));
  }
  // A write takes its count from the data, so 4096 bytes make 8 blocks. For info the data is empty
  // and the result is 0.
  request.blocks = request.action == "read" ? count.value_or(1) : request.data.size() / 512;

  Run run(command, boot);
  Board& board = run.board();
  try {
    // Opened for writing only when the action is write, so info and read cannot change the image.
    board.card().Attach(request.card, cardOptions, request.action == "write");
  } catch (const std::runtime_error& error) {
    return UsageError(command, error.what());
  }
  std::cout << Str("mmc: card image %s, %llu bytes\n", request.card.c_str(),
                   static_cast<unsigned long long>(std::filesystem::file_size(request.card)));
  // The card's size is the model's before any image runs: a range beyond it is refused before
  // the first command.
  if (request.action != "info")
    if (auto refused =
            RefuseRange(request.lba, request.blocks, board.card().CapacityBlocks(), request.action))
      return *refused;

  // A write changes the card where it is: no other file of the run may be it.
  if (request.action == "write")
    run.files().Change("--card", request.card);
  else
    run.files().Read("--card", request.card);
  run.files().Read("--in", request.in);
  // Registered before Start with the others, since the guard compares the files as a set and opens
  // the output before the first image runs.
  run.files().Write("--out", request.out);
  if (!run.Start({"Smbus", "PowerChip", "MMC"}))
    return run.Finish();

  run.Call("mmc: the MMC image stopped", [&] {
    // Made inside the callback because the driver calls into the started image, and a stop there
    // has to be reported by run.Call.
    MmcBlockDriver client(board.core());
    // Has to come first: the capacity and addressing that the later branches use are known only
    // after identification.
    if (client.Identify() != status::Success) {
      std::cout << "mmc: identification failed: " << client.Error() << '\n';
      run.Fail(kExitCardFailed);
    } else if (request.action == "info") {
      Info(run, client, board);
    } else if (auto refused = RefuseRange(request.lba, request.blocks, client.Card().Blocks(),
                                          request.action)) {
      // The driver identified a smaller card than the one in the slot.
      run.Fail(*refused);
    } else if (request.action == "read") {
      Read(run, client, request);
    } else {
      Write(run, client, request);
    }
    // Printed after failures as well as successes, so a transfer that worked only after a recovery
    // does not look like an undisturbed one.
    for (const std::string& recovery : client.Recoveries())
      std::cout << "mmc: recovery: " << recovery << '\n';
  });
  return run.Finish();
}

} // namespace
} // namespace vb::tool

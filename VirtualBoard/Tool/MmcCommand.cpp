// `board mmc`: a card image in the SD slot, identified and read or written through the MMC
// image's host protocol by the firmware's block driver, with the slot powered through the PMIC.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "Base/Util.h"
#include "Clients/MmcBlockDriver.h"
#include "Soc/Mmchs.h"
#include "Soc/SdCard.h"
#include "Tool/Tool.h"

namespace vb::tool {
namespace {

// Identification or a block transfer returned an error status.
constexpr int kExitCardFailed = 3;

int RunMmc(std::span<const std::string> args);

} // namespace

Command MmcCommand() {
  return {
      "mmc",
      "identify an SD card image and read or write its blocks through the MMC image",
      {"info [--card] [--kind] [--engine]",
       "read --card --lba [--count] --out [--kind ...] [--engine ...]",
       "write --card --lba --in [--kind ...] [--engine ...]"},
      "Puts the card image FILE into the SD slot, starts Smbus, PowerChip and MMC, and lets the\n"
      "firmware's block driver identify the card through the MMC host protocol. info prints what\n"
      "identification found (card kind, capacity, CID, TRAN_SPEED, card clock, bus width) and\n"
      "the partition table in block 0; without --card it uses the build's default card image.\n"
      "read copies M blocks (default 1) from block N to the file --out; write copies the file\n"
      "--in (a whole number of 512-byte blocks) to the card from block N, and the image file\n"
      "changes in exactly those blocks. A range beyond the card is refused before anything is\n"
      "written. Exit status 3 when identification or a transfer fails.",
      RunMmc,
  };
}

namespace {

std::string Size(uint64_t bytes) {
  if (bytes >= (1ull << 30) && bytes % (1ull << 30) == 0)
    return Str("%llu GiB", static_cast<unsigned long long>(bytes >> 30));
  if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0)
    return Str("%llu MiB", static_cast<unsigned long long>(bytes >> 20));
  if (bytes % 1024 == 0)
    return Str("%llu KiB", static_cast<unsigned long long>(bytes >> 10));
  return Str("%llu bytes", static_cast<unsigned long long>(bytes));
}

std::string Rate(uint64_t bitsPerSecond) {
  if (bitsPerSecond % 1'000'000 == 0)
    return Str("%llu Mbit/s", static_cast<unsigned long long>(bitsPerSecond / 1'000'000));
  return Str("%llu kbit/s", static_cast<unsigned long long>(bitsPerSecond / 1000));
}

const char* PartitionTypeName(uint8_t type) {
  switch (type) {
  case 0x01:
    return "FAT12";
  case 0x04:
    return "FAT16 (below 32 MiB)";
  case 0x06:
    return "FAT16";
  case 0x0B:
    return "FAT32";
  case 0x0C:
    return "FAT32, LBA";
  case 0x0E:
    return "FAT16, LBA";
  case 0x0F:
    return "extended, LBA";
  case 0x05:
    return "extended";
  case 0x83:
    return "Linux";
  case 0xEE:
    return "GPT protective";
  case 0xEF:
    return "EFI system";
  default:
    return "other";
  }
}

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

std::string Printable(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i)
    s += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '.';
  while (!s.empty() && s.back() == ' ')
    s.pop_back();
  return s;
}

void PrintIdentification(const CardIdentification& id, const Mmchs& mmchs, std::ostream& out) {
  out << "Card:\n";
  out << "  kind        " << id.KindName()
      << (id.highCapacity ? ", block addresses" : ", byte addresses") << '\n';
  out << Str("  capacity    %llu bytes (%s), %llu blocks of 512\n",
             static_cast<unsigned long long>(id.capacityBytes), Size(id.capacityBytes).c_str(),
             static_cast<unsigned long long>(id.Blocks()));
  out << Str("  OCR         0x%08X, ready after %u ACMD41 round%s\n", id.ocr, id.readyAfter,
             id.readyAfter == 1 ? "" : "s");
  out << Str("  RCA         0x%04X\n", id.rca);
  out << Str("  CID         manufacturer 0x%02X, OEM \"%s\", product \"%s\", revision %u.%u,\n"
             "              serial 0x%08X, made %04u-%02u\n",
             id.manufacturerId, id.oemId.c_str(), id.productName.c_str(), id.revision >> 4,
             id.revision & 0xF, id.serialNumber, id.year, id.month);
  out << Str("  CSD         version %u.0, TRAN_SPEED 0x%02X (%s)\n", id.csdStructure + 1,
             id.tranSpeed, Rate(id.maxTransferRate).c_str());
  out << Str("  card clock  %llu Hz (96 MHz / CLKD %u)\n",
             static_cast<unsigned long long>(id.cardClockHz), mmchs.Clkd());
  out << Str("  bus width   %u bit%s\n", id.busWidth, id.busWidth == 1 ? "" : "s");
}

// The MBR in block 0 and the boot sector of each partition, all read through the driver.
int PrintPartitions(MmcBlockDriver& client, std::ostream& out) {
  std::vector<uint8_t> mbr(512);
  if (uint32_t s = client.ReadBlocks(0, mbr); s != status::Success) {
    out << "mmc: reading block 0 failed: " << client.Error() << '\n';
    return kExitCardFailed;
  }
  out << "Partition table (block 0):\n";
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) {
    out << "  none: block 0 has no boot signature\n";
    return kExitOk;
  }
  bool any = false;
  for (unsigned i = 0; i < 4; ++i) {
    const uint8_t* e = &mbr[446 + 16 * i];
    if (e[4] == 0)
      continue;
    any = true;
    const uint32_t first = Le32(e + 8), count = Le32(e + 12);
    out << Str("  %u: type 0x%02X (%s)%s, blocks %u to %llu (%s)\n", i + 1, e[4],
               PartitionTypeName(e[4]), e[0] == 0x80 ? ", active" : "", first,
               static_cast<unsigned long long>(uint64_t{first} + count - 1),
               Size(uint64_t{count} * 512).c_str());
    if (uint64_t{first} + count > client.Card().Blocks()) {
      out << "     ends beyond the card\n";
      continue;
    }
    std::vector<uint8_t> boot(512);
    if (client.ReadBlocks(first, boot) != status::Success) {
      out << "     boot sector unreadable: " << client.Error() << '\n';
      continue;
    }
    if (boot[510] != 0x55 || boot[511] != 0xAA)
      continue;
    // FAT12/16 keep label and type at 43 and 54, FAT32 at 71 and 82.
    const bool fat32 = std::string(boot.begin() + 82, boot.begin() + 87) == "FAT32";
    const uint8_t* label = &boot[fat32 ? 71 : 43];
    const uint8_t* type = &boot[fat32 ? 82 : 54];
    out << Str("     %s file system \"%s\", %u bytes per sector, %u per cluster\n",
               Printable(type, 8).c_str(), Printable(label, 11).c_str(),
               unsigned(boot[11]) | (unsigned(boot[12]) << 8), unsigned(boot[13]));
  }
  if (!any)
    out << "  no partitions\n";
  return kExitOk;
}

std::optional<std::vector<uint8_t>> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

int RunMmc(std::span<const std::string> args) {
  const Command& command = *Registry::Find("mmc");
  BootOptions boot;
  std::string card, out, in, kind;
  std::optional<uint64_t> lba, count;
  std::vector<std::string> words;
  Options options(command);
  options.Text("--card", "FILE", "the card image (read and write need one)", card)
      .Number("--lba", "N", "the first block", lba)
      .Number("--count", "M", "blocks to read (default 1)", count)
      .Text("--out", "FILE", "where read puts the blocks", out)
      .Text("--in", "FILE", "what write puts on the card", in)
      .Text("--kind", "sdsc|sdhc",
            "a standard-capacity (byte addresses) or high-capacity (block addresses) card; "
            "default: standard up to 2 GiB",
            kind)
      .Positional(words);
  AddRunOptions(options, boot);
  if (auto exit = options.Parse(args))
    return *exit;

  if (words.size() != 1 || (words[0] != "info" && words[0] != "read" && words[0] != "write"))
    return UsageError(command, "say info, read or write (see board mmc --help)");
  const std::string action = words[0];
  CardOptions cardOptions;
  if (kind == "sdsc")
    cardOptions.kind = CardKind::StandardCapacity;
  else if (kind == "sdhc")
    cardOptions.kind = CardKind::HighCapacity;
  else if (!kind.empty())
    return UsageError(command, Str("'%s' is not a card kind (sdsc or sdhc)", kind.c_str()));

  std::vector<uint8_t> data;
  if (action == "info") {
    if (lba || count || !out.empty() || !in.empty())
      return UsageError(command, "info takes no --lba, --count, --out or --in");
    if (card.empty()) {
      card = (BoardOptions{}.imageDir / "card.img").string();
      if (!std::filesystem::exists(card))
        return UsageError(command, Str("no card: the default image %s is missing (run ./x build) "
                                       "and no --card was given",
                                       card.c_str()));
    }
  } else {
    if (card.empty())
      return UsageError(command, action + " needs --card FILE");
    if (!lba)
      return UsageError(command, action + " needs --lba N");
    if (action == "read") {
      if (out.empty())
        return UsageError(command, "read needs --out FILE");
      if (!in.empty())
        return UsageError(command, "--in is for write");
      if (count && *count == 0)
        return UsageError(command, "--count must be at least 1");
    } else {
      if (in.empty())
        return UsageError(command, "write needs --in FILE");
      if (count || !out.empty())
        return UsageError(command, "write takes its length from --in; no --count or --out");
      auto contents = ReadFile(in);
      if (!contents)
        return UsageError(command, Str("cannot read %s", in.c_str()));
      if (contents->empty() || contents->size() % 512 != 0)
        return UsageError(command, Str("%s holds %zu bytes, not a whole number of 512-byte blocks",
                                       in.c_str(), contents->size()));
      data = std::move(*contents);
    }
  }

  Board board(BoardOptions{boot.engine});
  try {
    board.card().Attach(card, cardOptions, action == "write");
  } catch (const std::runtime_error& error) {
    return UsageError(command, error.what());
  }
  std::cout << Str("mmc: card image %s, %llu bytes\n", card.c_str(),
                   static_cast<unsigned long long>(std::filesystem::file_size(card)));

  boot.images = {"Smbus", "PowerChip", "MMC"};
  std::vector<ImageResult> results;
  if (int status = BootImages(command, board, boot, std::cout, results); status != kExitOk) {
    for (const auto& result : results)
      if (!result.report.empty())
        std::cout << result.report;
    return status;
  }

  int exit = kExitOk;
  try {
    MmcBlockDriver client(board);
    if (client.Identify() != status::Success) {
      std::cout << "mmc: identification failed: " << client.Error() << '\n';
      exit = kExitCardFailed;
    } else if (action == "info") {
      PrintIdentification(client.Card(), board.mmchs(), std::cout);
      exit = PrintPartitions(client, std::cout);
    } else {
      const uint64_t blocks = action == "read" ? count.value_or(1) : data.size() / 512;
      const uint64_t cardBlocks = client.Card().Blocks();
      if (*lba >= cardBlocks || blocks > cardBlocks - *lba) {
        std::cout << Str("mmc: blocks %llu to %llu lie beyond the card's %llu blocks; nothing "
                         "was %s\n",
                         static_cast<unsigned long long>(*lba),
                         static_cast<unsigned long long>(*lba + blocks - 1),
                         static_cast<unsigned long long>(cardBlocks),
                         action == "read" ? "read" : "written");
        exit = kExitUsage;
      } else if (action == "read") {
        data.resize(blocks * 512);
        if (client.ReadBlocks(*lba, data) != status::Success) {
          std::cout << "mmc: read failed: " << client.Error() << '\n';
          exit = kExitCardFailed;
        } else {
          std::ofstream file(out, std::ios::binary | std::ios::trunc);
          file.write(reinterpret_cast<const char*>(data.data()),
                     static_cast<std::streamsize>(data.size()));
          if (!file)
            return UsageError(command, Str("cannot write %s", out.c_str()));
          std::cout << Str("mmc: read blocks %llu to %llu (%zu bytes) into %s\n",
                           static_cast<unsigned long long>(*lba),
                           static_cast<unsigned long long>(*lba + blocks - 1), data.size(),
                           out.c_str());
        }
      } else {
        const uint64_t before = board.card().BlocksWritten();
        if (client.WriteBlocks(*lba, data) != status::Success) {
          std::cout << "mmc: write failed: " << client.Error() << '\n';
          exit = kExitCardFailed;
        } else if (board.card().BlocksWritten() - before != blocks) {
          // A driver that reports a block the card never programmed as written: the card knows.
          std::cout << Str("mmc: the card programmed %llu of %llu blocks\n",
                           static_cast<unsigned long long>(board.card().BlocksWritten() - before),
                           static_cast<unsigned long long>(blocks));
          exit = kExitCardFailed;
        } else {
          std::cout << Str("mmc: wrote blocks %llu to %llu (%zu bytes) from %s\n",
                           static_cast<unsigned long long>(*lba),
                           static_cast<unsigned long long>(*lba + blocks - 1), data.size(),
                           in.c_str());
        }
      }
    }
  } catch (const ImageStop& stop) {
    std::cout << "mmc: the MMC image stopped: " << stop.what() << '\n';
    exit = kExitHalted;
  }

  const int finished = FinishRun(command, board, boot, std::cout);
  return exit != kExitOk ? exit : finished;
}

} // namespace
} // namespace vb::tool

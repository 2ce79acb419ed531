/*
 * Prints a readable summary of a card's master boot record and of the FAT boot sectors its
 * partitions start with. DescribePartitions gets blocks only through the caller's reader, so it
 * does not depend on how the card is accessed, and the helpers turn raw bytes into text. Just the
 * four primary entries are listed; extended and GPT partitions are named by type but not followed.
 */
#include "Clients/Partitions.h"

#include <ostream>
#include <vector>

#include "Base/Util.h"

namespace vb {
namespace {

// Uses the largest unit that divides the size exactly, so nothing is rounded: 1.5 GiB prints as
// 1536 MiB, 1536 as bytes, and 0 as 0 KiB.
std::string ByteSizeText(uint64_t bytes) {
  if (bytes >= (1ull << 30) && bytes % (1ull << 30) == 0)
    return Str("%llu GiB", static_cast<unsigned long long>(bytes >> 30));
  if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0)
    return Str("%llu MiB", static_cast<unsigned long long>(bytes >> 20));
  if (bytes % 1024 == 0)
    return Str("%llu KiB", static_cast<unsigned long long>(bytes >> 10));
  return Str("%llu bytes", static_cast<unsigned long long>(bytes));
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

// Each byte is widened before its shift; otherwise a top byte of 0x80 or more would be shifted
// into the sign bit of an int.
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Replaces bytes outside printable ASCII with dots, so card data cannot disturb the output, and
// drops the trailing spaces that pad FAT names.
std::string Printable(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i)
    s += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '.';
  while (!s.empty() && s.back() == ' ')
    s.pop_back();
  return s;
}

} // namespace

std::string ByteSize(uint64_t bytes) {
  return ByteSizeText(bytes);
}

// Returns false only when block 0 cannot be read. A missing signature or an unreadable boot sector
// is reported in the output and still counts as success.
bool DescribePartitions(const BlockReader& read, uint64_t cardBlocks, std::ostream& out,
                        std::string& error) {
  std::vector<uint8_t> mbr(512);
  if (!read(0, mbr, error))
    return false;
  out << "Partition table (block 0):\n";
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) {
    out << "  none: block 0 has no boot signature\n";
    return true;
  }
  bool any = false;
  for (unsigned i = 0; i < 4; ++i) {
    // Entries are 16 bytes from offset 446; the fourth ends at 509, just before the signature.
    const uint8_t* e = &mbr[446 + 16 * i];
    if (e[4] == 0)
      continue;
    any = true;
    const uint32_t first = Le32(e + 8), count = Le32(e + 12);
    // Handled apart because the last block, first + count - 1, does not exist for an empty
    // partition.
    if (count == 0) {
      out << Str("  %u: type 0x%02X (%s)%s, from block %u, no blocks\n", i + 1, e[4],
                 PartitionTypeName(e[4]), e[0] == 0x80 ? ", active" : "", first);
      continue;
    }
    out << Str("  %u: type 0x%02X (%s)%s, blocks %u to %llu (%s)\n", i + 1, e[4],
               PartitionTypeName(e[4]), e[0] == 0x80 ? ", active" : "", first,
               static_cast<unsigned long long>(uint64_t{first} + count - 1),
               ByteSizeText(uint64_t{count} * 512).c_str());
    // Added in 64 bits, since a start of 0xFFFFFFFF plus 1 would wrap to 0 and pass. Skipping here
    // also keeps the reader from being asked for a block beyond the card.
    if (uint64_t{first} + count > cardBlocks) {
      out << "     ends beyond the card\n";
      continue;
    }
    std::vector<uint8_t> boot(512);
    std::string why;
    if (!read(first, boot, why)) {
      out << "     boot sector unreadable: " << why << '\n';
      continue;
    }
    // Without a signature there is no boot sector to describe, so the entry keeps just its table
    // line.
    if (boot[510] != 0x55 || boot[511] != 0xAA)
      continue;
    // FAT12/16 keep label and type at 43 and 54, FAT32 at 71 and 82.
    const bool fat32 = std::string(boot.begin() + 82, boot.begin() + 87) == "FAT32";
    const uint8_t* label = &boot[fat32 ? 71 : 43];
    const uint8_t* type = &boot[fat32 ? 82 : 54];
    // The sector size is little-endian: bytes 0x00 and 0x02 give 512.
    out << Str("     %s file system \"%s\", %u bytes per sector, %u per cluster\n",
               Printable(type, 8).c_str(), Printable(label, 11).c_str(),
               unsigned(boot[11]) | (unsigned(boot[12]) << 8), unsigned(boot[13]));
  }
  if (!any)
    out << "  no partitions\n";
  return true;
}

} // namespace vb

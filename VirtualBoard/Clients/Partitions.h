// What a card holds, as the board tool shows it: the MBR partition table in block 0 and the FAT
// boot sector of each partition, read through whatever reads blocks (the block driver, or a
// buffer in a fuzz target).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>

namespace vb {

// Fills `block` (512 bytes) with block `lba`, or says why not in `error`.
using BlockReader = std::function<bool(uint64_t lba, std::span<uint8_t> block, std::string& error)>;

// Writes the partition table and the boot sectors to `out`. False when block 0 cannot be read
// (`error` says why); an unreadable boot sector is part of the account.
bool DescribePartitions(const BlockReader& read, uint64_t cardBlocks, std::ostream& out,
                        std::string& error);

// "32 MiB", "1020 KiB", "700 bytes".
std::string ByteSize(uint64_t bytes);

} // namespace vb

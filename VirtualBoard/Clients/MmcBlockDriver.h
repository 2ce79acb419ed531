// The firmware's generic MMC/SD block driver, as far as it uses the MMC host protocol: it
// identifies the card with the standard sequence of commands and notifications, then reads and
// writes single blocks, with byte or block addresses as the card's capacity class asks. It runs
// every member through the board's engine, with its buffers in board-side scratch memory.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Clients/Client.h"

namespace vb {

class Core;

// What identification found, decoded from the card's own answers (OCR, CID, CSD, RCA).
struct CardIdentification {
  bool answeredCmd8 = false; // physical layer 2.0 or later
  bool highCapacity = false; // OCR CCS: block addresses
  uint32_t ocr = 0;
  unsigned readyAfter = 0; // ACMD41 rounds until the card was ready
  uint16_t rca = 0;
  std::array<uint32_t, 4> cid{}, csd{}; // words[0] = bits 31:0

  uint8_t manufacturerId = 0;
  std::string oemId, productName;
  uint8_t revision = 0;
  uint32_t serialNumber = 0;
  unsigned year = 0, month = 0;

  unsigned csdStructure = 0;
  uint8_t tranSpeed = 0;
  uint64_t maxTransferRate = 0; // bit/s from TRAN_SPEED
  uint64_t capacityBytes = 0;

  uint64_t Blocks() const { return capacityBytes / 512; }
  std::string KindName() const; // "SDHC", "SDSC (physical layer 2.0)", "SDSC (physical layer 1.x)"
};

class MmcBlockDriver : public Client {
public:
  static constexpr uint32_t BlockSize = 512;

  // Throws std::runtime_error when no MMC host protocol is installed.
  explicit MmcBlockDriver(Core& core);
  // Over a given MMC host protocol interface (one another firmware core's database holds).
  MmcBlockDriver(Core& core, Addr interface);

  // The whole identification. Returns a canonical status; on failure Error() names the step.
  uint32_t Identify();
  bool Identified() const { return identified_; }
  const CardIdentification& Card() const { return card_; }
  const std::string& Error() const { return error_; }
  // What the transfers did to recover from a failed CMD17 or CMD24, one line each.
  const std::vector<std::string>& Recoveries() const { return recoveries_; }

  // Single-block transfers of whole blocks, one command each. The spans hold a multiple of 512
  // bytes; a range beyond the card is refused (EFI_INVALID_PARAMETER) before any command, and
  // an error the card reports in its status ends the transfer with EFI_DEVICE_ERROR. A command
  // that fails with EFI_DEVICE_ERROR (its response damaged, say) is followed by a stop and
  // tried once more.
  uint32_t ReadBlocks(uint64_t lba, std::span<uint8_t> out);
  uint32_t WriteBlocks(uint64_t lba, std::span<const uint8_t> in);

  // The protocol's members, one call each.
  bool IsCardPresent();
  bool IsReadOnly();
  uint32_t BuildDevicePath(Addr devicePathOut);
  uint32_t NotifyState(uint32_t state);
  uint32_t SendCommand(uint32_t command, uint32_t argument);
  uint32_t ReceiveResponse(uint32_t type, Addr buffer);
  // Reads the response into `words` (4 words for type 1, else 1) through the scratch buffer.
  uint32_t ReceiveResponse(uint32_t type, std::array<uint32_t, 4>& words);
  uint32_t ReadBlockData(uint64_t lba, uint64_t length, Addr buffer);
  uint32_t WriteBlockData(uint64_t lba, uint64_t length, Addr buffer);

  Addr Interface() const { return interface_; }
  // Board-side memory: one block buffer, and 16 bytes for responses and out-parameters.
  Addr BlockBuffer() const { return block_; }
  Addr SmallBuffer() const { return small_; }

private:
  uint32_t Fail(uint32_t status, std::string what);
  uint32_t Command(uint32_t command, uint32_t argument, uint32_t responseType,
                   std::array<uint32_t, 4>* response, const char* step);
  uint64_t CardAddress(uint64_t lba) const { return card_.highCapacity ? lba : lba * BlockSize; }
  uint32_t CheckStatus(uint32_t cardStatus, const char* step, uint64_t lba);
  uint32_t CheckRange(uint64_t lba, uint64_t count);
  uint32_t TransferCommand(uint32_t command, uint32_t address, const char* step, uint64_t block,
                           std::array<uint32_t, 4>& response);

  Addr interface_ = 0;
  Addr block_ = 0, small_ = 0;
  bool identified_ = false;
  CardIdentification card_;
  std::string error_;
  std::vector<std::string> recoveries_;
};

} // namespace vb

// An SD memory card in the board's slot, backed by a disk-image file: the card-state machine of
// the SD physical layer with real OCR, CID, CSD and RCA values, standard capacity (CSD version
// 1.0, byte addresses) or high capacity (CSD version 2.0, block addresses), 1-bit or 4-bit bus.
// Its commands are a table (index, name, the states a command is legal in, what it does); a
// command in another state is not answered and sets ILLEGAL_COMMAND for the next status. In
// identification mode it follows a clock of at most 400 kHz. After a block is written it is busy
// programming it (state prg) for a programming time of board time.
// Its power is its own supply (VDD, the PMIC's slot regulator on the board): it starts up only
// 1 ms after the supply reached its level and after 74 clocks of the initialization stream, and
// forgets its state only when the supply has been off for at least 1 ms; the controller's bus
// power and the slot's I/O cells carry its signals, not its supply.
// The image file is read and written block by block at the block's own offset, as the host
// moves each one, so a card costs no memory for its size and the file changes in exactly the
// blocks written, when they are written.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Base/Clock.h"
#include "Base/Problems.h"
#include "Base/Registers.h"
#include "Base/Strikes.h"

namespace vb {

enum class CardKind { StandardCapacity, HighCapacity };

// Card states of the SD physical layer, with their CURRENT_STATE codes.
enum class CardState : uint8_t {
  Idle = 0,
  Ready = 1,
  Identification = 2,
  StandBy = 3,
  Transfer = 4,
  SendingData = 5,
  ReceiveData = 6,
  Programming = 7,
  Disconnect = 8,
  Inactive = 15, // no code on the bus: the card answers nothing until it loses power
};
const char* CardStateName(CardState state);

struct CardIdentity {
  uint8_t manufacturerId = 0x5A;
  std::string oemId = "VB";          // two characters
  std::string productName = "VCARD"; // five characters
  uint8_t revision = 0x10;           // BCD: 1.0
  uint32_t serialNumber = 0x2468ACE1;
  unsigned year = 2024; // 2000..2255
  unsigned month = 5;   // 1..12
};

struct CardOptions {
  // Empty: standard capacity up to 2 GiB, high capacity above.
  std::optional<CardKind> kind;
  uint8_t tranSpeed = 0x32; // 25 Mbit/s, the default-speed card
  uint16_t firstRca = 0xB368;
  unsigned busyAnswers = 2;    // ACMD41 answers "busy" this often before the card is ready
  bool physicalLayer1 = false; // a version 1.x card: no answer to CMD8 (standard capacity only)
  CardIdentity identity;
  // Board time from the end of a read command to the start of its data block (the CSD's TAAC
  // promises at most 1 ms), and the time a written block keeps the card busy. Cards differ;
  // tests about contents rather than timing take faster ones.
  uint64_t readAccessNs = 100'000;
  uint64_t programmingNs = 1'000'000;
};

// What the card puts on the command line for one command.
struct CardResponse {
  enum class Length { None, Short, Long };
  Length length = Length::None;
  uint8_t index = 0;               // command index field of a short response; 0x3F for R2 and R3
  bool crcValid = true;            // R3 carries all ones in place of a CRC
  uint32_t value = 0;              // short: bits 39:8 of the response
  std::array<uint32_t, 4> words{}; // long: CID or CSD bits 127:0, words[0] = bits 31:0
};

struct SdCardFaults {
  // The card takes these blocks (of 512 bytes, as a block driver counts them) but fails to
  // program them: the CRC status says write error, the block stays as it was and the next
  // status carries ERROR.
  FaultPoints programFailsAt;
};

// What the card saw a host do that a card would not take (a command before it had started up)
// goes to its problem log.
class SdCard : public ProblemLog {
public:
  static constexpr uint32_t BlockSize = 512;
  // The fastest clock a card follows in identification mode (idle, ready, ident).
  static constexpr uint64_t IdentificationClockHz = 400'000;
  // Power-up and power cycle of the SD physical layer: the card takes its first command 1 ms
  // after its supply reached its level and after 74 start-up clocks, and resets only when its
  // supply has stayed off for 1 ms.
  static constexpr uint64_t StartupNs = 1'000'000, StartupClocks = 74, PowerCycleNs = 1'000'000;
  // The largest card a CSD can state: version 2.0, C_SIZE of 22 bits in units of 512 KiB (and
  // every block address still fits a command argument).
  static constexpr uint64_t MaxHighCapacity = uint64_t{1} << 41;

  // Card status bits (R1).
  static constexpr uint32_t OUT_OF_RANGE = 1u << 31, ADDRESS_ERROR = 1u << 30,
                            BLOCK_LEN_ERROR = 1u << 29, COM_CRC_ERROR = 1u << 23,
                            ILLEGAL_COMMAND = 1u << 22, ERROR = 1u << 19, READY_FOR_DATA = 1u << 8,
                            APP_CMD = 1u << 5;
  static constexpr BitField CURRENT_STATE{0, "CURRENT_STATE", 9, 4};
  // The R6 response's card-status bits (after CMD3), below the new RCA.
  static constexpr BitField R6_RCA{0, "RCA", 16, 16}, R6_COM_CRC_ERROR{0, "COM_CRC_ERROR", 15},
      R6_ILLEGAL_COMMAND{0, "ILLEGAL_COMMAND", 14}, R6_ERROR{0, "ERROR", 13},
      R6_LOW_STATUS{0, "STATUS", 0, 13};
  static constexpr uint32_t OCR_VOLTAGE_WINDOW = 0x00FF8000; // 2.7 to 3.6 V
  static constexpr uint32_t OCR_CCS = 1u << 30, OCR_READY = 1u << 31;

  SdCard() = default;
  ~SdCard();
  SdCard(const SdCard&) = delete;
  SdCard& operator=(const SdCard&) = delete;

  // Puts a card backed by the image into the slot. Throws std::runtime_error with a message for
  // the user when the file is missing, not a regular file or too small to hold a card. A
  // read-only attach never writes the file (writes fail as card errors). A file larger than the
  // largest card serves as the largest card.
  void Attach(const std::filesystem::path& image, CardOptions options = {}, bool writable = true);
  // A card backed by memory only (for benchmarks and tests that do not need a file).
  void AttachMemory(std::vector<uint8_t> contents, CardOptions options = {});
  void Remove();
  bool Present() const { return present_; }

  // The card's supply was switched on at `switchedNs` and reaches its level at `levelNs`, or
  // (`on` false) was cut at `switchedNs`. A card never told of its supply has had it since
  // before board time began.
  void SupplyChanged(bool on, uint64_t switchedNs, uint64_t levelNs);
  // Whether its signals reach it besides the controller's bus power (the slot's I/O cells).
  void SetSignalPath(std::function<bool()> connected) { signalPath_ = std::move(connected); }
  // Where a card inserted into a powered slot takes the time of its power-up from.
  void SetClock(const VirtualClock* clock) { clock_ = clock; }
  // Told when a card goes in or comes out (the PMIC's card-detect line).
  void SetPresenceListener(std::function<void(bool)> listener);
  // The controller drives the bus (at 3.0 V); off, nothing it sends reaches the card.
  void SetBusPower(bool on) { busPower_ = on; }
  // In the slot with its supply at its level at `nowNs`.
  bool Powered(uint64_t nowNs) const;
  // Powered, and the controller's clock and command line reach it.
  bool Reachable(uint64_t nowNs) const;

  // The controller's side of the bus: `clocks` clocks of the initialization stream from
  // `startNs` to `endNs`. A command goes out at `clockHz` at board time `nowNs`.
  void InitializationStream(uint64_t clocks, uint64_t startNs, uint64_t endNs);
  CardResponse Command(unsigned index, uint32_t argument, uint64_t clockHz = IdentificationClockHz,
                       uint64_t nowNs = 0);
  // The command's name as the card would take it now ("CMD17 READ_SINGLE_BLOCK", "ACMD41
  // SD_SEND_OP_COND" after CMD55).
  std::string CommandName(unsigned index) const;
  // A block the card is ready to send after CMD17 (empty when it sends nothing); taking it
  // returns the card to the transfer state.
  bool HasReadData() const { return state_ == CardState::SendingData; }
  std::vector<uint8_t> TakeReadBlock();
  // The block of a CMD24 arrives at `nowNs`; false when the card could not program it (it then
  // reports a card error and goes back to the transfer state). Otherwise the card is busy
  // programming until BusyUntilNs().
  bool AcceptsWriteData() const { return state_ == CardState::ReceiveData; }
  bool ReceiveWriteBlock(std::span<const uint8_t> block, uint64_t nowNs = 0);
  // Board time at which the programming of the last block ends (DAT0 released).
  uint64_t BusyUntilNs() const { return busyUntilNs_; }
  bool Busy(uint64_t nowNs) const {
    return state_ == CardState::Programming && nowNs < busyUntilNs_;
  }
  // Brings the card to `nowNs`: a finished programming ends the busy state.
  void Settle(uint64_t nowNs);

  // What the card is and holds.
  CardKind Kind() const { return kind_; }
  const CardOptions& Options() const { return options_; }
  void SetTranSpeed(uint8_t tranSpeed);
  uint64_t CapacityBytes() const { return capacity_; }
  uint64_t CapacityBlocks() const { return capacity_ / BlockSize; }
  // `size` bytes of what the card holds from byte `offset` (within the capacity), as a read
  // through the card would find them.
  std::vector<uint8_t> ReadContents(uint64_t offset, uint64_t size) const;
  const std::filesystem::path& ImagePath() const { return path_; }
  std::array<uint32_t, 4> Cid() const { return cid_; }
  std::array<uint32_t, 4> Csd() const { return csd_; }
  uint32_t Ocr() const;
  CardState State() const { return state_; }
  uint16_t Rca() const { return rca_; }
  unsigned BusWidth() const { return busWidth_; }
  // Given its start-up clocks, or started up.
  bool Initialized() const { return started_ || startupClocks_ >= StartupClocks; }
  uint64_t StartupClocksSeen() const { return startupClocks_; }
  // The fastest card clock the card takes for data (its TRAN_SPEED).
  uint64_t MaxClockHz() const;
  // How long a host must wait for a read block, or for the end of a written block's
  // programming, at card clock `clockHz` before it may call the data lost.
  uint64_t DataTimeoutNs(bool write, uint64_t clockHz) const;
  uint64_t BlocksRead() const { return blocksRead_; }
  uint64_t BlocksWritten() const { return blocksWritten_; }

  SdCardFaults& faults() { return faults_; }

  // CRC7 of the SD command and register formats over the given bytes.
  static uint8_t Crc7(std::span<const uint8_t> bytes);

private:
  void Load(uint64_t size, CardOptions options);
  void CloseImage();
  bool ReadStored(uint64_t offset, std::span<uint8_t> out) const;
  bool WriteStored(uint64_t offset, std::span<const uint8_t> in);
  void BuildRegisters();
  // Back to the idle state, as CMD0 leaves it.
  void ResetState();
  // The supply gone long enough: the card remembers nothing, not even its start-up.
  void PowerLost();
  // Brings the supply's history to `nowNs`: a supply off for PowerCycleNs has reset the card.
  void CatchUp(uint64_t nowNs);
  // Whether the card takes a command at `nowNs` (started up, or starting up now); names a
  // command that comes too early.
  bool StartsUp(unsigned index, uint64_t nowNs);
  uint32_t Status(uint32_t errors) const;
  CardResponse R1(unsigned index, uint32_t errors = 0);
  // Addressed commands carry the RCA where R6 does.
  bool Addressed(uint32_t argument) const { return R6_RCA.Get(argument) == rca_; }

  // One command of the table.
  struct CommandEntry {
    unsigned index;
    const char* name;
    uint16_t states; // a bit per CURRENT_STATE code the command is legal in
    CardResponse (SdCard::*handler)(unsigned index, uint32_t argument);
  };
  static const CommandEntry* Find(unsigned index, bool app);
  CardResponse Illegal();
  CardResponse GoIdle(unsigned, uint32_t);
  CardResponse SendCid(unsigned, uint32_t);
  CardResponse SendRelativeAddress(unsigned, uint32_t);
  CardResponse Select(unsigned, uint32_t argument);
  CardResponse SendIfCond(unsigned, uint32_t argument);
  CardResponse SendCsd(unsigned, uint32_t argument);
  CardResponse StopTransmission(unsigned index, uint32_t);
  CardResponse SendStatus(unsigned index, uint32_t argument);
  CardResponse SetBlockLength(unsigned index, uint32_t argument);
  CardResponse ReadOrWriteBlock(unsigned index, uint32_t argument);
  CardResponse AppCommand(unsigned index, uint32_t argument);
  CardResponse SetBusWidth(unsigned index, uint32_t argument);
  CardResponse SendOpCond(unsigned, uint32_t argument);
  static const CommandEntry kCommands[];
  static const CommandEntry kAppCommands[];

  bool present_ = false;
  CardOptions options_;
  CardKind kind_ = CardKind::StandardCapacity;
  // The card's blocks: the image file (fd_) or, for a card attached from memory, memory_.
  int fd_ = -1;
  std::vector<uint8_t> memory_;
  uint64_t capacity_ = 0;
  std::filesystem::path path_;
  bool writable_ = false;

  std::function<bool()> signalPath_;
  std::function<void(bool)> presenceListener_;
  const VirtualClock* clock_ = nullptr;
  bool busPower_ = false;

  // The supply: connected at all, on, when it reached its level, when it was last cut.
  bool supplyConnected_ = false, supplyOn_ = false;
  uint64_t supplyLevelNs_ = 0, supplyOffNs_ = 0;
  // Start-up: clocks of the initialization stream since the supply's level, and done.
  uint64_t startupClocks_ = 0;
  bool started_ = false;
  bool earlyNamed_ = false; // a command that came too early has been named since power-up
  CardState state_ = CardState::Idle;
  uint16_t rca_ = 0;
  uint16_t nextRca_ = 0;
  bool appCommand_ = false;
  bool ifCondAccepted_ = false;
  unsigned busyLeft_ = 0;
  bool initStarted_ = false;
  unsigned busWidth_ = 1;
  uint32_t pendingErrors_ = 0;
  uint64_t readAddress_ = 0, writeAddress_ = 0;
  uint64_t busyUntilNs_ = 0;
  SdCardFaults faults_;
  std::array<uint32_t, 4> cid_{}, csd_{};
  uint64_t blocksRead_ = 0, blocksWritten_ = 0;
};

} // namespace vb

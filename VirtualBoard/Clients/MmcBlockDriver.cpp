/*
 * Identifies an SD card behind the MMC host protocol and then moves whole blocks to and from it.
 * The one-call wrappers pass interface_ as the first argument of a protocol member, and Command
 * builds on them by pairing a command with its response. Identify runs the fixed sequence of
 * commands and state notifications, fills card_ and sets identified_, without which ReadBlocks and
 * WriteBlocks refuse to work. Each transferred block passes through the shared buffer block_, and
 * each response read into an array through small_, so calls must not overlap. Failures come back
 * as a status, with the text in error_.
 */
#include "Clients/MmcBlockDriver.h"

#include <stdexcept>

#include <Protocol/MmcHost.h>

#include "Base/Util.h"
#include "Core/Core.h"

namespace vb {
namespace {

constexpr uint32_t kIfCondArgument = 0x1AA; // 2.7-3.6 V, check pattern 0xAA
// Bits 23 to 15 of the operating conditions, the same 2.7-3.6 V range that CMD8 names.
constexpr uint32_t kOcrHostWindow = 0x00FF8000;
// Bit 30 has two meanings: sent in ACMD41 it says the host handles high capacity, and in the
// card's answer it says the card is high capacity.
constexpr uint32_t kOcrHcs = 1u << 30, kOcrReady = 1u << 31;
// Bounds the ACMD41 loop by rounds, not by time; the loop itself has no delay.
constexpr unsigned kReadyRounds = 1000;
// R1 bits that mean the command failed: address, length, protection, CRC, illegal command,
// ECC, controller and generic errors.
constexpr uint32_t kCardStatusErrors = 0xFDF98008;

// Extracts bits high to low, both included, of a 128-bit register whose word 0 holds bits 31:0.
// Going bit by bit lets a field cross a word boundary: 69 to 48 takes six bits from word 2 and
// then sixteen from word 1. A field must be at most 32 bits wide, or its top is cut off by the
// cast.
uint32_t Field(const std::array<uint32_t, 4>& reg, unsigned high, unsigned low) {
  uint64_t value = 0;
  // The test comes before the decrement, so the body sees high down to low and the loop also ends
  // correctly when low is 0.
  for (unsigned bit = high + 1; bit-- > low;)
    value = (value << 1) | ((reg[bit / 32] >> (bit % 32)) & 1);
  return static_cast<uint32_t>(value);
}

// Decodes TRAN_SPEED: bits 2:0 choose the unit and bits 6:3 a multiplier kept in tenths to stay in
// integers. For 0x32 the unit is 2 and the value 6, giving 10,000,000 * 25 / 10 = 25,000,000
// bit/s. Reserved units and multiplier 0 give 0.
uint64_t TransferRate(uint8_t tranSpeed) {
  static constexpr uint64_t units[] = {100'000, 1'000'000, 10'000'000, 100'000'000};
  static constexpr unsigned tenths[] = {0,  10, 12, 13, 15, 20, 25, 30,
                                        35, 40, 45, 50, 55, 60, 70, 80};
  unsigned unit = tranSpeed & 7, value = (tranSpeed >> 3) & 0xF;
  return unit > 3 ? 0 : units[unit] * tenths[value] / 10;
}

// Joins the names of the error bits that are set. kCardStatusErrors covers more bits than this
// table, so a status with none of the named ones is shown in hexadecimal instead of as an empty
// text.
std::string CardStatusText(uint32_t status) {
  static constexpr struct {
    uint32_t bit;
    const char* name;
  } names[] = {
      {1u << 31, "OUT_OF_RANGE"},    {1u << 30, "ADDRESS_ERROR"}, {1u << 29, "BLOCK_LEN_ERROR"},
      {1u << 26, "WP_VIOLATION"},    {1u << 23, "COM_CRC_ERROR"}, {1u << 22, "ILLEGAL_COMMAND"},
      {1u << 21, "CARD_ECC_FAILED"}, {1u << 20, "CC_ERROR"},      {1u << 19, "ERROR"}};
  std::string text;
  for (const auto& n : names)
    if (status & n.bit)
      text += (text.empty() ? "" : " ") + std::string(n.name);
  return text.empty() ? Str("status 0x%08X", status) : text;
}

} // namespace

std::string CardIdentification::KindName() const {
  if (highCapacity)
    return "SDHC";
  return answeredCmd8 ? "SDSC (physical layer 2.0)" : "SDSC (physical layer 1.x)";
}

// The lookup comes first, so a missing protocol throws before any scratch memory is allocated.
MmcBlockDriver::MmcBlockDriver(Core& core) : Client(core) {
  auto found = core.Locate(guids::MmcHost);
  if (!found)
    throw std::runtime_error("no MMC host protocol is installed (is MMC loaded?)");
  interface_ = *found;
  block_ = Allocate(BlockSize);
  small_ = Allocate(16);
}

// The interface is taken as given, without a lookup in this core's protocol database.
MmcBlockDriver::MmcBlockDriver(Core& core, Addr interface) : Client(core), interface_(interface) {
  block_ = Allocate(BlockSize);
  small_ = Allocate(16);
}

bool MmcBlockDriver::IsCardPresent() {
  // A BOOLEAN comes back in the low byte; the rest of the register is not part of it.
  return (CallMember(interface_, MmcHostSlotIsCardPresent, {W(interface_)}) & 0xFF) != 0;
}

// Masked to the low byte for the same reason as in IsCardPresent.
bool MmcBlockDriver::IsReadOnly() {
  return (CallMember(interface_, MmcHostSlotIsReadOnly, {W(interface_)}) & 0xFF) != 0;
}

uint32_t MmcBlockDriver::BuildDevicePath(Addr devicePathOut) {
  return MemberStatus(interface_, MmcHostSlotBuildDevicePath, {W(interface_), W(devicePathOut)});
}

uint32_t MmcBlockDriver::NotifyState(uint32_t state) {
  return MemberStatus(interface_, MmcHostSlotNotifyState, {W(interface_), W(state)});
}

uint32_t MmcBlockDriver::SendCommand(uint32_t command, uint32_t argument) {
  return MemberStatus(interface_, MmcHostSlotSendCommand, {W(interface_), W(command), W(argument)});
}

uint32_t MmcBlockDriver::ReceiveResponse(uint32_t type, Addr buffer) {
  return MemberStatus(interface_, MmcHostSlotReceiveResponse, {W(interface_), W(type), W(buffer)});
}

// The caller's words are written to small_ first, so words the member leaves alone come back as
// they were. They are read back even when the call fails, so the status decides whether they mean
// anything.
uint32_t MmcBlockDriver::ReceiveResponse(uint32_t type, std::array<uint32_t, 4>& words) {
  engine().WriteValue(small_, words);
  uint32_t status = ReceiveResponse(type, small_);
  words = engine().ReadValue<std::array<uint32_t, 4>>(small_);
  return status;
}

// An EFI_LBA is 64 bits wide on every target and goes through Q, while the length is a UINTN of
// native width and goes through W. Swapping them would misplace the arguments on a 32-bit target.
uint32_t MmcBlockDriver::ReadBlockData(uint64_t lba, uint64_t length, Addr buffer) {
  return MemberStatus(interface_, MmcHostSlotReadBlockData,
                      {W(interface_), Q(lba), W(length), W(buffer)});
}

uint32_t MmcBlockDriver::WriteBlockData(uint64_t lba, uint64_t length, Addr buffer) {
  return MemberStatus(interface_, MmcHostSlotWriteBlockData,
                      {W(interface_), Q(lba), W(length), W(buffer)});
}

// Returns the status it was given, so that a caller can record the error and leave in one
// statement.
uint32_t MmcBlockDriver::Fail(uint32_t status, std::string what) {
  error_ = Str("%s: %s", what.c_str(), status::Name(status).c_str());
  return status;
}

// Sends a command and, unless response is null, fetches its answer. The response is zeroed first,
// so a short one leaves zeros in the remaining words rather than an earlier command's data.
// Success means only that the host calls succeeded; error bits inside an R1 answer are left to
// CheckStatus.
uint32_t MmcBlockDriver::Command(uint32_t command, uint32_t argument, uint32_t responseType,
                                 std::array<uint32_t, 4>* response, const char* step) {
  uint32_t status = SendCommand(command, argument);
  if (status != status::Success)
    return Fail(status, step);
  if (response) {
    *response = {};
    status = ReceiveResponse(responseType, *response);
    if (status != status::Success)
      return Fail(status, Str("%s response", step));
  }
  return status::Success;
}

// Starts from a blank state, so a failed run leaves the driver unidentified even if an earlier run
// succeeded; card_ then holds whatever was learned before the failing step. The order follows the
// card's own state machine, and each notification tells the host which state has been reached.
// Recoveries() is not cleared.
uint32_t MmcBlockDriver::Identify() {
  identified_ = false;
  card_ = {};
  error_.clear();
  std::array<uint32_t, 4> r{};

  if (!IsCardPresent())
    return Fail(status::NoMedia, "no card in the slot");
  if (uint32_t s = NotifyState(MmcHwInitializationState); s != status::Success)
    return Fail(s, "hardware initialization");
  if (uint32_t s = Command(MMC_CMD0, 0, 0, nullptr, "CMD0 (go idle)"); s != status::Success)
    return s;
  if (uint32_t s = NotifyState(MmcIdleState); s != status::Success)
    return Fail(s, "idle notification");

  // A card of physical layer 1.x does not answer CMD8; that is no failure.
  if (SendCommand(MMC_CMD8, kIfCondArgument) == status::Success) {
    // Once the command itself has succeeded, a failing response is an error and no longer a sign
    // of an older card.
    if (uint32_t s = ReceiveResponse(MMC_RESPONSE_TYPE_R7, r); s != status::Success)
      return Fail(s, "CMD8 response");
    // The card must return both the voltage code and the check pattern in the low 12 bits;
    // anything else means it cannot work at this voltage or the line garbled the answer.
    if ((r[0] & 0xFFF) != kIfCondArgument)
      return Fail(status::DeviceError, Str("CMD8 echoed 0x%03X instead of 0x1AA", r[0] & 0xFFF));
    card_.answeredCmd8 = true;
  }

  // High capacity is offered only to a card that answered CMD8: the argument is then 0x40FF8000,
  // otherwise 0x00FF8000.
  const uint32_t opCond = kOcrHostWindow | (card_.answeredCmd8 ? kOcrHcs : 0);
  // card_.ocr starts at 0, so at least one round runs. CMD55 is repeated each time because it
  // makes only the next command an application command, and its argument is 0 because the card has
  // no address yet.
  for (unsigned round = 1; round <= kReadyRounds && !(card_.ocr & kOcrReady); ++round) {
    if (uint32_t s = Command(MMC_CMD55, 0, MMC_RESPONSE_TYPE_R1, &r, "CMD55 (application command)");
        s != status::Success)
      return s;
    if (uint32_t s = Command(MMC_ACMD41, opCond, MMC_RESPONSE_TYPE_R3, &r,
                             "ACMD41 (send operating conditions)");
        s != status::Success)
      return s;
    card_.ocr = r[0];
    card_.readyAfter = round;
  }
  if (!(card_.ocr & kOcrReady))
    return Fail(status::Timeout, Str("the card stayed busy for %u ACMD41 rounds", kReadyRounds));
  // The capacity bit is valid only once the ready bit is set, so it is read after the loop.
  card_.highCapacity = (card_.ocr & kOcrHcs) != 0;
  if (uint32_t s = NotifyState(MmcReadyState); s != status::Success)
    return Fail(s, "ready notification");

  // CMD2 has to precede CMD3, which gives the card its address and moves it to stand-by.
  if (uint32_t s = Command(MMC_CMD2, 0, MMC_RESPONSE_TYPE_R2, &card_.cid, "CMD2 (send CID)");
      s != status::Success)
    return s;
  if (uint32_t s = NotifyState(MmcIdentificationState); s != status::Success)
    return Fail(s, "identification notification");
  if (uint32_t s = Command(MMC_CMD3, 0, MMC_RESPONSE_TYPE_R6, &r, "CMD3 (relative address)");
      s != status::Success)
    return s;
  // R6 carries the address in its upper half. An answer of 0x12340520 gives rca 0x1234, and
  // addressed becomes 0x12340000, the form later commands take as argument.
  card_.rca = static_cast<uint16_t>(r[0] >> 16);
  const uint32_t addressed = uint32_t{card_.rca} << 16;
  // The CSD can be read only in stand-by, so this must come before CMD7 selects the card and moves
  // it to its transfer state.
  if (uint32_t s =
          Command(MMC_CMD9, addressed, MMC_RESPONSE_TYPE_R2, &card_.csd, "CMD9 (send CSD)");
      s != status::Success)
    return s;
  if (uint32_t s = NotifyState(MmcStandByState); s != status::Success)
    return Fail(s, "stand-by notification");
  if (uint32_t s = Command(MMC_CMD7, addressed, MMC_RESPONSE_TYPE_R1b, &r, "CMD7 (select card)");
      s != status::Success)
    return s;
  if (uint32_t s = NotifyState(MmcTransferState); s != status::Success)
    return Fail(s, "transfer notification");

  // Characters are stored with the first in the highest bits, so the loops step down by 8: the OEM
  // id from 119:112 to 111:104, the name from 103:96 to 71:64. They append, relying on the strings
  // having been emptied at the start.
  const auto& cid = card_.cid;
  card_.manufacturerId = static_cast<uint8_t>(Field(cid, 127, 120));
  for (unsigned i = 0; i < 2; ++i)
    card_.oemId += static_cast<char>(Field(cid, 119 - 8 * i, 112 - 8 * i));
  for (unsigned i = 0; i < 5; ++i)
    card_.productName += static_cast<char>(Field(cid, 103 - 8 * i, 96 - 8 * i));
  card_.revision = static_cast<uint8_t>(Field(cid, 63, 56));
  card_.serialNumber = Field(cid, 55, 24);
  // The year is an offset from 2000: a field of 0x15 means 2021.
  card_.year = 2000 + Field(cid, 19, 12);
  card_.month = Field(cid, 11, 8);

  const auto& csd = card_.csd;
  card_.csdStructure = Field(csd, 127, 126);
  card_.tranSpeed = static_cast<uint8_t>(Field(csd, 103, 96));
  card_.maxTransferRate = TransferRate(card_.tranSpeed);
  if (card_.csdStructure == 1) {
    // Version 2 counts units of 512 KiB, less one: a field of 8191 gives 8192 * 512 KiB = 4 GiB.
    card_.capacityBytes = (uint64_t{Field(csd, 69, 48)} + 1) * 512 * 1024;
  } else if (card_.csdStructure == 0) {
    // Version 1 spreads the size over three fields. With 3839, 7 and 9 there are 3840 << 9 =
    // 1,966,080 blocks of 1 << 9 bytes, which is 960 MiB. The arithmetic is 64-bit because the
    // largest field values exceed 32 bits.
    uint64_t blocks = (uint64_t{Field(csd, 73, 62)} + 1) << (Field(csd, 49, 47) + 2);
    card_.capacityBytes = blocks << Field(csd, 83, 80);
  } else {
    return Fail(status::Unsupported, Str("CSD structure %u", card_.csdStructure));
  }

  // Set last, since transfers depend on the capacity, the address mode and the selected card.
  identified_ = true;
  return status::Success;
}

// Compares count with the blocks left after lba instead of adding the two, so a huge count cannot
// wrap past the check. On a card of 1000 blocks, lba 998 with count 3 is refused because only 2
// remain. A count of 0 passes even at lba 1000.
uint32_t MmcBlockDriver::CheckRange(uint64_t lba, uint64_t count) {
  // As the block layer does: a range beyond the medium never reaches the card.
  if (lba <= card_.Blocks() && count <= card_.Blocks() - lba)
    return status::Success;
  error_ =
      Str("blocks %llu to %llu lie beyond the card's %llu blocks",
          static_cast<unsigned long long>(lba), static_cast<unsigned long long>(lba + count - 1),
          static_cast<unsigned long long>(card_.Blocks()));
  return status::InvalidParameter;
}

// Looks only at the error bits; the state and ready bits of a normal R1 answer do not count as
// failure.
uint32_t MmcBlockDriver::CheckStatus(uint32_t cardStatus, const char* step, uint64_t lba) {
  if (!(cardStatus & kCardStatusErrors))
    return status::Success;
  error_ = Str("%s of block %llu: the card reports %s", step, static_cast<unsigned long long>(lba),
               CardStatusText(cardStatus).c_str());
  return status::DeviceError;
}

// A command error on a transfer command may come after the card took the command: a damaged
// response leaves it in its data state, where it refuses the next one until stopped. So the
// driver asks the card its state (CMD13), stops it (CMD12) when it is sending or receiving, and
// tries once more. This host answers MMC_CMD12 and MMC_CMD13 by itself without touching the
// controller, and passes a code it does not know to the command register as it is; so both go
// out in the register's own form (without their flags they would reach the card as CMD0 and
// reset it). A stop the card does not need is not sent: it would be an illegal command, which
// the card reports in the next response.
constexpr uint32_t kResponse48 = 2u << 16;
// The command index sits in bits 31:24 and the response type in bits 17:16, so the two values are
// 0x0C020000 and 0x0D020000.
constexpr uint32_t kStopInRegisterForm = (12u << 24) | kResponse48;
constexpr uint32_t kStatusInRegisterForm = (13u << 24) | kResponse48;
// Values of the state field in bits 12:9 of the card status.
constexpr unsigned kTransfer = 4, kSendingData = 5, kReceiveData = 6;

// Sends CMD17 or CMD24 with at most one retry. Only EFI_DEVICE_ERROR leads to the recovery steps;
// any other status goes straight back to the caller.
uint32_t MmcBlockDriver::TransferCommand(uint32_t command, uint32_t address, const char* step,
                                         uint64_t block, std::array<uint32_t, 4>& response) {
  uint32_t s = Command(command, address, MMC_RESPONSE_TYPE_R1, &response, step);
  if (s != status::DeviceError)
    return s;
  // Saved now because a failing CMD13 or CMD12 below overwrites error_.
  const std::string first = error_;
  std::string did;
  std::array<uint32_t, 4> cardStatus{};
  if (Command(kStatusInRegisterForm, uint32_t{card_.rca} << 16, MMC_RESPONSE_TYPE_R1, &cardStatus,
              "CMD13 (send status)") != status::Success) {
    // For a status of 0x00000A00 the shift by 9 gives state 5, sending data, so the card is
    // stopped. If CMD13 itself fails, no stop is sent, as the state is unknown, but the command is
    // still retried.
    did = "its state unknown (" + error_ + ")";
  } else if (const unsigned state = (cardStatus[0] >> 9) & 0xF;
             state == kSendingData || state == kReceiveData) {
    const uint32_t stop =
        Command(kStopInRegisterForm, 0, MMC_RESPONSE_TYPE_R1, &cardStatus, "CMD12 (stop)");
    did = Str("the card was in its %s state, ", state == kSendingData ? "data" : "receive") +
          (stop == status::Success ? "stopped with CMD12" : "the stop failed (" + error_ + ")");
  } else {
    did = state == kTransfer ? std::string("the card was in its transfer state, no stop needed")
                             : Str("the card was in state %u, no stop sent", state);
  }
  // The retry happens whatever the steps above achieved, and its response replaces the first one.
  s = Command(command, address, MMC_RESPONSE_TYPE_R1, &response, step);
  recoveries_.push_back(Str("block %llu: %s; %s; tried again: %s",
                            static_cast<unsigned long long>(block), first.c_str(), did.c_str(),
                            s == status::Success ? "recovered" : error_.c_str()));
  // A final failure reports the whole story, not just the last attempt.
  if (s != status::Success)
    error_ = recoveries_.back();
  return s;
}

// Works block by block and stops at the first error, so the blocks before it have already been
// copied to out. An empty span within range succeeds without sending a command.
uint32_t MmcBlockDriver::ReadBlocks(uint64_t lba, std::span<uint8_t> out) {
  if (!identified_)
    return Fail(status::NotReady, "read before identification");
  if (out.size() % BlockSize != 0)
    return Fail(status::InvalidParameter, "read of a partial block");
  if (uint32_t s = CheckRange(lba, out.size() / BlockSize); s != status::Success)
    return s;
  for (uint64_t i = 0; i < out.size() / BlockSize; ++i) {
    uint64_t block = lba + i, address = CardAddress(block);
    // Matters for byte addresses: block 8,388,607 is the last whose address fits, since 8,388,608
    // * 512 is exactly 4 GiB.
    if (address > 0xFFFFFFFFu)
      return Fail(status::InvalidParameter, Str("block %llu lies beyond the 32-bit argument",
                                                static_cast<unsigned long long>(block)));
    std::array<uint32_t, 4> r{};
    if (uint32_t s = TransferCommand(MMC_CMD17, static_cast<uint32_t>(address),
                                     "CMD17 (read block)", block, r);
        s != status::Success)
      return s;
    // A command can succeed at the host while the card's answer reports an error, so this is
    // checked before data is fetched.
    if (uint32_t s = CheckStatus(r[0], "read", block); s != status::Success)
      return s;
    // The member takes the block number, whereas the command above took the card address, which is
    // in bytes for a standard-capacity card.
    if (uint32_t s = ReadBlockData(block, BlockSize, block_); s != status::Success)
      return Fail(s, Str("block data of block %llu", static_cast<unsigned long long>(block)));
    engine().Read(block_, out.subspan(i * BlockSize, BlockSize));
  }
  return status::Success;
}

// Mirrors ReadBlocks with the same checks. After an error the blocks before the failing one have
// already been handed to the card.
uint32_t MmcBlockDriver::WriteBlocks(uint64_t lba, std::span<const uint8_t> in) {
  if (!identified_)
    return Fail(status::NotReady, "write before identification");
  if (in.size() % BlockSize != 0)
    return Fail(status::InvalidParameter, "write of a partial block");
  if (uint32_t s = CheckRange(lba, in.size() / BlockSize); s != status::Success)
    return s;
  for (uint64_t i = 0; i < in.size() / BlockSize; ++i) {
    uint64_t block = lba + i, address = CardAddress(block);
    if (address > 0xFFFFFFFFu)
      return Fail(status::InvalidParameter, Str("block %llu lies beyond the 32-bit argument",
                                                static_cast<unsigned long long>(block)));
    // Fills the scratch buffer before the command goes out, so that the data phase can follow the
    // card's answer directly.
    engine().Write(block_, in.subspan(i * BlockSize, BlockSize));
    std::array<uint32_t, 4> r{};
    if (uint32_t s = TransferCommand(MMC_CMD24, static_cast<uint32_t>(address),
                                     "CMD24 (write block)", block, r);
        s != status::Success)
      return s;
    if (uint32_t s = CheckStatus(r[0], "write", block); s != status::Success)
      return s;
    if (uint32_t s = WriteBlockData(block, BlockSize, block_); s != status::Success)
      return Fail(s, Str("block data of block %llu", static_cast<unsigned long long>(block)));
  }
  return status::Success;
}

} // namespace vb

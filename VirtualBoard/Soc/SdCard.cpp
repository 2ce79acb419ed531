/*
 * Models an SD card as a state machine that answers a host's commands and moves 512-byte blocks to
 * and from an image file or a memory buffer. Attaching sizes the card and builds its CID and CSD;
 * Command then looks up each command in a table, checks it against the current state and calls its
 * handler. Read and write handlers only note the address and change state; TakeReadBlock and
 * ReceiveWriteBlock move the data afterwards. No timer runs: callers pass board time, and CatchUp
 * and Settle apply power loss and finished programming at the next call. Errors wait in
 * pendingErrors_ until a status response carries them.
 */
#include "Soc/SdCard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <iterator>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "Base/Util.h"

namespace vb {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kHighCapacityUnit = 512 * 1024; // C_SIZE step of a CSD version 2.0
// Load compares with "greater than", so an image of exactly 2 GiB still becomes a
// standard-capacity card unless the options name a kind.
constexpr uint64_t kStandardCapacityLimit = 2048 * kMiB;

// A field of the CID or the CSD: its bits high to low of the 128.
struct CardRegisterField {
  // Both ends are inclusive: PSN{55, 24} is 55 - 24 + 1 = 32 bits wide.
  unsigned high, low;
};
// The CID's fields.
constexpr CardRegisterField MID{127, 120}, OID{119, 104}, PNM{103, 64}, PRV{63, 56}, PSN{55, 24},
    MDT_YEAR{19, 12}, MDT_MONTH{11, 8};
// The CSD's fields (both versions; C_SIZE and the current and size fields of version 1.0
// differ).
constexpr CardRegisterField CSD_STRUCTURE{127, 126}, TAAC{119, 112}, NSAC{111, 104},
    TRAN_SPEED{103, 96}, CCC{95, 84}, READ_BL_LEN{83, 80}, READ_BL_PARTIAL{79, 79},
    C_SIZE_V1{73, 62}, VDD_R_CURR_MIN{61, 59}, VDD_R_CURR_MAX{58, 56}, VDD_W_CURR_MIN{55, 53},
    VDD_W_CURR_MAX{52, 50}, C_SIZE_MULT{49, 47}, C_SIZE_V2{69, 48}, ERASE_BLK_EN{46, 46},
    SECTOR_SIZE{45, 39}, R2W_FACTOR{28, 26}, WRITE_BL_LEN{25, 22}, CRC{7, 0};

// Places a field into a 128-bit register held as four words, words[0] = bits 31:0.
void Put(std::array<uint32_t, 4>& reg, CardRegisterField field, uint64_t value) {
  const unsigned high = field.high, low = field.low;
  // Going bit by bit lets a field cross a word boundary: C_SIZE_V1 (73:62) lands in bits 31:30 of
  // reg[1] and bits 9:0 of reg[2]. Bits of value above the field's width are dropped, and the
  // neighbouring fields keep their bits.
  for (unsigned bit = low; bit <= high; ++bit, value >>= 1) {
    uint32_t& word = reg[bit / 32];
    uint32_t mask = 1u << (bit % 32);
    word = (value & 1) ? (word | mask) : (word & ~mask);
  }
}

// Bits 7:0 of a CID or CSD: the CRC7 of bits 127:8, then the end bit.
void Seal(std::array<uint32_t, 4>& reg) {
  // The CRC runs over the bytes from the top of the register down: byte 0 is bits 127:120 and byte
  // 14 is bits 15:8. Each byte lies within one word, so a single shift extracts it. Any Put after
  // Seal would leave the CRC stale, so sealing comes last.
  std::array<uint8_t, 15> bytes{};
  for (unsigned i = 0; i < 15; ++i) {
    unsigned bit = 120 - 8 * i;
    bytes[i] = static_cast<uint8_t>(reg[bit / 32] >> (bit % 32));
  }
  Put(reg, CRC, (uint64_t{SdCard::Crc7(bytes)} << 1) | 1); // the CRC7, then the end bit
}

// A standard-capacity size: (C_SIZE + 1) * 2^(C_SIZE_MULT + 2) blocks of 2^READ_BL_LEN bytes,
// the largest such size that fits in the image.
struct StandardGeometry {
  // cSize holds the register's value, one less than the number of units; bytes of 0 means that no
  // geometry fits.
  unsigned readBlLen = 9, cSizeMult = 0, cSize = 0;
  uint64_t bytes = 0;
};

// Tries every pair of block length and multiplier and keeps the largest size not above bytes. For
// 1 GiB, blLen 9 and mult 7 give a unit of 256 KiB and a count of 4096, so cSize is 4095 and the
// fit is exact. The smallest unit is 4 * 512 bytes, so anything under 2 KiB yields bytes = 0.
StandardGeometry FitStandard(uint64_t bytes) {
  StandardGeometry best;
  for (unsigned blLen = 9; blLen <= 11; ++blLen)
    for (unsigned mult = 0; mult <= 7; ++mult) {
      uint64_t unit = (uint64_t{1} << (mult + 2)) << blLen;
      // C_SIZE has 12 bits and stores count - 1, hence the limit of 4096 units.
      uint64_t count = std::min<uint64_t>(bytes / unit, 4096);
      if (count == 0)
        continue;
      // The strict comparison keeps the first of equal fits, which is the one with the shortest
      // block length: 2 GiB gives READ_BL_LEN 10, although 11 would fit as well.
      if (count * unit > best.bytes)
        best = {blLen, mult, static_cast<unsigned>(count - 1), count * unit};
    }
  return best;
}

// Command arguments: CMD8's supply voltage and check pattern, ACMD6's bus width, ACMD41's
// voltage window.
constexpr BitField CHECK_PATTERN{0, "check pattern", 0, 8}, VHS{0, "VHS", 8, 4},
    BUS_WIDTH{0, "bus width", 0, 2}, VOLTAGE_WINDOW{0, "OCR voltage window", 0, 24};

// The multipliers of TRAN_SPEED and TAAC, in tenths.
constexpr unsigned kTenths[] = {0, 10, 12, 13, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 70, 80};

// Bits 2:0 choose the unit and bits 6:3 the multiplier in tenths. For 0x32 the unit is code 2
// (10,000,000) and the multiplier code 6 (25 tenths), which makes 25,000,000. A unit code above 3
// or a multiplier code of 0 yields 0.
uint64_t DecodeTranSpeed(uint8_t tranSpeed) {
  static constexpr uint64_t units[] = {100'000, 1'000'000, 10'000'000, 100'000'000};
  unsigned unit = tranSpeed & 7, value = (tranSpeed >> 3) & 0xF;
  if (unit > 3 || value == 0)
    return 0;
  return units[unit] * kTenths[value] / 10;
}

// The CSD's access-time fields: TAAC 1 ms, no clock-dependent part (NSAC), writes four times
// as slow (R2W_FACTOR 2).
constexpr uint8_t kTaac = 0x0E, kNsac = 0x00, kR2wFactor = 2;

// TAAC in ns: a unit of 1 ns times a power of ten, and a multiplier.
uint64_t DecodeTaac(uint8_t taac) {
  // For kTaac = 0x0E the low three bits are 6, so the unit is 1,000,000 ns; the multiplier code is
  // 1, meaning 10 tenths, and the result is 1 ms.
  uint64_t unitNs = 1;
  for (unsigned i = 0; i < (taac & 7u); ++i)
    unitNs *= 10;
  return unitNs * kTenths[(taac >> 3) & 0xF] / 10;
}

// The host's time-outs of the SD physical layer: a hundred times the typical access time, at
// most 100 ms for a read and 250 ms for a write's programming; those two for a high-capacity
// card whatever its CSD says.
constexpr uint64_t kReadTimeoutLimitNs = 100'000'000, kWriteTimeoutLimitNs = 250'000'000;

} // namespace

const char* CardStateName(CardState state) {
  switch (state) {
  case CardState::Idle:
    return "idle";
  case CardState::Ready:
    return "ready";
  case CardState::Identification:
    return "ident";
  case CardState::StandBy:
    return "stby";
  case CardState::Transfer:
    return "tran";
  case CardState::SendingData:
    return "data";
  case CardState::ReceiveData:
    return "rcv";
  case CardState::Programming:
    return "prg";
  case CardState::Disconnect:
    return "dis";
  case CardState::Inactive:
    return "ina";
  }
  return "?";
}

// Shifts the bytes through a 7-bit register, most significant bit first, starting from zero. The
// result is in bits 6:0; a caller that needs the on-wire byte shifts it left and adds the end bit,
// as Seal does.
uint8_t SdCard::Crc7(std::span<const uint8_t> bytes) {
  uint8_t crc = 0;
  for (uint8_t byte : bytes)
    for (int bit = 7; bit >= 0; --bit) {
      // The bit about to leave the 7-bit register is combined with the next message bit; a 1 means
      // that the polynomial is subtracted after the shift.
      bool feedback = ((crc >> 6) ^ (byte >> bit)) & 1;
      crc = static_cast<uint8_t>((crc << 1) & 0x7F);
      if (feedback)
        crc ^= 0x09; // x^7 + x^3 + 1
    }
  return crc;
}

SdCard::~SdCard() {
  CloseImage();
}

void SdCard::CloseImage() {
  if (fd_ >= 0)
    close(fd_);
  fd_ = -1;
}

// Opens and measures the image before touching the card now in the slot. Load makes its size and
// kind checks before it changes any member, so an image it refuses leaves the old card and its
// backing in place.
void SdCard::Attach(const std::filesystem::path& image, CardOptions options, bool writable) {
  const std::string shown = image.string();
  struct stat st;
  // Looking before opening keeps devices and pipes from being opened at all and lets the message
  // say what the path really is.
  if (stat(image.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      throw std::runtime_error(Str("no such card image: %s", shown.c_str()));
    throw std::runtime_error(
        Str("cannot read the card image %s: %s", shown.c_str(), std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode))
    throw std::runtime_error(Str("card image %s: not a regular file%s", shown.c_str(),
                                 S_ISDIR(st.st_mode)    ? " (a directory)"
                                 : S_ISCHR(st.st_mode)  ? " (a character device)"
                                 : S_ISBLK(st.st_mode)  ? " (a block device)"
                                 : S_ISFIFO(st.st_mode) ? " (a pipe)"
                                                        : ""));
  // O_NONBLOCK keeps the open from hanging if the path has become a pipe since the stat; for a
  // regular file it makes no difference.
  const int fd = open(image.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    throw std::runtime_error(Str("cannot open the card image %s%s: %s", shown.c_str(),
                                 writable ? " for writing" : "", std::strerror(errno)));
  // The name may have been changed to something else between the look and the open.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    throw std::runtime_error(Str("card image %s: not a regular file", shown.c_str()));
  }
  try {
    // Until fd_ takes it over, the descriptor belongs to this function, so a throw from Load must
    // close it here.
    Load(static_cast<uint64_t>(st.st_size), std::move(options));
  } catch (...) {
    close(fd);
    throw;
  }
  CloseImage();
  memory_.clear();
  fd_ = fd;
  path_ = image;
  writable_ = writable;
}

void SdCard::AttachMemory(std::vector<uint8_t> contents, CardOptions options) {
  // The size is taken before the vector is moved into memory_. The buffer may be longer than the
  // capacity Load settles on; the surplus bytes are then out of the card's reach.
  Load(contents.size(), std::move(options));
  CloseImage();
  memory_ = std::move(contents);
  path_.clear();
  writable_ = true;
}

// Turns an image size into a card: chooses the kind, rounds the size down to one the CSD can
// state, builds the registers and starts the card without power history. The caller installs the
// backing store itself. An image above 2 GiB with physicalLayer1 set and no kind given is refused,
// since it would become high capacity.
void SdCard::Load(uint64_t size, CardOptions options) {
  CardKind kind = options.kind.value_or(size > kStandardCapacityLimit ? CardKind::HighCapacity
                                                                      : CardKind::StandardCapacity);
  if (kind == CardKind::HighCapacity && options.physicalLayer1)
    throw std::runtime_error("a high-capacity card answers CMD8; it cannot be a version 1 card");
  uint64_t capacity = 0;
  if (kind == CardKind::HighCapacity) {
    // Rounds down to whole 512 KiB units: 5,000,000 bytes hold 9 of them, so the card has
    // 4,718,592 bytes. The rest of the image is not reachable through the card.
    capacity = std::min(size, MaxHighCapacity) / kHighCapacityUnit * kHighCapacityUnit;
    if (capacity == 0)
      throw std::runtime_error(Str("a high-capacity card needs an image of at least 512 KiB; "
                                   "this one has %llu bytes",
                                   static_cast<unsigned long long>(size)));
  } else {
    capacity = FitStandard(size).bytes;
    if (capacity == 0)
      throw std::runtime_error(Str("a card needs an image of at least 2 KiB; this one has %llu "
                                   "bytes",
                                   static_cast<unsigned long long>(size)));
  }
  capacity_ = capacity;
  kind_ = kind;
  options_ = std::move(options);
  // Address 0 stands for "no address assigned" (Select relies on that), so a configured 0 is
  // replaced by 1.
  nextRca_ = options_.firstRca ? options_.firstRca : 1;
  // Reads capacity_, kind_ and options_, so it has to follow their assignment.
  BuildRegisters();
  PowerLost();
  // Into a powered slot: the card's supply comes up as it goes in.
  if (supplyConnected_ && supplyOn_ && clock_)
    supplyLevelNs_ = std::max(supplyLevelNs_, clock_->NowNs());
  // Swapping one card for another without Remove leaves present_ true throughout, so the listener
  // hears only real changes of presence.
  bool wasPresent = std::exchange(present_, true);
  if (!wasPresent && presenceListener_)
    presenceListener_(true);
}

void SdCard::Remove() {
  PowerLost();
  CloseImage();
  memory_.clear();
  capacity_ = 0;
  path_.clear();
  bool wasPresent = std::exchange(present_, false);
  if (wasPresent && presenceListener_)
    presenceListener_(false);
}

// Reads straight from the backing store, whatever the card's state. With no card capacity_ is 0,
// so a non-empty range fails.
bool SdCard::ReadStored(uint64_t offset, std::span<uint8_t> out) const {
  // The range is tested in two steps because offset + size could wrap; once offset is known to be
  // within capacity_, the subtraction cannot.
  if (offset > capacity_ || out.size() > capacity_ - offset)
    return false;
  if (fd_ < 0) {
    std::memcpy(out.data(), memory_.data() + offset, out.size());
    return true;
  }
  // pread may deliver fewer bytes than asked or be interrupted by a signal, so the loop continues
  // from what has arrived. It takes an explicit offset and leaves the descriptor's file position
  // alone.
  for (size_t done = 0; done < out.size();) {
    const ssize_t n =
        pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0) { // the file was cut short behind the card's back: what is gone reads as zero
      std::memset(out.data() + done, 0, out.size() - done);
      break;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool SdCard::WriteStored(uint64_t offset, std::span<const uint8_t> in) {
  // A read-only card fails here, which ReceiveWriteBlock turns into a card error for the host.
  if (!writable_ || offset > capacity_ || in.size() > capacity_ - offset)
    return false;
  if (fd_ < 0) {
    std::memcpy(memory_.data() + offset, in.data(), in.size());
    return true;
  }
  // If a later pwrite fails, bytes written by earlier passes stay in the file, so false does not
  // promise an unchanged block.
  for (size_t done = 0; done < in.size();) {
    const ssize_t n =
        pwrite(fd_, in.data() + done, in.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR)
      continue;
    // A result of 0 counts as failure too; otherwise the loop could spin without making progress.
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Goes around the command machine: neither the card's state nor its block counters change. It
// throws if the range leaves the capacity or the read fails.
std::vector<uint8_t> SdCard::ReadContents(uint64_t offset, uint64_t size) const {
  std::vector<uint8_t> out(size);
  if (!ReadStored(offset, out))
    throw std::runtime_error(Str("card contents at %llu (%llu bytes) cannot be read",
                                 static_cast<unsigned long long>(offset),
                                 static_cast<unsigned long long>(size)));
  return out;
}

void SdCard::SetPresenceListener(std::function<void(bool)> listener) {
  presenceListener_ = std::move(listener);
  // The current presence is reported at once, so a listener set after the card went in starts out
  // in step. An empty function simply ends the notifications.
  if (presenceListener_)
    presenceListener_(present_);
}

// The whole CSD is rebuilt because its CRC covers TRAN_SPEED; the CID comes out as before.
void SdCard::SetTranSpeed(uint8_t tranSpeed) {
  options_.tranSpeed = tranSpeed;
  BuildRegisters();
}

// Starts both registers from zero, so fields not set here read as 0, and seals each one last.
// Names shorter than their field are padded with spaces and longer ones are cut.
void SdCard::BuildRegisters() {
  const CardIdentity& id = options_.identity;
  cid_ = {};
  Put(cid_, MID, id.manufacturerId);
  for (unsigned i = 0; i < 2; ++i)
    Put(cid_, {OID.high - 8 * i, OID.high - 7 - 8 * i},
        i < id.oemId.size() ? uint8_t(id.oemId[i]) : ' ');
  for (unsigned i = 0; i < 5; ++i)
    Put(cid_, {PNM.high - 8 * i, PNM.high - 7 - 8 * i},
        i < id.productName.size() ? uint8_t(id.productName[i]) : ' ');
  Put(cid_, PRV, id.revision);
  Put(cid_, PSN, id.serialNumber);
  // The register stores the offset from 2000 in 8 bits, so 2024 becomes 24; the clamp keeps the
  // offset within 0 to 255.
  Put(cid_, MDT_YEAR, std::clamp(id.year, 2000u, 2255u) - 2000);
  Put(cid_, MDT_MONTH, std::clamp(id.month, 1u, 12u));
  Seal(cid_);

  csd_ = {};
  Put(csd_, TAAC, kTaac);
  Put(csd_, NSAC, kNsac);
  Put(csd_, TRAN_SPEED, options_.tranSpeed);
  Put(csd_, CCC, 0x5B5); // command classes 0, 2, 4, 5, 7, 8, 10
  Put(csd_, ERASE_BLK_EN, 1);
  Put(csd_, SECTOR_SIZE, 0x7F);
  Put(csd_, R2W_FACTOR, kR2wFactor);
  if (kind_ == CardKind::HighCapacity) {
    Put(csd_, CSD_STRUCTURE, 1);
    Put(csd_, READ_BL_LEN, 9);
    // A card of 4 GiB has 8192 units and stores 8191. The largest allowed capacity, 2^41 bytes,
    // gives 2^22 - 1, which just fills the 22 bits.
    Put(csd_, C_SIZE_V2, capacity_ / kHighCapacityUnit - 1);
    Put(csd_, WRITE_BL_LEN, 9);
  } else {
    // capacity_ is already a size FitStandard produced, so fitting it again gives exactly that
    // size and recovers its three fields.
    StandardGeometry g = FitStandard(capacity_);
    Put(csd_, CSD_STRUCTURE, 0);
    Put(csd_, READ_BL_LEN, g.readBlLen);
    Put(csd_, READ_BL_PARTIAL, 1); // always 1 on SD
    Put(csd_, C_SIZE_V1, g.cSize);
    Put(csd_, VDD_R_CURR_MIN, 7); // 100 mA
    Put(csd_, VDD_R_CURR_MAX, 6); // 80 mA
    Put(csd_, VDD_W_CURR_MIN, 7);
    Put(csd_, VDD_W_CURR_MAX, 6);
    Put(csd_, C_SIZE_MULT, g.cSizeMult);
    Put(csd_, WRITE_BL_LEN, g.readBlLen); // equals READ_BL_LEN
  }
  Seal(csd_);
}

// The ready and capacity bits appear once the card has left idle. SendOpCond therefore changes
// state_ before calling this, so that the answer completing initialization already carries them.
uint32_t SdCard::Ocr() const {
  uint32_t ocr = OCR_VOLTAGE_WINDOW;
  if (state_ != CardState::Idle && state_ != CardState::Inactive) {
    ocr |= OCR_READY;
    if (kind_ == CardKind::HighCapacity)
      ocr |= OCR_CCS;
  }
  return ocr;
}

uint64_t SdCard::MaxClockHz() const {
  return DecodeTranSpeed(options_.tranSpeed);
}

// For a standard-capacity card a read gives 100 * 1 ms = 100 ms, and a write 100 * 4 ms = 400 ms,
// cut to 250 ms. NSAC counts in units of 100 clocks; a clock of 0 skips that part instead of
// dividing by zero.
uint64_t SdCard::DataTimeoutNs(bool write, uint64_t clockHz) const {
  const uint64_t limit = write ? kWriteTimeoutLimitNs : kReadTimeoutLimitNs;
  if (kind_ == CardKind::HighCapacity)
    return limit;
  const uint64_t nsacNs = clockHz ? uint64_t{kNsac} * 100 * 1'000'000'000 / clockHz : 0;
  const uint64_t typical = (DecodeTaac(kTaac) + nsacNs) * (write ? 1u << kR2wFactor : 1u);
  return std::min(limit, 100 * typical);
}

// A card whose supply was never connected counts as powered whenever it is present.
bool SdCard::Powered(uint64_t nowNs) const {
  return present_ && (!supplyConnected_ || (supplyOn_ && nowNs >= supplyLevelNs_));
}

// With no signal path set, the path counts as connected. Bus power starts off, so the controller
// has to switch it on before a command gets through.
bool SdCard::Reachable(uint64_t nowNs) const {
  return Powered(nowNs) && busPower_ && (!signalPath_ || signalPath_());
}

void SdCard::SupplyChanged(bool on, uint64_t switchedNs, uint64_t levelNs) {
  // This must run before supplyOn_ changes: once the supply is marked on again, the length of the
  // gap can no longer be judged. Cut at 10 ms, the card keeps its state if power returns at 10.4
  // ms and loses it if power returns at 11.2 ms.
  CatchUp(switchedNs);
  if (!supplyConnected_) {
    // Connected: until now the card had no supply at all.
    supplyConnected_ = true;
    supplyOn_ = false;
    supplyOffNs_ = 0;
    PowerLost();
  }
  // A repeated report of the same condition is ignored, so it moves neither the level time nor the
  // cut time.
  if (on == supplyOn_)
    return;
  supplyOn_ = on;
  if (!on) {
    supplyOffNs_ = switchedNs;
    return;
  }
  // Back within the power-cycle time the card keeps its state and its start-up (CatchUp has
  // reset it otherwise); either way it has power only once the supply is at its level.
  supplyLevelNs_ = levelNs;
}

// The reset is applied late, on the next call that brings a time. While the supply stays off it
// may run again and again, with the same result.
void SdCard::CatchUp(uint64_t nowNs) {
  if (supplyConnected_ && !supplyOn_ && nowNs >= supplyOffNs_ + PowerCycleNs)
    PowerLost();
}

// Leaves started_ and startupClocks_ alone, so after CMD0 the card needs no new start-up clocks.
// nextRca_ also runs on, so the next CMD3 hands out a further address.
void SdCard::ResetState() {
  state_ = CardState::Idle;
  rca_ = 0;
  busWidth_ = 1;
  appCommand_ = false;
  ifCondAccepted_ = false;
  initStarted_ = false;
  busyLeft_ = 0;
  pendingErrors_ = 0;
}

void SdCard::PowerLost() {
  ResetState();
  started_ = false;
  startupClocks_ = 0;
  // Allows one report of a too-early command for each power-up.
  earlyNamed_ = false;
}

// Clocks add up over several calls. A stream that began before the supply reached its level counts
// in proportion: 80 clocks from 0 to 200 us with the level at 50 us count as 80 * 150 / 200 = 60.
// Reachable has already ensured that endNs is not before the level, so the subtraction cannot
// wrap.
void SdCard::InitializationStream(uint64_t clocks, uint64_t startNs, uint64_t endNs) {
  CatchUp(endNs);
  if (!Reachable(endNs))
    return;
  // Only the clocks after the supply reached its level count.
  if (supplyConnected_ && startNs < supplyLevelNs_ && endNs > startNs)
    clocks = clocks * (endNs - supplyLevelNs_) / (endNs - startNs);
  startupClocks_ += clocks;
}

// Start-up is decided when a command arrives, and both the 1 ms delay and the 74 clocks must be
// met. Command checks Reachable first, so nowNs is not before the level time and the elapsed time
// in the message cannot wrap.
bool SdCard::StartsUp(unsigned index, uint64_t nowNs) {
  if (started_)
    return true;
  std::string why;
  if (supplyConnected_ && nowNs < supplyLevelNs_ + StartupNs)
    why = Str("%llu us after its supply reached its level, before the %llu ms it needs to "
              "start up",
              static_cast<unsigned long long>((nowNs - supplyLevelNs_) / 1000),
              static_cast<unsigned long long>(StartupNs / 1'000'000));
  else if (startupClocks_ < StartupClocks)
    why = Str("after %llu of the %llu start-up clocks it needs (the initialization stream, "
              "MMCHS_CON INIT)",
              static_cast<unsigned long long>(startupClocks_),
              static_cast<unsigned long long>(StartupClocks));
  if (why.empty()) {
    // The result is kept: a short supply gap later moves supplyLevelNs_, but the card need not
    // start up again.
    started_ = true;
    return true;
  }
  if (!std::exchange(earlyNamed_, true))
    Report(Str("%s came to the card %s: the card ignored it", CommandName(index).c_str(),
               why.c_str()));
  return false;
}

// Builds the status from the state at the moment of the call and does not clear the pending
// errors; R1 and SendRelativeAddress do that once they have reported them.
uint32_t SdCard::Status(uint32_t errors) const {
  uint32_t status = CURRENT_STATE.Put(errors | pendingErrors_, static_cast<uint8_t>(state_));
  if (state_ != CardState::Programming)
    status |= READY_FOR_DATA;
  return status;
}

// Handlers call this before changing state_, because the response must show the state in which the
// command arrived. A clean CMD17 in the transfer state answers 4 << 9 | 1 << 8 = 0x900. Clearing
// pendingErrors_ makes each error show up in one response.
CardResponse SdCard::R1(unsigned index, uint32_t errors) {
  CardResponse r;
  r.length = CardResponse::Length::Short;
  r.index = static_cast<uint8_t>(index);
  r.value = Status(errors);
  pendingErrors_ = 0;
  return r;
}

namespace {
// Sets one bit per state code, so In({S::Idle, S::StandBy}) is 1 | 8 = 9. The highest code, 15,
// still fits the 16 bits.
constexpr uint16_t In(std::initializer_list<CardState> states) {
  uint16_t mask = 0;
  for (CardState state : states)
    mask = static_cast<uint16_t>(mask | (1u << static_cast<unsigned>(state)));
  return mask;
}
using S = CardState;
constexpr uint16_t kAnyButInactive =
    In({S::Idle, S::Ready, S::Identification, S::StandBy, S::Transfer, S::SendingData,
        S::ReceiveData, S::Programming, S::Disconnect});
} // namespace

// The commands this card takes, with the states of the SD physical layer each is legal in.
const SdCard::CommandEntry SdCard::kCommands[] = {
    {0, "GO_IDLE_STATE", kAnyButInactive, &SdCard::GoIdle},
    {2, "ALL_SEND_CID", In({S::Ready}), &SdCard::SendCid},
    {3, "SEND_RELATIVE_ADDR", In({S::Identification, S::StandBy}), &SdCard::SendRelativeAddress},
    {7, "SELECT/DESELECT_CARD",
     In({S::StandBy, S::Transfer, S::SendingData, S::Programming, S::Disconnect}), &SdCard::Select},
    {8, "SEND_IF_COND", In({S::Idle}), &SdCard::SendIfCond},
    {9, "SEND_CSD", In({S::StandBy}), &SdCard::SendCsd},
    {12, "STOP_TRANSMISSION", In({S::SendingData, S::ReceiveData}), &SdCard::StopTransmission},
    {13, "SEND_STATUS",
     In({S::StandBy, S::Transfer, S::SendingData, S::ReceiveData, S::Programming, S::Disconnect}),
     &SdCard::SendStatus},
    {16, "SET_BLOCKLEN", In({S::Transfer}), &SdCard::SetBlockLength},
    {17, "READ_SINGLE_BLOCK", In({S::Transfer}), &SdCard::ReadOrWriteBlock},
    {24, "WRITE_BLOCK", In({S::Transfer}), &SdCard::ReadOrWriteBlock},
    {55, "APP_CMD",
     In({S::Idle, S::StandBy, S::Transfer, S::SendingData, S::ReceiveData, S::Programming,
         S::Disconnect}),
     &SdCard::AppCommand},
};

// After CMD55. An index not here is taken as the standard command; those with no handler are
// application commands this card does not offer.
const SdCard::CommandEntry SdCard::kAppCommands[] = {
    {6, "SET_BUS_WIDTH", In({S::Transfer}), &SdCard::SetBusWidth},
    {13, "SD_STATUS", 0, nullptr},
    {22, "SEND_NUM_WR_BLOCKS", 0, nullptr},
    {23, "SET_WR_BLK_ERASE_COUNT", 0, nullptr},
    {41, "SD_SEND_OP_COND", In({S::Idle}), &SdCard::SendOpCond},
    {42, "SET_CLR_CARD_DETECT", 0, nullptr},
    {51, "SEND_SCR", 0, nullptr},
};

// The application table goes first when app is set, and an entry without a handler still ends the
// search. After CMD55, index 13 thus finds SD_STATUS and is refused rather than run as
// SEND_STATUS, while index 17 falls through to the ordinary read.
const SdCard::CommandEntry* SdCard::Find(unsigned index, bool app) {
  if (app)
    for (const CommandEntry& entry : kAppCommands)
      if (entry.index == index)
        return &entry;
  for (const CommandEntry& entry : kCommands)
    if (entry.index == index)
      return &entry;
  return nullptr;
}

// Looks at appCommand_ without consuming it, so it has to be asked before the command is sent;
// Command clears the flag. An unknown index gives the bare number.
std::string SdCard::CommandName(unsigned index) const {
  const CommandEntry* entry = Find(index, appCommand_);
  // Find does not say which table matched, so the entry's place within kAppCommands decides
  // whether the name gets its "A".
  const bool app =
      entry && appCommand_ && entry >= std::begin(kAppCommands) && entry < std::end(kAppCommands);
  return Str("%sCMD%u%s%s", app ? "A" : "", index, entry ? " " : "", entry ? entry->name : "");
}

// Disconnect is a card deselected while programming, so the end of programming takes it to
// stand-by instead of transfer. A time equal to busyUntilNs_ already counts as finished.
void SdCard::Settle(uint64_t nowNs) {
  if (nowNs < busyUntilNs_)
    return;
  if (state_ == CardState::Programming)
    state_ = CardState::Transfer;
  else if (state_ == CardState::Disconnect)
    state_ = CardState::StandBy;
}

// The host sees silence now; the error bit waits for the next R1 or R6 response, unless a reset
// clears it first.
CardResponse SdCard::Illegal() {
  pendingErrors_ |= ILLEGAL_COMMAND;
  return {};
}

// The order matters: a long supply cut must reset the card before anything looks at its state, and
// finished programming must be settled before legality is judged, or a command arriving just after
// the busy time would be refused.
CardResponse SdCard::Command(unsigned index, uint32_t argument, uint64_t clockHz, uint64_t nowNs) {
  CatchUp(nowNs);
  if (!Reachable(nowNs))
    return {};
  Settle(nowNs);
  if (state_ == CardState::Inactive || !StartsUp(index, nowNs))
    return {};
  // In identification mode the card cannot follow a faster clock: it sees no command at all.
  const bool identifying = state_ == CardState::Idle || state_ == CardState::Ready ||
                           state_ == CardState::Identification;
  if (identifying && clockHz > IdentificationClockHz)
    return {};

  // The flag is consumed before dispatch, so CMD55 covers one command even if that command is
  // illegal, and AppCommand can set it anew.
  const bool app = std::exchange(appCommand_, false);
  const CommandEntry* entry = Find(index, app);
  if (!entry || !entry->handler || !(entry->states & (1u << static_cast<unsigned>(state_))))
    return Illegal();
  return (this->*entry->handler)(index, argument);
}

CardResponse SdCard::GoIdle(unsigned, uint32_t) {
  ResetState();
  return {};
}

// An R2 response has no status bits, so pending errors are kept for a later response.
CardResponse SdCard::SendCid(unsigned, uint32_t) {
  state_ = CardState::Identification;
  CardResponse r;
  r.length = CardResponse::Length::Long;
  r.index = 0x3F;
  r.words = cid_;
  return r;
}

CardResponse SdCard::SendRelativeAddress(unsigned, uint32_t) {
  // Taken before the state changes, so R6 shows the state in which CMD3 arrived. From
  // identification, with RCA 0xB368 and no errors, the value is 0xB3680500.
  uint32_t status = Status(0);
  rca_ = nextRca_;
  // The next address after 0xB368 is 0xC479. The sum wraps at 16 bits, and 0 is skipped because it
  // means no address.
  nextRca_ = static_cast<uint16_t>(nextRca_ + 0x1111);
  if (nextRca_ == 0)
    nextRca_ = 1;
  state_ = CardState::StandBy;
  pendingErrors_ = 0;
  CardResponse r;
  r.length = CardResponse::Length::Short;
  r.index = 3;
  // R6: the new RCA, then three error bits and the low status bits of R1.
  r.value = R6_RCA.Of(rca_) | R6_COM_CRC_ERROR.Of((status & COM_CRC_ERROR) != 0) |
            R6_ILLEGAL_COMMAND.Of((status & ILLEGAL_COMMAND) != 0) |
            R6_ERROR.Of((status & ERROR) != 0) | R6_LOW_STATUS.Of(status);
  return r;
}

CardResponse SdCard::Select(unsigned index, uint32_t argument) {
  const CardState state = state_;
  // A matching address selects the card; any other, including 0, deselects it and gets no
  // response. The test for a nonzero rca_ keeps argument 0 a deselect even before an address is
  // assigned.
  if (Addressed(argument) && rca_ != 0) {
    if (state != CardState::StandBy && state != CardState::Disconnect)
      return Illegal();
    CardResponse r = R1(index);
    // Selected while it still programs, it goes on programming (busy until it is done).
    state_ = state == CardState::Disconnect ? CardState::Programming : CardState::Transfer;
    return r;
  }
  // Deselecting while a read block is waiting abandons that block.
  if (state == CardState::Transfer || state == CardState::SendingData)
    state_ = CardState::StandBy;
  else if (state == CardState::Programming)
    state_ = CardState::Disconnect;
  else if (state != CardState::StandBy && state != CardState::Disconnect)
    return Illegal();
  return {};
}

CardResponse SdCard::SendIfCond(unsigned, uint32_t argument) {
  if (options_.physicalLayer1)
    return Illegal();
  // For an argument of 0x1AA, VHS is 1 and the pattern 0xAA, and the answer echoes 0x1AA. A
  // voltage mismatch stays silent without setting ILLEGAL_COMMAND, unlike the version 1 card
  // above.
  if (VHS.Get(argument) != 0x1)
    return {}; // a voltage the card cannot take: no answer
  ifCondAccepted_ = true;
  CardResponse r;
  r.length = CardResponse::Length::Short;
  r.index = 8;
  r.value = MaskOf(VHS, CHECK_PATTERN) & argument;
  return r;
}

CardResponse SdCard::SendCsd(unsigned, uint32_t argument) {
  // A command for another address is not an error for this card, so it stays silent and records
  // nothing.
  if (!Addressed(argument))
    return {};
  CardResponse r;
  r.length = CardResponse::Length::Long;
  r.index = 0x3F;
  r.words = csd_;
  return r;
}

CardResponse SdCard::StopTransmission(unsigned index, uint32_t) {
  CardResponse r = R1(index);
  // A block still waiting to be sent or received is dropped; nothing has reached the image for it.
  state_ = CardState::Transfer;
  return r;
}

CardResponse SdCard::SendStatus(unsigned index, uint32_t argument) {
  if (!Addressed(argument))
    return {};
  return R1(index);
}

// No length is stored, since blocks move as 512 bytes in either case; a wrong length shows only as
// the error bit in this response.
CardResponse SdCard::SetBlockLength(unsigned index, uint32_t argument) {
  // A high-capacity card ignores it; a standard-capacity card of this model takes only 512.
  return R1(index,
            kind_ == CardKind::StandardCapacity && argument != BlockSize ? BLOCK_LEN_ERROR : 0);
}

CardResponse SdCard::ReadOrWriteBlock(unsigned index, uint32_t argument) {
  // Widened to 64 bits before multiplying: block 0x800000 is byte 4 GiB, which would wrap to 0 in
  // 32 bits.
  uint64_t address = kind_ == CardKind::HighCapacity ? uint64_t{argument} * BlockSize : argument;
  uint32_t errors = 0;
  if (kind_ == CardKind::StandardCapacity && address % BlockSize != 0)
    errors |= ADDRESS_ERROR;
  else if (address + BlockSize > capacity_)
    errors |= OUT_OF_RANGE;
  // On an error the card answers with the bits set and stays in the transfer state, so no data
  // phase follows.
  CardResponse r = R1(index, errors);
  if (errors == 0) {
    if (index == 17) {
      readAddress_ = address;
      state_ = CardState::SendingData;
    } else {
      writeAddress_ = address;
      state_ = CardState::ReceiveData;
    }
  }
  return r;
}

// Before CMD3 rca_ is 0, so the argument 0 a host sends during initialization addresses the card.
CardResponse SdCard::AppCommand(unsigned index, uint32_t argument) {
  if (!Addressed(argument))
    return {};
  CardResponse r = R1(index, APP_CMD);
  appCommand_ = true;
  return r;
}

CardResponse SdCard::SetBusWidth(unsigned index, uint32_t argument) {
  const unsigned width = BUS_WIDTH.Get(argument);
  // Code 0 means one data line and code 2 means four; the other codes answer ERROR and leave the
  // width as it was.
  if (width == 0 || width == 2) {
    CardResponse r = R1(index, APP_CMD);
    busWidth_ = width == 2 ? 4 : 1;
    return r;
  }
  return R1(index, APP_CMD | ERROR);
}

CardResponse SdCard::SendOpCond(unsigned, uint32_t argument) {
  uint32_t window = VOLTAGE_WINDOW.Get(argument);
  // Only loss of power leads out of this state: Command returns before dispatch, so even CMD0 goes
  // unheard.
  if (window != 0 && (window & OCR_VOLTAGE_WINDOW) == 0) {
    state_ = CardState::Inactive; // no voltage in common: the card drops off the bus
    return {};
  }
  CardResponse r;
  r.length = CardResponse::Length::Short;
  r.index = 0x3F;
  r.crcValid = false;
  if (window == 0) { // inquiry: the voltage window alone, initialization not started
    r.value = OCR_VOLTAGE_WINDOW;
    return r;
  }
  // The count is loaded once per initialization; loading it on each poll would keep the card busy
  // for good.
  if (!initStarted_) {
    initStarted_ = true;
    busyLeft_ = options_.busyAnswers;
  }
  // A high-capacity card completes only for a host that sent CMD8 and sets HCS.
  bool hostTakesCard =
      kind_ == CardKind::StandardCapacity || (ifCondAccepted_ && (argument & OCR_CCS));
  // With busyAnswers = 2 the first two polls only count down, and the third moves the card to
  // ready. If the host does not take a high-capacity card, the state stays idle and the answers go
  // on saying busy.
  if (busyLeft_ > 0)
    --busyLeft_;
  else if (hostTakesCard)
    state_ = CardState::Ready;
  r.value = Ocr();
  return r;
}

std::vector<uint8_t> SdCard::TakeReadBlock() {
  if (!HasReadData())
    return {};
  std::vector<uint8_t> block(BlockSize);
  // Leaves the sending state before the read, so a failed read also ends the transfer and the host
  // can send its next command.
  state_ = CardState::Transfer;
  if (!ReadStored(readAddress_, block)) {
    // The medium failed: no data, and the next status tells why.
    pendingErrors_ |= ERROR;
    return {};
  }
  ++blocksRead_;
  return block;
}

bool SdCard::ReceiveWriteBlock(std::span<const uint8_t> block, uint64_t nowNs) {
  if (state_ != CardState::ReceiveData)
    return false;
  state_ = CardState::Transfer;
  // The fault check comes before WriteStored, so a block chosen to fail is not written. Fault
  // points count blocks of 512 bytes, hence the division, for byte-addressed cards too.
  if (block.size() != BlockSize || faults_.programFailsAt.Has(writeAddress_ / BlockSize) ||
      !WriteStored(writeAddress_, block)) {
    pendingErrors_ |= ERROR;
    return false;
  }
  ++blocksWritten_;
  state_ = CardState::Programming;
  // The data is already in the image; programming is only elapsed time. A block arriving at 5 ms
  // with the default 1 ms keeps the card busy until 6 ms, and the state changes at the first
  // Settle from then on.
  busyUntilNs_ = nowNs + options_.programmingNs;
  return true;
}

} // namespace vb

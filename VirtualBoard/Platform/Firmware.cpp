/*
 * Runs a DXE core and two firmware volumes on the board's ARM engine and stands in for the
 * platform drivers such firmware expects. BootFirmware lays out flash, memory and the hand-off
 * list, then calls the core's entry. What the target code asks of the platform comes back as
 * numbered traps through Platform::Serve, where the entry trap has to come first because it stores
 * the table addresses the other services use. The BDS trap then publishes display and card,
 * connects controllers and starts the Shell, whose console text goes through Scan, which types the
 * replies. A service ends the run by throwing RunEnd, which BootFirmware turns into the result.
 */
#include "Platform/Firmware.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>

#include <Uefi.h>

#include "Base/Files.h"
#include "Base/Util.h"
#include "Board.h"
#include "Clients/GraphicsClient.h"
#include "Clients/MmcBlockDriver.h"
#include "Core/FirmwareVolume.h"
#include "Engines/Arm/ArmEngine.h"
#include "Engines/Arm/PeImage.h"
#include "Platform/ConsoleReader.h"
#include "Platform/Handoff.h"
#include "Soc/Dss.h"
#include "Soc/Uart.h"

namespace vb::firmware {

namespace {

// Where a member of one of the firmware's tables lies on the 32-bit target: the headers give
// the slot, the target's pointers are 4 bytes.
constexpr uint32_t kHeader = 24;
// Counts the pointer slots between the header and the member on the host and lays the same number
// out at 4 bytes each. With 8-byte host pointers LocateProtocol lies at 24 + 37 * 8 = 320, so slot
// 37, which becomes 24 + 37 * 4 = 172 on the target. It holds only for tables whose members after
// the header are all pointer-sized.
constexpr uint32_t Member(size_t hostOffset) {
  return kHeader +
         static_cast<uint32_t>((hostOffset - sizeof(EFI_TABLE_HEADER)) / sizeof(VOID*)) * 4;
}
#define VB_BOOT(name) Member(offsetof(EFI_BOOT_SERVICES, name))
// The runtime services in the order the UEFI standard gives them (the kit's header names only
// their count).
constexpr uint32_t Runtime(unsigned slot) {
  // Slot 10, the system reset, gives 24 + 10 * 4 = 64.
  return kHeader + slot * 4;
}
// Runtime takes bare slot numbers, so a header with more or fewer services has to stop the build
// here: nothing else would notice that the numbers in Entry had shifted.
static_assert(sizeof(EFI_RUNTIME_SERVICES) == sizeof(EFI_TABLE_HEADER) + 14 * sizeof(VOID*));
// Checks Member at the first slot and at a far one, so a member of another size between them is
// caught at compile time.
static_assert(VB_BOOT(RaiseTPL) == 24 && VB_BOOT(LocateProtocol) == 24 + 37 * 4);

// The system table on the target.
constexpr uint32_t kStFirmwareVendor = 24, kStFirmwareRevision = 28, kStRuntime = 56, kStBoot = 60,
                   kStEntries = 64, kStConfiguration = 68;

// The target is 32-bit, so the error flag of a status is bit 31. The host's own EFI constants may
// carry it in bit 63, which is why the codes are spelled out here.
constexpr uint32_t kSuccess = 0, kInvalidParameter = 0x80000002, kUnsupported = 0x80000003,
                   kBadBufferSize = 0x80000004, kBufferTooSmall = 0x80000005,
                   kDeviceError = 0x80000007, kWriteProtected = 0x80000008,
                   kMediaChanged = 0x8000000D, kNotFound = 0x8000000E, kTimeout = 0x80000012;

// The text must be a well-formed GUID: the parse result is dereferenced without a test, so this is
// for literals.
Guid G(const char* text) {
  return *Guid::Parse(text);
}
const Guid kMetronomeArch = G("26BACCB2-6F42-11D4-BCE7-0080C73C8881");
const Guid kBdsArch = G("665E3FF6-46CC-11D4-9A38-0090273FC14D");
const Guid kResetArch = G("27CFAC88-46CC-11D4-9A38-0090273FC14D");
const Guid kRtcArch = G("27CFAC87-46CC-11D4-9A38-0090273FC14D");
const Guid kVariableArch = G("1E5668E2-8481-11D4-BCF1-0080C73C8881");
const Guid kVariableWriteArch = G("6441F818-6362-4E44-B570-7DBA31DD2453");
// The event group the core signals from its idle loop. CreateIdleEvent hangs the kIdle trap on it.
const Guid kIdleLoopEvent = G("3C8D294C-5FC3-4451-BB31-C4C032295E6C");
const Guid kDebugImageInfoTable = G("49152E77-1ADA-4764-B7A2-7AFEFED95E8B");
const Guid kFirmwareVolume2 = G("220E73B6-6BDB-4413-8405-B974B108619A");
const Guid kDevicePath = G("09576E91-6D3F-11D2-8E39-00A0C969723B");
const Guid kLoadedImage = G("5B1B31A1-9562-11D2-8E3F-00A0C969723B");
const Guid kSerialIo = G("BB25CF6F-F1D4-11D2-9A0C-0090273FC1FD");
const Guid kBlockIo = G("964E5B21-6459-11D2-8E39-00A0C969723B");
const Guid kGlobalVariable = G("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
const Guid kPcAnsiTerminal = G("E0C14753-F9BE-11D2-9A0C-0090273FC14D");
const Guid kShellFile = G("7C04A583-9E3E-4F1C-AD65-E05268D0B4D1");
const Guid kDxeCoreFile = G("D6A2CB7F-6A18-4E2F-B43B-9920A733700A");
// The vendor node of the console's serial port: the board's UART 3.
const Guid kConsoleUart = G("A6911B83-FC09-4A23-A801-888690D9589C");

// The platform's service entries (PlatformEntry + 4 n).
enum Trap : unsigned {
  // The order is the address map: kBdsEntry is 2, so its trap lies at PlatformEntry + 8. The entry
  // has to stay first, at PlatformEntry itself, and a new service goes before kTrapCount, which is
  // the number of traps BootFirmware maps.
  kEntry,
  kWaitForTick,
  kBdsEntry,
  kGetTime,
  kSetTime,
  kGetWakeupTime,
  kSetWakeupTime,
  kGetVariable,
  kGetNextVariableName,
  kSetVariable,
  kQueryVariableInfo,
  kResetSystem,
  kIdle,
  kSerialReset,
  kSerialSetAttributes,
  kSerialSetControl,
  kSerialGetControl,
  kSerialWrite,
  kSerialRead,
  kBlockReset,
  kBlockRead,
  kBlockWrite,
  kBlockFlush,
  kBlt,
  kTrapCount
};

std::vector<uint8_t> ReadAll(const std::filesystem::path& path, const char* what) {
  std::error_code ec;
  // The error_code form makes a path that cannot be examined count as not found, so the caller
  // gets this message rather than a filesystem exception.
  if (!std::filesystem::is_regular_file(path, ec))
    throw std::runtime_error(
        Str("%s %s: not found (build it with ./x build)", what, path.string().c_str()));
  return ReadRegularFile(path, 64u << 20);
}

// How the run ended, thrown from inside a service to end it there.
struct RunEnd {
  // Not derived from std::exception, so BootFirmware catches it by its own type, apart from real
  // failures.
  FirmwareResult::End end;
  std::string reason;
};

// Device-path nodes.
void Node(std::vector<uint8_t>& path, uint8_t type, uint8_t subtype,
          std::initializer_list<uint8_t> data) {
  // The length covers the 4-byte node header and is stored low byte first. The UART node with its
  // 15 data bytes gets 19, written as 0x13 0x00.
  const size_t length = 4 + data.size();
  path.insert(path.end(),
              {type, subtype, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)});
  path.insert(path.end(), data.begin(), data.end());
}
void GuidNode(std::vector<uint8_t>& path, uint8_t type, uint8_t subtype, const Guid& guid) {
  // 20 is the 4-byte header plus the 16 bytes of the GUID.
  path.insert(path.end(), {type, subtype, 20, 0});
  path.insert(path.end(), guid.bytes.begin(), guid.bytes.end());
}
void EndNode(std::vector<uint8_t>& path, bool instance = false) {
  // Subtype 0x01 ends one path and lets another follow in the same value, as the console variables
  // need; 0xFF ends the whole value.
  path.insert(path.end(), {0x7F, static_cast<uint8_t>(instance ? 0x01 : 0xFF), 4, 0});
}
// The path without its end node.
std::vector<uint8_t> Body(std::span<const uint8_t> path) {
  // Stops at the first end node of either subtype, so a value with several paths yields just its
  // first one.
  size_t at = 0;
  while (at + 4 <= path.size() && path[at] != 0x7F) {
    const size_t length = path[at + 2] | path[at + 3] << 8;
    // A length below the header's own 4 bytes cannot be stepped over; at zero the loop would never
    // move on.
    if (length < 4)
      break;
    at += length;
  }
  // The last node may claim more bytes than the path holds, so the end is cut back to the real
  // size.
  return {path.begin(), path.begin() + static_cast<ptrdiff_t>(std::min(at, path.size()))};
}

// The user's terminal as UART 3's receive line: what it has typed is sent at once.
class TerminalInput final : public SerialInput {
public:
  explicit TerminalInput(std::function<bool(std::string&, int)> read) : read_(std::move(read)) {}
  // Waits up to `ms` for keys; false once the input has ended and all of it was sent.
  bool Wait(int ms) {
    // The terminal is asked only when no key is left over, so pending keys are never held up by
    // the wait.
    if (buffer_.empty() && !ended_)
      Fill(ms);
    // True does not mean that a key came: a wait that ran out without one also returns true, as
    // long as the input is open.
    return !(ended_ && buffer_.empty());
  }
  // Doubles as the moment the terminal is polled, without waiting. UINT64_MAX means that no byte
  // is due; otherwise the byte is due at once, but not before fromNs.
  uint64_t NextAt(uint64_t fromNs, uint64_t nowNs) override {
    if (buffer_.empty() && !ended_)
      Fill(0);
    return buffer_.empty() ? UINT64_MAX : std::max(fromNs, nowNs);
  }
  // Keys of the board's own (the one that ends the Shell's countdown).
  void Push(std::string_view keys) { buffer_.insert(buffer_.end(), keys.begin(), keys.end()); }
  // Needs a buffered byte, since front() of an empty deque is undefined. A time other than
  // UINT64_MAX from NextAt says there is one.
  uint8_t Take() override {
    const uint8_t byte = buffer_.front();
    buffer_.pop_front();
    return byte;
  }

private:
  void Fill(int ms) {
    std::string typed;
    if (!read_(typed, ms))
      ended_ = true;
    // Runs after the end of input too, so text delivered together with the end still reaches the
    // line. A newline becomes a carriage return, which is what the Enter key sends.
    for (char c : typed)
      buffer_.push_back(static_cast<uint8_t>(c == '\n' ? '\r' : c));
  }
  std::function<bool(std::string&, int)> read_;
  std::deque<uint8_t> buffer_;
  bool ended_ = false;
};

// Keeps the run's state on the host between traps, including the UEFI variables, and drives the
// target back through the engine, so calls nest: a service can call firmware code that traps
// again. It holds references to the board, the run and the result, which have to outlive it.
// AddVolumeNames must come before the firmware's entry, because it decides which console Entry
// sets up.
class Platform final : public ServiceHost {
public:
  Platform(Board& board, ArmEngine& arm, const FirmwareRun& run, FirmwareResult& result)
      : board_(board), engine_(board.engine()), arm_(arm), run_(run), result_(result),
        script_(run.lines.begin(), run.lines.end()) {}

  uint64_t Serve(unsigned service, ArgReader& args) override {
    // Each args.Word() takes the next argument, so the cases read into locals first: C++ leaves
    // the order in which call arguments are evaluated open, and two reads inside one call could
    // swap. A protocol's leading This pointer is read and dropped just to get past it.
    switch (service) {
    case kEntry: {
      const Addr image = args.Word(), table = args.Word();
      return Entry(image, table);
    }
    case kWaitForTick:
      args.Word();
      // The Shell's countdown waits in stalls, never idle: the console is read before each
      // stall moves board time, as a user at the terminal would see it, until it is answered.
      if (uartConsole_ && !countdownSkipped_)
        ScanConsole();
      WaitForTicks(args.Word());
      return kSuccess;
    case kBdsEntry:
      Bds();
      throw RunEnd{FirmwareResult::End::Halted, "the BDS has nothing left to start"};
    case kGetTime: {
      const Addr time = args.Word(), capabilities = args.Word();
      return GetTime(time, capabilities);
    }
    case kSetTime:
    case kGetWakeupTime:
    case kSetWakeupTime:
      return kUnsupported;
    case kGetVariable: {
      const Addr name = args.Word(), guid = args.Word(), attributes = args.Word(),
                 size = args.Word(), data = args.Word();
      return GetVariable(name, guid, attributes, size, data);
    }
    case kGetNextVariableName: {
      const Addr size = args.Word(), name = args.Word(), guid = args.Word();
      return NextVariableName(size, name, guid);
    }
    case kSetVariable: {
      const Addr name = args.Word(), guid = args.Word();
      const uint32_t attributes = static_cast<uint32_t>(args.Word());
      const uint64_t size = args.Word();
      // One read is left at this point, so it can stand inside the call.
      return SetVariable(name, guid, attributes, size, args.Word());
    }
    case kQueryVariableInfo: {
      args.Word();
      const Addr max = args.Word(), remaining = args.Word(), largest = args.Word();
      if (!max || !remaining || !largest)
        return kInvalidParameter;
      // The numbers describe a 64 KiB store, of which VariableBytes is in use. The largest
      // variable reported, 32 KiB, is the limit SetVariable applies to one write.
      engine_.WriteValue<uint64_t>(max, 64 * 1024);
      engine_.WriteValue<uint64_t>(remaining, 64 * 1024 - VariableBytes());
      engine_.WriteValue<uint64_t>(largest, 32 * 1024);
      return kSuccess;
    }
    case kResetSystem:
      throw RunEnd{FirmwareResult::End::Reset, Str("the firmware reset the system (reset type %u)",
                                                   static_cast<unsigned>(args.Word()))};
    case kIdle:
      Idle();
      return 0;
    case kSerialReset:
    case kSerialSetControl:
      return kSuccess;
    case kSerialSetAttributes:
      return SetAttributes(args);
    case kSerialGetControl: {
      args.Word();
      const Addr control = args.Word();
      if (!control)
        return kInvalidParameter;
      // Fetches what was typed since the last look, so the input-empty bit is current. With
      // nothing waiting the value is 0x3B0, with a key waiting 0x2B0.
      Poll(0);
      // Clear to send, data set ready, carrier detect, output empty; input empty when it is.
      engine_.WriteValue<uint32_t>(control,
                                   0x10 | 0x20 | 0x80 | 0x200 | (input_.empty() ? 0x100 : 0));
      return kSuccess;
    }
    case kSerialWrite: {
      args.Word();
      const Addr size = args.Word(), buffer = args.Word();
      return SerialWrite(size, buffer);
    }
    case kSerialRead: {
      args.Word();
      const Addr size = args.Word(), buffer = args.Word();
      return SerialRead(size, buffer);
    }
    case kBlockReset:
    case kBlockFlush:
      return kSuccess;
    case kBlockRead:
    case kBlockWrite: {
      args.Word();
      const uint32_t media = static_cast<uint32_t>(args.Word());
      // The block address is a 64-bit argument. Read as a single word it would shift the size and
      // the buffer behind it.
      const uint64_t lba = args.Quad();
      const uint64_t size = args.Word();
      const Addr buffer = args.Word();
      return Blocks(service == kBlockWrite, media, lba, size, buffer);
    }
    case kBlt: {
      // Counts the call, then passes all ten arguments on unchanged to the driver's own function,
      // which PublishDisplay saved in blt_.
      ++result_.bltCalls;
      const Addr gop = args.Word(), buffer = args.Word();
      const uint64_t op = args.Word(), sx = args.Word(), sy = args.Word(), dx = args.Word(),
                     dy = args.Word(), width = args.Word(), height = args.Word(),
                     delta = args.Word();
      return engine_.CanonicalStatus(
          engine_.Call(blt_, {W(gop), W(buffer), W(op), W(sx), W(sy), W(dx), W(dy), W(width),
                              W(height), W(delta)}));
    }
    default:
      throw std::logic_error(Str("firmware platform: no service %u", service));
    }
  }
  bool ReturnsStatus(unsigned) const override { return true; }

  void AddVolumeNames(const VolumeContents& volume, const std::filesystem::path& maps) {
    names_[kShellFile] = "Shell";
    for (const auto& driver : volume.drivers) {
      // One such driver in either volume is enough, and a later volume without it does not undo
      // the choice.
      uartConsole_ = uartConsole_ || driver.name == "UartSerial";
      names_[driver.file] = driver.name;
      files_.push_back(driver.file);
      // The build's map describes the build's image only.
      const auto efi = maps / (driver.name + ".efi");
      std::error_code ec;
      // Compared byte for byte: the map is attached only when the volume holds exactly the image
      // lying beside it, because symbol offsets of another build would name the wrong functions.
      if (std::filesystem::is_regular_file(efi, ec) &&
          ReadRegularFile(efi, 64u << 20) == driver.pe32)
        maps_[driver.file] = maps / (driver.name + ".map");
    }
  }
  // Loaded images the engine has not been told of yet: from the firmware's debug image table.
  void NoteImages();
  // DxeCore, which the board loads itself.
  void NoteCore(Addr base) {
    // With the base recorded, NoteImages passes over the core when it meets it in the firmware's
    // table, so it is neither listed nor added to the engine a second time.
    images_[base] = "DxeCore";
    result_.loaded.push_back("DxeCore");
  }
  void Finish();

  bool Prompted() const { return result_.prompts > 0; }

private:
  static constexpr uint32_t kTickPeriod = 10; // the metronome's, in 100 ns units

  uint32_t BootCall(uint32_t member, std::initializer_list<Arg> args) {
    // The function pointer is fetched from the table at each call, so a service the firmware has
    // replaced since is the one that runs. boot_ is zero until Entry has set it.
    return engine_.CanonicalStatus(engine_.Call(engine_.ReadValue<uint32_t>(boot_ + member), args));
  }
  Addr Scratch(uint64_t size) { return board_.core().AllocateScratch(size); }
  Addr Put(std::span<const uint8_t> bytes) {
    const Addr at = Scratch(bytes.size());
    engine_.Write(at, bytes);
    return at;
  }
  Addr Put(const Guid& guid) { return Put(std::span<const uint8_t>(guid.bytes)); }
  Addr Table(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> bytes;
    // The target is little-endian, so 0x00010000 goes out as 00 00 01 00 whatever the host's byte
    // order.
    for (uint32_t w : words)
      for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return Put(bytes);
  }
  // Bit 0 marks Thumb code in an ARM function pointer, so service 1 is published as PlatformEntry
  // + 4 with that bit set.
  static uint32_t TrapAt(unsigned trap) { return (PlatformEntry + trap * 4) | 1; }
  Guid ReadGuid(Addr at) {
    Guid g;
    engine_.Read(at, g.bytes);
    return g;
  }
  std::u16string ReadName(Addr at) {
    std::u16string name;
    // The bound keeps a name without a terminator from being read through all of memory. Up to
    // 1023 characters and the null fit.
    for (unsigned i = 0; i < 1024; ++i) {
      const auto c = engine_.ReadValue<uint16_t>(at + 2 * i);
      if (c == 0)
        return name;
      name.push_back(static_cast<char16_t>(c));
    }
    throw RunEnd{FirmwareResult::End::Fault, "a variable name without its terminating null"};
  }
  uint32_t Install(Addr& handle, const Guid& guid, Addr interface) {
    // The handle goes in and comes out. Zero makes the firmware create a new one, and passing the
    // same variable again adds the next protocol to that handle, which is how an interface and its
    // device path end up together.
    const Addr h = Scratch(4), g = Put(guid);
    engine_.WriteValue<uint32_t>(h, static_cast<uint32_t>(handle));
    const uint32_t s =
        BootCall(VB_BOOT(InstallProtocolInterface), {W(h), W(g), W(0), W(interface)});
    handle = engine_.ReadValue<uint32_t>(h);
    // A refusal ends the run here, so callers need not look at the status.
    if (s != kSuccess)
      throw RunEnd{FirmwareResult::End::Halted,
                   Str("the firmware refused the platform's protocol %s: %s",
                       guid.ToString().c_str(), status::Name(s).c_str())};
    return s;
  }
  void SealTable(Addr table) {
    // The header holds the table's size at offset 12 and its CRC-32 at 16. The sum is taken with
    // the CRC field at zero, so that field is cleared first, and any later change to the table
    // needs another call.
    const uint32_t size = engine_.ReadValue<uint32_t>(table + 12);
    engine_.WriteValue<uint32_t>(table + 16, 0);
    std::vector<uint8_t> bytes(size);
    engine_.Read(table, bytes);
    engine_.WriteValue<uint32_t>(table + 16, Crc32(bytes));
  }
  std::vector<Addr> Handles(uint32_t searchType, const Guid* protocol) {
    // Search type 0 asks for every handle and needs no protocol, 2 for those that carry the given
    // one. Finding none is an error status in UEFI and becomes an empty list here.
    const Addr count = Scratch(4), buffer = Scratch(4);
    const Addr g = protocol ? Put(*protocol) : 0;
    if (BootCall(VB_BOOT(LocateHandleBuffer), {W(searchType), W(g), W(0), W(count), W(buffer)}) !=
        kSuccess)
      return {};
    std::vector<Addr> handles;
    const Addr list = engine_.ReadValue<uint32_t>(buffer);
    for (uint32_t i = 0; i < engine_.ReadValue<uint32_t>(count); ++i)
      handles.push_back(engine_.ReadValue<uint32_t>(list + 4 * i));
    // The firmware allocates the list for its caller, who has to free it. The handles have been
    // copied out by now.
    BootCall(VB_BOOT(FreePool), {W(list)});
    return handles;
  }
  Addr Protocol(Addr handle, const Guid& guid) {
    const Addr out = Scratch(4), g = Put(guid);
    // Zero stands for a handle without this protocol.
    if (BootCall(VB_BOOT(HandleProtocol), {W(handle), W(g), W(out)}) != kSuccess)
      return 0;
    return engine_.ReadValue<uint32_t>(out);
  }
  std::vector<uint8_t> ReadPath(Addr path) {
    std::vector<uint8_t> bytes;
    // At most 64 nodes are followed, so memory that holds no real path still ends the walk.
    for (unsigned nodes = 0; nodes < 64; ++nodes) {
      uint8_t header[4];
      engine_.Read(path, header);
      const uint16_t length = header[2] | header[3] << 8;
      if (length < 4)
        break;
      std::vector<uint8_t> node(length);
      engine_.Read(path, node);
      bytes.insert(bytes.end(), node.begin(), node.end());
      // Only the end of the whole value stops the copy, and it is included. An end between two
      // paths is copied like any other node, so a value with several paths comes back complete.
      if (header[0] == 0x7F && header[1] == 0xFF)
        break;
      path += length;
    }
    return bytes;
  }

  uint32_t Entry(Addr image, Addr table);
  void InstallSerialStandIn();
  void CreateIdleEvent();
  void Bds();
  void PublishDisplay();
  void PublishCard();
  void SetConsoleVariables();
  void WaitForTicks(uint64_t ticks);
  void Idle();
  void Poll(int waitMs);
  uint32_t GetTime(Addr time, Addr capabilities);
  uint32_t GetVariable(Addr name, Addr guid, Addr attributes, Addr size, Addr data);
  uint32_t NextVariableName(Addr size, Addr name, Addr guid);
  uint32_t SetVariable(Addr name, Addr guid, uint32_t attributes, uint64_t size, Addr data);
  uint64_t VariableBytes() const {
    uint64_t bytes = 0;
    // Names count two bytes a character, without their terminating null.
    for (const auto& [key, value] : variables_)
      bytes += key.second.size() * 2 + value.data.size();
    return bytes;
  }
  uint32_t SetAttributes(ArgReader& args);
  uint32_t SerialWrite(Addr size, Addr buffer);
  void Scan(std::string_view bytes);
  void ScanConsole();
  void Type(const std::string& text);
  uint32_t SerialRead(Addr size, Addr buffer);
  uint32_t Blocks(bool write, uint32_t media, uint64_t lba, uint64_t size, Addr buffer);

  Board& board_;
  Engine& engine_;
  ArmEngine& arm_;
  const FirmwareRun& run_;
  FirmwareResult& result_;
  // Lines not typed yet. Scan takes one at each prompt.
  std::deque<std::string> script_;
  std::string input_; // typed, not yet read by the firmware
  ConsoleReader reader_;
  bool terminalEnded_ = false;
  bool countdownSkipped_ = false;
  // With UART 3's driver in the board's volume the console is UART 3 itself: the script is
  // typed on its receive line and the prompts are read from its transcript.
  bool uartConsole_ = false;
  std::shared_ptr<TypedInput> typed_;
  std::shared_ptr<TerminalInput> terminalInput_;
  // How much of the UART's transcript has been scanned. It moves forward before the text is acted
  // on, so no text is taken twice.
  size_t consoleSeen_ = 0;
  Addr system_ = 0, boot_ = 0, runtime_ = 0, platformImage_ = 0;
  Addr serialMode_ = 0, debugTable_ = 0;
  std::map<Guid, std::string> names_;
  std::map<Guid, std::filesystem::path> maps_;
  std::vector<Guid> files_;
  std::map<Addr, std::string> images_; // by image base, as told to the engine
  struct Variable {
    uint32_t attributes;
    std::vector<uint8_t> data;
  };
  std::map<std::pair<Guid, std::u16string>, Variable> variables_;
  std::optional<MmcBlockDriver> card_;
  Addr blockMedia_ = 0;
  uint32_t mediaId_ = 1;
  // The display driver's own Blt function. The protocol's member points at the kBlt trap instead.
  Addr blt_ = 0;
  std::vector<uint8_t> gopPath_, blockPath_;
  // Host time, not board time, set when the object is made; promptSeconds is measured from it.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

uint32_t Platform::Entry(Addr image, Addr table) {
  // Parent of the Shell's LoadImage call in Bds.
  platformImage_ = image;
  system_ = table;
  boot_ = engine_.ReadValue<uint32_t>(table + kStBoot);
  runtime_ = engine_.ReadValue<uint32_t>(table + kStRuntime);

  // The images the firmware loads from now on are named as it loads them.
  const uint32_t entries = engine_.ReadValue<uint32_t>(table + kStEntries);
  const Addr configuration = engine_.ReadValue<uint32_t>(table + kStConfiguration);
  // A configuration table entry takes 20 bytes on the target: the 16-byte GUID, then a 4-byte
  // pointer at offset 16.
  for (uint32_t i = 0; i < entries; ++i)
    if (ReadGuid(configuration + 20 * i) == kDebugImageInfoTable)
      debugTable_ = engine_.ReadValue<uint32_t>(configuration + 20 * i + 16);
  if (debugTable_) {
    // Takes in the images loaded before this point; the watch set next covers the later ones.
    NoteImages();
    // The status word's in-progress bit drops when an image's entry is complete.
    arm_.WatchWrites(static_cast<uint32_t>(debugTable_), [this](uint32_t status) {
      // While bit 0 is set the table is being changed and an entry may be half written. The
      // callback uses this object, so it depends on the Platform still being alive.
      if (!(status & 1))
        NoteImages();
    });
  }

  // The runtime services a board port's drivers fill in.
  const std::pair<uint32_t, Trap> runtime[] = {
      {Runtime(0), kGetTime},       {Runtime(1), kSetTime},      {Runtime(2), kGetWakeupTime},
      {Runtime(3), kSetWakeupTime}, {Runtime(6), kGetVariable},  {Runtime(7), kGetNextVariableName},
      {Runtime(8), kSetVariable},   {Runtime(10), kResetSystem}, {Runtime(13), kQueryVariableInfo},
  };
  // The slots missing from the list keep what the core put there, such as the virtual address
  // calls at 4 and 5.
  for (const auto& [member, trap] : runtime)
    engine_.WriteValue<uint32_t>(runtime_ + member, TrapAt(trap));
  SealTable(runtime_);

  Addr handle = 0;
  Install(handle, guids::CpuArch, board_.core().CpuArchProtocol());
  // Reset before each protocol so that each lands on a handle of its own.
  handle = 0;
  Install(handle, guids::HardwareInterrupt, board_.core().InterruptProtocol());
  handle = 0;
  Install(handle, kMetronomeArch, Table({TrapAt(kWaitForTick), kTickPeriod}));
  handle = 0;
  Install(handle, kBdsArch, Table({TrapAt(kBdsEntry)}));
  // These four protocols carry no functions. Their presence tells the core that the runtime
  // services just written are ready to use, so a null interface is enough.
  for (const Guid* arch : {&kResetArch, &kRtcArch, &kVariableArch, &kVariableWriteArch}) {
    handle = 0;
    Install(handle, *arch, 0);
  }

  if (uartConsole_) {
    // The console's line: the script's keys or the user's, on UART 3's receiver.
    if (run_.terminal) {
      terminalInput_ = std::make_shared<TerminalInput>(run_.terminal);
      board_.uart().SetInput(terminalInput_);
    } else {
      typed_ = std::make_shared<TypedInput>();
      board_.uart().SetInput(typed_);
    }
  } else {
    InstallSerialStandIn();
  }
  CreateIdleEvent();
  return kSuccess;
}

void Platform::InstallSerialStandIn() {
  Addr handle = 0;
  // The console's serial port: the serial I/O protocol and its device path on one handle.
  serialMode_ = Table({0x10 | 0x20 | 0x80 | 0x200 | 0x100, 1000000, 115200, 0, 1, 8, 1, 1});
  // The members in the protocol's order, ending with a pointer to the mode block above. In that
  // block the 64-bit baud rate is given as two words, 115200 and 0, and SetAttributes later
  // changes it in place.
  const Addr serial =
      Table({0x00010000, TrapAt(kSerialReset), TrapAt(kSerialSetAttributes),
             TrapAt(kSerialSetControl), TrapAt(kSerialGetControl), TrapAt(kSerialWrite),
             TrapAt(kSerialRead), static_cast<uint32_t>(serialMode_)});
  std::vector<uint8_t> path;
  GuidNode(path, 1, 4, kConsoleUart);
  // Four reserved bytes, the baud rate as 64 bits (0x1C200 is 115200), 8 data bits, parity 1 and
  // stop bits 1. The console variables name the port by this same node, so the two have to stay
  // identical or the variables match no device.
  Node(path, 3, 14, {0, 0, 0, 0, 0x00, 0xC2, 0x01, 0, 0, 0, 0, 0, 8, 1, 1});
  EndNode(path);
  Install(handle, kSerialIo, serial);
  Install(handle, kDevicePath, Put(path));
}

void Platform::CreateIdleEvent() {
  // The core's idle loop: the processor waits for its next interrupt there.
  const Addr event = Scratch(4);
  // 0x200 asks for a notification when the event is signalled and 16 is TPL_NOTIFY, the level it
  // runs at. The null after the trap is the unused context.
  const uint32_t s = BootCall(VB_BOOT(CreateEventEx), {W(0x200), W(16), W(TrapAt(kIdle)), W(0),
                                                       W(Put(kIdleLoopEvent)), W(event)});
  if (s != kSuccess)
    throw RunEnd{FirmwareResult::End::Halted,
                 "the firmware refused the platform's idle-loop event: " + status::Name(s)};
}

void Platform::NoteImages() {
  if (!debugTable_)
    return;
  // The table's header is the status word, the entry count at offset 4 and the pointer to the
  // entries at 8.
  const uint32_t size = engine_.ReadValue<uint32_t>(debugTable_ + 4);
  const Addr table = engine_.ReadValue<uint32_t>(debugTable_ + 8);
  if (!table)
    return;
  // The cap of 256 keeps a damaged count from turning into an endless walk.
  for (uint32_t i = 0; i < size && i < 256; ++i) {
    const Addr info = engine_.ReadValue<uint32_t>(table + 4 * i);
    // An empty slot is null, and type 1 is the normal image entry, the kind whose next word points
    // to the loaded image protocol.
    if (!info || engine_.ReadValue<uint32_t>(info) != 1)
      continue;
    const Addr loaded = engine_.ReadValue<uint32_t>(info + 4);
    // The image base is the ninth 4-byte member. The size after it is 64 bits wide and aligned to
    // 8, so it lies at 40 and not at 36.
    const Addr base = engine_.ReadValue<uint32_t>(loaded + 32);
    const auto imageSize = static_cast<uint32_t>(engine_.ReadValue<uint64_t>(loaded + 40));
    // Makes repeated calls cheap and harmless, which the watch in Entry relies on: it calls after
    // each completed change of the table.
    if (images_.count(base))
      continue;
    // The file the image came from names it.
    std::string name = Str("image@%08llX", static_cast<unsigned long long>(base));
    std::filesystem::path map;
    const Addr filePath = engine_.ReadValue<uint32_t>(loaded + 16);
    std::optional<Guid> file;
    if (base == RamBase + 0x10000)
      file = kDxeCoreFile;
    else if (filePath) {
      const std::vector<uint8_t> bytes = ReadPath(filePath);
      // Walks the nodes for the one that names a firmware file: type 4, subtype 6, 20 bytes with
      // the GUID behind the header. Without one the name made from the base address stays.
      for (size_t at = 0; at + 4 <= bytes.size();) {
        const size_t length = bytes[at + 2] | bytes[at + 3] << 8;
        if (length < 4)
          break;
        if (bytes[at] == 4 && bytes[at + 1] == 6 && length == 20)
          std::copy(bytes.begin() + static_cast<ptrdiff_t>(at) + 4,
                    bytes.begin() + static_cast<ptrdiff_t>(at) + 20, file.emplace().bytes.begin());
        at += length;
      }
    }
    if (file) {
      auto known = names_.find(*file);
      // A file that neither volume listed is shown by its GUID.
      name = known != names_.end() ? known->second : file->ToString();
      if (*file == kDxeCoreFile)
        name = "DxeCore";
      if (auto m = maps_.find(*file); m != maps_.end())
        map = m->second;
    }
    images_[base] = name;
    result_.loaded.push_back(name);
    // The entry point, from the image's own PE header.
    const uint32_t header = engine_.ReadValue<uint32_t>(base + 0x3C);
    const uint32_t entry = engine_.ReadValue<uint32_t>(base + header + 0x28);
    arm_.AddImage(name, static_cast<uint32_t>(base), imageSize, static_cast<uint32_t>(base) + entry,
                  map);
  }
}

void Platform::Bds() {
  // PublishDisplay looks for the display driver among the noted images, so the list has to be
  // current first.
  NoteImages();
  // What the firmware's banner shows.
  const std::u16string vendor = u"Virtual board";
  std::vector<uint8_t> text;
  // UTF-16, low byte first, with the terminating null included.
  for (char16_t c : vendor + u'\0') {
    text.push_back(static_cast<uint8_t>(c));
    text.push_back(static_cast<uint8_t>(c >> 8));
  }
  engine_.WriteValue<uint32_t>(system_ + kStFirmwareVendor, static_cast<uint32_t>(Put(text)));
  engine_.WriteValue<uint32_t>(system_ + kStFirmwareRevision, 0x00010000);
  // Must follow both changes, which make the old checksum wrong.
  SealTable(system_);

  PublishDisplay();
  PublishCard();
  // Comes after PublishDisplay, whose gopPath_ decides whether the panel is named as an output.
  SetConsoleVariables();
  // Every controller, and what the drivers make of them, twice: the second round connects
  // the children the first one made (partitions, consoles).
  auto connectAll = [&] {
    // The handle list is taken once a round, so a controller created during a round is not visited
    // by that loop. The statuses are ignored, since a handle that no driver wants fails to connect
    // as a matter of course.
    for (Addr handle : Handles(0, nullptr))
      BootCall(VB_BOOT(ConnectController), {W(handle), W(0), W(0), W(1)});
  };
  connectAll();
  // The terminal driver lists the consoles it made (one per terminal type it speaks) in the
  // *Dev variables: those become the consoles, beside the panel.
  for (const auto& [console, devices] :
       {std::pair<const char16_t*, const char16_t*>{u"ConIn", u"ConInDev"},
        {u"ConOut", u"ConOutDev"},
        {u"ErrOut", u"ErrOutDev"}}) {
    auto found = variables_.find({kGlobalVariable, devices});
    if (found == variables_.end())
      continue;
    std::vector<uint8_t> paths = found->second.data;
    // Drops closing end nodes (7F FF 04 00) so that another path can be appended.
    while (paths.size() >= 4 && paths[paths.size() - 3] == 0xFF && paths[paths.size() - 4] == 0x7F)
      paths.resize(paths.size() - 4);
    // The panel shows text but gives no keys, so it joins the two outputs and not ConIn.
    if (std::u16string_view(console) != u"ConIn" && !gopPath_.empty()) {
      EndNode(paths, true);
      const std::vector<uint8_t> panel = Body(gopPath_);
      paths.insert(paths.end(), panel.begin(), panel.end());
    }
    EndNode(paths);
    // Replaces the value alone and leaves the attributes SetConsoleVariables gave it.
    variables_[{kGlobalVariable, console}].data = paths;
  }
  // Has to follow the new variable values, or this round would still work with the first guess at
  // the consoles.
  connectAll();
  NoteImages();

  // The Shell, from the volume that holds it.
  for (Addr volume : Handles(2, &kFirmwareVolume2)) {
    const Addr path = Protocol(volume, kDevicePath);
    if (!path)
      continue;
    // The volume's path without its end, then the Shell's file node, then a new end: the full path
    // LoadImage needs to find the file.
    std::vector<uint8_t> shell = Body(ReadPath(path));
    GuidNode(shell, 4, 6, kShellFile);
    EndNode(shell);
    const Addr image = Scratch(4);
    // A volume that does not hold the Shell fails here and the next one is tried.
    if (BootCall(VB_BOOT(LoadImage),
                 {W(0), W(platformImage_), W(Put(shell)), W(0), W(0), W(image)}) != kSuccess)
      continue;
    NoteImages();
    // Returns only once the Shell has exited, so whatever the status, there is nothing further to
    // start.
    const uint32_t s =
        BootCall(VB_BOOT(StartImage), {W(engine_.ReadValue<uint32_t>(image)), W(0), W(0)});
    throw RunEnd{FirmwareResult::End::Halted, "the Shell exited with " + status::Name(s)};
  }
  throw RunEnd{FirmwareResult::End::Halted, "the BDS found no Shell in the firmware's volumes"};
}

void Platform::PublishDisplay() {
  // PanelGop installs nothing: the platform makes an instance and publishes it, as a board
  // port's display driver would.
  const auto panel = std::find_if(images_.begin(), images_.end(),
                                  [](const auto& image) { return image.second == "PanelGop"; });
  // Each missing piece in this method just returns: the run goes on with the serial console alone,
  // and result_.display is not set.
  if (panel == images_.end())
    return;
  // The panel takes its power through the PMIC: without PowerChip its operations halt on
  // their first call, so there is no display to publish.
  const Addr pmic = Scratch(4);
  // Asked only to learn whether the protocol exists; the pointer it returns is not used.
  if (BootCall(VB_BOOT(LocateProtocol), {W(Put(guids::EmbeddedExternalDevice)), W(0), W(pmic)}) !=
      kSuccess)
    return;
  std::optional<Guid> file;
  // The function is found by symbol, so the file needs a map, which AddVolumeNames attaches only
  // to the build's own image.
  for (const auto& [guid, name] : names_)
    if (name == "PanelGop" && maps_.count(guid))
      file = guid;
  if (!file)
    return; // not the build's image: its functions cannot be found
  std::vector<uint8_t> mapText = ReadRegularFile(maps_[*file], 64u << 20);
  std::optional<uint32_t> create;
  for (const auto& symbol : ParseLinkerMap(
           std::string_view(reinterpret_cast<const char*>(mapText.data()), mapText.size())))
    if (symbol.name == "LcdCreateInstance")
      create = symbol.rva;
  if (!create)
    return;
  const Addr out = Scratch(4);
  // The symbol's offset from the image's loaded base, with bit 0 set for Thumb code.
  if (engine_.CanonicalStatus(engine_.Call((panel->first + *create) | 1, {W(out)})) != kSuccess)
    return;
  const Addr instance = engine_.ReadValue<uint32_t>(out);
  // 4 is the target's pointer size; the host's would give other offsets.
  const GopInstanceLayout layout(4);
  const Addr gop = instance + layout.gop;
  // The graphics console's Blt calls pass through the platform, which counts them.
  blt_ = engine_.ReadValue<uint32_t>(gop + 8);
  engine_.WriteValue<uint32_t>(gop + 8, TrapAt(kBlt));
  Addr handle = 0;
  Install(handle, guids::GraphicsOutput, gop);
  Install(handle, kDevicePath, instance + layout.devicePath);
  gopPath_ = ReadPath(instance + layout.devicePath);
  result_.display = true;
}

void Platform::PublishCard() {
  // The card as a block device: the firmware's MMC/SD block driver's part, every transfer
  // through the MMC host protocol.
  const Addr out = Scratch(4);
  if (BootCall(VB_BOOT(LocateProtocol), {W(Put(guids::MmcHost)), W(0), W(out)}) != kSuccess)
    return;
  card_.emplace(board_.core(), engine_.ReadValue<uint32_t>(out));
  // An absent card, or one that does not identify itself, publishes no block device, and an empty
  // card_ makes Blocks answer with a device error.
  if (!card_->IsCardPresent() || card_->Identify() != kSuccess) {
    card_.reset();
    return;
  }
  const uint64_t blocks = card_->Card().Blocks();
  // The last block is reported as blocks - 1, which for zero would wrap to the largest 64-bit
  // number.
  if (blocks == 0) {
    card_.reset();
    return;
  }
  // EFI_BLOCK_IO_MEDIA (revision 1): media ID, removable, present, not a partition, read-only,
  // no write caching, block size, I/O alignment, last block.
  std::vector<uint8_t> media(32, 0);
  media[0] = static_cast<uint8_t>(mediaId_);
  media[4] = 1;
  media[5] = 1;
  media[7] = card_->IsReadOnly() ? 1 : 0;
  media[13] = 2; // 512
  media[16] = 4;
  // The last block is a 64-bit field aligned to 8, so it starts at 24 with four bytes of padding
  // before it. A card of 4096 blocks stores 4095, as FF 0F and six zeros.
  for (int i = 0; i < 8; ++i)
    media[24 + i] = static_cast<uint8_t>((blocks - 1) >> (8 * i));
  blockMedia_ = Put(media);
  // The revision is 64 bits wide in this protocol, so the zero is its upper half. The serial
  // protocol's revision is a single word.
  const Addr blockIo =
      Table({0x00010000, 0, static_cast<uint32_t>(blockMedia_), TrapAt(kBlockReset),
             TrapAt(kBlockRead), TrapAt(kBlockWrite), TrapAt(kBlockFlush)});
  // Its device path: the node the MMC host protocol builds for its slot.
  if (card_->BuildDevicePath(out) == kSuccess) {
    // One node, with no end node behind it.
    const Addr node = engine_.ReadValue<uint32_t>(out);
    const uint16_t length = engine_.ReadValue<uint16_t>(node + 2);
    // Anything shorter than a node header or longer than 256 bytes is not taken, and the path made
    // below is used instead.
    if (length >= 4 && length <= 256) {
      blockPath_.resize(length);
      engine_.Read(node, blockPath_);
    }
    // The node was allocated for the caller, so it is released whether or not its length was
    // accepted.
    BootCall(VB_BOOT(FreePool), {W(node)});
  }
  if (blockPath_.empty())
    GuidNode(blockPath_, 1, 4, guids::MmcHost);
  std::vector<uint8_t> path = blockPath_;
  EndNode(path);
  Addr handle = 0;
  Install(handle, kBlockIo, blockIo);
  Install(handle, kDevicePath, Put(path));
  result_.blockDevice = true;
}

uint32_t Platform::Blocks(bool write, uint32_t media, uint64_t lba, uint64_t size, Addr buffer) {
  if (!card_)
    return kDeviceError;
  // A caller still holding the ID of other media is told so before its remaining arguments are
  // judged.
  if (media != mediaId_)
    return kMediaChanged;
  if (write && engine_.ReadValue<uint8_t>(blockMedia_ + 7))
    return kWriteProtected;
  // An empty transfer succeeds even with a null buffer or a block beyond the end, as the later
  // checks are not reached.
  if (size == 0)
    return kSuccess;
  if (!buffer)
    return kInvalidParameter;
  if (size % MmcBlockDriver::BlockSize)
    return kBadBufferSize;
  const uint64_t count = size / MmcBlockDriver::BlockSize;
  // Written as a subtraction because lba + count could overflow. On a card of 100 blocks, 3 blocks
  // from 98 fail: 3 is more than the 2 left.
  if (lba >= card_->Card().Blocks() || count > card_->Card().Blocks() - lba)
    return kInvalidParameter;
  std::vector<uint8_t> bytes(size);
  if (write) {
    engine_.Read(buffer, bytes);
    return card_->WriteBlocks(lba, bytes);
  }
  const uint32_t s = card_->ReadBlocks(lba, bytes);
  // The target's buffer is touched only after a complete read, so a failed one leaves it as it
  // was.
  if (s == kSuccess)
    engine_.Write(buffer, bytes);
  return s;
}

void Platform::SetConsoleVariables() {
  // ConPlatformDxe adopts the consoles these name: the serial terminal and the panel.
  std::vector<uint8_t> terminal;
  GuidNode(terminal, 1, 4, kConsoleUart);
  Node(terminal, 3, 14, {0, 0, 0, 0, 0x00, 0xC2, 0x01, 0, 0, 0, 0, 0, 8, 1, 1});
  // The terminal type follows the port, so this path names the ANSI terminal on that port and not
  // the port itself.
  GuidNode(terminal, 3, 10, kPcAnsiTerminal);
  std::vector<uint8_t> in = terminal, out = terminal;
  EndNode(in);
  if (!gopPath_.empty()) {
    // An instance end, so the serial terminal and the panel stand in one value as two consoles.
    EndNode(out, true);
    std::vector<uint8_t> panel = Body(gopPath_);
    out.insert(out.end(), panel.begin(), panel.end());
  }
  EndNode(out);
  const uint32_t attributes = 0x7; // non-volatile, boot and run time
  for (const auto& [name, value] :
       {std::pair<const char16_t*, std::vector<uint8_t>*>{u"ConIn", &in},
        {u"ConOut", &out},
        {u"ErrOut", &out}})
    variables_[{kGlobalVariable, name}] = {attributes, *value};
}

void Platform::WaitForTicks(uint64_t ticks) {
  // The processor counts the ticks with interrupts as its caller left them: each timer
  // interrupt that falls due meanwhile is taken then, not one for all of them at the end.
  VirtualClock& clock = board_.clock();
  Core& core = board_.core();
  // A tick is 10 * 100 ns, or one microsecond, so 50 ticks move the clock by 50,000 ns.
  const uint64_t end = clock.NowNs() + ticks * kTickPeriod * 100;
  unsigned sameTime = 0;
  while (clock.NowNs() < end) {
    const uint64_t now = clock.NowNs(), next = clock.NextEventNs();
    // An event due now has to run without moving time, and several may share an instant. After
    // more than 1000 rounds without progress the run stops with an error, since the loop would
    // otherwise never end.
    if (next <= now && ++sameTime > 1000)
      throw std::logic_error(Str("firmware platform: a model keeps reporting an event due at "
                                 "%llu ns",
                                 static_cast<unsigned long long>(now)));
    if (next > now)
      sameTime = 0;
    // Goes no further than the next event, so that its interrupt can be taken at its own time, and
    // never beyond the end of the wait. Advancing by 0 lets an event that is already due run.
    clock.Advance(next > now ? std::min(next, end) - now : 0);
    if (core.CpuInterruptsEnabled())
      core.TakeInterrupt();
  }
}

void Platform::Idle() {
  // Nothing to do until the next interrupt: board time goes to the next event of a model.
  if (uartConsole_) {
    // Read before the wait, so that a prompt just printed is answered now and the typed line can
    // be what ends the idling.
    ScanConsole();
    // Up to 10 ms of host time, which keeps an idle Shell from using a whole host processor while
    // the user thinks.
    if (terminalInput_ && !terminalInput_->Wait(10))
      throw RunEnd{FirmwareResult::End::Done, "the terminal's input ended"};
  } else {
    Poll(10);
  }
  const uint64_t now = board_.clock().NowNs(), next = board_.clock().NextEventNs();
  // Without a pending event board time stands still. An event due exactly now still needs an
  // advance of 0 to be handled.
  if (next != UINT64_MAX && next > now)
    board_.clock().Advance(next - now);
  else if (next == now)
    board_.clock().Advance(0);
}

void Platform::Poll(int waitMs) {
  // Keys the firmware has not read yet are served first, so the terminal is not asked while any
  // are left.
  if (!run_.terminal || terminalEnded_ || !input_.empty())
    return;
  std::string typed;
  if (!run_.terminal(typed, waitMs)) {
    terminalEnded_ = true;
    throw RunEnd{FirmwareResult::End::Done, "the terminal's input ended"};
  }
  for (char c : typed)
    input_.push_back(c == '\n' ? '\r' : c);
}

uint32_t Platform::GetTime(Addr time, Addr capabilities) {
  if (!time)
    return kInvalidParameter;
  // A clock that starts at 2026-01-01 00:00:00 UTC with the board.
  const uint64_t ns = board_.clock().NowNs();
  uint64_t seconds = ns / 1000000000;
  uint64_t days = seconds / 86400;
  seconds %= 86400;
  unsigned year = 2026;
  auto leap = [](unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  // The length subtracted is that of the year being left; the increment follows. Day 365 becomes
  // day 0 of 2027.
  while (days >= (leap(year) ? 366u : 365u))
    days -= leap(year++) ? 366 : 365;
  const unsigned lengths[] = {31, leap(year) ? 29u : 28u, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned month = 0;
  // The same walk over months: day 59 of 2026 loses 31 and then 28, giving index 2 and day 0,
  // which is 1 March.
  while (days >= lengths[month])
    days -= lengths[month++];
  std::vector<uint8_t> t(16, 0);
  t[0] = static_cast<uint8_t>(year);
  t[1] = static_cast<uint8_t>(year >> 8);
  t[2] = static_cast<uint8_t>(month + 1);
  t[3] = static_cast<uint8_t>(days + 1);
  t[4] = static_cast<uint8_t>(seconds / 3600);
  t[5] = static_cast<uint8_t>(seconds / 60 % 60);
  t[6] = static_cast<uint8_t>(seconds % 60);
  const auto nanoseconds = static_cast<uint32_t>(ns % 1000000000);
  for (int i = 0; i < 4; ++i)
    t[8 + i] = static_cast<uint8_t>(nanoseconds >> (8 * i));
  // 0x07FF, low byte first.
  t[12] = 0xFF; // EFI_UNSPECIFIED_TIMEZONE
  t[13] = 0x07;
  engine_.Write(time, t);
  if (capabilities) {
    engine_.WriteValue<uint32_t>(capabilities, 1);     // resolution: 1 Hz
    engine_.WriteValue<uint32_t>(capabilities + 4, 0); // accuracy
    engine_.WriteValue<uint8_t>(capabilities + 8, 0);
  }
  return kSuccess;
}

uint32_t Platform::GetVariable(Addr name, Addr guid, Addr attributes, Addr size, Addr data) {
  if (!name || !guid || !size)
    return kInvalidParameter;
  auto it = variables_.find({ReadGuid(guid), ReadName(name)});
  if (it == variables_.end())
    return kNotFound;
  const uint32_t room = engine_.ReadValue<uint32_t>(size);
  // The real size is stored before the check, so a caller with too little room learns what to
  // allocate: 4 bytes offered for a 10-byte value return 10 and kBufferTooSmall.
  engine_.WriteValue<uint32_t>(size, static_cast<uint32_t>(it->second.data.size()));
  if (room < it->second.data.size())
    return kBufferTooSmall;
  if (!data && !it->second.data.empty())
    return kInvalidParameter;
  engine_.Write(data, it->second.data);
  if (attributes)
    engine_.WriteValue<uint32_t>(attributes, it->second.attributes);
  return kSuccess;
}

uint32_t Platform::NextVariableName(Addr size, Addr name, Addr guid) {
  if (!size || !name || !guid)
    return kInvalidParameter;
  const std::u16string current = ReadName(name);
  auto it = variables_.begin();
  // An empty name starts the walk. After that the caller hands back the last name and GUID, and
  // the map's order, by GUID and then by name, gives the next. A name deleted in between is no
  // longer found and ends the walk with kInvalidParameter.
  if (!current.empty()) {
    it = variables_.find({ReadGuid(guid), current});
    if (it == variables_.end())
      return kInvalidParameter;
    ++it;
  }
  if (it == variables_.end())
    return kNotFound;
  const std::u16string& next = it->first.second;
  // Bytes, with the null: "ConIn" needs (5 + 1) * 2 = 12.
  const uint32_t needed = static_cast<uint32_t>((next.size() + 1) * 2);
  const uint32_t room = engine_.ReadValue<uint32_t>(size);
  engine_.WriteValue<uint32_t>(size, needed);
  if (room < needed)
    return kBufferTooSmall;
  // Runs one step past the last character to write the terminator.
  for (size_t i = 0; i <= next.size(); ++i)
    engine_.WriteValue<uint16_t>(name + 2 * i, i < next.size() ? next[i] : 0);
  engine_.Write(guid, it->first.first.bytes);
  return kSuccess;
}

uint32_t Platform::SetVariable(Addr name, Addr guid, uint32_t attributes, uint64_t size,
                               Addr data) {
  if (!name || !guid)
    return kInvalidParameter;
  const std::u16string key = ReadName(name);
  if (key.empty() || (size && !data))
    return kInvalidParameter;
  auto it = variables_.find({ReadGuid(guid), key});
  constexpr uint32_t kAppend = 0x40;
  // An empty value deletes the variable, but an append of nothing must not, so the append bit is
  // tested as well.
  if (size == 0 && !(attributes & kAppend)) {
    if (it == variables_.end())
      return kNotFound;
    variables_.erase(it);
    return kSuccess;
  }
  // Without attributes the variable would be accessible to nobody, which UEFI also treats as a
  // deletion, whatever the size.
  if (attributes == 0) {
    if (it == variables_.end())
      return kNotFound;
    variables_.erase(it);
    return kSuccess;
  }
  if (size > 32 * 1024)
    return kInvalidParameter;
  std::vector<uint8_t> bytes(size);
  engine_.Read(data, bytes);
  // Appending keeps the stored attributes. If the variable does not exist, the call falls through
  // and creates it.
  if ((attributes & kAppend) && it != variables_.end()) {
    it->second.data.insert(it->second.data.end(), bytes.begin(), bytes.end());
    return kSuccess;
  }
  // The append bit describes this one call and not the variable, so it is not stored.
  variables_[{ReadGuid(guid), key}] = {attributes & ~kAppend, std::move(bytes)};
  return kSuccess;
}

uint32_t Platform::SetAttributes(ArgReader& args) {
  args.Word();
  // The baud rate is a 64-bit argument and has to be read as one, or each later value would come
  // from the wrong place.
  uint64_t baud = args.Quad();
  uint32_t fifo = static_cast<uint32_t>(args.Word()), timeout = static_cast<uint32_t>(args.Word());
  uint32_t parity = static_cast<uint32_t>(args.Word()), bits = static_cast<uint32_t>(args.Word());
  uint32_t stop = static_cast<uint32_t>(args.Word());
  // Zero asks for the device's default.
  baud = baud ? baud : 115200;
  fifo = fifo ? fifo : 1;
  timeout = timeout ? timeout : 1000000;
  parity = parity ? parity : 1;
  // The data bits are a single byte in the interface, so the rest of the argument word is dropped.
  bits = (bits ? bits : 8) & 0xFF;
  stop = stop ? stop : 1;
  // Only the mode block changes, at the offsets InstallSerialStandIn laid out behind the control
  // mask; transfers go on as before.
  engine_.WriteValue<uint32_t>(serialMode_ + 4, timeout);
  engine_.WriteValue<uint64_t>(serialMode_ + 8, baud);
  engine_.WriteValue<uint32_t>(serialMode_ + 16, fifo);
  engine_.WriteValue<uint32_t>(serialMode_ + 20, bits);
  engine_.WriteValue<uint32_t>(serialMode_ + 24, parity);
  engine_.WriteValue<uint32_t>(serialMode_ + 28, stop);
  return kSuccess;
}

uint32_t Platform::SerialWrite(Addr size, Addr buffer) {
  if (!size)
    return kInvalidParameter;
  const uint32_t n = engine_.ReadValue<uint32_t>(size);
  std::string bytes(n, '\0');
  engine_.Read(buffer, std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), n));
  result_.console += bytes;
  board_.uart().Record(bytes);
  // The text just recorded is marked as seen, because Scan gets it directly below. Scan comes last
  // since it can end the run, and the output should be kept by then.
  consoleSeen_ = board_.uart().Transcript().size();
  Scan(bytes);
  return kSuccess;
}

void Platform::ScanConsole() {
  // UART 3's own driver serves the Shell's console: what reached the line since the last look.
  const std::string& transcript = board_.uart().Transcript();
  if (consoleSeen_ >= transcript.size())
    return;
  const std::string bytes = transcript.substr(consoleSeen_);
  // Moved before Scan, which throws when the script is over: Finish would otherwise append the
  // same text again.
  consoleSeen_ = transcript.size();
  result_.console += bytes;
  Scan(bytes);
}

void Platform::Type(const std::string& text) {
  if (typed_)
    typed_->Type(text, board_.clock().NowNs());
  else if (terminalInput_)
    terminalInput_->Push(text);
  else
    input_ += text;
}

void Platform::Scan(std::string_view bytes) {
  if (run_.echo)
    run_.echo(bytes);
  const ConsoleReader::Seen seen = reader_.Feed(bytes);
  // The Shell's start-up countdown: a key ends it at its next look (no startup.nsh runs either
  // way on a card without one).
  if (seen.countdown) {
    // Stops the console from being read at every stall; from now on Idle finds the prompts.
    countdownSkipped_ = true;
    Type(" ");
  }
  if (seen.prompt) {
    // The figures are those of the first prompt, which marks the end of the boot.
    if (++result_.prompts == 1) {
      result_.promptInstructions = engine_.InstructionCount();
      result_.promptSeconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    if (!run_.terminal) {
      // The run ends at the prompt after the last command, once that command's output is complete.
      // A script of two lines ends at the third prompt.
      if (script_.empty())
        throw RunEnd{FirmwareResult::End::Done, "the script ran to its end"};
      Type(script_.front() + "\r");
      script_.pop_front();
    }
  }
}

uint32_t Platform::SerialRead(Addr size, Addr buffer) {
  if (!size)
    return kInvalidParameter;
  Poll(0);
  const uint32_t room = engine_.ReadValue<uint32_t>(size);
  const uint32_t n = std::min<uint32_t>(room, static_cast<uint32_t>(input_.size()));
  engine_.Write(buffer,
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input_.data()), n));
  input_.erase(0, n);
  // The caller gets the number of bytes actually delivered. Asked for 16 with 3 typed, it returns
  // 3 and kTimeout, the protocol's answer to a short read.
  engine_.WriteValue<uint32_t>(size, n);
  return n == room ? kSuccess : kTimeout;
}

void Platform::Finish() {
  if (uartConsole_) {
    // Text after the last look is added without Scan, which could type another line or throw
    // although the run is over.
    const std::string& transcript = board_.uart().Transcript();
    if (consoleSeen_ < transcript.size())
      result_.console += transcript.substr(consoleSeen_);
  }
  // The console has been saved by now, so a table that can no longer be read costs just the image
  // lists.
  NoteImages();
  std::set<std::string> loaded(result_.loaded.begin(), result_.loaded.end());
  for (const Guid& file : files_) {
    const std::string& name = names_[file];
    if (!loaded.count(name) && name != "BoardPlatform")
      result_.notLoaded.push_back(name);
  }
}

} // namespace

FirmwareFiles FirmwareFiles::Built() {
  FirmwareFiles files;
  files.dxeCore = std::filesystem::path(VB_FIRMWARE_DIR) / "DxeCore.efi";
  files.drivers = std::filesystem::path(VB_FIRMWARE_DIR) / "Firmware.fv";
  files.boardVolume = std::filesystem::path(VB_IMAGE_DIR) / "BoardPkg.fv";
  return files;
}

const char* EndName(FirmwareResult::End end) {
  // NotBooted leaves the switch and shares the final return with values outside the enumeration.
  switch (end) {
  case FirmwareResult::End::Done:
    return "done";
  case FirmwareResult::End::Halted:
    return "halted";
  case FirmwareResult::End::Fault:
    return "fault";
  case FirmwareResult::End::Budget:
    return "budget exhausted";
  case FirmwareResult::End::Reset:
    return "reset";
  case FirmwareResult::End::NotBooted:
    break;
  }
  return "not booted";
}

std::string ConsoleText(std::string_view console) {
  std::string text;
  // A fresh filter for the whole text, since it remembers between bytes whether it is inside an
  // escape sequence.
  EscapeFilter filter;
  for (char c : console)
    if (filter.Text(c) && c != '\r')
      text.push_back(c);
  return text;
}

FirmwareResult BootFirmware(Board& board, const FirmwareFiles& files, const FirmwareRun& run) {
  FirmwareResult result;
  // Null on a board with another engine. The images are ARM code and the traps and memory mapping
  // belong to that engine, so nothing is started.
  ArmEngine* arm = board.arm();
  if (!arm) {
    result.reason = "the firmware platform runs on the ARM engine only";
    return result;
  }
  Engine& engine = board.engine();
  Platform platform(board, *arm, run, result);
  uint32_t entry = 0;
  std::vector<uint8_t> hobs;
  // Failures in this block happen before any firmware code has run, so they return with just the
  // reason.
  try {
    const std::vector<uint8_t> core = ReadAll(files.dxeCore, "the firmware's DXE core");
    const std::vector<uint8_t> drivers = ReadAll(files.drivers, "the firmware's volume");
    const std::vector<uint8_t> ours = ReadAll(files.boardVolume, "the board's volume");
    const VolumeContents driverContents = ReadFirmwareVolume(drivers);
    const VolumeContents ourContents = ReadFirmwareVolume(ours);
    if (!driverContents.error.empty())
      throw std::runtime_error(files.drivers.string() + ": " + driverContents.error);
    if (!ourContents.error.empty())
      throw std::runtime_error(files.boardVolume.string() + ": " + ourContents.error);
    // Must be done before the entry call: the names, the maps and the choice of console are used
    // from the firmware's first trap on.
    platform.AddVolumeNames(driverContents, std::filesystem::path(VB_FIRMWARE_DIR));
    platform.AddVolumeNames(ourContents, std::filesystem::path(VB_IMAGE_DIR));
    if (drivers.size() + ours.size() > FlashSize)
      throw std::runtime_error("the volumes do not fit the board's flash");

    arm->MapMemory(RamBase, RamSize, true);
    arm->MapMemory(FlashBase, FlashSize, false);
    arm->MapTraps(PlatformEntry, kTrapCount, platform);
    // The panel scans out of the firmware's memory.
    board.dss().SetFrameBufferExtent([](uint64_t address) -> uint64_t {
      // The bytes left from the address to the end of memory, or 0 outside it. The sum is made in
      // 64 bits so that it cannot wrap when memory ends at 4 GiB.
      return address >= RamBase && address < uint64_t{RamBase} + RamSize
                 ? uint64_t{RamBase} + RamSize - address
                 : 0;
    });

    // The flash: the firmware's drivers, then ours, each 64 KiB aligned.
    const uint32_t oursAt =
        FlashBase + ((static_cast<uint32_t>(drivers.size()) + 0xFFFF) & ~0xFFFFu);
    // The first volume's size is rounded up for the second one's address: 0x12345 bytes put it at
    // FlashBase + 0x20000.
    engine.Write(FlashBase, drivers);
    engine.Write(oursAt, ours);

    // DxeCore at the bottom of memory, above its hand-off list.
    const uint32_t coreAt = RamBase + 0x10000;
    PeLayout layout = LoadPe32(core, coreAt, 0x1000);
    engine.Write(coreAt, layout.memory);
    // Bit 0 makes the processor start in Thumb state. The hand-off list carries this same value.
    entry = (coreAt + layout.entryRva) | 1;
    arm->AddImage("DxeCore", coreAt, static_cast<uint32_t>(layout.memory.size()), entry, {});
    platform.NoteCore(coreAt);

    Handoff handoff;
    // The list gets the 64 KiB between the bottom of memory and the core.
    handoff.address = RamBase;
    handoff.memoryBottom = RamBase;
    handoff.memoryTop = RamBase + 0x10000;
    handoff.systemMemory = {{RamBase, RamSize}};
    // Rounded up to whole 4 KiB pages, so an image of 0x12345 bytes claims 0x13000 and nothing
    // else is placed in its last page.
    handoff.core = {coreAt, (layout.memory.size() + 0xFFF) & ~uint64_t{0xFFF}};
    handoff.coreEntry = entry;
    handoff.coreFile = kDxeCoreFile;
    // The stack lies outside the firmware's memory (the engine's own), so no block describes it.
    handoff.volumes = {{FlashBase, drivers.size()}, {oursAt, ours.size()}};
    // Called before the list is built, so what the caller changes here reaches the firmware.
    if (run.handoff)
      run.handoff(handoff);
    hobs = BuildHandoff(handoff);
    engine.Write(RamBase, hobs);
  } catch (const std::exception& e) {
    result.reason = e.what();
    return result;
  }

  // One budget for the whole run: every nested call counts towards the entry's.
  arm->SetCounting(true);
  arm->SetBudget(run.budget);
  try {
    // The core gets the list's address as its argument. The firmware runs inside this call,
    // services included, so an exception from a service arrives at the handlers below.
    engine.Call(entry, {W(RamBase)});
    result.end = FirmwareResult::End::Halted;
    result.reason = "DxeCore returned to the board";
  } catch (const RunEnd& end) {
    result.end = end.end;
    result.reason = end.reason;
  } catch (const ImageStop& stop) {
    result.end = stop.kind == ImageStop::Kind::Halted  ? FirmwareResult::End::Halted
                 : stop.kind == ImageStop::Kind::Fault ? FirmwareResult::End::Fault
                                                       : FirmwareResult::End::Budget;
    result.reason = stop.what();
    // Tells a boot that never reached the Shell from a script that merely used up its
    // instructions.
    if (result.end == FirmwareResult::End::Budget && !platform.Prompted())
      result.reason += "; the Shell never prompted";
    result.backtrace = stop.backtrace;
  } catch (const std::exception& e) {
    // Errors on the host's side, such as a model that keeps reporting one event, count as faults
    // as well.
    result.end = FirmwareResult::End::Fault;
    result.reason = e.what();
  }
  try {
    // Runs after every kind of ending, and what fails in it does not replace the reason already
    // recorded.
    platform.Finish();
  } catch (const std::exception&) {
    // What the firmware left in its tables could not be read after the stop.
  }
  result.instructions = engine.InstructionCount();
  result.boardNs = board.clock().NowNs();
  return result;
}

} // namespace vb::firmware

/*
 * Drives a graphics output driver from outside: the constructor finds the image's
 * LcdCreateInstance by symbol, Create calls it and keeps the instance address, and the readers
 * then take fields at offsets from GopInstanceLayout. Create must therefore succeed before the
 * other methods are used. The Call methods pass raw arguments, including self, while the plain
 * ones supply the protocol's address and carry data through board-side memory. DrawTestPattern
 * builds on them and uses all four block-transfer operations.
 */
#include "Clients/GraphicsClient.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "Base/Util.h"
#include "Core/Core.h"

namespace vb {

namespace {

// Rounds up by division, so the alignment need not be a power of two but must not be 0: 44 aligned
// to 8 is 51 / 8 * 8 = 48.
constexpr uint32_t AlignUp(uint32_t value, uint32_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Member numbers of EFI_GRAPHICS_OUTPUT_PROTOCOL.
constexpr unsigned kQueryMode = 0, kSetMode = 1, kBlt = 2, kMembers = 4;
// Used both to place the end of the record and as the length DevicePath reads.
constexpr uint32_t kDevicePathSize = 24;

} // namespace

// Copying into an array avoids any alignment demand on the bytes. The nine words fill the members
// by position, so both must keep the same order.
GopModeInfo GopModeInfo::FromBytes(std::span<const uint8_t, Size> bytes) {
  uint32_t f[9];
  std::memcpy(f, bytes.data(), sizeof f);
  return {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]};
}

// The record's natural layout: UINT64 members align to 8 on both targets.
GopInstanceLayout::GopInstanceLayout(unsigned p) : pointerSize(p) {
  // The 32-bit signature sits at offset 0; the handle follows at the next pointer boundary, which
  // leaves four bytes of padding with 8-byte pointers.
  handle = p;
  modeInfo = 2 * p;
  mode = AlignUp(modeInfo + GopModeInfo::Size, 8);
  // Offsets named mode... count from the start of the mode record, whose first 8 bytes are the two
  // 32-bit mode numbers.
  modeInfoPointer = 8;
  modeSizeOfInfo = 8 + p;
  // The base is 64 bits wide on both targets, while the sizes around it are as wide as a pointer:
  // it lands at 16 with 4-byte pointers and at 24 with 8-byte ones.
  modeFrameBufferBase = AlignUp(8 + 2 * p, 8);
  modeFrameBufferSize = modeFrameBufferBase + 8;
  // With 4-byte pointers the fields end at 28 and the record is padded to 32; with 8-byte ones
  // they end at 40 exactly.
  const uint32_t modeSize = AlignUp(modeFrameBufferSize + p, 8);
  gop = mode + modeSize;
  devicePath = gop + kMembers * p;
  size = AlignUp(devicePath + kDevicePathSize, 8);
}

// The image must already be loaded; a missing image or symbol throws here and not at the first
// call.
GraphicsClient::GraphicsClient(Core& core, const std::string& image)
    : Client(core), layout_(core.engine().PointerSize()) {
  const auto& loaded = core.Loaded();
  auto it = loaded.find(image);
  if (it == loaded.end())
    throw std::runtime_error(Str("the %s image is not loaded", image.c_str()));
  auto create = it->second.symbols.find("LcdCreateInstance");
  if (create == it->second.symbols.end())
    throw std::runtime_error(Str("the %s image names no LcdCreateInstance", image.c_str()));
  create_ = create->second;
  // Room for two 8-byte outputs. It is a block of its own because Scratch may replace its block
  // when a larger one is asked for.
  out_ = Allocate(16);
}

uint32_t GraphicsClient::CallCreate(Addr out) {
  return CallStatus(create_, {W(out)});
}

uint32_t GraphicsClient::Create() {
  Engine& e = engine();
  // Cleared so that an address from an earlier call cannot be read as this one's. On failure
  // instance_ keeps its former value.
  e.WritePointer(out_, 0);
  const uint32_t status = CallCreate(out_);
  if (status == status::Success)
    instance_ = e.ReadPointer(out_);
  return status;
}

uint32_t GraphicsClient::CallQueryMode(Addr self, uint32_t mode, Addr sizeOfInfo, Addr info) {
  // The function is looked up in the real table whatever self is, so a caller can pass a null or
  // wrong self and still reach the member.
  return MemberStatus(Gop(), kQueryMode, {W(self), W(mode), W(sizeOfInfo), W(info)});
}

GraphicsClient::Query GraphicsClient::QueryMode(uint32_t mode) {
  Engine& e = engine();
  // The second output sits 8 bytes on, clear of the first even with 8-byte pointers.
  const Addr sizeOfInfo = out_, info = out_ + 8;
  e.WritePointer(sizeOfInfo, 0);
  e.WritePointer(info, 0);
  Query q;
  q.status = CallQueryMode(Gop(), mode, sizeOfInfo, info);
  q.sizeOfInfo = e.ReadPointer(sizeOfInfo);
  q.info = e.ReadPointer(info);
  // On failure or a null address nothing is read or freed, and q.mode keeps its initial value. The
  // bytes are copied out before FreePool, after which the block is no longer ours.
  if (q.status == status::Success && q.info != 0) {
    std::array<uint8_t, GopModeInfo::Size> bytes{};
    e.Read(q.info, bytes);
    q.mode = GopModeInfo::FromBytes(bytes);
    // The block is the caller's: give it back the way firmware would.
    if (uint32_t s = core().FreePool(q.info); s != status::Success)
      throw std::runtime_error(Str("QueryMode returned 0x%llX, which FreePool refuses: %s",
                                   static_cast<unsigned long long>(q.info),
                                   status::Name(s).c_str()));
  }
  return q;
}

uint32_t GraphicsClient::CallSetMode(Addr self, uint32_t mode) {
  return MemberStatus(Gop(), kSetMode, {W(self), W(mode)});
}

uint32_t GraphicsClient::SetMode(uint32_t mode) {
  return CallSetMode(Gop(), mode);
}

uint32_t GraphicsClient::CallBlt(Addr self, Addr buffer, uint32_t op, uint64_t sourceX,
                                 uint64_t sourceY, uint64_t destinationX, uint64_t destinationY,
                                 uint64_t width, uint64_t height, uint64_t delta) {
  return MemberStatus(Gop(), kBlt,
                      {W(self), W(buffer), W(op), W(sourceX), W(sourceY), W(destinationX),
                       W(destinationY), W(width), W(height), W(delta)});
}

// The driver gets only an address, so the buffer must be large enough for the rectangle, offsets
// and delta given. The whole buffer goes out before the call and comes back after it, whatever the
// operation or status; pixels the driver leaves alone return unchanged.
uint32_t GraphicsClient::Blt(std::span<BltPixel> buffer, BltOp op, uint64_t sourceX,
                             uint64_t sourceY, uint64_t destinationX, uint64_t destinationY,
                             uint64_t width, uint64_t height, uint64_t delta) {
  Engine& e = engine();
  const std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size_bytes());
  const Addr at = Scratch(bytes.size());
  e.Write(at, bytes);
  const uint32_t status = CallBlt(Gop(), at, static_cast<uint32_t>(op), sourceX, sourceY,
                                  destinationX, destinationY, width, height, delta);
  e.Read(at, bytes);
  return status;
}

uint32_t GraphicsClient::Fill(BltPixel colour, uint64_t x, uint64_t y, uint64_t width,
                              uint64_t height) {
  // A fill reads a single pixel. colour is a by-value parameter, so the copy back lands in a
  // local.
  return Blt(std::span<BltPixel>(&colour, 1), BltOp::VideoFill, 0, 0, x, y, width, height);
}

uint32_t GraphicsClient::Move(uint64_t sourceX, uint64_t sourceY, uint64_t destinationX,
                              uint64_t destinationY, uint64_t width, uint64_t height) {
  // Screen-to-screen copies use no buffer, so this passes address 0 and skips the transfers in
  // Blt.
  return CallBlt(Gop(), 0, static_cast<uint32_t>(BltOp::VideoToVideo), sourceX, sourceY,
                 destinationX, destinationY, width, height, 0);
}

uint32_t GraphicsClient::Signature() {
  return engine().ReadValue<uint32_t>(instance_);
}

Addr GraphicsClient::Handle() {
  return engine().ReadPointer(instance_ + layout_.handle);
}

GopModeInfo GraphicsClient::CurrentModeInfo() {
  std::array<uint8_t, GopModeInfo::Size> bytes{};
  engine().Read(instance_ + layout_.modeInfo, bytes);
  return GopModeInfo::FromBytes(bytes);
}

GopModeRecord GraphicsClient::ModeRecord() {
  Engine& e = engine();
  const Addr m = instance_ + layout_.mode;
  GopModeRecord r;
  r.maxMode = e.ReadValue<uint32_t>(m);
  r.mode = e.ReadValue<uint32_t>(m + 4);
  r.info = e.ReadPointer(m + layout_.modeInfoPointer);
  r.sizeOfInfo = e.ReadPointer(m + layout_.modeSizeOfInfo);
  r.frameBufferBase = e.ReadValue<uint64_t>(m + layout_.modeFrameBufferBase);
  // Read as a pointer because its width follows the target's, like sizeOfInfo above.
  r.frameBufferSize = e.ReadPointer(m + layout_.modeFrameBufferSize);
  return r;
}

std::vector<Addr> GraphicsClient::Members() {
  std::vector<Addr> members;
  // The fourth member is the protocol's Mode pointer, so the last address is data and not a
  // function.
  for (unsigned i = 0; i < kMembers; ++i)
    members.push_back(engine().ReadPointer(Gop() + uint64_t{i} * layout_.pointerSize));
  return members;
}

std::vector<uint8_t> GraphicsClient::DevicePath() {
  std::vector<uint8_t> bytes(kDevicePathSize);
  engine().Read(instance_ + layout_.devicePath, bytes);
  return bytes;
}

std::vector<uint16_t> GraphicsClient::FrameBufferWords(uint64_t first, uint64_t count) {
  std::vector<uint16_t> words(count);
  // Only the low 32 bits of the recorded base form the address. first and count are in 16-bit
  // words, so word 100 is at base + 200; the caller must keep the range inside the frame buffer.
  const uint64_t base = static_cast<uint32_t>(ModeRecord().frameBufferBase);
  engine().Read(base + first * 2,
                std::span<uint8_t>(reinterpret_cast<uint8_t*>(words.data()), count * 2));
  return words;
}

void GraphicsClient::WriteFrameBufferWords(uint64_t first, std::span<const uint16_t> words) {
  const uint64_t base = static_cast<uint32_t>(ModeRecord().frameBufferBase);
  engine().Write(
      base + first * 2,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(words.data()), words.size_bytes()));
}

uint32_t DrawTestPattern(GraphicsClient& client, uint32_t width, uint32_t height,
                         std::vector<std::string>& log) {
  uint32_t first = status::Success;
  // Logs each step and keeps only the earliest failure; drawing goes on after one.
  auto note = [&](const std::string& what, uint32_t s) {
    log.push_back(Str("%-60s %s", what.c_str(), status::Name(s).c_str()));
    if (first == status::Success && s != status::Success)
      first = s;
  };
  // The minimum keeps the arithmetic below valid: at 64 lines a strip has 8 and a ramp 2, so y /
  // rampLines never divides by zero, and height - block - 8 is 40 and cannot wrap.
  if (width < 64 || height < 64) {
    note(Str("pattern for %u x %u", width, height), status::InvalidParameter);
    return first;
  }

  note("VideoFill: background", client.Fill({0x40, 0x20, 0x20, 0}, 0, 0, width, height));

  // Eight bars over the top half: white, yellow, cyan, green, magenta, red, blue, black.
  constexpr BltPixel kBars[8] = {
      {0xFF, 0xFF, 0xFF, 0}, {0x00, 0xFF, 0xFF, 0}, {0xFF, 0xFF, 0x00, 0}, {0x00, 0xFF, 0x00, 0},
      {0xFF, 0x00, 0xFF, 0}, {0x00, 0x00, 0xFF, 0}, {0xFF, 0x00, 0x00, 0}, {0x00, 0x00, 0x00, 0}};
  // A width that is no multiple of 8 leaves up to seven background columns at the right.
  const uint32_t barWidth = width / 8, barHeight = height / 2;
  for (uint32_t i = 0; i < 8; ++i)
    note(Str("VideoFill: bar %u at x %u", i, i * barWidth),
         client.Fill(kBars[i], i * barWidth, 0, barWidth, barHeight));

  // Four ramps, red, green, blue and grey, each a quarter of a strip below the bars.
  const uint32_t strip = height / 8, rampY = barHeight, rampLines = strip / 4;
  std::vector<BltPixel> ramps(size_t{width} * strip);
  for (uint32_t y = 0; y < strip; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      // Runs from 0 in the first column to 255 in the last: at width 480, column 240 gives 61200 /
      // 479 = 127.
      const auto level = static_cast<uint8_t>(x * 255 / (width - 1));
      BltPixel& p = ramps[size_t{y} * width + x];
      switch (y / rampLines) {
      case 0:
        // Pixels are ordered blue, green, red, reserved, so the third value is red.
        p = {0, 0, level, 0};
        break;
      case 1:
        p = {0, level, 0, 0};
        break;
      case 2:
        p = {level, 0, 0, 0};
        break;
      default:
        p = {level, level, level, 0};
        break;
      }
    }
  note(Str("BufferToVideo: ramps %u x %u at y %u", width, strip, rampY),
       client.Blt(ramps, BltOp::BufferToVideo, 0, 0, 0, rampY, width, strip));

  // The ramps again one strip lower, copied line by line.
  note(Str("VideoToVideo: ramps to y %u", rampY + strip),
       client.Move(0, rampY, 0, rampY + strip, width, strip));

  // A block across the bars' lower edge, read back and written inverted at the bottom left.
  const uint32_t block = std::min(barWidth * 2, height / 4);
  std::vector<BltPixel> copy(size_t{block} * block);
  note(Str("VideoToBltBuffer: %u x %u at (%u, %u)", block, block, barWidth, barHeight - block / 2),
       client.Blt(copy, BltOp::VideoToBltBuffer, barWidth, barHeight - block / 2, 0, 0, block,
                  block));
  // ~ works on a promoted int, and the cast keeps its low byte: 0x40 becomes 0xBF.
  for (BltPixel& p : copy)
    p = {static_cast<uint8_t>(~p.blue), static_cast<uint8_t>(~p.green),
         static_cast<uint8_t>(~p.red), 0};
  note(Str("BufferToVideo: inverted block at (8, %u)", height - block - 8),
       client.Blt(copy, BltOp::BufferToVideo, 0, 0, 8, height - block - 8, block, block));

  // The same block shifted right by half its width on the same lines: the overlapping move.
  note(Str("VideoToVideo: block right by %u on the same lines", block / 2),
       client.Move(8, height - block - 8, 8 + block / 2, height - block - 8, block, block));
  return first;
}

} // namespace vb

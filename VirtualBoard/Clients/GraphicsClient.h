// The firmware component that wants a display: it makes a graphics-output instance with the
// PanelGop image's LcdCreateInstance (found through the ARM image's linker map, or exported by the
// host build), then queries and sets modes and draws through Blt, as UEFI code would. Buffers it
// hands the image are board-side scratch memory; the mode information QueryMode returns goes back
// through the core's FreePool.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Clients/Client.h"

namespace vb {

class Core;

// EFI_GRAPHICS_OUTPUT_BLT_PIXEL.
struct BltPixel {
  uint8_t blue = 0, green = 0, red = 0, reserved = 0;
  bool operator==(const BltPixel&) const = default;
};
static_assert(sizeof(BltPixel) == 4);

// EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, field by field.
struct GopModeInfo {
  uint32_t version = 0, horizontalResolution = 0, verticalResolution = 0, pixelFormat = 0;
  uint32_t redMask = 0, greenMask = 0, blueMask = 0, reservedMask = 0, pixelsPerScanLine = 0;
  static constexpr uint32_t Size = 36;
  static GopModeInfo FromBytes(std::span<const uint8_t, Size> bytes);
  bool operator==(const GopModeInfo&) const = default;
};

// EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE.
struct GopModeRecord {
  uint32_t maxMode = 0, mode = 0;
  Addr info = 0;
  uint64_t sizeOfInfo = 0, frameBufferBase = 0, frameBufferSize = 0;
};

enum class BltOp : uint32_t {
  VideoFill = 0,
  VideoToBltBuffer = 1,
  BufferToVideo = 2,
  VideoToVideo = 3
};

// Where the fields of the driver's instance record lie for a target of a given pointer size.
struct GopInstanceLayout {
  explicit GopInstanceLayout(unsigned pointerSize);
  uint32_t handle, modeInfo, mode, gop, devicePath, size;
  // Within the mode record.
  uint32_t modeInfoPointer, modeSizeOfInfo, modeFrameBufferBase, modeFrameBufferSize;
  unsigned pointerSize;
};

class GraphicsClient : public Client {
public:
  // Throws std::runtime_error unless the PanelGop image is loaded and names LcdCreateInstance.
  explicit GraphicsClient(Core& core, const std::string& image = "PanelGop");

  // LcdCreateInstance; on success the instance becomes the one the calls below use.
  uint32_t Create();
  // LcdCreateInstance with a raw out-parameter (0 allowed).
  uint32_t CallCreate(Addr out);
  Addr Instance() const { return instance_; }
  Addr Gop() const { return instance_ ? instance_ + layout_.gop : 0; }
  // Make another instance's interface the current one.
  void Use(Addr instance) { instance_ = instance; }
  const GopInstanceLayout& Layout() const { return layout_; }

  struct Query {
    uint32_t status = 0;
    uint64_t sizeOfInfo = 0;
    Addr info = 0;    // as returned; already given back when `mode` is filled
    GopModeInfo mode; // valid on success
  };
  // QueryMode of the current instance; a returned information block is read and freed.
  Query QueryMode(uint32_t mode);
  // The member called with raw arguments (any of them 0).
  uint32_t CallQueryMode(Addr self, uint32_t mode, Addr sizeOfInfo, Addr info);

  uint32_t SetMode(uint32_t mode);
  uint32_t CallSetMode(Addr self, uint32_t mode);

  // Blt with the caller's pixels in a scratch buffer: copied in before, back out after the call,
  // so the caller sees exactly what the image left there.
  uint32_t Blt(std::span<BltPixel> buffer, BltOp op, uint64_t sourceX, uint64_t sourceY,
               uint64_t destinationX, uint64_t destinationY, uint64_t width, uint64_t height,
               uint64_t delta = 0);
  uint32_t Fill(BltPixel colour, uint64_t x, uint64_t y, uint64_t width, uint64_t height);
  uint32_t Move(uint64_t sourceX, uint64_t sourceY, uint64_t destinationX, uint64_t destinationY,
                uint64_t width, uint64_t height);
  // The member with raw arguments; the operation is any 32-bit value.
  uint32_t CallBlt(Addr self, Addr buffer, uint32_t op, uint64_t sourceX, uint64_t sourceY,
                   uint64_t destinationX, uint64_t destinationY, uint64_t width, uint64_t height,
                   uint64_t delta);

  // The instance record as it lies in target memory.
  uint32_t Signature();
  Addr Handle();
  GopModeInfo CurrentModeInfo();
  GopModeRecord ModeRecord();
  std::vector<Addr> Members(); // QueryMode, SetMode, Blt, Mode
  std::vector<uint8_t> DevicePath();

  // The frame buffer's 16-bit words, read from the board's side: `count` words from pixel
  // index `first`.
  std::vector<uint16_t> FrameBufferWords(uint64_t first, uint64_t count);
  void WriteFrameBufferWords(uint64_t first, std::span<const uint16_t> words);

private:
  GopInstanceLayout layout_;
  Addr create_ = 0;
  Addr instance_ = 0;
  Addr out_ = 0; // two pointer-sized out-parameters
};

// A test pattern that uses every Blt operation, for a mode of width x height: a filled background,
// colour bars (fills), colour ramps (buffer to video), a block read back and written inverted
// elsewhere (video to buffer, buffer to video), and copies within the screen (video to video, by
// whole lines and overlapping on the same lines). One line per call goes to `log`; returns the
// first status that is not success, else success.
uint32_t DrawTestPattern(GraphicsClient& client, uint32_t width, uint32_t height,
                         std::vector<std::string>& log);

} // namespace vb

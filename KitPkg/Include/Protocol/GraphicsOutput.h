// EFI_GRAPHICS_OUTPUT_PROTOCOL in its standard layout: the interface, its mode record, the mode
// information and the Blt pixel and operations.
#pragma once

#include <Uefi.h>

inline constexpr EFI_GUID gEfiGraphicsOutputProtocolGuid = {
    0x9042A9DE, 0x23DC, 0x4A38, {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A}};

// Each mask marks the bits of a pixel that belong to one colour; the masks have meaning only when
// the format is PixelBitMask.
struct EFI_PIXEL_BITMASK {
  UINT32 RedMask;
  UINT32 GreenMask;
  UINT32 BlueMask;
  UINT32 ReservedMask;
};

// PixelBltOnly means there is no linear frame buffer to write to, so drawing has to go through
// Blt. PixelFormatMax is a bound, not a format.
enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
  PixelRedGreenBlueReserved8BitPerColor,
  PixelBlueGreenRedReserved8BitPerColor,
  PixelBitMask,
  PixelBltOnly,
  PixelFormatMax
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  UINT32 Version;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  EFI_PIXEL_BITMASK PixelInformation;
  // The distance between rows in pixels, which may exceed HorizontalResolution. With 4-byte
  // pixels, pixel (x, y) lies at (y * PixelsPerScanLine + x) * 4 bytes from the frame buffer base.
  UINT32 PixelsPerScanLine;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  // A count, so the valid mode numbers run from 0 to MaxMode - 1.
  UINT32 MaxMode;
  UINT32 Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info;
  UINTN SizeOfInfo;
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};

// Blue is the lowest byte, so on a little-endian processor the pixel reads as 0x00RRGGBB when
// Reserved is 0. Blt buffers use this order whatever the PixelFormat of the screen.
struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
  UINT8 Blue;
  UINT8 Green;
  UINT8 Red;
  UINT8 Reserved;
};

// The operation decides what BltBuffer is: a single colour for the fill, the destination or source
// of a copy for the next two, and unused for video to video.
enum EFI_GRAPHICS_OUTPUT_BLT_OPERATION : UINT32 {
  EfiBltVideoFill,
  EfiBltVideoToBltBuffer,
  EfiBltBufferToVideo,
  EfiBltVideoToVideo,
  EfiGraphicsOutputBltOperationMax
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL;

// Info is a pointer to a pointer because the callee allocates the record; the caller frees it.
typedef EFI_STATUS(EFIAPI* EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE)(
    IN EFI_GRAPHICS_OUTPUT_PROTOCOL* This, IN UINT32 ModeNumber, OUT UINTN* SizeOfInfo,
    OUT EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info);
typedef EFI_STATUS(EFIAPI* EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE)(
    IN EFI_GRAPHICS_OUTPUT_PROTOCOL* This, IN UINT32 ModeNumber);
// Width, Height and the coordinates count pixels, but Delta counts bytes per row of BltBuffer.
// Delta may be 0 when the rows are exactly Width pixels long; a rectangle inside a wider buffer
// needs that buffer's row length, 640 * 4 = 2560 for 640 pixels.
typedef EFI_STATUS(EFIAPI* EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT)(
    IN EFI_GRAPHICS_OUTPUT_PROTOCOL* This, IN OUT EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer OPTIONAL,
    IN EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, IN UINTN SourceX, IN UINTN SourceY,
    IN UINTN DestinationX, IN UINTN DestinationY, IN UINTN Width, IN UINTN Height,
    IN UINTN Delta OPTIONAL);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE QueryMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE SetMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT Blt;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode;
};

// Member numbers, for callers that reach the table by slot.
enum EFI_GRAPHICS_OUTPUT_SLOT : UINT32 {
  GopSlotQueryMode = 0,
  GopSlotSetMode = 1,
  GopSlotBlt = 2,
  // This slot holds a data pointer, unlike the three function slots before it.
  GopSlotMode = 3,
};

static_assert(sizeof(EFI_PIXEL_BITMASK) == 16);
// Four 4-byte fields, the 16-byte mask record and PixelsPerScanLine: 16 + 16 + 4 = 36.
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) == 4);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL, Red) == 2);
static_assert(sizeof(EFI_GRAPHICS_PIXEL_FORMAT) == 4 &&
              sizeof(EFI_GRAPHICS_OUTPUT_BLT_OPERATION) == 4);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Blt) == GopSlotBlt * sizeof(VOID*));
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == GopSlotMode * sizeof(VOID*));
#if defined(__arm__)
// Two UINT32 fields put Info at 8, and the 64-bit FrameBufferBase falls at 16 without padding.
// FrameBufferSize ends at 28, and the structure's 8-byte alignment rounds its size up to 32.
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, SizeOfInfo) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 24);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 16);
#endif

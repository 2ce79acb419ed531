// The panel's graphics output: the instance record, the mode table's row type and what the two
// sources of the driver share.
#pragma once

#include <Uefi.h>

#include <Library/DevicePathLib.h>
#include <Protocol/GraphicsOutput.h>

// One row of the mode table, indexed by the graphics-output mode number.
struct LCD_MODE_TIMING {
  UINT32 ModeNumber;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  UINT32 DisplayClockDivisor;
  UINT32 PixelClockDivisor;
  UINT32 HSyncWidth;
  UINT32 HFrontPorch;
  UINT32 HBackPorch;
  UINT32 VSyncWidth;
  UINT32 VFrontPorch;
  UINT32 VBackPorch;
};
static_assert(sizeof(LCD_MODE_TIMING) == 44);

inline constexpr UINT32 LCD_MODE_COUNT = 3;

// 5 MiB of 16-bit 5:6:5 pixels; the largest mode shows the first 1024 x 768 x 2 bytes of it.
inline constexpr UINTN LCD_FRAME_BUFFER_SIZE = 0x500000;
inline constexpr UINT32 LCD_BYTES_PER_PIXEL = 2;

constexpr UINT32 LcdSignature32(CHAR8 A, CHAR8 B, CHAR8 C, CHAR8 D) {
  return static_cast<UINT32>(static_cast<UINT8>(A)) |
         (static_cast<UINT32>(static_cast<UINT8>(B)) << 8) |
         (static_cast<UINT32>(static_cast<UINT8>(C)) << 16) |
         (static_cast<UINT32>(static_cast<UINT8>(D)) << 24);
}
inline constexpr UINT32 LCD_GOP_SIGNATURE = LcdSignature32('l', 'c', 'd', '0');
static_assert(LCD_GOP_SIGNATURE == 0x3064636C);

struct LCD_DEVICE_PATH {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
static_assert(sizeof(LCD_DEVICE_PATH) == 24);

struct LCD_GOP_INSTANCE {
  UINT32 Signature;
  EFI_HANDLE Handle;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION ModeInfo;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Mode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL Gop;
  LCD_DEVICE_PATH DevicePath;
};
// The board's graphics client reads the record at these places.
#if defined(__arm__)
static_assert(offsetof(LCD_GOP_INSTANCE, Handle) == 4);
static_assert(offsetof(LCD_GOP_INSTANCE, ModeInfo) == 8);
static_assert(offsetof(LCD_GOP_INSTANCE, Mode) == 48);
static_assert(offsetof(LCD_GOP_INSTANCE, Gop) == 80);
static_assert(offsetof(LCD_GOP_INSTANCE, DevicePath) == 96);
static_assert(sizeof(LCD_GOP_INSTANCE) == 120);
#else
static_assert(offsetof(LCD_GOP_INSTANCE, ModeInfo) == 16);
static_assert(offsetof(LCD_GOP_INSTANCE, Mode) == 56);
static_assert(offsetof(LCD_GOP_INSTANCE, Gop) == 96);
static_assert(offsetof(LCD_GOP_INSTANCE, DevicePath) == 128);
static_assert(sizeof(LCD_GOP_INSTANCE) == 152);
#endif

// The instance whose Gop member This is. The caller checks the signature, so that the assertion
// names the operation's own source.
inline LCD_GOP_INSTANCE* LcdInstanceFromGop(IN EFI_GRAPHICS_OUTPUT_PROTOCOL* This) {
  return reinterpret_cast<LCD_GOP_INSTANCE*>(reinterpret_cast<UINT8*>(This) -
                                             offsetof(LCD_GOP_INSTANCE, Gop));
}

extern "C" {

// TRUE once the frame buffer exists and the panel is powered; shared by every instance.
extern BOOLEAN mLcdDisplayReady;

EFI_STATUS EFIAPI LcdBringUpDisplay(IN OUT EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode);

// The lazy bring-up every operation starts with (its status is not the caller's business), and
// whether the instance now has a frame buffer to work on. An instance made after the bring-up
// shares the one frame buffer. Without one, no operation programs or draws anything.
BOOLEAN EFIAPI LcdPrepareDisplay(IN OUT LCD_GOP_INSTANCE* Instance);

EFI_STATUS EFIAPI LcdCreateInstance(OUT LCD_GOP_INSTANCE** Instance);

EFI_STATUS EFIAPI LcdGraphicsQueryMode(IN EFI_GRAPHICS_OUTPUT_PROTOCOL* This, IN UINT32 ModeNumber,
                                       OUT UINTN* SizeOfInfo,
                                       OUT EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info);
EFI_STATUS EFIAPI LcdGraphicsSetMode(IN EFI_GRAPHICS_OUTPUT_PROTOCOL* This, IN UINT32 ModeNumber);
EFI_STATUS EFIAPI LcdGraphicsBlt(IN EFI_GRAPHICS_OUTPUT_PROTOCOL* This,
                                 IN OUT EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer OPTIONAL,
                                 IN EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation,
                                 IN UINTN SourceX, IN UINTN SourceY, IN UINTN DestinationX,
                                 IN UINTN DestinationY, IN UINTN Width, IN UINTN Height,
                                 IN UINTN Delta OPTIONAL);

} // extern "C"

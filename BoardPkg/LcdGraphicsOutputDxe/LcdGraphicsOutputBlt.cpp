// Blt over the 16-bit 5:6:5 frame buffer: fill, the two conversions to and from 32-bit Blt pixels,
// and moves within the screen. The frame buffer is uncached and scanned out by the display
// controller, so pixels are touched one 16-bit word at a time and nothing is cached or merged.
#include "LcdGraphicsOutputDxe.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>

namespace {

typedef volatile UINT16 FRAME_PIXEL;
// A Blt pixel read or written whole, or as its blue-green half.
typedef UINT32 __attribute__((__may_alias__)) BLT_WORD;
typedef UINT16 __attribute__((__may_alias__)) BLT_HALF;

// The controller is given the low 32 bits of the base, and so is every pixel access.
UINT16* FrameBufferOf(IN const EFI_GRAPHICS_OUTPUT_PROTOCOL* This) {
  return reinterpret_cast<UINT16*>(
      static_cast<UINTN>(static_cast<UINT32>(This->Mode->FrameBufferBase)));
}

UINTN LineLengthOf(IN const EFI_GRAPHICS_OUTPUT_PROTOCOL* This) {
  return This->Mode->Info->HorizontalResolution;
}

// Row length of the Blt buffer in pixels: Width for a Delta of 0 (or of Width x 4), otherwise the
// whole pixels in Delta.
UINTN BltRowLength(IN UINTN Width, IN UINTN Delta) {
  return Delta == 0 ? Width : Delta / sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
}

// The masks as the conversions apply them: each colour cut to the bits that survive its shift, so
// that one AND of a shifted value does the work of the shift, the mask and the cut to 8 or 16 bits.
struct TO_FRAME_MASKS {
  UINT32 Red;   // applied to Pixel >> 8: (Red << 8) & RedMask
  UINT32 Green; // applied to Pixel >> 5: (Green << 3) & GreenMask
  UINT32 Blue;  // applied to Pixel >> 3: (Blue >> 3) & BlueMask
};

TO_FRAME_MASKS ToFrameMasks(IN const EFI_PIXEL_BITMASK& Masks) {
  return {Masks.RedMask & 0xFF00, Masks.GreenMask & 0x07F8, Masks.BlueMask & 0x001F};
}

// Pixel: Blue in bits 0-7, Green 8-15, Red 16-23.
inline UINT16 ToFrameWord(IN UINT32 Pixel, IN const TO_FRAME_MASKS& M) {
  return static_cast<UINT16>(((Pixel >> 8) & M.Red) | ((Pixel >> 5) & M.Green) |
                             ((Pixel >> 3) & M.Blue));
}

inline UINT32 PixelValue(IN const EFI_GRAPHICS_OUTPUT_BLT_PIXEL& Pixel) {
  return Pixel.Blue | (static_cast<UINT32>(Pixel.Green) << 8) |
         (static_cast<UINT32>(Pixel.Red) << 16);
}

struct FROM_FRAME_MASKS {
  UINT32 Blue;  // applied to Word << 3: ((Word & BlueMask) << 3), low byte
  UINT32 Green; // applied to Word << 5: Green in bits 8-15
  UINT32 Red;   // applied to Word >> 8: (Word & RedMask) >> 8
};

FROM_FRAME_MASKS FromFrameMasks(IN const EFI_PIXEL_BITMASK& Masks) {
  return {(Masks.BlueMask & 0x001F) << 3, (Masks.GreenMask & 0x07F8) << 5,
          (Masks.RedMask >> 8) & 0xFF};
}

inline bool IsWordAligned(IN const VOID* Pointer) {
  return (reinterpret_cast<UINTN>(Pointer) & (sizeof(UINT32) - 1)) == 0;
}

// The rectangle lies within a Width x Height area; an empty one addresses nothing and always does.
bool RectangleFits(IN UINTN X, IN UINTN Y, IN UINTN Width, IN UINTN Height, IN UINTN AreaWidth,
                   IN UINTN AreaHeight) {
  if (Width == 0 || Height == 0) {
    return true;
  }
  return Width <= AreaWidth && X <= AreaWidth - Width && Height <= AreaHeight &&
         Y <= AreaHeight - Height;
}

// The caller's rectangle in its Blt buffer addresses memory without wrapping around.
bool BltBufferRectangleAddressable(IN const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer, IN UINTN X,
                                   IN UINTN Y, IN UINTN Width, IN UINTN Height, IN UINTN Delta) {
  if (Width == 0 || Height == 0) {
    return true;
  }
  const UINTN RowLength = BltRowLength(Width, Delta);
  UINTN LastRow, Elements, Bytes, End;
  return !__builtin_add_overflow(Y, Height - 1, &LastRow) &&
         !__builtin_mul_overflow(LastRow, RowLength, &Elements) &&
         !__builtin_add_overflow(Elements, X, &Elements) &&
         !__builtin_add_overflow(Elements, Width, &Elements) &&
         !__builtin_mul_overflow(Elements, sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL), &Bytes) &&
         !__builtin_add_overflow(reinterpret_cast<UINTN>(BltBuffer), Bytes, &End);
}

// The mode's picture lies within the frame buffer.
bool FrameBufferHoldsMode(IN const EFI_GRAPHICS_OUTPUT_PROTOCOL* This) {
  const UINT64 Bytes = static_cast<UINT64>(This->Mode->Info->HorizontalResolution) *
                       This->Mode->Info->VerticalResolution * LCD_BYTES_PER_PIXEL;
  return This->Mode->FrameBufferBase != 0 && Bytes <= This->Mode->FrameBufferSize;
}

// The per-line loops run to an end pointer with the pixels of a round loaded one after another,
// and are kept out of line: compiled on their own, the loop costs about one instruction per round
// and the masks stay in registers, where inlined into the line loop it costs one per pixel.
__attribute__((noinline)) void FillLine(IN FRAME_PIXEL* To, IN UINTN Count, IN UINT16 Word) {
  FRAME_PIXEL* const End = To + (Count & ~static_cast<UINTN>(7));
  for (; To != End; To += 8) {
    To[0] = Word;
    To[1] = Word;
    To[2] = Word;
    To[3] = Word;
    To[4] = Word;
    To[5] = Word;
    To[6] = Word;
    To[7] = Word;
  }
  for (Count &= 7; Count != 0; --Count) {
    *To++ = Word;
  }
}

__attribute__((noinline)) void ConvertLineToFrame(IN FRAME_PIXEL* To,
                                                  IN const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* From,
                                                  IN UINTN Count, IN TO_FRAME_MASKS M) {
  if (!IsWordAligned(From)) {
    for (; Count != 0; --Count) {
      *To++ = ToFrameWord(PixelValue(*From++), M);
    }
    return;
  }
  const BLT_WORD* Words = reinterpret_cast<const BLT_WORD*>(From);
  const BLT_WORD* const End = Words + (Count & ~static_cast<UINTN>(7));
  for (; Words != End; Words += 8, To += 8) {
    To[0] = ToFrameWord(Words[0], M);
    To[1] = ToFrameWord(Words[1], M);
    To[2] = ToFrameWord(Words[2], M);
    To[3] = ToFrameWord(Words[3], M);
    To[4] = ToFrameWord(Words[4], M);
    To[5] = ToFrameWord(Words[5], M);
    To[6] = ToFrameWord(Words[6], M);
    To[7] = ToFrameWord(Words[7], M);
  }
  for (Count &= 7; Count != 0; --Count) {
    *To++ = ToFrameWord(*Words++, M);
  }
}

// Blue and Green as one half-word, Red as a byte: Reserved is the caller's and is never written.
inline void StoreBltPixel(IN UINT8* To, IN UINT32 Word, IN const FROM_FRAME_MASKS& M) {
  To[2] = static_cast<UINT8>((Word >> 8) & M.Red);
  *reinterpret_cast<BLT_HALF*>(To) =
      static_cast<UINT16>(((Word << 3) & M.Blue) | ((Word << 5) & M.Green));
}

__attribute__((noinline)) void ConvertLineFromFrame(IN EFI_GRAPHICS_OUTPUT_BLT_PIXEL* To,
                                                    IN const FRAME_PIXEL* From, IN UINTN Count,
                                                    IN FROM_FRAME_MASKS M) {
  if (!IsWordAligned(To)) {
    for (; Count != 0; --Count, ++To) {
      const UINT32 Word = *From++;
      To->Blue = static_cast<UINT8>((Word << 3) & M.Blue);
      To->Green = static_cast<UINT8>(((Word << 5) & M.Green) >> 8);
      To->Red = static_cast<UINT8>((Word >> 8) & M.Red);
    }
    return;
  }
  UINT8* Bytes = reinterpret_cast<UINT8*>(To);
  const FRAME_PIXEL* const End = From + (Count & ~static_cast<UINTN>(3));
  for (; From != End; From += 4, Bytes += 16) {
    StoreBltPixel(Bytes, From[0], M);
    StoreBltPixel(Bytes + 4, From[1], M);
    StoreBltPixel(Bytes + 8, From[2], M);
    StoreBltPixel(Bytes + 12, From[3], M);
  }
  for (Count &= 3; Count != 0; --Count, Bytes += 4) {
    StoreBltPixel(Bytes, *From++, M);
  }
}

} // namespace

extern "C" {

EFI_STATUS EFIAPI LcdBltVideoFill(IN EFI_GRAPHICS_OUTPUT_PROTOCOL* This,
                                  IN EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer,
                                  [[maybe_unused]] IN UINTN SourceX,
                                  [[maybe_unused]] IN UINTN SourceY, IN UINTN DestinationX,
                                  IN UINTN DestinationY, IN UINTN Width, IN UINTN Height,
                                  [[maybe_unused]] IN UINTN Delta) {
  const UINT16 Word =
      ToFrameWord(PixelValue(BltBuffer[0]), ToFrameMasks(This->Mode->Info->PixelInformation));
  const UINTN LineLength = LineLengthOf(This);
  FRAME_PIXEL* Line = FrameBufferOf(This) + DestinationY * LineLength + DestinationX;
  for (UINTN Row = 0; Row < Height; ++Row, Line += LineLength) {
    FillLine(Line, Width, Word);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LcdBltVideoToBltBuffer(IN EFI_GRAPHICS_OUTPUT_PROTOCOL* This,
                                         OUT EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer,
                                         IN UINTN SourceX, IN UINTN SourceY, IN UINTN DestinationX,
                                         IN UINTN DestinationY, IN UINTN Width, IN UINTN Height,
                                         IN UINTN Delta) {
  const FROM_FRAME_MASKS Masks = FromFrameMasks(This->Mode->Info->PixelInformation);
  const UINTN LineLength = LineLengthOf(This);
  const UINTN RowLength = BltRowLength(Width, Delta);
  const FRAME_PIXEL* From = FrameBufferOf(This) + SourceY * LineLength + SourceX;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* To = BltBuffer + DestinationY * RowLength + DestinationX;
  for (UINTN Row = 0; Row < Height; ++Row, From += LineLength, To += RowLength) {
    ConvertLineFromFrame(To, From, Width, Masks);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LcdBltBufferToVideo(IN EFI_GRAPHICS_OUTPUT_PROTOCOL* This,
                                      IN EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer, IN UINTN SourceX,
                                      IN UINTN SourceY, IN UINTN DestinationX,
                                      IN UINTN DestinationY, IN UINTN Width, IN UINTN Height,
                                      IN UINTN Delta) {
  const TO_FRAME_MASKS Masks = ToFrameMasks(This->Mode->Info->PixelInformation);
  const UINTN LineLength = LineLengthOf(This);
  const UINTN RowLength = BltRowLength(Width, Delta);
  const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* From = BltBuffer + SourceY * RowLength + SourceX;
  FRAME_PIXEL* To = FrameBufferOf(This) + DestinationY * LineLength + DestinationX;
  for (UINTN Row = 0; Row < Height; ++Row, From += RowLength, To += LineLength) {
    ConvertLineToFrame(To, From, Width, Masks);
  }
  return EFI_SUCCESS;
}

// Whole line segments at a time, in the order that never overwrites a source line before it is
// read.
EFI_STATUS EFIAPI LcdCopyVideoLines(IN UINT16* FrameBuffer, IN UINTN LineLength, IN UINTN SourceX,
                                    IN UINTN SourceY, IN UINTN DestinationX, IN UINTN DestinationY,
                                    IN UINTN Width, IN UINTN Height) {
  if (Height == 0) {
    return EFI_SUCCESS;
  }
  const UINTN Bytes = Width * LCD_BYTES_PER_PIXEL;
  UINT16* From = FrameBuffer + SourceY * LineLength + SourceX;
  UINT16* To = FrameBuffer + DestinationY * LineLength + DestinationX;
  if (DestinationY > SourceY) {
    From += (Height - 1) * LineLength;
    To += (Height - 1) * LineLength;
    for (UINTN Row = 0; Row < Height; ++Row, From -= LineLength, To -= LineLength) {
      CopyMem(To, From, Bytes);
    }
  } else {
    for (UINTN Row = 0; Row < Height; ++Row, From += LineLength, To += LineLength) {
      CopyMem(To, From, Bytes);
    }
  }
  return EFI_SUCCESS;
}

// Same lines, overlapping columns: the whole rectangle goes out and comes back.
EFI_STATUS EFIAPI LcdCopyVideoThroughTemp(IN UINT16* FrameBuffer, IN UINTN LineLength,
                                          IN UINTN SourceX, IN UINTN SourceY, IN UINTN DestinationX,
                                          IN UINTN DestinationY, IN UINTN Width, IN UINTN Height) {
  const UINTN Bytes = Width * LCD_BYTES_PER_PIXEL;
  UINT8* Temp = static_cast<UINT8*>(AllocatePool(Bytes * Height));
  if (Temp == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8* At = Temp;
  for (UINTN Row = 0; Row < Height; ++Row, At += Bytes) {
    CopyMem(At, FrameBuffer + (SourceY + Row) * LineLength + SourceX, Bytes);
  }
  At = Temp;
  for (UINTN Row = 0; Row < Height; ++Row, At += Bytes) {
    CopyMem(FrameBuffer + (DestinationY + Row) * LineLength + DestinationX, At, Bytes);
  }
  FreePool(Temp);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LcdBltVideoToVideo(IN EFI_GRAPHICS_OUTPUT_PROTOCOL* This,
                                     [[maybe_unused]] IN EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer,
                                     IN UINTN SourceX, IN UINTN SourceY, IN UINTN DestinationX,
                                     IN UINTN DestinationY, IN UINTN Width, IN UINTN Height,
                                     [[maybe_unused]] IN UINTN Delta) {
  UINT16* FrameBuffer = FrameBufferOf(This);
  const UINTN LineLength = LineLengthOf(This);
  if (SourceY == DestinationY) {
    if (SourceX == DestinationX) {
      return EFI_SUCCESS;
    }
    const UINTN Distance = SourceX > DestinationX ? SourceX - DestinationX : DestinationX - SourceX;
    if (Distance < Width) {
      return LcdCopyVideoThroughTemp(FrameBuffer, LineLength, SourceX, SourceY, DestinationX,
                                     DestinationY, Width, Height);
    }
  }
  return LcdCopyVideoLines(FrameBuffer, LineLength, SourceX, SourceY, DestinationX, DestinationY,
                           Width, Height);
}

// Every rectangle must lie within the current mode (and a Blt-buffer rectangle within the address
// space), every Blt-buffer row must hold Width pixels, and operations that read or write the Blt
// buffer need one: anything else is refused before a pixel moves.
EFI_STATUS EFIAPI LcdGraphicsBlt(IN EFI_GRAPHICS_OUTPUT_PROTOCOL* This,
                                 IN OUT EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer OPTIONAL,
                                 IN EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation,
                                 IN UINTN SourceX, IN UINTN SourceY, IN UINTN DestinationX,
                                 IN UINTN DestinationY, IN UINTN Width, IN UINTN Height,
                                 IN UINTN Delta OPTIONAL) {
  if (This == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  LCD_GOP_INSTANCE* Instance = LcdInstanceFromGop(This);
  if (DebugAssertEnabled() && Instance->Signature != LCD_GOP_SIGNATURE) {
    DebugAssert(__FILE__, __LINE__, "CR has Bad Signature");
  }
  const BOOLEAN Ready = LcdPrepareDisplay(Instance);

  if (BltOperation >= EfiGraphicsOutputBltOperationMax) {
    DEBUG((DEBUG_ERROR, "LcdGraphicsBlt: Invalid Operation\n"));
    return EFI_INVALID_PARAMETER;
  }
  if (BltOperation != EfiBltVideoToVideo && BltBuffer == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN ScreenWidth = This->Mode->Info->HorizontalResolution;
  const UINTN ScreenHeight = This->Mode->Info->VerticalResolution;
  switch (BltOperation) {
  case EfiBltVideoFill:
    if (!RectangleFits(DestinationX, DestinationY, Width, Height, ScreenWidth, ScreenHeight)) {
      return EFI_INVALID_PARAMETER;
    }
    break;
  case EfiBltVideoToBltBuffer:
  case EfiBltBufferToVideo: {
    const bool ToScreen = BltOperation == EfiBltBufferToVideo;
    const UINTN ScreenX = ToScreen ? DestinationX : SourceX;
    const UINTN ScreenY = ToScreen ? DestinationY : SourceY;
    const UINTN BufferX = ToScreen ? SourceX : DestinationX;
    const UINTN BufferY = ToScreen ? SourceY : DestinationY;
    if ((Delta != 0 && Delta / sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) < Width) ||
        !RectangleFits(ScreenX, ScreenY, Width, Height, ScreenWidth, ScreenHeight) ||
        !BltBufferRectangleAddressable(BltBuffer, BufferX, BufferY, Width, Height, Delta)) {
      return EFI_INVALID_PARAMETER;
    }
    break;
  }
  default:
    if (!RectangleFits(SourceX, SourceY, Width, Height, ScreenWidth, ScreenHeight) ||
        !RectangleFits(DestinationX, DestinationY, Width, Height, ScreenWidth, ScreenHeight)) {
      return EFI_INVALID_PARAMETER;
    }
    break;
  }
  if (!Ready || !FrameBufferHoldsMode(This)) {
    return EFI_DEVICE_ERROR;
  }
  if (Width == 0 || Height == 0) {
    return EFI_SUCCESS;
  }

  switch (BltOperation) {
  case EfiBltVideoFill:
    return LcdBltVideoFill(This, BltBuffer, SourceX, SourceY, DestinationX, DestinationY, Width,
                           Height, Delta);
  case EfiBltVideoToBltBuffer:
    return LcdBltVideoToBltBuffer(This, BltBuffer, SourceX, SourceY, DestinationX, DestinationY,
                                  Width, Height, Delta);
  case EfiBltBufferToVideo:
    return LcdBltBufferToVideo(This, BltBuffer, SourceX, SourceY, DestinationX, DestinationY, Width,
                               Height, Delta);
  default:
    return LcdBltVideoToVideo(This, BltBuffer, SourceX, SourceY, DestinationX, DestinationY, Width,
                              Height, Delta);
  }
}

} // extern "C"

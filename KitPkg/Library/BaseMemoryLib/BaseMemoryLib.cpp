// Memory copy and fill. The target runs with strict alignment, so a word access is made only at
// a 4-aligned address; between those, data that is 4- or 2-apart in alignment still moves a
// word at a time (frame-buffer rows of 16-bit pixels are the common case).
#include <Library/BaseMemoryLib.h>

namespace {

typedef UINT32 __attribute__((__may_alias__)) WORD32;
typedef UINT16 __attribute__((__may_alias__)) HALF16;

inline UINTN AddressOf(const VOID* Pointer) {
  return reinterpret_cast<UINTN>(Pointer);
}

#if !defined(KIT_HOST_BUILD)
// Blocks of 32 bytes from a source 2 bytes past a word boundary (a frame-buffer row moved by an
// odd number of pixels): eight words in, two instructions to splice each, eight words out.
// Advances both pointers; Carry holds the half-word still to be written.
inline VOID SkewedBlocks(WORD32*& Destination, const WORD32*& Source, UINTN Blocks, UINT32& Carry) {
  register WORD32* To asm("r0") = Destination;
  register const WORD32* From asm("r1") = Source;
  register UINTN Count asm("r2") = Blocks;
  register UINT32 Half asm("r3") = Carry;
  __asm__ volatile("1:\n\t"
                   "ldm     %[from]!, {r4-r10, r12}\n\t"
                   "orr.w   r3, r3, r4, lsl #16\n\t"
                   "lsr.w   r4, r4, #16\n\t"
                   "orr.w   r4, r4, r5, lsl #16\n\t"
                   "lsr.w   r5, r5, #16\n\t"
                   "orr.w   r5, r5, r6, lsl #16\n\t"
                   "lsr.w   r6, r6, #16\n\t"
                   "orr.w   r6, r6, r7, lsl #16\n\t"
                   "lsr.w   r7, r7, #16\n\t"
                   "orr.w   r7, r7, r8, lsl #16\n\t"
                   "lsr.w   r8, r8, #16\n\t"
                   "orr.w   r8, r8, r9, lsl #16\n\t"
                   "lsr.w   r9, r9, #16\n\t"
                   "orr.w   r9, r9, r10, lsl #16\n\t"
                   "lsr.w   r10, r10, #16\n\t"
                   "orr.w   r10, r10, r12, lsl #16\n\t"
                   "stm     %[to]!, {r3-r10}\n\t"
                   "lsr.w   r3, r12, #16\n\t"
                   "subs    %[count], %[count], #1\n\t"
                   "bne     1b"
                   : [to] "+r"(To), [from] "+r"(From), [count] "+r"(Count), "+r"(Half)
                   :
                   : "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r12", "cc", "memory");
  Destination = To;
  Source = From;
  Carry = Half;
}
#endif

VOID CopyForward(UINT8* Destination, const UINT8* Source, UINTN Length) {
  const UINTN Skew = (AddressOf(Destination) ^ AddressOf(Source)) & 3;
  if ((Skew == 0 || Skew == 2) && Length >= 8) {
    while ((AddressOf(Destination) & 3) != 0) {
      *Destination++ = *Source++;
      --Length;
    }
    WORD32* To = reinterpret_cast<WORD32*>(Destination);
    if (Skew == 0) {
      const WORD32* From = reinterpret_cast<const WORD32*>(Source);
      while (Length >= 32) {
        UINT32 W0 = From[0], W1 = From[1], W2 = From[2], W3 = From[3];
        UINT32 W4 = From[4], W5 = From[5], W6 = From[6], W7 = From[7];
        To[0] = W0, To[1] = W1, To[2] = W2, To[3] = W3;
        To[4] = W4, To[5] = W5, To[6] = W6, To[7] = W7;
        From += 8, To += 8, Length -= 32;
      }
      while (Length >= 4) {
        *To++ = *From++;
        Length -= 4;
      }
      Source = reinterpret_cast<const UINT8*>(From);
    } else {
      // The source sits 2 bytes past a word boundary: carry its upper half into the next
      // destination word. Every read lies inside the source.
      UINT32 Carry = *reinterpret_cast<const HALF16*>(Source);
      const WORD32* From = reinterpret_cast<const WORD32*>(Source + 2);
#if !defined(KIT_HOST_BUILD)
      if (Length >= 34) {
        SkewedBlocks(To, From, (Length - 2) >> 5, Carry);
        Length -= ((Length - 2) >> 5) << 5;
      }
#endif
      while (Length >= 18) {
        UINT32 W0 = From[0], W1 = From[1], W2 = From[2], W3 = From[3];
        To[0] = Carry | (W0 << 16);
        To[1] = (W0 >> 16) | (W1 << 16);
        To[2] = (W1 >> 16) | (W2 << 16);
        To[3] = (W2 >> 16) | (W3 << 16);
        Carry = W3 >> 16;
        From += 4, To += 4, Length -= 16;
      }
      while (Length >= 6) {
        UINT32 W = *From++;
        *To++ = Carry | (W << 16);
        Carry = W >> 16;
        Length -= 4;
      }
      Source = reinterpret_cast<const UINT8*>(From) - 2;
    }
    Destination = reinterpret_cast<UINT8*>(To);
  }
  while (Length != 0) {
    *Destination++ = *Source++;
    --Length;
  }
}

// The mirror image, from the end down, for a destination that overlaps the source from above.
VOID CopyBackward(UINT8* Destination, const UINT8* Source, UINTN Length) {
  UINT8* DestinationEnd = Destination + Length;
  const UINT8* SourceEnd = Source + Length;
  const UINTN Skew = (AddressOf(DestinationEnd) ^ AddressOf(SourceEnd)) & 3;
  if ((Skew == 0 || Skew == 2) && Length >= 8) {
    while ((AddressOf(DestinationEnd) & 3) != 0) {
      *--DestinationEnd = *--SourceEnd;
      --Length;
    }
    WORD32* To = reinterpret_cast<WORD32*>(DestinationEnd);
    if (Skew == 0) {
      const WORD32* From = reinterpret_cast<const WORD32*>(SourceEnd);
      while (Length >= 32) {
        From -= 8, To -= 8, Length -= 32;
        UINT32 W7 = From[7], W6 = From[6], W5 = From[5], W4 = From[4];
        UINT32 W3 = From[3], W2 = From[2], W1 = From[1], W0 = From[0];
        To[7] = W7, To[6] = W6, To[5] = W5, To[4] = W4;
        To[3] = W3, To[2] = W2, To[1] = W1, To[0] = W0;
      }
      while (Length >= 4) {
        *--To = *--From;
        Length -= 4;
      }
      SourceEnd = reinterpret_cast<const UINT8*>(From);
    } else {
      // The source end sits 2 bytes past a word boundary: its last half-word tops the last
      // destination word, and each word read below supplies the rest.
      UINT32 Carry = *reinterpret_cast<const HALF16*>(SourceEnd - 2);
      const WORD32* From = reinterpret_cast<const WORD32*>(SourceEnd - 2);
      while (Length >= 18) {
        From -= 4, To -= 4, Length -= 16;
        UINT32 W3 = From[3], W2 = From[2], W1 = From[1], W0 = From[0];
        To[3] = (Carry << 16) | (W3 >> 16);
        To[2] = (W3 << 16) | (W2 >> 16);
        To[1] = (W2 << 16) | (W1 >> 16);
        To[0] = (W1 << 16) | (W0 >> 16);
        Carry = W0 & 0xFFFF;
      }
      while (Length >= 6) {
        UINT32 W = *--From;
        *--To = (Carry << 16) | (W >> 16);
        Carry = W & 0xFFFF;
        Length -= 4;
      }
      SourceEnd = reinterpret_cast<const UINT8*>(From) + 2;
    }
    DestinationEnd = reinterpret_cast<UINT8*>(To);
  }
  while (Length != 0) {
    *--DestinationEnd = *--SourceEnd;
    --Length;
  }
}

} // namespace

extern "C" {

VOID* EFIAPI CopyMem(OUT VOID* Destination, IN CONST VOID* Source, IN UINTN Length) {
  UINT8* To = static_cast<UINT8*>(Destination);
  const UINT8* From = static_cast<const UINT8*>(Source);
  if (Length == 0 || To == From) {
    return Destination;
  }
  // Forward is safe unless the destination starts inside the source.
  if (To < From || To >= From + Length) {
    CopyForward(To, From, Length);
  } else {
    CopyBackward(To, From, Length);
  }
  return Destination;
}

VOID* EFIAPI SetMem(OUT VOID* Buffer, IN UINTN Length, IN UINT8 Value) {
  UINT8* To = static_cast<UINT8*>(Buffer);
  if (Length >= 8) {
    while ((AddressOf(To) & 3) != 0) {
      *To++ = Value;
      --Length;
    }
    const UINT32 Pattern = Value * 0x01010101u;
    WORD32* Words = reinterpret_cast<WORD32*>(To);
    while (Length >= 32) {
      Words[0] = Pattern, Words[1] = Pattern, Words[2] = Pattern, Words[3] = Pattern;
      Words[4] = Pattern, Words[5] = Pattern, Words[6] = Pattern, Words[7] = Pattern;
      Words += 8, Length -= 32;
    }
    while (Length >= 4) {
      *Words++ = Pattern;
      Length -= 4;
    }
    To = reinterpret_cast<UINT8*>(Words);
  }
  while (Length != 0) {
    *To++ = Value;
    --Length;
  }
  return Buffer;
}

VOID* EFIAPI ZeroMem(OUT VOID* Buffer, IN UINTN Length) {
  return SetMem(Buffer, Length, 0);
}

EFI_GUID* EFIAPI CopyGuid(OUT EFI_GUID* DestinationGuid, IN CONST EFI_GUID* SourceGuid) {
  return static_cast<EFI_GUID*>(CopyMem(DestinationGuid, SourceGuid, sizeof(EFI_GUID)));
}

BOOLEAN EFIAPI CompareGuid(IN CONST EFI_GUID* Guid1, IN CONST EFI_GUID* Guid2) {
  const UINT8* A = reinterpret_cast<const UINT8*>(Guid1);
  const UINT8* B = reinterpret_cast<const UINT8*>(Guid2);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); ++Index) {
    if (A[Index] != B[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

#if !defined(KIT_HOST_BUILD)
// The compiler calls these for aggregate copies and initialisation; nothing else provides them
// on the target.
void* memcpy(void* Destination, const void* Source, size_t Length) {
  return CopyMem(Destination, Source, Length);
}
void* memmove(void* Destination, const void* Source, size_t Length) {
  return CopyMem(Destination, Source, Length);
}
void* memset(void* Buffer, int Value, size_t Length) {
  return SetMem(Buffer, Length, static_cast<UINT8>(Value));
}
#endif

} // extern "C"

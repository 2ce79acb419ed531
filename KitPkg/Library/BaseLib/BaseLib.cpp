// 64-bit arithmetic without a compiler runtime, and the two ways a run stops after an assertion.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>

#if defined(KIT_HOST_BUILD)
#include <KitHost.h>
#endif

extern "C" {

// Restoring shift-subtract: the target has no divide instruction and no runtime helper, so a
// '/' on these types must never appear here.
UINT64 EFIAPI DivU64x32Remainder(IN UINT64 Dividend, IN UINT32 Divisor,
                                 OUT UINT32* Remainder OPTIONAL) {
  ASSERT(Divisor != 0);
  UINT64 Quotient = 0;
  UINT64 Rest = 0;
  if (Divisor != 0) {
    for (INT32 Bit = 63; Bit >= 0; --Bit) {
      Rest = (Rest << 1) | ((Dividend >> Bit) & 1);
      if (Rest >= Divisor) {
        Rest -= Divisor;
        Quotient |= UINT64{1} << Bit;
      }
    }
  }
  if (Remainder != nullptr) {
    *Remainder = static_cast<UINT32>(Rest);
  }
  return Quotient;
}

UINT64 EFIAPI DivU64x32(IN UINT64 Dividend, IN UINT32 Divisor) {
  return DivU64x32Remainder(Dividend, Divisor, nullptr);
}

UINT64 EFIAPI MultU64x32(IN UINT64 Multiplicand, IN UINT32 Multiplier) {
  return Multiplicand * Multiplier;
}

#if defined(KIT_HOST_BUILD)

[[noreturn]] VOID EFIAPI CpuDeadLoop(VOID) {
  if (gKitHostOps != nullptr && gKitHostOps->Halt != nullptr) {
    gKitHostOps->Halt();
  }
  for (;;) {
    __asm__ volatile("");
  }
}

VOID EFIAPI CpuBreakpoint(VOID) {
  if (gKitHostOps != nullptr && gKitHostOps->Breakpoint != nullptr) {
    gKitHostOps->Breakpoint();
  }
}

#else

// The board recognises a halt by execution reaching this function, so it must stay a real
// function of its own.
[[noreturn]] __attribute__((noinline)) VOID EFIAPI CpuDeadLoop(VOID) {
  for (;;) {
    __asm__ volatile("");
  }
}

__attribute__((noinline)) VOID EFIAPI CpuBreakpoint(VOID) {
  __builtin_debugtrap();
}

#endif

} // extern "C"

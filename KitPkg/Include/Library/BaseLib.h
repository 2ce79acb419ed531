#pragma once

#include <Uefi/UefiBaseType.h>

extern "C" {
// 64-bit by 32-bit unsigned division; the target has no compiler runtime for it.
UINT64 EFIAPI DivU64x32(IN UINT64 Dividend, IN UINT32 Divisor);
UINT64 EFIAPI DivU64x32Remainder(IN UINT64 Dividend, IN UINT32 Divisor,
                                 OUT UINT32* Remainder OPTIONAL);
UINT64 EFIAPI MultU64x32(IN UINT64 Multiplicand, IN UINT32 Multiplier);
[[noreturn]] VOID EFIAPI CpuDeadLoop(VOID);
VOID EFIAPI CpuBreakpoint(VOID);
}

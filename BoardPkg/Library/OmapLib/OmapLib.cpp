#include <Library/DebugLib.h>
#include <Library/OmapLib.h>

namespace {

// Index 0 is instance 1. The rows are the hardware's; several break their neighbours' pattern.
constexpr UINT32 kGpioBankBases[] = {
    0x48310000, 0x49050000, 0x49052000, 0x49054000, 0x49056000, 0x49058000,
};
constexpr UINT32 kGpTimerBases[] = {
    0x48313000, 0x48032000, 0x48034000, 0x48036000, 0x49038000, 0x4903A000,
    0x4903C000, 0x4903E000, 0x4803E000, 0x48086000, 0x48088000, 0x48304000,
};
constexpr UINT32 kUartBases[] = {
    0x4806A000,
    0x4806C000,
    0x48020000,
};
constexpr UINT32 kGpTimerInterruptOffset = 68;

template <typename T, UINTN N> constexpr UINT32 CountOf(const T (&)[N]) {
  return N;
}

} // namespace

extern "C" {

// The out-of-range checks report the text of an assertion that always fails, as the console
// shows it: keep the expressions as written.
// clang-format off

UINTN EFIAPI GpioBankBase(IN UINT32 Bank) {
  if (Bank < 1 || Bank > CountOf(kGpioBankBases)) {
    ASSERT (((BOOLEAN)(0==1)));
    return 0;
  }
  return kGpioBankBases[Bank - 1];
}

UINTN EFIAPI GpTimerBase(IN UINT32 Timer) {
  if (Timer < 1 || Timer > CountOf(kGpTimerBases)) {
    return 0;
  }
  return kGpTimerBases[Timer - 1];
}

UINT32 EFIAPI GpTimerInterrupt(IN UINT32 Timer) {
  if (Timer < 1 || Timer > CountOf(kGpTimerBases)) {
    ASSERT (((BOOLEAN)(0==1)));
    return 0xFFFFFFFF;
  }
  return Timer + kGpTimerInterruptOffset;
}

UINTN EFIAPI UartPortBase(IN UINT32 Uart) {
  if (Uart < 1 || Uart > CountOf(kUartBases)) {
    ASSERT (((BOOLEAN)(0==1)));
    return 0;
  }
  return kUartBases[Uart - 1];
}

// clang-format on

} // extern "C"

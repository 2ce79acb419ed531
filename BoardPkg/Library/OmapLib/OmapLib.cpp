#include <Library/DebugLib.h>
#include <Library/OmapLib.h>

namespace {

// Index 0 is instance 1. The bases are the address map's (Library/OmapLib.h); several break
// their neighbours' pattern. The checks below report their line numbers on the console: keep
// them where they are.
constexpr UINT32 kGpioBankBases[] = {
    OMAP_GPIO1_BASE, OMAP_GPIO2_BASE, OMAP_GPIO3_BASE,
    OMAP_GPIO4_BASE, OMAP_GPIO5_BASE, OMAP_GPIO6_BASE,
};
constexpr UINT32 kGpTimerBases[] = {
    OMAP_GPTIMER1_BASE, OMAP_GPTIMER2_BASE,  OMAP_GPTIMER3_BASE,  OMAP_GPTIMER4_BASE,
    OMAP_GPTIMER5_BASE, OMAP_GPTIMER6_BASE,  OMAP_GPTIMER7_BASE,  OMAP_GPTIMER8_BASE,
    OMAP_GPTIMER9_BASE, OMAP_GPTIMER10_BASE, OMAP_GPTIMER11_BASE, OMAP_GPTIMER12_BASE,
};
constexpr UINT32 kUartBases[] = {OMAP_UART1_BASE, OMAP_UART2_BASE, OMAP_UART3_BASE};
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

// Debug messages and assertion reports on the serial console. The message buffer lives on the
// caller's stack, so any code (also the tick handler) may print while other output is under way.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/KitConstructors.h>
#include <Library/KitSettings.h>
#include <Library/PrintLib.h>
#include <Library/SerialPortLib.h>

namespace {

// Room for 255 characters and the terminator.
constexpr UINTN kMaxDebugMessageLength = 0x100;

} // namespace

extern "C" {

EFI_STATUS EFIAPI DebugLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  return SerialPortInitialize();
}

VOID EFIAPI DebugPrint(IN UINTN ErrorLevel, IN CONST CHAR8* Format, ...) {
  // clang-format off
  ASSERT (Format != ((void *) 0));
  // clang-format on
  if (Format == nullptr || (ErrorLevel & KitDebugPrintErrorLevel) == 0) {
    return;
  }
  CHAR8 Buffer[kMaxDebugMessageLength];
  va_list Marker;
  va_start(Marker, Format);
  const UINTN Length = AsciiVSPrint(Buffer, sizeof(Buffer), Format, Marker);
  va_end(Marker);
  SerialPortWrite(reinterpret_cast<UINT8*>(Buffer), Length);
}

VOID EFIAPI DebugAssert(IN CONST CHAR8* FileName, IN UINTN LineNumber,
                        IN CONST CHAR8* Description) {
  CHAR8 Buffer[kMaxDebugMessageLength];
  const UINTN Length = AsciiSPrint(Buffer, sizeof(Buffer), "ASSERT %a(%d): %a\n", FileName,
                                   static_cast<INT32>(LineNumber), Description);
  SerialPortWrite(reinterpret_cast<UINT8*>(Buffer), Length);
  if ((KitDebugPropertyMask & DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED) != 0) {
    CpuBreakpoint();
  } else if ((KitDebugPropertyMask & DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED) != 0) {
    CpuDeadLoop();
  }
}

BOOLEAN EFIAPI DebugAssertEnabled(VOID) {
  return (KitDebugPropertyMask & DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED) != 0;
}

BOOLEAN EFIAPI DebugPrintEnabled(VOID) {
  return (KitDebugPropertyMask & DEBUG_PROPERTY_DEBUG_PRINT_ENABLED) != 0;
}

} // extern "C"

// The debug library under a property mask that reports assertions without halting (0x03), and
// the libraries whose checks then return a result, renamed to sit beside the images' build.
// This shows what those checks yield when the assertion facility returns.
#define KIT_HOST_BUILD 1
#define KIT_DEBUG_PROPERTY_MASK 0x03
#define KIT_DEBUG_PRINT_ERROR_LEVEL 0x8000000F
#define KIT_SERIAL_UART 3
#define KIT_SERIAL_BAUD_RATE 115200

#define DebugPrint ReturningDebugPrint
#define DebugAssert ReturningDebugAssert
#define DebugAssertEnabled ReturningDebugAssertEnabled
#define DebugPrintEnabled ReturningDebugPrintEnabled
#define DebugLibConstructor ReturningDebugLibConstructor
#define GpioBankBase ReturningGpioBankBase
#define GpTimerBase ReturningGpTimerBase
#define GpTimerInterrupt ReturningGpTimerInterrupt
#define UartPortBase ReturningUartPortBase
#define gDS ReturningDS
#define DxeServicesTableLibConstructor ReturningDxeServicesTableLibConstructor
#define DivU64x32Remainder ReturningDivU64x32Remainder
#define DivU64x32 ReturningDivU64x32
#define MultU64x32 ReturningMultU64x32
#define CpuDeadLoop ReturningCpuDeadLoop
#define CpuBreakpoint ReturningCpuBreakpoint

#include "../../KitPkg/Library/DebugLib/DebugLib.cpp"
#include "../../BoardPkg/Library/OmapLib/OmapLib.cpp"
#include "../../KitPkg/Library/DxeServicesTableLib/DxeServicesTableLib.cpp"
#include "../../KitPkg/Library/BaseLib/BaseLib.cpp"

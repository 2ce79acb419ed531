// The debug library under a property mask that breaks into a debugger after a report (0x13),
// renamed to sit beside the images' build.
#define KIT_HOST_BUILD 1
#define KIT_DEBUG_PROPERTY_MASK 0x13
#define KIT_DEBUG_PRINT_ERROR_LEVEL 0x8000000F
#define KIT_SERIAL_UART 3
#define KIT_SERIAL_BAUD_RATE 115200

#define DebugPrint BreakingDebugPrint
#define DebugAssert BreakingDebugAssert
#define DebugAssertEnabled BreakingDebugAssertEnabled
#define DebugPrintEnabled BreakingDebugPrintEnabled
#define DebugLibConstructor BreakingDebugLibConstructor

#include "../../KitPkg/Library/DebugLib/DebugLib.cpp"

// DEBUG, ASSERT and ASSERT_EFI_ERROR over the serial console. The property and level masks are
// build settings of each image.
#pragma once

#include <Uefi/UefiBaseType.h>

// Each level is a single bit, so one mask can select several levels together.
constexpr UINTN DEBUG_ERROR = 0x80000000;
constexpr UINTN DEBUG_BLKIO = 0x00001000;

// The properties are separate bits of one 8-bit mask: 0x23, for example, is 0x01 | 0x02 | 0x20,
// which turns on asserts, prints and the dead loop but not the breakpoint.
constexpr UINT8 DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED = 0x01;
constexpr UINT8 DEBUG_PROPERTY_DEBUG_PRINT_ENABLED = 0x02;
constexpr UINT8 DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED = 0x10;
constexpr UINT8 DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED = 0x20;

extern "C" {
VOID EFIAPI DebugPrint(IN UINTN ErrorLevel, IN CONST CHAR8* Format, ...);
VOID EFIAPI DebugAssert(IN CONST CHAR8* FileName, IN UINTN LineNumber, IN CONST CHAR8* Description);
// ASSERT and ASSERT_EFI_ERROR ask this before they evaluate their argument; DebugPrintEnabled does
// the same for DEBUG.
BOOLEAN EFIAPI DebugAssertEnabled(VOID);
BOOLEAN EFIAPI DebugPrintEnabled(VOID);
}

// Expression is evaluated only while asserts are enabled, so it must have no side effect the
// driver depends on. The do-while makes the macro a single statement, which keeps an unbraced
// if/else around it intact.
#define ASSERT(Expression)                                                                         \
  do {                                                                                             \
    if (DebugAssertEnabled()) {                                                                    \
      if (!(Expression)) {                                                                         \
        DebugAssert(__FILE__, __LINE__, #Expression);                                              \
      }                                                                                            \
    }                                                                                              \
  } while (FALSE)

// Usage: DEBUG ((DEBUG_ERROR, "format", arguments));
#define DEBUG(Expression)                                                                          \
  do {                                                                                             \
    if (DebugPrintEnabled()) {                                                                     \
      DebugPrint Expression;                                                                       \
    }                                                                                              \
  } while (FALSE)

// StatusParameter is evaluated again for the message after the test, so pass a variable and not a
// call. The status value reaches the console through DEBUG and so needs prints enabled as well;
// DebugAssert gets a fixed text that does not name the argument.
#define ASSERT_EFI_ERROR(StatusParameter)                                                          \
  do {                                                                                             \
    if (DebugAssertEnabled()) {                                                                    \
      if (EFI_ERROR(StatusParameter)) {                                                            \
        DEBUG((DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", StatusParameter));               \
        DebugAssert(__FILE__, __LINE__, "!EFI_ERROR (Status)");                                    \
      }                                                                                            \
    }                                                                                              \
  } while (FALSE)

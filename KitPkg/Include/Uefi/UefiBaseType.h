// UEFI base types, status codes and GUIDs, as the drivers see them.
// Layouts are pinned for 32-bit ARM, the only target the images ship for; the host
// build of the same sources uses the host's pointer width.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define IN
#define OUT
#define OPTIONAL
#define CONST const
#define EFIAPI

// Supplies the fixed-width integers, status codes, GUID record and page arithmetic that the
// protocol and table headers are built on. UINTN follows the pointer width, and since status codes
// derive their error bit from it, their numeric values differ between the 32-bit target and a
// 64-bit host. Code should therefore compare against the named constants.
typedef uint8_t UINT8;
typedef int8_t INT8;
typedef uint16_t UINT16;
typedef int16_t INT16;
typedef uint32_t UINT32;
typedef int32_t INT32;
typedef uint64_t UINT64;
typedef int64_t INT64;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef unsigned char BOOLEAN;
typedef void VOID;
typedef uintptr_t UINTN;
typedef intptr_t INTN;

constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

#ifndef NULL
#define NULL nullptr
#endif

typedef UINTN EFI_STATUS;
typedef UINTN RETURN_STATUS;
typedef VOID* EFI_HANDLE;
typedef VOID* EFI_EVENT;
typedef UINTN EFI_TPL;
// Stays 64 bits wide even where pointers have 32, so turning an address into a pointer on ARM
// narrows it.
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};

// The top bit of UINTN: 0x80000000 on ARM. The cast comes before the shift because shifting a
// plain int by 31 or 63 would not give this value portably.
constexpr UINTN MAX_BIT = static_cast<UINTN>(1) << (sizeof(UINTN) * 8 - 1);

// Sets the error bit over a small code, so EFI_NOT_FOUND is 0x8000000E on ARM.
constexpr EFI_STATUS EncodeError(UINTN Code) { return MAX_BIT | Code; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EncodeError(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EncodeError(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EncodeError(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EncodeError(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EncodeError(5);
constexpr EFI_STATUS EFI_NOT_READY = EncodeError(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EncodeError(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EncodeError(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EncodeError(9);
constexpr EFI_STATUS EFI_NOT_FOUND = EncodeError(14);
constexpr EFI_STATUS EFI_TIMEOUT = EncodeError(18);
constexpr EFI_STATUS EFI_ALREADY_STARTED = EncodeError(20);

// Tests the top bit alone, so a nonzero status without it, such as a warning, does not count as an
// error.
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & MAX_BIT) != 0; }

constexpr EFI_TPL TPL_APPLICATION = 4;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;
constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

constexpr UINTN EFI_PAGE_SIZE = 4096;
// Rounds up: 1 and 4096 bytes give 1 page, 4097 gives 2, and 0 gives 0. The addition wraps for
// sizes within 4094 of the UINTN maximum, which then yield 0 pages.
constexpr UINTN EfiSizeToPages(UINTN Size) { return (Size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE; }

#if defined(__arm__)
static_assert(sizeof(UINTN) == 4 && sizeof(VOID*) == 4, "32-bit ARM target");
#endif
static_assert(sizeof(EFI_GUID) == 16);
static_assert(sizeof(BOOLEAN) == 1);

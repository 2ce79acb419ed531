// The per-image build settings, as the build passes them in. Every image states all four; there
// are no defaults, so an image built without them fails to compile rather than run differently.
#pragma once

#include <Uefi/UefiBaseType.h>

#if !defined(KIT_DEBUG_PROPERTY_MASK) || !defined(KIT_DEBUG_PRINT_ERROR_LEVEL) ||                  \
    !defined(KIT_SERIAL_UART) || !defined(KIT_SERIAL_BAUD_RATE)
#error "the image's build settings give the debug masks and the console UART and baud rate"
#endif

inline constexpr UINT8 KitDebugPropertyMask = KIT_DEBUG_PROPERTY_MASK;
inline constexpr UINT32 KitDebugPrintErrorLevel = KIT_DEBUG_PRINT_ERROR_LEVEL;
inline constexpr UINT32 KitSerialUart = KIT_SERIAL_UART;
inline constexpr UINT64 KitSerialBaudRate = KIT_SERIAL_BAUD_RATE;

static_assert(KitDebugPropertyMask == KIT_DEBUG_PROPERTY_MASK, "the property mask is 8 bits");
static_assert(KitSerialUart >= 1 && KitSerialUart <= 3, "the console is UART 1, 2 or 3");
// The divisor latch low byte alone carries the divisor (the high byte is written 0), so the rate
// must give a divisor of 1 to 255 from the 3 MHz sampling clock.
static_assert(KitSerialBaudRate != 0 && 3000000 / KitSerialBaudRate >= 1 &&
                  3000000 / KitSerialBaudRate <= 0xFF,
              "the console baud rate gives a divisor of 1 to 255");

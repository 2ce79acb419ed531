// EMBEDDED_GPIO: read a pin's input level and drive pins, by pin identifier
// (bank << 16) | pin.
#pragma once

#include <Uefi.h>

inline constexpr EFI_GUID gEmbeddedGpioProtocolGuid = {
    0x17A0A3D7, 0xC0A5, 0x4635, {0xBB, 0xD5, 0x07, 0x21, 0x87, 0xDF, 0xE2, 0xEE}};

typedef UINT32 EMBEDDED_GPIO_PIN;

// GPIO(2, 5) gives 0x00020005. Neither argument is masked: a Pin above 0xFFFF would run into the
// bank bits, and a Bank above 0xFFFF would lose its upper bits.
constexpr EMBEDDED_GPIO_PIN GPIO(UINT32 Bank, UINT32 Pin) {
  return (Bank << 16) | Pin;
}
// Undoes GPIO: 0x00020005 gives bank 2 here and pin 5 from GPIO_PIN.
constexpr UINT32 GPIO_BANK(EMBEDDED_GPIO_PIN Gpio) {
  return Gpio >> 16;
}
constexpr UINT32 GPIO_PIN(EMBEDDED_GPIO_PIN Gpio) {
  return Gpio & 0xFFFF;
}

// An output mode carries its level in bit 0 (0x0E low, 0x0F high), so one Set call states both
// direction and level.
enum EMBEDDED_GPIO_MODE : UINT32 {
  GPIO_MODE_INPUT = 0x00,
  GPIO_MODE_OUTPUT_0 = 0x0E,
  GPIO_MODE_OUTPUT_1 = 0x0F,
};

enum EMBEDDED_GPIO_PULL : UINT32 { GPIO_PULL_NONE, GPIO_PULL_UP, GPIO_PULL_DOWN };

struct EMBEDDED_GPIO;

typedef EFI_STATUS(EFIAPI* EMBEDDED_GPIO_GET)(IN EMBEDDED_GPIO* This, IN EMBEDDED_GPIO_PIN Gpio,
                                              OUT UINT32* Value);
typedef EFI_STATUS(EFIAPI* EMBEDDED_GPIO_SET)(IN EMBEDDED_GPIO* This, IN EMBEDDED_GPIO_PIN Gpio,
                                              IN EMBEDDED_GPIO_MODE Mode);
typedef EFI_STATUS(EFIAPI* EMBEDDED_GPIO_GET_MODE)(IN EMBEDDED_GPIO* This,
                                                   IN EMBEDDED_GPIO_PIN Gpio,
                                                   OUT EMBEDDED_GPIO_MODE* Mode);
typedef EFI_STATUS(EFIAPI* EMBEDDED_GPIO_PULL_FN)(IN EMBEDDED_GPIO* This, IN EMBEDDED_GPIO_PIN Gpio,
                                                  IN EMBEDDED_GPIO_PULL Direction);

// Callers may reach these members by slot number as well as by name, so a new member belongs at
// the end, with the slot numbers, the count and the size checks below updated to match.
struct EMBEDDED_GPIO {
  EMBEDDED_GPIO_GET Get;
  EMBEDDED_GPIO_SET Set;
  EMBEDDED_GPIO_GET_MODE GetMode;
  EMBEDDED_GPIO_PULL_FN SetPull;
};

// Member numbers, for callers that reach the table by slot.
enum EMBEDDED_GPIO_SLOT : UINT32 {
  GpioSlotGet = 0,
  GpioSlotSet = 1,
  GpioSlotGetMode = 2,
  GpioSlotSetPull = 3,
  GpioSlotCount = 4,
};

// These types cross the protocol boundary as arguments and through the Mode pointer of GetMode;
// the fixed UINT32 base keeps the enumerations at 4 bytes whatever the compiler's enum setting.
static_assert(sizeof(EMBEDDED_GPIO_PIN) == 4 && sizeof(EMBEDDED_GPIO_MODE) == 4 &&
              sizeof(EMBEDDED_GPIO_PULL) == 4);
// Ties each slot number to its member's real position, so reordering one without the other fails
// to compile. Get needs no check, being first.
static_assert(offsetof(EMBEDDED_GPIO, Set) == GpioSlotSet * sizeof(VOID*));
static_assert(offsetof(EMBEDDED_GPIO, GetMode) == GpioSlotGetMode * sizeof(VOID*));
static_assert(offsetof(EMBEDDED_GPIO, SetPull) == GpioSlotSetPull * sizeof(VOID*));
static_assert(sizeof(EMBEDDED_GPIO) == GpioSlotCount * sizeof(VOID*));
#if defined(__arm__)
static_assert(sizeof(EMBEDDED_GPIO) == 16);
#endif

// The embedded GPIO protocol over the processor's six GPIO banks. No state of its own: every
// call goes straight to the bank's registers.
#include <Uefi.h>

#include <Library/IoLib.h>
#include <Library/OmapLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/EmbeddedGpio.h>

namespace {

constexpr UINTN kGpioOe = 0x34; // output enable: 1 = input, 0 = output
constexpr UINTN kGpioDataIn = 0x38;
constexpr UINTN kGpioClearDataOut = 0x90; // a 1 drives that pin's latch low
constexpr UINTN kGpioSetDataOut = 0x94;   // a 1 drives that pin's latch high

constexpr UINT32 kFirstBank = 1;
constexpr UINT32 kLastBank = 6;
constexpr UINT32 kLastPin = 31;

// An identifier naming no pin is refused before it can reach the bank lookup or select a bit
// outside the 32-bit bank registers.
constexpr BOOLEAN GpioIsValidPin(EMBEDDED_GPIO_PIN Gpio) {
  return GPIO_BANK(Gpio) >= kFirstBank && GPIO_BANK(Gpio) <= kLastBank &&
         GPIO_PIN(Gpio) <= kLastPin;
}

} // namespace

extern "C" {

EFI_STATUS EFIAPI GpioGet(IN EMBEDDED_GPIO* This, IN EMBEDDED_GPIO_PIN Gpio, OUT UINT32* Value) {
  (VOID) This;
  if (Value == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (!GpioIsValidPin(Gpio)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN Base = GpioBankBase(GPIO_BANK(Gpio));
  const UINT32 Bit = UINT32{1} << GPIO_PIN(Gpio);
  *Value = (MmioRead32(Base + kGpioDataIn) & Bit) != 0 ? 1 : 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GpioSet(IN EMBEDDED_GPIO* This, IN EMBEDDED_GPIO_PIN Gpio,
                          IN EMBEDDED_GPIO_MODE Mode) {
  (VOID) This;
  if (Mode != GPIO_MODE_INPUT && Mode != GPIO_MODE_OUTPUT_0 && Mode != GPIO_MODE_OUTPUT_1) {
    return EFI_UNSUPPORTED;
  }
  if (!GpioIsValidPin(Gpio)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN Base = GpioBankBase(GPIO_BANK(Gpio));
  const UINT32 Bit = UINT32{1} << GPIO_PIN(Gpio);
  switch (Mode) {
  case GPIO_MODE_OUTPUT_0:
    // The level is latched before the pin turns output, so it never drives the old latch.
    MmioWrite32(Base + kGpioClearDataOut, Bit);
    MmioAnd32(Base + kGpioOe, ~Bit);
    break;
  case GPIO_MODE_OUTPUT_1:
    MmioWrite32(Base + kGpioSetDataOut, Bit);
    MmioAnd32(Base + kGpioOe, ~Bit);
    break;
  case GPIO_MODE_INPUT:
    MmioOr32(Base + kGpioOe, Bit);
    break;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GpioGetMode(IN EMBEDDED_GPIO* This, IN EMBEDDED_GPIO_PIN Gpio,
                              OUT EMBEDDED_GPIO_MODE* Mode) {
  (VOID) This;
  (VOID) Gpio;
  (VOID) Mode;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GpioSetPull(IN EMBEDDED_GPIO* This, IN EMBEDDED_GPIO_PIN Gpio,
                              IN EMBEDDED_GPIO_PULL Direction) {
  (VOID) This;
  (VOID) Gpio;
  (VOID) Direction;
  return EFI_UNSUPPORTED;
}

} // extern "C"

namespace {

constexpr EMBEDDED_GPIO mGpio = {GpioGet, GpioSet, GpioGetMode, GpioSetPull};

} // namespace

extern "C" EFI_STATUS EFIAPI GpioInitialize(IN EFI_HANDLE ImageHandle,
                                            IN EFI_SYSTEM_TABLE* SystemTable) {
  (VOID) SystemTable;
  return gBS->InstallMultipleProtocolInterfaces(&ImageHandle,
                                                const_cast<EFI_GUID*>(&gEmbeddedGpioProtocolGuid),
                                                const_cast<EMBEDDED_GPIO*>(&mGpio), nullptr);
}

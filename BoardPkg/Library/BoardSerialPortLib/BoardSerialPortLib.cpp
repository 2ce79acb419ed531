// The console: a polled 16550-style UART with one register every 4 bytes. No state is kept in
// memory; the base is looked up and the line status read from the hardware on every call.
#include <Library/IoLib.h>
#include <Library/KitSettings.h>
#include <Library/OmapLib.h>
#include <Library/SerialPortLib.h>

namespace {

constexpr UINTN kThr = 0x00; // transmit holding / receive buffer / divisor latch low
constexpr UINTN kDlh = 0x04; // divisor latch high
constexpr UINTN kFcr = 0x08;
constexpr UINTN kLcr = 0x0C;
constexpr UINTN kMcr = 0x10;
constexpr UINTN kLsr = 0x14;
constexpr UINTN kMdr1 = 0x20;

constexpr UINT8 kLsrDataReady = 0x01;
constexpr UINT8 kLsrTransmitterReady = 0x20;

constexpr UINT32 kMdr1Disabled = 7;
constexpr UINT32 kMdr1Uart16x = 0;
constexpr UINT32 kLcrDivisorLatch = 0x80;
constexpr UINT32 kLcr8N1 = 0x03;
constexpr UINT32 kMcrDtrRts = 0x03;
constexpr UINT32 kFcrEnableAndClear = 0x07;

// The console's receive and transmit pads take their UART function with mux mode 0.
constexpr UINTN kConsolePadConfiguration = OMAP_CONTROL_MODULE_BASE + 0x144;
constexpr UINT32 kConsolePadMuxClear = 0xFFF8FFF8;
constexpr UINTN kConsoleModuleClock = OMAP_PERIPHERAL_CLOCKS_BASE + 0x150;
constexpr UINT32 kModuleClockEnable = 0x2;

// 48 MHz reference clock over 16x sampling; the baud rate is a build setting, so the divisor is
// folded at build time.
constexpr UINT64 kUartSamplingClock = 3000000;
constexpr UINT32 kDivisor = static_cast<UINT32>(kUartSamplingClock / KitSerialBaudRate);

inline UINTN ConsoleBase() {
  return UartPortBase(KitSerialUart);
}

} // namespace

extern "C" {

RETURN_STATUS EFIAPI SerialPortInitialize(VOID) {
  const UINTN Base = ConsoleBase();
  MmioAnd32(kConsolePadConfiguration, kConsolePadMuxClear);
  MmioOr32(kConsoleModuleClock, kModuleClockEnable);
  MmioWrite32(Base + kMdr1, kMdr1Disabled);
  MmioWrite32(Base + kLcr, kLcrDivisorLatch);
  MmioWrite32(Base + kThr, kDivisor);
  MmioWrite32(Base + kDlh, 0);
  MmioWrite32(Base + kLcr, kLcr8N1);
  MmioWrite32(Base + kMcr, kMcrDtrRts);
  MmioWrite32(Base + kFcr, kFcrEnableAndClear);
  MmioWrite32(Base + kMdr1, kMdr1Uart16x);
  return RETURN_SUCCESS;
}

UINTN EFIAPI SerialPortWrite(IN UINT8* Buffer, IN UINTN NumberOfBytes) {
  if (Buffer == nullptr) {
    return 0;
  }
  const UINTN Base = ConsoleBase();
  for (UINTN Index = 0; Index < NumberOfBytes; ++Index) {
    while ((MmioRead8(Base + kLsr) & kLsrTransmitterReady) == 0) {
    }
    MmioWrite8(Base + kThr, Buffer[Index]);
  }
  return NumberOfBytes;
}

UINTN EFIAPI SerialPortRead(OUT UINT8* Buffer, IN UINTN NumberOfBytes) {
  if (Buffer == nullptr) {
    return 0;
  }
  const UINTN Base = ConsoleBase();
  for (UINTN Index = 0; Index < NumberOfBytes; ++Index) {
    while ((MmioRead8(Base + kLsr) & kLsrDataReady) == 0) {
    }
    Buffer[Index] = MmioRead8(Base + kThr);
  }
  return NumberOfBytes;
}

BOOLEAN EFIAPI SerialPortPoll(VOID) {
  return (MmioRead8(ConsoleBase() + kLsr) & kLsrDataReady) != 0 ? TRUE : FALSE;
}

RETURN_STATUS EFIAPI SerialPortSetControl(IN UINT32 Control) {
  (VOID) Control;
  return RETURN_SUCCESS;
}

RETURN_STATUS EFIAPI SerialPortGetControl(OUT UINT32* Control) {
  if (Control == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The transmitter is always reported empty: every write waits until its bytes are taken.
  *Control = EFI_SERIAL_OUTPUT_BUFFER_EMPTY;
  if (!SerialPortPoll()) {
    *Control |= EFI_SERIAL_INPUT_BUFFER_EMPTY;
  }
  return RETURN_SUCCESS;
}

RETURN_STATUS EFIAPI SerialPortSetAttributes(IN UINT64 BaudRate, IN UINT32 ReceiveFifoDepth,
                                             IN UINT32 Timeout, IN EFI_PARITY_TYPE Parity,
                                             IN UINT8 DataBits, IN EFI_STOP_BITS_TYPE StopBits) {
  (VOID) BaudRate;
  (VOID) ReceiveFifoDepth;
  (VOID) Timeout;
  (VOID) Parity;
  (VOID) DataBits;
  (VOID) StopBits;
  return RETURN_SUCCESS;
}

} // extern "C"

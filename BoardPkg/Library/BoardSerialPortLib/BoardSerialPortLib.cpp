// The console: a polled 16550-style UART with one register every 4 bytes. No state is kept in
// memory; the base is looked up and the line status read from the hardware on every call.
#include <Library/BaseLib.h>
#include <Library/BoardSerialPortLib.h>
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
constexpr UINTN kMsr = 0x18;
constexpr UINTN kMdr1 = 0x20;

constexpr UINT8 kLsrDataReady = 0x01;
constexpr UINT8 kLsrTransmitterReady = 0x20;

constexpr UINT32 kMdr1Disabled = 7;
constexpr UINT32 kMdr1Uart16x = 0;
constexpr UINT32 kLcrDivisorLatch = 0x80;
constexpr UINT32 kLcr8N1 = 0x03;
constexpr UINT32 kMcrDtrRts = 0x03;
constexpr UINT32 kFcrEnableAndClear = 0x07;
constexpr UINT32 kFcrOff = 0x00;
constexpr UINT32 kLcrParityEnable = 0x08, kLcrEvenParity = 0x10, kLcrStickParity = 0x20;
constexpr UINT32 kLcrLongStop = 0x04;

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

// How far the line may run from the rate asked for: two ends 3 % apart still sample every bit of
// a frame within its cell.
constexpr UINT32 kBaudTolerancePercent = 3;

// The nearest divisor, or 0 when none gives the rate within the tolerance.
UINT32 DivisorFor(UINT64 BaudRate) {
  if (BaudRate == 0 || BaudRate > kUartSamplingClock * 2) {
    return 0;
  }
  const UINT32 Rate = static_cast<UINT32>(BaudRate);
  const UINT64 Divisor = DivU64x32(kUartSamplingClock + Rate / 2, Rate);
  if (Divisor == 0 || Divisor > 0xFFFF) {
    return 0;
  }
  const UINT64 Actual = DivU64x32(kUartSamplingClock, static_cast<UINT32>(Divisor));
  const UINT64 Off = Actual > BaudRate ? Actual - BaudRate : BaudRate - Actual;
  if (MultU64x32(Off, 100) > MultU64x32(BaudRate, kBaudTolerancePercent)) {
    return 0;
  }
  return static_cast<UINT32>(Divisor);
}

UINT32 ParityBits(EFI_PARITY_TYPE Parity) {
  switch (Parity) {
  case NoParity:
    return 0;
  case OddParity:
    return kLcrParityEnable;
  case EvenParity:
    return kLcrParityEnable | kLcrEvenParity;
  case MarkParity:
    return kLcrParityEnable | kLcrStickParity;
  default: // SpaceParity
    return kLcrParityEnable | kLcrStickParity | kLcrEvenParity;
  }
}

} // namespace

extern "C" {

RETURN_STATUS EFIAPI SerialPortInitialize(VOID) {
  const UINTN Base = ConsoleBase();
  MmioAnd32(kConsolePadConfiguration, kConsolePadMuxClear);
#if defined(KIT_SERIAL_TEST_CLOCK_LATE)
  // A test build's mistake, never shipped: the UART is programmed before its module clock is on.
  MmioWrite32(Base + kMdr1, kMdr1Disabled);
  MmioOr32(kConsoleModuleClock, kModuleClockEnable);
#else
  MmioOr32(kConsoleModuleClock, kModuleClockEnable);
  MmioWrite32(Base + kMdr1, kMdr1Disabled);
#endif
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

RETURN_STATUS EFIAPI BoardSerialPortSetLine(IN OUT BOARD_SERIAL_LINE* Line) {
  if (Line == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  BOARD_SERIAL_LINE Want = *Line;
  if (Want.BaudRate == 0) {
    Want.BaudRate = KitSerialBaudRate;
  }
  if (Want.ReceiveFifoDepth == 0 || Want.ReceiveFifoDepth >= BOARD_SERIAL_FIFO_DEPTH) {
    Want.ReceiveFifoDepth = BOARD_SERIAL_FIFO_DEPTH;
  } else {
    Want.ReceiveFifoDepth = 1;
  }
  if (Want.Parity == DefaultParity) {
    Want.Parity = NoParity;
  }
  if (Want.DataBits == 0) {
    Want.DataBits = 8;
  }
  if (Want.StopBits == DefaultStopBits) {
    Want.StopBits = OneStopBit;
  }
  const UINT32 Divisor = DivisorFor(Want.BaudRate);
  if (Divisor == 0 || Want.DataBits < 5 || Want.DataBits > 8 || Want.Parity > SpaceParity ||
      Want.StopBits > TwoStopBits || (Want.StopBits == OneFiveStopBits && Want.DataBits != 5) ||
      (Want.StopBits == TwoStopBits && Want.DataBits == 5)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 LineControl = static_cast<UINT32>(Want.DataBits - 5) | ParityBits(Want.Parity) |
                             (Want.StopBits == OneStopBit ? 0 : kLcrLongStop);
  // As at initialisation: the divisor and frame change only while the UART is disabled.
  const UINTN Base = ConsoleBase();
  MmioWrite32(Base + kMdr1, kMdr1Disabled);
  MmioWrite32(Base + kLcr, kLcrDivisorLatch);
  MmioWrite32(Base + kThr, Divisor & 0xFF);
  MmioWrite32(Base + kDlh, Divisor >> 8);
  MmioWrite32(Base + kLcr, LineControl);
  MmioWrite32(Base + kFcr,
              Want.ReceiveFifoDepth == BOARD_SERIAL_FIFO_DEPTH ? kFcrEnableAndClear : kFcrOff);
  MmioWrite32(Base + kMdr1, kMdr1Uart16x);
  *Line = Want;
  return RETURN_SUCCESS;
}

UINT8 EFIAPI BoardSerialPortLineStatus(VOID) {
  return MmioRead8(ConsoleBase() + kLsr);
}

UINT8 EFIAPI BoardSerialPortModemStatus(VOID) {
  return MmioRead8(ConsoleBase() + kMsr);
}

UINT8 EFIAPI BoardSerialPortModemControl(VOID) {
  return static_cast<UINT8>(MmioRead32(ConsoleBase() + kMcr));
}

VOID EFIAPI BoardSerialPortSetModemControl(IN UINT8 Control) {
  MmioWrite32(ConsoleBase() + kMcr, Control);
}

VOID EFIAPI BoardSerialPortPutByte(IN UINT8 Byte) {
  MmioWrite8(ConsoleBase() + kThr, Byte);
}

UINT8 EFIAPI BoardSerialPortGetByte(VOID) {
  return MmioRead8(ConsoleBase() + kThr);
}

} // extern "C"

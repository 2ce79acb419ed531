// UART 3 as a serial-I/O device, so that a terminal driver can make a console of it: the
// protocol and its device path (a vendor hardware node naming the board's UART 3, then the UART
// node of the line settings) on a new handle. The UART is the one the debug console writes to,
// through the same board serial-port library: every driver loaded after this one reprograms it
// to the console's 115200 8N1 and clears its FIFOs, as it does today.
//
// Every wait is bounded by the mode's time-out per character, counted in stalls between looks at
// the line status; a line status that reports an overrun is remembered until a Read reports it.
#include <Uefi.h>

#include <Library/BoardSerialPortLib.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SerialIo.h>

namespace {

constexpr UINT32 kDefaultTimeoutUs = 1000000;
// Between two looks at the line status. The FIFOs hold 64 characters, so looking every 10 us
// loses nothing at any rate the UART runs.
constexpr UINTN kPollUs = 10;

constexpr UINT32 kSettableControl = EFI_SERIAL_DATA_TERMINAL_READY | EFI_SERIAL_REQUEST_TO_SEND |
                                    EFI_SERIAL_HARDWARE_LOOPBACK_ENABLE;
constexpr UINT32 kReportedControl = kSettableControl | EFI_SERIAL_CLEAR_TO_SEND |
                                    EFI_SERIAL_DATA_SET_READY | EFI_SERIAL_RING_INDICATE |
                                    EFI_SERIAL_CARRIER_DETECT | EFI_SERIAL_INPUT_BUFFER_EMPTY |
                                    EFI_SERIAL_OUTPUT_BUFFER_EMPTY;

// Where each control bit lives in UART_MCR and UART_MSR.
struct MODEM_BIT {
  UINT8 Register;
  UINT32 Control;
};
constexpr MODEM_BIT kModemControlBits[] = {
    {BOARD_SERIAL_MCR_DTR, EFI_SERIAL_DATA_TERMINAL_READY},
    {BOARD_SERIAL_MCR_RTS, EFI_SERIAL_REQUEST_TO_SEND},
    {BOARD_SERIAL_MCR_LOOPBACK, EFI_SERIAL_HARDWARE_LOOPBACK_ENABLE},
};
constexpr MODEM_BIT kModemStatusBits[] = {
    {BOARD_SERIAL_MSR_CTS, EFI_SERIAL_CLEAR_TO_SEND},
    {BOARD_SERIAL_MSR_DSR, EFI_SERIAL_DATA_SET_READY},
    {BOARD_SERIAL_MSR_RI, EFI_SERIAL_RING_INDICATE},
    {BOARD_SERIAL_MSR_DCD, EFI_SERIAL_CARRIER_DETECT},
};

struct UART_SERIAL_DEVICE_PATH {
  VENDOR_DEVICE_PATH Vendor;
  UART_DEVICE_PATH Uart;
  EFI_DEVICE_PATH_PROTOCOL End;
};
static_assert(offsetof(UART_SERIAL_DEVICE_PATH, Uart) == 20);
static_assert(offsetof(UART_SERIAL_DEVICE_PATH, End) == 39);

constexpr UINT8 NodeLength(UINTN Size, UINTN Byte) {
  return static_cast<UINT8>(Size >> (8 * Byte));
}

// The board's UART 3 (the console UART), as a vendor hardware node.
constexpr EFI_GUID kUart3VendorGuid = {
    0xEA6A0119, 0xBCA0, 0x4B41, {0x9C, 0x00, 0x67, 0x37, 0x3E, 0x61, 0xAB, 0xE3}};

// As the debug library's constructor leaves the line: 115200 8N1, FIFOs on.
EFI_SERIAL_IO_MODE mMode = {
    kReportedControl, kDefaultTimeoutUs, 115200, BOARD_SERIAL_FIFO_DEPTH, 8, NoParity, OneStopBit,
};

UART_SERIAL_DEVICE_PATH mDevicePath = {
    {{HARDWARE_DEVICE_PATH,
      HW_VENDOR_DP,
      {NodeLength(sizeof(VENDOR_DEVICE_PATH), 0), NodeLength(sizeof(VENDOR_DEVICE_PATH), 1)}},
     kUart3VendorGuid},
    {{MESSAGING_DEVICE_PATH,
      MSG_UART_DP,
      {NodeLength(sizeof(UART_DEVICE_PATH), 0), NodeLength(sizeof(UART_DEVICE_PATH), 1)}},
     0,
     115200,
     8,
     NoParity,
     OneStopBit},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}},
};

EFI_HANDLE mHandle = NULL;
BOOLEAN mOverrun = FALSE;

// Reading the line status clears its overrun flag: every look goes through here so that none is
// missed.
UINT8 LineStatus() {
  const UINT8 Status = BoardSerialPortLineStatus();
  if ((Status & BOARD_SERIAL_LSR_OVERRUN) != 0) {
    mOverrun = TRUE;
  }
  return Status;
}

// Looks at the line status until one of Bits is set or Characters time-outs have passed; FALSE
// on the time-out.
BOOLEAN WaitForLineStatus(UINT8 Bits, UINT32 Characters, OUT UINT8* Status) {
  const UINT64 Limit = static_cast<UINT64>(mMode.Timeout) * Characters;
  for (UINT64 Waited = 0;; Waited += kPollUs) {
    *Status = LineStatus();
    if ((*Status & Bits) != 0) {
      return TRUE;
    }
    if (Waited >= Limit) {
      return FALSE;
    }
    gBS->Stall(kPollUs);
  }
}

// Reprogramming the UART clears its FIFOs: what is still to be sent goes out first.
VOID DrainTransmitter() {
  UINT8 Status;
  WaitForLineStatus(BOARD_SERIAL_LSR_TX_EMPTY, BOARD_SERIAL_FIFO_DEPTH + 1, &Status);
}

BOARD_SERIAL_LINE ModeLine() {
  return {mMode.BaudRate, mMode.ReceiveFifoDepth, static_cast<EFI_PARITY_TYPE>(mMode.Parity),
          static_cast<UINT8>(mMode.DataBits), static_cast<EFI_STOP_BITS_TYPE>(mMode.StopBits)};
}

} // namespace

extern "C" {

EFI_STATUS EFIAPI UartSerialReset([[maybe_unused]] IN EFI_SERIAL_IO_PROTOCOL* This) {
  // The console's set-up (control lines back to DTR and RTS), then the mode's line settings,
  // which the UART took before and so takes again.
  DrainTransmitter();
  SerialPortInitialize();
  BOARD_SERIAL_LINE Line = ModeLine();
  const EFI_STATUS Status = BoardSerialPortSetLine(&Line);
  mOverrun = FALSE;
  return EFI_ERROR(Status) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI UartSerialSetAttributes([[maybe_unused]] IN EFI_SERIAL_IO_PROTOCOL* This,
                                          IN UINT64 BaudRate, IN UINT32 ReceiveFifoDepth,
                                          IN UINT32 Timeout, IN EFI_PARITY_TYPE Parity,
                                          IN UINT8 DataBits, IN EFI_STOP_BITS_TYPE StopBits) {
  BOARD_SERIAL_LINE Line = {BaudRate, ReceiveFifoDepth, Parity, DataBits, StopBits};
  DrainTransmitter();
  const EFI_STATUS Status = BoardSerialPortSetLine(&Line);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  mMode.Timeout = Timeout == 0 ? kDefaultTimeoutUs : Timeout;
  mMode.BaudRate = Line.BaudRate;
  mMode.ReceiveFifoDepth = Line.ReceiveFifoDepth;
  mMode.Parity = Line.Parity;
  mMode.DataBits = Line.DataBits;
  mMode.StopBits = Line.StopBits;

  // The device path names the line settings: a change is published on the handle.
  UART_DEVICE_PATH& Node = mDevicePath.Uart;
  if (Node.BaudRate == Line.BaudRate && Node.DataBits == Line.DataBits &&
      Node.Parity == Line.Parity && Node.StopBits == Line.StopBits) {
    return EFI_SUCCESS;
  }
  Node.BaudRate = Line.BaudRate;
  Node.DataBits = Line.DataBits;
  Node.Parity = static_cast<UINT8>(Line.Parity);
  Node.StopBits = static_cast<UINT8>(Line.StopBits);
  if (mHandle == NULL) {
    return EFI_SUCCESS;
  }
  return gBS->ReinstallProtocolInterface(
      mHandle, const_cast<EFI_GUID*>(&gEfiDevicePathProtocolGuid), &mDevicePath, &mDevicePath);
}

EFI_STATUS EFIAPI UartSerialSetControl([[maybe_unused]] IN EFI_SERIAL_IO_PROTOCOL* This,
                                       IN UINT32 Control) {
  // Neither flow control (the board wires no handshake lines to UART 3) nor a loopback of the
  // driver's own.
  if ((Control & ~kSettableControl) != 0) {
    return EFI_UNSUPPORTED;
  }
  UINT8 Modem = BoardSerialPortModemControl();
  for (const MODEM_BIT& Map : kModemControlBits) {
    Modem = static_cast<UINT8>((Control & Map.Control) != 0 ? Modem | Map.Register
                                                            : Modem & ~Map.Register);
  }
  BoardSerialPortSetModemControl(Modem);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UartSerialGetControl([[maybe_unused]] IN EFI_SERIAL_IO_PROTOCOL* This,
                                       OUT UINT32* Control) {
  if (Control == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 Modem = BoardSerialPortModemControl();
  const UINT8 ModemStatus = BoardSerialPortModemStatus();
  const UINT8 Line = LineStatus();
  UINT32 Bits = 0;
  for (const MODEM_BIT& Map : kModemControlBits) {
    if ((Modem & Map.Register) != 0) {
      Bits |= Map.Control;
    }
  }
  for (const MODEM_BIT& Map : kModemStatusBits) {
    if ((ModemStatus & Map.Register) != 0) {
      Bits |= Map.Control;
    }
  }
  if ((Line & BOARD_SERIAL_LSR_DATA_READY) == 0) {
    Bits |= EFI_SERIAL_INPUT_BUFFER_EMPTY;
  }
  if ((Line & BOARD_SERIAL_LSR_THR_EMPTY) != 0) {
    Bits |= EFI_SERIAL_OUTPUT_BUFFER_EMPTY;
  }
  *Control = Bits;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UartSerialWrite([[maybe_unused]] IN EFI_SERIAL_IO_PROTOCOL* This,
                                  IN OUT UINTN* BufferSize, IN VOID* Buffer) {
  if (BufferSize == NULL || (*BufferSize != 0 && Buffer == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8* Bytes = static_cast<const UINT8*>(Buffer);
  // An empty transmit FIFO takes a FIFO's worth without another look; without FIFOs, one byte.
  const UINT32 Room = mMode.ReceiveFifoDepth == 1 ? 1 : BOARD_SERIAL_FIFO_DEPTH;
  UINTN Sent = 0;
  UINT32 Queued = 1;
  while (Sent < *BufferSize) {
    UINT8 Status;
    if (!WaitForLineStatus(BOARD_SERIAL_LSR_THR_EMPTY, Queued, &Status)) {
      *BufferSize = Sent;
      return EFI_TIMEOUT;
    }
    for (Queued = 0; Queued < Room && Sent < *BufferSize; ++Queued) {
      BoardSerialPortPutByte(Bytes[Sent++]);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UartSerialRead([[maybe_unused]] IN EFI_SERIAL_IO_PROTOCOL* This,
                                 IN OUT UINTN* BufferSize, OUT VOID* Buffer) {
  if (BufferSize == NULL || (*BufferSize != 0 && Buffer == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8* Bytes = static_cast<UINT8*>(Buffer);
  UINTN Got = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  while (Got < *BufferSize) {
    UINT8 Line;
    const BOOLEAN Ready = WaitForLineStatus(BOARD_SERIAL_LSR_DATA_READY, 1, &Line);
    // Characters were lost behind a full FIFO: said now, the FIFO's own are there next time.
    if (mOverrun) {
      mOverrun = FALSE;
      Status = EFI_TIMEOUT;
      break;
    }
    if (!Ready) {
      Status = EFI_TIMEOUT;
      break;
    }
    const UINT8 Byte = BoardSerialPortGetByte();
    // The error bits describe the character at the head of the FIFO, the one just taken.
    if ((Line & (BOARD_SERIAL_LSR_PARITY_ERROR | BOARD_SERIAL_LSR_FRAMING_ERROR |
                 BOARD_SERIAL_LSR_BREAK)) != 0) {
      Status = EFI_DEVICE_ERROR;
      break;
    }
    Bytes[Got++] = Byte;
  }
  *BufferSize = Got;
  return Status;
}

} // extern "C"

namespace {

EFI_SERIAL_IO_PROTOCOL mSerialIo = {
    EFI_SERIAL_IO_PROTOCOL_REVISION,
    UartSerialReset,
    UartSerialSetAttributes,
    UartSerialSetControl,
    UartSerialGetControl,
    UartSerialWrite,
    UartSerialRead,
    &mMode,
};

} // namespace

extern "C" EFI_STATUS EFIAPI UartSerialInitialize(
    [[maybe_unused]] IN EFI_HANDLE ImageHandle, [[maybe_unused]] IN EFI_SYSTEM_TABLE* SystemTable) {
  // The debug library's constructor has set the line up as mMode describes it.
  EFI_HANDLE Handle = NULL;
  const EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
      &Handle, const_cast<EFI_GUID*>(&gEfiSerialIoProtocolGuid), &mSerialIo,
      const_cast<EFI_GUID*>(&gEfiDevicePathProtocolGuid), &mDevicePath, NULL);
  ASSERT_EFI_ERROR(Status);
  mHandle = Handle;
  return Status;
}

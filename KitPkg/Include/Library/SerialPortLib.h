// The serial-port interface the debug library writes through; the board provides it.
#pragma once

#include <Protocol/SerialIo.h>

constexpr RETURN_STATUS RETURN_SUCCESS = 0;

extern "C" {
RETURN_STATUS EFIAPI SerialPortInitialize(VOID);
// Returns NumberOfBytes once every byte is with the transmitter (0 for a null buffer).
UINTN EFIAPI SerialPortWrite(IN UINT8* Buffer, IN UINTN NumberOfBytes);
// Returns NumberOfBytes once that many have arrived (0 for a null buffer).
UINTN EFIAPI SerialPortRead(OUT UINT8* Buffer, IN UINTN NumberOfBytes);
BOOLEAN EFIAPI SerialPortPoll(VOID);
RETURN_STATUS EFIAPI SerialPortSetControl(IN UINT32 Control);
RETURN_STATUS EFIAPI SerialPortGetControl(OUT UINT32* Control);
// The console's line settings are fixed by the build; a request for others changes nothing.
RETURN_STATUS EFIAPI SerialPortSetAttributes(IN UINT64 BaudRate, IN UINT32 ReceiveFifoDepth,
                                             IN UINT32 Timeout, IN EFI_PARITY_TYPE Parity,
                                             IN UINT8 DataBits, IN EFI_STOP_BITS_TYPE StopBits);
}

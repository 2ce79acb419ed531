#pragma once

#include <Uefi/UefiBaseType.h>

enum EFI_PARITY_TYPE : UINT32 { DefaultParity, NoParity, EvenParity, OddParity, MarkParity, SpaceParity };
enum EFI_STOP_BITS_TYPE : UINT32 { DefaultStopBits, OneStopBit, OneFiveStopBits, TwoStopBits };

constexpr UINT32 EFI_SERIAL_OUTPUT_BUFFER_EMPTY = 0x0200;
constexpr UINT32 EFI_SERIAL_INPUT_BUFFER_EMPTY = 0x0100;

extern "C" {
RETURN_STATUS EFIAPI SerialPortInitialize(VOID);
UINTN EFIAPI SerialPortWrite(IN UINT8* Buffer, IN UINTN NumberOfBytes);
UINTN EFIAPI SerialPortRead(OUT UINT8* Buffer, IN UINTN NumberOfBytes);
BOOLEAN EFIAPI SerialPortPoll(VOID);
RETURN_STATUS EFIAPI SerialPortSetControl(IN UINT32 Control);
RETURN_STATUS EFIAPI SerialPortGetControl(OUT UINT32* Control);
RETURN_STATUS EFIAPI SerialPortSetAttributes(IN OUT UINT64* BaudRate,
                                             IN OUT UINT32* ReceiveFifoDepth,
                                             IN OUT UINT32* Timeout, IN OUT EFI_PARITY_TYPE* Parity,
                                             IN OUT UINT8* DataBits,
                                             IN OUT EFI_STOP_BITS_TYPE* StopBits);
}

// The console UART beyond the kit's serial-port interface, for the serial-I/O driver: line
// settings programmed on request, and the status, modem and data registers one access at a time
// (the driver owns the waiting and its time-outs). The six drivers that only write diagnostics
// use none of this.
#pragma once

#include <Library/SerialPortLib.h>

// UART_LSR.
constexpr UINT8 BOARD_SERIAL_LSR_DATA_READY = 0x01;
constexpr UINT8 BOARD_SERIAL_LSR_OVERRUN = 0x02;
constexpr UINT8 BOARD_SERIAL_LSR_PARITY_ERROR = 0x04;
constexpr UINT8 BOARD_SERIAL_LSR_FRAMING_ERROR = 0x08;
constexpr UINT8 BOARD_SERIAL_LSR_BREAK = 0x10;
constexpr UINT8 BOARD_SERIAL_LSR_THR_EMPTY = 0x20;
constexpr UINT8 BOARD_SERIAL_LSR_TX_EMPTY = 0x40;
// UART_MSR.
constexpr UINT8 BOARD_SERIAL_MSR_CTS = 0x10;
constexpr UINT8 BOARD_SERIAL_MSR_DSR = 0x20;
constexpr UINT8 BOARD_SERIAL_MSR_RI = 0x40;
constexpr UINT8 BOARD_SERIAL_MSR_DCD = 0x80;
// UART_MCR.
constexpr UINT8 BOARD_SERIAL_MCR_DTR = 0x01;
constexpr UINT8 BOARD_SERIAL_MCR_RTS = 0x02;
constexpr UINT8 BOARD_SERIAL_MCR_LOOPBACK = 0x10;

// Bytes each of the UART's FIFOs holds; with the FIFOs off, one.
constexpr UINT32 BOARD_SERIAL_FIFO_DEPTH = 64;

struct BOARD_SERIAL_LINE {
  UINT64 BaudRate;
  UINT32 ReceiveFifoDepth;
  EFI_PARITY_TYPE Parity;
  UINT8 DataBits;
  EFI_STOP_BITS_TYPE StopBits;
};

extern "C" {
// Replaces the defaults in Line (0, DefaultParity, DefaultStopBits: the console's 115200 baud,
// 8N1, FIFOs on) and the FIFO depth by the one the UART gives (1 or 64, the largest not above
// the request), then programs the UART to it. EFI_INVALID_PARAMETER, with nothing programmed,
// for a rate no divisor gives within 3 %, 5 to 8 data bits missed, or a stop-bit count the
// frame cannot have (1.5 only with 5 data bits, 2 only with 6 to 8).
RETURN_STATUS EFIAPI BoardSerialPortSetLine(IN OUT BOARD_SERIAL_LINE* Line);
UINT8 EFIAPI BoardSerialPortLineStatus(VOID);
UINT8 EFIAPI BoardSerialPortModemStatus(VOID);
UINT8 EFIAPI BoardSerialPortModemControl(VOID);
VOID EFIAPI BoardSerialPortSetModemControl(IN UINT8 Control);
// One byte into the transmitter, without waiting: the caller has seen room for it.
VOID EFIAPI BoardSerialPortPutByte(IN UINT8 Byte);
// The oldest received byte; the caller has seen data ready.
UINT8 EFIAPI BoardSerialPortGetByte(VOID);
}

// EFI_SERIAL_IO_PROTOCOL (revision 1.0): a byte stream over a serial device with its line
// settings in the Mode record, as a terminal driver consumes it. Also the UART messaging node of
// a serial device's path and the device-path protocol's GUID.
#pragma once

#include <Uefi.h>

inline constexpr EFI_GUID gEfiSerialIoProtocolGuid = {
    0xBB25CF6F, 0xF1D4, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0xFD}};
inline constexpr EFI_GUID gEfiDevicePathProtocolGuid = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

constexpr UINT32 EFI_SERIAL_IO_PROTOCOL_REVISION = 0x00010000;

enum EFI_PARITY_TYPE : UINT32 {
  DefaultParity,
  NoParity,
  EvenParity,
  OddParity,
  MarkParity,
  SpaceParity
};
enum EFI_STOP_BITS_TYPE : UINT32 { DefaultStopBits, OneStopBit, OneFiveStopBits, TwoStopBits };

// Control bits: the first two and the loopback and flow-control enables are set through
// SetControl; all are reported by GetControl.
constexpr UINT32 EFI_SERIAL_DATA_TERMINAL_READY = 0x0001;
constexpr UINT32 EFI_SERIAL_REQUEST_TO_SEND = 0x0002;
constexpr UINT32 EFI_SERIAL_CLEAR_TO_SEND = 0x0010;
constexpr UINT32 EFI_SERIAL_DATA_SET_READY = 0x0020;
constexpr UINT32 EFI_SERIAL_RING_INDICATE = 0x0040;
constexpr UINT32 EFI_SERIAL_CARRIER_DETECT = 0x0080;
constexpr UINT32 EFI_SERIAL_INPUT_BUFFER_EMPTY = 0x0100;
constexpr UINT32 EFI_SERIAL_OUTPUT_BUFFER_EMPTY = 0x0200;
constexpr UINT32 EFI_SERIAL_HARDWARE_LOOPBACK_ENABLE = 0x1000;
constexpr UINT32 EFI_SERIAL_SOFTWARE_LOOPBACK_ENABLE = 0x2000;
constexpr UINT32 EFI_SERIAL_HARDWARE_FLOW_CONTROL_ENABLE = 0x4000;

// The device's state. Timeout is per character, in microseconds.
struct EFI_SERIAL_IO_MODE {
  UINT32 ControlMask;
  UINT32 Timeout;
  UINT64 BaudRate;
  UINT32 ReceiveFifoDepth;
  UINT32 DataBits;
  UINT32 Parity;
  UINT32 StopBits;
};

struct EFI_SERIAL_IO_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_SERIAL_RESET)(IN EFI_SERIAL_IO_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_SERIAL_SET_ATTRIBUTES)(IN EFI_SERIAL_IO_PROTOCOL* This,
                                                      IN UINT64 BaudRate,
                                                      IN UINT32 ReceiveFifoDepth, IN UINT32 Timeout,
                                                      IN EFI_PARITY_TYPE Parity, IN UINT8 DataBits,
                                                      IN EFI_STOP_BITS_TYPE StopBits);
typedef EFI_STATUS(EFIAPI* EFI_SERIAL_SET_CONTROL_BITS)(IN EFI_SERIAL_IO_PROTOCOL* This,
                                                        IN UINT32 Control);
typedef EFI_STATUS(EFIAPI* EFI_SERIAL_GET_CONTROL_BITS)(IN EFI_SERIAL_IO_PROTOCOL* This,
                                                        OUT UINT32* Control);
typedef EFI_STATUS(EFIAPI* EFI_SERIAL_WRITE)(IN EFI_SERIAL_IO_PROTOCOL* This,
                                             IN OUT UINTN* BufferSize, IN VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_SERIAL_READ)(IN EFI_SERIAL_IO_PROTOCOL* This,
                                            IN OUT UINTN* BufferSize, OUT VOID* Buffer);

struct EFI_SERIAL_IO_PROTOCOL {
  UINT32 Revision;
  EFI_SERIAL_RESET Reset;
  EFI_SERIAL_SET_ATTRIBUTES SetAttributes;
  EFI_SERIAL_SET_CONTROL_BITS SetControl;
  EFI_SERIAL_GET_CONTROL_BITS GetControl;
  EFI_SERIAL_WRITE Write;
  EFI_SERIAL_READ Read;
  EFI_SERIAL_IO_MODE* Mode;
};

// Member numbers, as callers index the function pointers after Revision.
enum EFI_SERIAL_IO_SLOT : UINT32 {
  SerialIoSlotReset = 0,
  SerialIoSlotSetAttributes = 1,
  SerialIoSlotSetControl = 2,
  SerialIoSlotGetControl = 3,
  SerialIoSlotWrite = 4,
  SerialIoSlotRead = 5,
  SerialIoSlotMode = 6,
};

constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
constexpr UINT8 MSG_UART_DP = 0x0E;

// The UART node: 19 bytes, so its members lie unaligned in a path.
#pragma pack(push, 1)
struct UART_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 BaudRate;
  UINT8 DataBits;
  UINT8 Parity;   // EFI_PARITY_TYPE
  UINT8 StopBits; // EFI_STOP_BITS_TYPE
};
#pragma pack(pop)

static_assert(sizeof(EFI_PARITY_TYPE) == 4 && sizeof(EFI_STOP_BITS_TYPE) == 4);
static_assert(sizeof(UART_DEVICE_PATH) == 19);
static_assert(offsetof(UART_DEVICE_PATH, BaudRate) == 8);
static_assert(offsetof(UART_DEVICE_PATH, StopBits) == 18);
static_assert(sizeof(EFI_SERIAL_IO_MODE) == 32);
static_assert(offsetof(EFI_SERIAL_IO_MODE, BaudRate) == 8);
static_assert(offsetof(EFI_SERIAL_IO_PROTOCOL, Reset) == sizeof(VOID*));
static_assert(offsetof(EFI_SERIAL_IO_PROTOCOL, Read) == (1 + SerialIoSlotRead) * sizeof(VOID*));
static_assert(offsetof(EFI_SERIAL_IO_PROTOCOL, Mode) == (1 + SerialIoSlotMode) * sizeof(VOID*));
#if defined(__arm__)
static_assert(sizeof(EFI_SERIAL_IO_PROTOCOL) == 32);
#endif

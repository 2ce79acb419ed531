// EFI_SMBUS_HC_PROTOCOL, the Platform Initialization SMBus host-controller interface, with the
// argument types as published.
#pragma once

#include <Uefi.h>

// Describes the table through which a driver talks to devices on an SMBus. Execute runs one
// transaction, with EFI_SMBUS_OPERATION choosing its form; ArpDevice and GetArpMap deal in pairs
// of slave address and UDID, and Notify takes a callback that later gets an address and a data
// word. The table has no revision field, so the first function pointer sits at offset 0.
inline constexpr EFI_GUID gEfiSmbusHcProtocolGuid = {
    0xE49D33ED, 0x513D, 0x4634, {0xB6, 0x98, 0x6F, 0x55, 0xAA, 0x75, 0x1C, 0x1B}};

// A word whose low 7 bits are the slave address; passed by value like a UINTN.
struct EFI_SMBUS_DEVICE_ADDRESS {
  // Holds 0 to 127, the address without the read/write bit. An address already shifted left loses
  // its top bit: 0x50 fits, but 0xA0 is stored as 0x20.
  UINTN SmbusDeviceAddress : 7;
};

typedef UINTN EFI_SMBUS_DEVICE_COMMAND;

// The fixed underlying type keeps the argument at 4 bytes, and the explicit numbers are what the
// host controller receives, so they must not be renumbered.
enum EFI_SMBUS_OPERATION : UINT32 {
  EfiSmbusQuickRead = 0,
  EfiSmbusQuickWrite = 1,
  EfiSmbusReceiveByte = 2,
  EfiSmbusSendByte = 3,
  EfiSmbusReadByte = 4,
  EfiSmbusWriteByte = 5,
  EfiSmbusReadWord = 6,
  EfiSmbusWriteWord = 7,
  EfiSmbusReadBlock = 8,
  EfiSmbusWriteBlock = 9,
  EfiSmbusProcessCall = 10,
  EfiSmbusBWBRProcessCall = 11,
};

// The members pack without padding: 4 + 5 * 2 + 2 * 1 = 16 bytes.
struct EFI_SMBUS_UDID {
  UINT32 VendorSpecificId;
  UINT16 SubsystemDeviceId;
  UINT16 SubsystemVendorId;
  UINT16 Interface;
  UINT16 DeviceId;
  UINT16 VendorId;
  UINT8 VendorRevision;
  UINT8 DeviceCapabilities;
};

struct EFI_SMBUS_DEVICE_MAP {
  EFI_SMBUS_DEVICE_ADDRESS SmbusDeviceAddress;
  EFI_SMBUS_UDID SmbusDeviceUdid;
};

struct EFI_SMBUS_HC_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_SMBUS_NOTIFY_FUNCTION)(IN EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                                                      IN UINTN Data);

// Length and Buffer are both in and out, so Length must point to a writable variable even for a
// write.
typedef EFI_STATUS(EFIAPI* EFI_SMBUS_HC_EXECUTE_OPERATION)(
    IN CONST EFI_SMBUS_HC_PROTOCOL* This, IN EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
    IN EFI_SMBUS_DEVICE_COMMAND Command, IN EFI_SMBUS_OPERATION Operation, IN BOOLEAN PecCheck,
    IN OUT UINTN* Length, IN OUT VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_SMBUS_HC_PROTOCOL_ARP_DEVICE)(
    IN CONST EFI_SMBUS_HC_PROTOCOL* This, IN BOOLEAN ArpAll, IN EFI_SMBUS_UDID* SmbusUdid OPTIONAL,
    IN OUT EFI_SMBUS_DEVICE_ADDRESS* SlaveAddress OPTIONAL);
// The map is handed back through a pointer to the caller's pointer, so the caller supplies the
// pointer variable and not an array of entries.
typedef EFI_STATUS(EFIAPI* EFI_SMBUS_HC_PROTOCOL_GET_ARP_MAP)(
    IN CONST EFI_SMBUS_HC_PROTOCOL* This, IN OUT UINTN* Length,
    IN OUT EFI_SMBUS_DEVICE_MAP** SmbusDeviceMap);
typedef EFI_STATUS(EFIAPI* EFI_SMBUS_HC_PROTOCOL_NOTIFY)(
    IN CONST EFI_SMBUS_HC_PROTOCOL* This, IN EFI_SMBUS_DEVICE_ADDRESS SlaveAddress, IN UINTN Data,
    IN EFI_SMBUS_NOTIFY_FUNCTION NotifyFunction);

struct EFI_SMBUS_HC_PROTOCOL {
  EFI_SMBUS_HC_EXECUTE_OPERATION Execute;
  EFI_SMBUS_HC_PROTOCOL_ARP_DEVICE ArpDevice;
  EFI_SMBUS_HC_PROTOCOL_GET_ARP_MAP GetArpMap;
  EFI_SMBUS_HC_PROTOCOL_NOTIFY Notify;
};

// Member numbers, for callers that reach the table by slot.
enum EFI_SMBUS_HC_SLOT : UINT32 {
  SmbusHcSlotExecute = 0,
  SmbusHcSlotArpDevice = 1,
  SmbusHcSlotGetArpMap = 2,
  SmbusHcSlotNotify = 3,
  // Not a callable slot: it is one past the last, and the size assertion uses it to catch a member
  // added without a number.
  SmbusHcSlotCount = 4,
};

static_assert(sizeof(EFI_SMBUS_DEVICE_ADDRESS) == sizeof(UINTN));
static_assert(sizeof(EFI_SMBUS_OPERATION) == 4);
static_assert(sizeof(EFI_SMBUS_UDID) == 16);
static_assert(offsetof(EFI_SMBUS_HC_PROTOCOL, Notify) == SmbusHcSlotNotify * sizeof(VOID*));
static_assert(sizeof(EFI_SMBUS_HC_PROTOCOL) == SmbusHcSlotCount * sizeof(VOID*));
#if defined(__arm__)
static_assert(sizeof(EFI_SMBUS_DEVICE_ADDRESS) == 4);
// A 4-byte address word and the 16-byte UDID make each map entry 20 bytes, which is the stride
// when walking the array.
static_assert(sizeof(EFI_SMBUS_DEVICE_MAP) == 20);
static_assert(offsetof(EFI_SMBUS_DEVICE_MAP, SmbusDeviceUdid) == 4);
static_assert(sizeof(EFI_SMBUS_HC_PROTOCOL) == 16);
#endif

// The UEFI system table, boot services and runtime services in their standard layout, so that
// every slot lands where a firmware core puts it.
#pragma once

#include <Uefi/UefiBaseType.h>

// Lays out the tables through which a driver reaches the firmware. The core calls an entry point
// of type EFI_IMAGE_ENTRY_POINT with the image handle and the system table, whose BootServices and
// RuntimeServices pointers lead to the service tables; the driver then calls through their
// function pointers. A service is found by its offset alone, so member order and width are the
// contract. The assertions at the end check that contract for 32-bit ARM.
enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress };

// The values are implicit and follow the order of the names, so EfiBootServicesData is 4 and
// EfiConventionalMemory is 7. Inserting a name in the middle would change the memory type
// requested from the core.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
};

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };

constexpr UINT64 EFI_MEMORY_UC = 0x1;

// 8 + 4 * 4 = 24 bytes, a multiple of 8, so the first pointer after it lands at 24 with either
// pointer width.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};

// Starts each node of a device path. Length is the size of the whole node including these 4 bytes,
// low byte first; a 19-byte node stores 0x13, 0x00. Two separate bytes keep the header free of
// alignment needs, as nodes follow one another without padding.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};

// Returns the previous level, which the caller keeps and passes to RestoreTPL; nested raises must
// be undone in reverse order.
typedef EFI_TPL(EFIAPI* EFI_RAISE_TPL)(IN EFI_TPL NewTpl);
typedef VOID(EFIAPI* EFI_RESTORE_TPL)(IN EFI_TPL OldTpl);
// Pages counts 4096-byte pages, not bytes. Memory is read as well as written: it holds the upper
// limit for AllocateMaxAddress and the wanted address for AllocateAddress, so it must be set
// before those calls.
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_PAGES)(IN EFI_ALLOCATE_TYPE Type,
                                               IN EFI_MEMORY_TYPE MemoryType, IN UINTN Pages,
                                               IN OUT EFI_PHYSICAL_ADDRESS* Memory);
typedef EFI_STATUS(EFIAPI* EFI_FREE_PAGES)(IN EFI_PHYSICAL_ADDRESS Memory, IN UINTN Pages);
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_POOL)(IN EFI_MEMORY_TYPE PoolType, IN UINTN Size,
                                              OUT VOID** Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FREE_POOL)(IN VOID* Buffer);
// Handle points to a handle variable. If that variable is null, the core creates a new handle and
// stores it there, so an uninitialised variable must not be passed.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_PROTOCOL_INTERFACE)(IN OUT EFI_HANDLE* Handle,
                                                           IN EFI_GUID* Protocol,
                                                           IN EFI_INTERFACE_TYPE InterfaceType,
                                                           IN VOID* Interface);
typedef EFI_STATUS(EFIAPI* EFI_REINSTALL_PROTOCOL_INTERFACE)(IN EFI_HANDLE Handle,
                                                             IN EFI_GUID* Protocol,
                                                             IN VOID* OldInterface,
                                                             IN VOID* NewInterface);
typedef EFI_STATUS(EFIAPI* EFI_HANDLE_PROTOCOL)(IN EFI_HANDLE Handle, IN EFI_GUID* Protocol,
                                                OUT VOID** Interface);
typedef EFI_STATUS(EFIAPI* EFI_STALL)(IN UINTN Microseconds);
// Yields one matching instance without saying which handle it is on; HandleProtocol is the call
// for a particular handle.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_PROTOCOL)(IN EFI_GUID* Protocol,
                                                IN VOID* Registration OPTIONAL,
                                                OUT VOID** Interface);
// The variable arguments are pairs of GUID pointer and interface pointer, closed by a null
// pointer. The compiler can't check them, and the terminator must be pointer-sized, or a 64-bit
// host may read garbage in its upper half.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(IN OUT EFI_HANDLE* Handle,
                                                                     ...);
typedef VOID(EFIAPI* EFI_COPY_MEM)(IN VOID* Destination, IN VOID* Source, IN UINTN Length);
// Size comes before Value, the reverse of memset; swapping them compiles without an error.
typedef VOID(EFIAPI* EFI_SET_MEM)(IN VOID* Buffer, IN UINTN Size, IN UINT8 Value);
// Slots no driver calls keep their place in the table with an opaque type.
typedef VOID(EFIAPI* EFI_UNUSED_SERVICE)(VOID);

// After the 24-byte header come 44 pointer-sized slots. Giving an opaque slot its real function
// type is harmless to the layout, but removing or reordering one shifts the slots behind it and
// makes calls land in the wrong service.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_UNUSED_SERVICE GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_UNUSED_SERVICE CreateEvent;
  EFI_UNUSED_SERVICE SetTimer;
  EFI_UNUSED_SERVICE WaitForEvent;
  EFI_UNUSED_SERVICE SignalEvent;
  EFI_UNUSED_SERVICE CloseEvent;
  EFI_UNUSED_SERVICE CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
  EFI_UNUSED_SERVICE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Holds slot 17. Without it, the services from RegisterProtocolNotify onward would each sit one
  // pointer too early.
  VOID* Reserved;
  EFI_UNUSED_SERVICE RegisterProtocolNotify;
  EFI_UNUSED_SERVICE LocateHandle;
  EFI_UNUSED_SERVICE LocateDevicePath;
  EFI_UNUSED_SERVICE InstallConfigurationTable;
  EFI_UNUSED_SERVICE LoadImage;
  EFI_UNUSED_SERVICE StartImage;
  EFI_UNUSED_SERVICE Exit;
  EFI_UNUSED_SERVICE UnloadImage;
  EFI_UNUSED_SERVICE ExitBootServices;
  EFI_UNUSED_SERVICE GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_UNUSED_SERVICE SetWatchdogTimer;
  EFI_UNUSED_SERVICE ConnectController;
  EFI_UNUSED_SERVICE DisconnectController;
  EFI_UNUSED_SERVICE OpenProtocol;
  EFI_UNUSED_SERVICE CloseProtocol;
  EFI_UNUSED_SERVICE OpenProtocolInformation;
  EFI_UNUSED_SERVICE ProtocolsPerHandle;
  EFI_UNUSED_SERVICE LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE UninstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE CalculateCrc32;
  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  EFI_UNUSED_SERVICE CreateEventEx;
};

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Reserves the 14 service pointers as one opaque block, which keeps the table's size right
  // without naming them.
  EFI_UNUSED_SERVICE Services[14];
};

// Entries form an array of NumberOfTableEntries elements, found by comparing VendorGuid. The
// stride is 16 + 4 = 20 bytes on ARM and 24 with 8-byte pointers.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID* VendorTable;
};

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  // With 8-byte pointers, 4 bytes of padding follow this field; on ARM the next handle comes
  // directly after it, at offset 32.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  VOID* ConOut;
  EFI_HANDLE StandardErrorHandle;
  VOID* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};

typedef EFI_STATUS(EFIAPI* EFI_IMAGE_ENTRY_POINT)(IN EFI_HANDLE ImageHandle,
                                                  IN EFI_SYSTEM_TABLE* SystemTable);

static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

#if defined(__arm__)
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
// 24 + 176 = 200 bytes. The terms below follow the same pattern, header plus slot number times 4,
// so a failing one names the first checked service that moved.
static_assert(sizeof(EFI_BOOT_SERVICES) == 24 + 44 * 4);
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 24 + 5 * 4);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 24 + 13 * 4);
static_assert(offsetof(EFI_BOOT_SERVICES, ReinstallProtocolInterface) == 24 + 14 * 4);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 24 + 16 * 4);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 24 + 28 * 4);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 24 + 37 * 4);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 24 + 38 * 4);
static_assert(offsetof(EFI_BOOT_SERVICES, CopyMem) == 24 + 41 * 4);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 24 + 14 * 4);
// 24 bytes of header and eight 4-byte members come first: 24 + 32 = 56.
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72);
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);
#endif

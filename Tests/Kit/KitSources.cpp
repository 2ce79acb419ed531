// The kit and board libraries as an image's host build compiles them, with the images' build
// settings, linked into this suite so that each library can be driven directly.
#define KIT_HOST_BUILD 1
#define KIT_DEBUG_PROPERTY_MASK 0x2F
#define KIT_DEBUG_PRINT_ERROR_LEVEL 0x8000000F
#define KIT_SERIAL_UART 3
#define KIT_SERIAL_BAUD_RATE 115200

#include "../../KitPkg/Library/BaseLib/BaseLib.cpp"
#include "../../KitPkg/Library/BaseMemoryLib/BaseMemoryLib.cpp"
#include "../../KitPkg/Library/DebugLib/DebugLib.cpp"
#include "../../KitPkg/Library/DevicePathLib/DevicePathLib.cpp"
#include "../../KitPkg/Library/DmaLib/DmaLib.cpp"
#include "../../KitPkg/Library/DxeServicesTableLib/DxeServicesTableLib.cpp"
#include "../../KitPkg/Library/IoLib/IoLib.cpp"
#include "../../KitPkg/Library/MemoryAllocationLib/MemoryAllocationLib.cpp"
#include "../../KitPkg/Library/PrintLib/PrintLib.cpp"
#include "../../KitPkg/Library/UefiBootServicesTableLib/UefiBootServicesTableLib.cpp"
#include "../../KitPkg/Library/UefiLib/UefiLib.cpp"
#include "../../KitPkg/Library/UefiRuntimeServicesTableLib/UefiRuntimeServicesTableLib.cpp"
#include "../../KitPkg/Library/UncachedMemoryAllocationLib/UncachedMemoryAllocationLib.cpp"
#include "../../BoardPkg/Library/BoardSerialPortLib/BoardSerialPortLib.cpp"
#include "../../BoardPkg/Library/OmapLib/OmapLib.cpp"

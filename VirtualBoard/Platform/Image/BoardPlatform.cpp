// The board's platform driver, the first driver of the firmware platform's volume. It stands for
// the code a board port links into its platform drivers: its entry hands the image handle and
// the system table to the board's platform layer, whose entry sits at a fixed address of the
// board's memory map as a boot ROM's would. Everything the platform supplies is done there.
using EfiStatus = unsigned;
using EfiHandle = void*;
using PlatformEntry = EfiStatus (*)(EfiHandle, void*);

// Firmware::PlatformEntry on the board (VirtualBoard/Platform/Firmware.h), with the Thumb bit.
constexpr unsigned long kPlatformEntry = 0x0FD00001;

// Where a debugger stopped in the platform finds the firmware's tables.
void* volatile mSystemTable;

extern "C" EfiStatus _ModuleEntryPoint(EfiHandle imageHandle, void* systemTable) {
  mSystemTable = systemTable;
  return reinterpret_cast<PlatformEntry>(kPlatformEntry)(imageHandle, systemTable);
}

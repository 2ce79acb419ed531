// The tests' own numbering of the interfaces the images meet: the member numbers of each
// function table and the operation codes members take, as the UEFI and PI definitions give them.
// They are written here, not taken from the firmware's headers, so that a table or an encoding
// the firmware's headers get wrong shows.
#pragma once

#include <cstdint>

namespace vb::test {

// The boot-services table, member by member after its header.
struct BootService {
  static constexpr unsigned RaiseTpl = 0, RestoreTpl = 1, AllocatePages = 2, FreePages = 3,
                            GetMemoryMap = 4, AllocatePool = 5, FreePool = 6, CreateEvent = 7,
                            InstallProtocolInterface = 13, HandleProtocol = 16, UnloadImage = 25,
                            Stall = 28, LocateProtocol = 37, InstallMultipleProtocolInterfaces = 38,
                            CopyMem = 41, SetMem = 42, CreateEventEx = 43, Count = 44;
};

// EFI_MEMORY_TYPE and EFI_ALLOCATE_TYPE values the tests pass.
struct MemoryType {
  static constexpr uint32_t BootServicesData = 4, ConventionalMemory = 7;
};
struct AllocateType {
  static constexpr uint32_t AnyPages = 0, MaxAddress = 1, Address = 2, MaxAllocateType = 3;
};

// EFI_HARDWARE_INTERRUPT_PROTOCOL.
struct InterruptMember {
  static constexpr unsigned Register = 0, Enable = 1, Disable = 2, GetState = 3, EndOfInterrupt = 4;
};

// EMBEDDED_GPIO.
struct GpioMember {
  static constexpr unsigned Get = 0, Set = 1, GetMode = 2, SetPull = 3, Count = 4;
};
struct GpioMode {
  static constexpr uint32_t Input = 0x00, Output0 = 0x0E, Output1 = 0x0F;
};
struct GpioPull {
  static constexpr uint32_t None = 0, Up = 1, Down = 2;
};

// EFI_SMBUS_HC_PROTOCOL, and the EFI_SMBUS_OPERATION codes of Execute.
struct SmbusMember {
  static constexpr unsigned Execute = 0, ArpDevice = 1, GetArpMap = 2, Notify = 3;
};
struct SmbusOperation {
  static constexpr uint64_t QuickRead = 0, QuickWrite = 1, ReceiveByte = 2, SendByte = 3,
                            ReadByte = 4, WriteByte = 5, ReadWord = 6, WriteWord = 7, ReadBlock = 8,
                            WriteBlock = 9, ProcessCall = 10, BlockProcessCall = 11;
};

// EFI_GRAPHICS_OUTPUT_PROTOCOL (the fourth pointer is the Mode record), and the
// EFI_GRAPHICS_OUTPUT_BLT_OPERATION codes of Blt.
struct GopMember {
  static constexpr unsigned QueryMode = 0, SetMode = 1, Blt = 2, Mode = 3;
};
struct PixelFormat {
  static constexpr uint32_t RedGreenBlueReserved = 0, BlueGreenRedReserved = 1, BitMask = 2,
                            BltOnly = 3;
};
struct BltOperation {
  static constexpr uint32_t VideoFill = 0, VideoToBltBuffer = 1, BufferToVideo = 2,
                            VideoToVideo = 3, Max = 4;
};

} // namespace vb::test

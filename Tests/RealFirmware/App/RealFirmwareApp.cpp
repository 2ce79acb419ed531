// A UEFI application for the reference UEFI firmware on a virtual machine whose memory covers the
// board's peripheral addresses: it plays the platform around our images there. Test-only, never
// packaged. Started from the UEFI Shell as
//
//   realfw.efi dispatch VOLUME   hand VOLUME (a file beside the application) to the DXE
//                                services' ProcessFirmwareVolume, call Dispatch, and report
//                                which of its drivers started, in what order, with what they
//                                installed, and which did not start
//   realfw.efi calls             call through the protocols the drivers installed, as the
//                                platform's own drivers would, with Stall returning at once:
//                                nothing answers here, and a driver's wait for a device ends
//                                by its count of reads without the seconds its stalls add
//   realfw.efi calls-bound       the same with the firmware's own Stall: each wait takes its
//                                driver's whole bound in time
//   realfw.efi console           only what every command does first (below), so that the
//                                Shell can load the drivers
//   realfw.efi halt              MMC's hardware-initialization notification, which halts after
//                                an assertion here (the PMIC never answers): the run must notice
//
// Every command first sets the console UART's line status to "transmitter empty": on this
// machine that register is plain memory, and the drivers' polled console would wait for it
// forever. Their text then goes nowhere.
//
// Each line of the report starts with "realfw: " and is one fact, for the runner to parse:
//   begin COMMAND | end COMMAND | error TEXT
//   loaded NAME GUID BASE              a driver of the volume, loaded at BASE, is about to start
//   installed NAME PROTOCOL image-handle|new-handle HANDLE
//   dispatch STATUS
//   started N NAME | failed NAME | not-started NAME
//   call NAME WHAT | returned NAME WHAT RESULT
#include <Uefi.h>

#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/OmapLib.h>
#include <Protocol/EmbeddedExternalDevice.h>
#include <Protocol/EmbeddedGpio.h>
#include <Protocol/GraphicsOutput.h>
#include <Protocol/MmcHost.h>
#include <Protocol/SerialIo.h>
#include <Protocol/SmbusHc.h>
#include <Protocol/Timer.h>

namespace {

// ---- The parts of the UEFI and PI interfaces that only this application uses ----

constexpr EFI_GUID kLoadedImageProtocolGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID kSimpleFileSystemProtocolGuid = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID kFirmwareVolume2ProtocolGuid = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};
constexpr EFI_GUID kDxeServicesTableGuid = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};

struct LOADED_IMAGE {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  VOID* Reserved;
  UINT32 LoadOptionsSize;
  VOID* LoadOptions;
  VOID* ImageBase;
  UINT64 ImageSize;
};

struct SIMPLE_TEXT_OUTPUT {
  VOID* Reset;
  EFI_STATUS(EFIAPI* OutputString)(IN SIMPLE_TEXT_OUTPUT* This, IN CONST CHAR16* String);
};

struct FILE_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI* Open)
  (IN FILE_PROTOCOL* This, OUT FILE_PROTOCOL** NewHandle, IN CONST CHAR16* FileName,
   IN UINT64 OpenMode, IN UINT64 Attributes);
  EFI_STATUS(EFIAPI* Close)(IN FILE_PROTOCOL* This);
  VOID* Delete;
  EFI_STATUS(EFIAPI* Read)(IN FILE_PROTOCOL* This, IN OUT UINTN* BufferSize, OUT VOID* Buffer);
  VOID* Write;
  EFI_STATUS(EFIAPI* GetPosition)(IN FILE_PROTOCOL* This, OUT UINT64* Position);
  EFI_STATUS(EFIAPI* SetPosition)(IN FILE_PROTOCOL* This, IN UINT64 Position);
};
constexpr UINT64 kFileModeRead = 1;

struct SIMPLE_FILE_SYSTEM {
  UINT64 Revision;
  EFI_STATUS(EFIAPI* OpenVolume)(IN SIMPLE_FILE_SYSTEM* This, OUT FILE_PROTOCOL** Root);
};

struct FIRMWARE_VOLUME2 {
  VOID* GetVolumeAttributes;
  VOID* SetVolumeAttributes;
  VOID* ReadFile;
  EFI_STATUS(EFIAPI* ReadSection)
  (IN CONST FIRMWARE_VOLUME2* This, IN CONST EFI_GUID* NameGuid, IN UINT8 SectionType,
   IN UINTN SectionInstance, IN OUT VOID** Buffer, IN OUT UINTN* BufferSize,
   OUT UINT32* AuthenticationStatus);
  VOID* WriteFile;
  EFI_STATUS(EFIAPI* GetNextFile)
  (IN CONST FIRMWARE_VOLUME2* This, IN OUT VOID* Key, IN OUT UINT8* FileType,
   OUT EFI_GUID* NameGuid, OUT UINT32* Attributes, OUT UINTN* Size);
  UINT32 KeySize;
};
constexpr UINT8 kFileTypeDriver = 0x07;
constexpr UINT8 kSectionUserInterface = 0x15;

// The DXE services table: its header, then the services in this order.
struct DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID* MemoryAndIoSpaceServices[13];
  EFI_STATUS(EFIAPI* Dispatch)(VOID);
  VOID* Schedule;
  VOID* Trust;
  EFI_STATUS(EFIAPI* ProcessFirmwareVolume)
  (IN CONST VOID* FirmwareVolumeHeader, IN UINTN Size, OUT EFI_HANDLE* FirmwareVolumeHandle);
};
static_assert(offsetof(DXE_SERVICES, Dispatch) == sizeof(EFI_TABLE_HEADER) + 13 * sizeof(VOID*));

// Boot services beyond the drivers' own, with their types.
typedef VOID(EFIAPI* EVENT_NOTIFY)(IN EFI_EVENT Event, IN VOID* Context);
typedef EFI_STATUS(EFIAPI* CREATE_EVENT)(IN UINT32 Type, IN EFI_TPL NotifyTpl,
                                         IN EVENT_NOTIFY NotifyFunction, IN VOID* NotifyContext,
                                         OUT EFI_EVENT* Event);
typedef EFI_STATUS(EFIAPI* CLOSE_EVENT)(IN EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI* REGISTER_PROTOCOL_NOTIFY)(IN CONST EFI_GUID* Protocol,
                                                     IN EFI_EVENT Event, OUT VOID** Registration);
typedef EFI_STATUS(EFIAPI* LOCATE_HANDLE)(IN UINT32 SearchType, IN CONST EFI_GUID* Protocol,
                                          IN VOID* SearchKey, IN OUT UINTN* BufferSize,
                                          OUT EFI_HANDLE* Buffer);
constexpr UINT32 kEventNotifySignal = 0x00000200;
constexpr UINT32 kByRegisterNotify = 1;
constexpr UINT32 kByProtocol = 2;

template <typename T> T Service(EFI_UNUSED_SERVICE Slot) {
  return reinterpret_cast<T>(reinterpret_cast<VOID*>(Slot));
}

// ---- State ----

EFI_SYSTEM_TABLE* mSystemTable;
EFI_BOOT_SERVICES* mBootServices;
EFI_HANDLE mImageHandle;

// ---- Output ----

bool SameGuid(const EFI_GUID& A, const EFI_GUID& B) {
  const UINT8* X = reinterpret_cast<const UINT8*>(&A);
  const UINT8* Y = reinterpret_cast<const UINT8*>(&B);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); ++Index) {
    if (X[Index] != Y[Index]) {
      return false;
    }
  }
  return true;
}

const char* StatusName(EFI_STATUS Status) {
  static const char* const kErrors[] = {
      nullptr,
      "EFI_LOAD_ERROR",
      "EFI_INVALID_PARAMETER",
      "EFI_UNSUPPORTED",
      "EFI_BAD_BUFFER_SIZE",
      "EFI_BUFFER_TOO_SMALL",
      "EFI_NOT_READY",
      "EFI_DEVICE_ERROR",
      "EFI_WRITE_PROTECTED",
      "EFI_OUT_OF_RESOURCES",
      "EFI_VOLUME_CORRUPTED",
      "EFI_VOLUME_FULL",
      "EFI_NO_MEDIA",
      "EFI_MEDIA_CHANGED",
      "EFI_NOT_FOUND",
      "EFI_ACCESS_DENIED",
      "EFI_NO_RESPONSE",
      "EFI_NO_MAPPING",
      "EFI_TIMEOUT",
      "EFI_NOT_STARTED",
      "EFI_ALREADY_STARTED",
      "EFI_ABORTED",
  };
  if (Status == EFI_SUCCESS) {
    return "EFI_SUCCESS";
  }
  const UINTN Code = Status & ~MAX_BIT;
  if (EFI_ERROR(Status) && Code < sizeof(kErrors) / sizeof(kErrors[0])) {
    return kErrors[Code];
  }
  return nullptr;
}

// One report line, written to the console when it ends.
class Line {
public:
  Line() { Text("realfw: "); }
  Line& Text(const char* Ascii) {
    for (; Ascii != nullptr && *Ascii != '\0'; ++Ascii) {
      Put(static_cast<CHAR16>(*Ascii));
    }
    return *this;
  }
  Line& Wide(const CHAR16* String) {
    for (; String != nullptr && *String != 0; ++String) {
      Put(*String);
    }
    return *this;
  }
  Line& Hex(UINT64 Value, unsigned Digits = 0) { return Text("0x").Digits(Value, Digits); }
  Line& Digits(UINT64 Value, unsigned Digits) {
    CHAR16 Digit[16];
    unsigned Count = 0;
    do {
      Digit[Count++] = static_cast<CHAR16>("0123456789ABCDEF"[Value & 0xF]);
      Value >>= 4;
    } while (Value != 0 && Count < 16);
    for (; Count < Digits; ++Count) {
      Digit[Count] = '0';
    }
    while (Count > 0) {
      Put(Digit[--Count]);
    }
    return *this;
  }
  Line& Decimal(UINT32 Value) {
    CHAR16 Digit[10];
    unsigned Count = 0;
    do {
      Digit[Count++] = static_cast<CHAR16>('0' + Value % 10);
      Value /= 10;
    } while (Value != 0);
    while (Count > 0) {
      Put(Digit[--Count]);
    }
    return *this;
  }
  Line& Status(EFI_STATUS Status) {
    const char* Name = StatusName(Status);
    return Name != nullptr ? Text(Name) : Hex(Status, 8);
  }
  Line& Guid(const EFI_GUID& G) {
    Digits(G.Data1, 8).Text("-").Digits(G.Data2, 4).Text("-").Digits(G.Data3, 4).Text("-");
    for (unsigned Index = 0; Index < 8; ++Index) {
      if (Index == 2) {
        Text("-");
      }
      Digits(G.Data4[Index], 2);
    }
    return *this;
  }
  ~Line() {
    Text("\r\n");
    Buffer_[Length_] = 0;
    auto* Out = static_cast<SIMPLE_TEXT_OUTPUT*>(mSystemTable->ConOut);
    Out->OutputString(Out, Buffer_);
  }

private:
  void Put(CHAR16 C) {
    if (Length_ + 3 < sizeof(Buffer_) / sizeof(Buffer_[0])) {
      Buffer_[Length_++] = C;
    }
  }

  CHAR16 Buffer_[200];
  UINTN Length_ = 0;
};

// ---- Knowing what the images install ----

struct Watched {
  const EFI_GUID* Guid;
  const char* Name;
  EFI_EVENT Event;
  VOID* Registration;
};
Watched mWatched[] = {
    {&kLoadedImageProtocolGuid, "EFI_LOADED_IMAGE_PROTOCOL", nullptr, nullptr},
    {&gEmbeddedGpioProtocolGuid, "EMBEDDED_GPIO", nullptr, nullptr},
    {&gEfiTimerArchProtocolGuid, "EFI_TIMER_ARCH_PROTOCOL", nullptr, nullptr},
    {&gEfiSmbusHcProtocolGuid, "EFI_SMBUS_HC_PROTOCOL", nullptr, nullptr},
    {&gEmbeddedExternalDeviceProtocolGuid, "EMBEDDED_EXTERNAL_DEVICE", nullptr, nullptr},
    {&gEfiMmcHostProtocolGuid, "EFI_MMC_HOST_PROTOCOL", nullptr, nullptr},
    {&gEfiGraphicsOutputProtocolGuid, "EFI_GRAPHICS_OUTPUT_PROTOCOL", nullptr, nullptr},
    {&gEfiSerialIoProtocolGuid, "EFI_SERIAL_IO_PROTOCOL", nullptr, nullptr},
};

struct StartedImage {
  EFI_HANDLE Handle;
  EFI_GUID File;
  CHAR16 Name[32];
};
constexpr UINTN kMaxImages = 16;
StartedImage mImages[kMaxImages];
UINTN mImageCount;
EFI_HANDLE mVolumeHandle;
FIRMWARE_VOLUME2* mVolume;

EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID& Guid, VOID** Interface) {
  return mBootServices->HandleProtocol(Handle, const_cast<EFI_GUID*>(&Guid), Interface);
}

// The name in a file's user-interface section; the GUID stands in when there is none.
void FileName(const EFI_GUID& File, CHAR16* Name, UINTN Capacity) {
  VOID* Section = nullptr;
  UINTN Size = 0;
  UINT32 Authentication = 0;
  Name[0] = 0;
  if (mVolume != nullptr && !EFI_ERROR(mVolume->ReadSection(mVolume, &File, kSectionUserInterface,
                                                            0, &Section, &Size, &Authentication))) {
    const CHAR16* Text = static_cast<const CHAR16*>(Section);
    UINTN Index = 0;
    for (; Index + 1 < Capacity && Index < Size / 2 && Text[Index] != 0; ++Index) {
      Name[Index] = Text[Index];
    }
    Name[Index] = 0;
    mBootServices->FreePool(Section);
  }
}

VOID EFIAPI OnInstalled(IN EFI_EVENT Event, IN VOID* Context) {
  (VOID) Event;
  Watched* Watch = static_cast<Watched*>(Context);
  auto LocateHandle = Service<LOCATE_HANDLE>(mBootServices->LocateHandle);
  for (;;) {
    EFI_HANDLE Handle = nullptr;
    UINTN Size = sizeof(Handle);
    if (EFI_ERROR(LocateHandle(kByRegisterNotify, nullptr, Watch->Registration, &Size, &Handle))) {
      return;
    }
    if (Watch == &mWatched[0]) {
      LOADED_IMAGE* Image = nullptr;
      if (EFI_ERROR(
              HandleProtocol(Handle, kLoadedImageProtocolGuid, reinterpret_cast<VOID**>(&Image))) ||
          mVolumeHandle == nullptr || Image->DeviceHandle != mVolumeHandle ||
          mImageCount == kMaxImages) {
        continue;
      }
      // Loaded from a firmware volume, the image's file path is the file's node: media (4),
      // firmware file (6), then the file's GUID.
      const UINT8* Node = reinterpret_cast<const UINT8*>(Image->FilePath);
      if (Node == nullptr || Node[0] != 4 || Node[1] != 6) {
        continue;
      }
      StartedImage& Record = mImages[mImageCount++];
      Record.Handle = Handle;
      mBootServices->CopyMem(&Record.File, const_cast<UINT8*>(Node + 4), sizeof(EFI_GUID));
      FileName(Record.File, Record.Name, sizeof(Record.Name) / sizeof(Record.Name[0]));
      Line()
          .Text("loaded ")
          .Wide(Record.Name)
          .Text(" ")
          .Guid(Record.File)
          .Text(" ")
          .Hex(reinterpret_cast<UINTN>(Image->ImageBase), 8);
      continue;
    }
    // Installed by the image that started last.
    if (mImageCount == 0) {
      continue;
    }
    const StartedImage& Owner = mImages[mImageCount - 1];
    Line()
        .Text("installed ")
        .Wide(Owner.Name)
        .Text(" ")
        .Text(Watch->Name)
        .Text(Handle == Owner.Handle ? " image-handle " : " new-handle ")
        .Hex(reinterpret_cast<UINTN>(Handle));
  }
}

void Watch() {
  auto CreateEvent = Service<CREATE_EVENT>(mBootServices->CreateEvent);
  auto RegisterProtocolNotify =
      Service<REGISTER_PROTOCOL_NOTIFY>(mBootServices->RegisterProtocolNotify);
  auto LocateHandle = Service<LOCATE_HANDLE>(mBootServices->LocateHandle);
  for (Watched& W : mWatched) {
    if (EFI_ERROR(CreateEvent(kEventNotifySignal, TPL_CALLBACK, OnInstalled, &W, &W.Event)) ||
        EFI_ERROR(RegisterProtocolNotify(W.Guid, W.Event, &W.Registration))) {
      Line().Text("error cannot watch ").Text(W.Name);
      continue;
    }
    // The firmware may count installations from before the registration (the platform's own
    // timer) as new for it: those are not the volume's.
    for (;;) {
      EFI_HANDLE Handle = nullptr;
      UINTN Size = sizeof(Handle);
      if (EFI_ERROR(LocateHandle(kByRegisterNotify, nullptr, W.Registration, &Size, &Handle))) {
        break;
      }
    }
  }
}

// The notify functions live in this image: none may outlive it.
void StopWatching() {
  auto CloseEvent = Service<CLOSE_EVENT>(mBootServices->CloseEvent);
  for (Watched& W : mWatched) {
    if (W.Event != nullptr) {
      CloseEvent(W.Event);
      W.Event = nullptr;
    }
  }
}

// ---- Commands ----

void SetConsoleTransmitterEmpty() {
  constexpr UINTN kLineStatus = 0x14;
  constexpr UINT32 kTransmitterEmpty = 0x60; // holding register and shift register empty
  *reinterpret_cast<volatile UINT32*>(UartPortBase(3) + kLineStatus) = kTransmitterEmpty;
}

DXE_SERVICES* FindDxeServices() {
  for (UINTN Index = 0; Index < mSystemTable->NumberOfTableEntries; ++Index) {
    if (SameGuid(mSystemTable->ConfigurationTable[Index].VendorGuid, kDxeServicesTableGuid)) {
      return static_cast<DXE_SERVICES*>(mSystemTable->ConfigurationTable[Index].VendorTable);
    }
  }
  return nullptr;
}

// Reads a file beside this application into pages that stay allocated: the firmware keeps
// using a volume in place.
EFI_STATUS ReadBesideMe(const CHAR16* Name, VOID** Data, UINTN* Size) {
  LOADED_IMAGE* Me = nullptr;
  SIMPLE_FILE_SYSTEM* FileSystem = nullptr;
  FILE_PROTOCOL* Root = nullptr;
  FILE_PROTOCOL* File = nullptr;
  EFI_STATUS Status =
      HandleProtocol(mImageHandle, kLoadedImageProtocolGuid, reinterpret_cast<VOID**>(&Me));
  if (!EFI_ERROR(Status)) {
    Status = HandleProtocol(Me->DeviceHandle, kSimpleFileSystemProtocolGuid,
                            reinterpret_cast<VOID**>(&FileSystem));
  }
  if (!EFI_ERROR(Status)) {
    Status = FileSystem->OpenVolume(FileSystem, &Root);
  }
  if (!EFI_ERROR(Status)) {
    Status = Root->Open(Root, &File, Name, kFileModeRead, 0);
  }
  UINT64 End = 0;
  if (!EFI_ERROR(Status)) {
    Status = File->SetPosition(File, ~UINT64{0});
  }
  if (!EFI_ERROR(Status)) {
    Status = File->GetPosition(File, &End);
  }
  if (!EFI_ERROR(Status)) {
    Status = File->SetPosition(File, 0);
  }
  EFI_PHYSICAL_ADDRESS Pages = 0;
  if (!EFI_ERROR(Status)) {
    Status = mBootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData,
                                          EfiSizeToPages(static_cast<UINTN>(End)), &Pages);
  }
  if (!EFI_ERROR(Status)) {
    *Size = static_cast<UINTN>(End);
    *Data = reinterpret_cast<VOID*>(static_cast<UINTN>(Pages));
    Status = File->Read(File, Size, *Data);
    if (!EFI_ERROR(Status) && *Size != End) {
      Status = EFI_DEVICE_ERROR;
    }
  }
  if (File != nullptr) {
    File->Close(File);
  }
  if (Root != nullptr) {
    Root->Close(Root);
  }
  return Status;
}

void RunDispatch(const CHAR16* VolumeName) {
  DXE_SERVICES* Dxe = FindDxeServices();
  if (Dxe == nullptr) {
    Line().Text("error no DXE services table");
    return;
  }
  VOID* Data = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ReadBesideMe(VolumeName, &Data, &Size);
  if (EFI_ERROR(Status)) {
    Line().Text("error cannot read ").Wide(VolumeName).Text(": ").Status(Status);
    return;
  }
  Line().Text("volume ").Wide(VolumeName).Text(" ").Decimal(static_cast<UINT32>(Size));

  Watch();
  Status = Dxe->ProcessFirmwareVolume(Data, Size, &mVolumeHandle);
  Line().Text("process-firmware-volume ").Status(Status);
  if (!EFI_ERROR(Status) && EFI_ERROR(HandleProtocol(mVolumeHandle, kFirmwareVolume2ProtocolGuid,
                                                     reinterpret_cast<VOID**>(&mVolume)))) {
    mVolume = nullptr;
  }
  if (!EFI_ERROR(Status)) {
    Status = Dxe->Dispatch();
    Line().Text("dispatch ").Status(Status);
  }
  StopWatching();
  if (mVolume == nullptr) {
    Line().Text("error the volume has no firmware volume protocol");
    return;
  }

  // An image whose entry point failed has been unloaded again.
  UINT32 Order = 0;
  for (UINTN Index = 0; Index < mImageCount; ++Index) {
    VOID* Interface = nullptr;
    if (EFI_ERROR(HandleProtocol(mImages[Index].Handle, kLoadedImageProtocolGuid, &Interface))) {
      Line().Text("failed ").Wide(mImages[Index].Name);
    } else {
      Line().Text("started ").Decimal(++Order).Text(" ").Wide(mImages[Index].Name);
    }
  }
  UINT8 Key[64] = {};
  if (mVolume->KeySize > sizeof(Key)) {
    Line().Text("error the volume's search key is too large");
    return;
  }
  for (;;) {
    UINT8 Type = kFileTypeDriver;
    EFI_GUID File;
    UINT32 Attributes = 0;
    UINTN FileSize = 0;
    if (EFI_ERROR(mVolume->GetNextFile(mVolume, Key, &Type, &File, &Attributes, &FileSize))) {
      break;
    }
    bool Loaded = false;
    for (UINTN Index = 0; Index < mImageCount; ++Index) {
      Loaded = Loaded || SameGuid(mImages[Index].File, File);
    }
    if (!Loaded) {
      CHAR16 Name[32];
      FileName(File, Name, sizeof(Name) / sizeof(Name[0]));
      Line().Text("not-started ").Wide(Name);
    }
  }
}

template <typename T> T* Locate(const EFI_GUID& Guid, const char* Name) {
  VOID* Interface = nullptr;
  if (EFI_ERROR(mBootServices->LocateProtocol(const_cast<EFI_GUID*>(&Guid), nullptr, &Interface))) {
    Line().Text("error no ").Text(Name);
    return nullptr;
  }
  return static_cast<T*>(Interface);
}

// The serial I/O on UartSerial's handle, known by the vendor node that starts its device path:
// the platform has a serial I/O of its own, its console.
EFI_SERIAL_IO_PROTOCOL* LocateUartSerial() {
  constexpr EFI_GUID kUart3Vendor = {
      0xEA6A0119, 0xBCA0, 0x4B41, {0x9C, 0x00, 0x67, 0x37, 0x3E, 0x61, 0xAB, 0xE3}};
  auto LocateHandle = Service<LOCATE_HANDLE>(mBootServices->LocateHandle);
  EFI_HANDLE Handles[16];
  UINTN Size = sizeof(Handles);
  if (!EFI_ERROR(LocateHandle(kByProtocol, &gEfiSerialIoProtocolGuid, nullptr, &Size, Handles))) {
    for (UINTN Index = 0; Index < Size / sizeof(EFI_HANDLE); ++Index) {
      VOID* Path = nullptr;
      VOID* Serial = nullptr;
      if (EFI_ERROR(HandleProtocol(Handles[Index], gEfiDevicePathProtocolGuid, &Path))) {
        continue;
      }
      const UINT8* Node = static_cast<const UINT8*>(Path);
      EFI_GUID Vendor;
      mBootServices->CopyMem(&Vendor, const_cast<UINT8*>(Node + 4), sizeof(Vendor));
      if (Node[0] == HARDWARE_DEVICE_PATH && Node[1] == HW_VENDOR_DP &&
          SameGuid(Vendor, kUart3Vendor) &&
          !EFI_ERROR(HandleProtocol(Handles[Index], gEfiSerialIoProtocolGuid, &Serial))) {
        return static_cast<EFI_SERIAL_IO_PROTOCOL*>(Serial);
      }
    }
  }
  Line().Text("error no serial I/O of UartSerial");
  return nullptr;
}

// A Stall that does not wait: the drivers' bounds are counts of reads with a stall between the
// slow ones, so a wait ends after as many reads as with the firmware's, at once.
EFI_STATUS EFIAPI NoStall(IN UINTN Microseconds) {
  (VOID) Microseconds;
  return EFI_SUCCESS;
}

using CALCULATE_CRC32 = EFI_STATUS(EFIAPI*)(IN VOID* Data, IN UINTN DataSize, OUT UINT32* Crc32);

// Puts `Stall` into the boot-services table, with the table's CRC made good again; returns the
// one it replaces.
EFI_STALL SetStall(EFI_STALL Stall) {
  const EFI_STALL Old = mBootServices->Stall;
  mBootServices->Stall = Stall;
  mBootServices->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  if (!EFI_ERROR(Service<CALCULATE_CRC32>(mBootServices->CalculateCrc32)(
          mBootServices, mBootServices->Hdr.HeaderSize, &Crc))) {
    mBootServices->Hdr.CRC32 = Crc;
  }
  return Old;
}

// What the platform's drivers would do first with each protocol. Every call announces itself
// before it goes into the image, so that a call that never returns is known by name.
void RunCalls() {
  if (auto* Smbus = Locate<EFI_SMBUS_HC_PROTOCOL>(gEfiSmbusHcProtocolGuid, "SMBus")) {
    EFI_SMBUS_DEVICE_ADDRESS Slave = {};
    Slave.SmbusDeviceAddress = 0x48;
    UINTN Length = 1;
    UINT8 Byte = 0;
    Line().Text("call Smbus Execute");
    EFI_STATUS Status = Smbus->Execute(Smbus, Slave, 0, EfiSmbusReadBlock, FALSE, &Length, &Byte);
    Line().Text("returned Smbus Execute ").Status(Status);
  }
  if (auto* Pmic = Locate<EMBEDDED_EXTERNAL_DEVICE>(gEmbeddedExternalDeviceProtocolGuid, "PMIC")) {
    UINT8 Byte = 0;
    Line().Text("call PowerChip Read");
    EFI_STATUS Status = Pmic->Read(Pmic, 0x48EE, 1, &Byte);
    Line().Text("returned PowerChip Read ").Status(Status);
  }
  if (auto* Mmc = Locate<EFI_MMC_HOST_PROTOCOL>(gEfiMmcHostProtocolGuid, "MMC host")) {
    Line().Text("call MMC IsCardPresent");
    const BOOLEAN Present = Mmc->IsCardPresent(Mmc);
    Line().Text("returned MMC IsCardPresent ").Text(Present ? "TRUE" : "FALSE");
    Line().Text("call MMC NotifyState(MmcTransferState)");
    EFI_STATUS Status = Mmc->NotifyState(Mmc, MmcTransferState);
    Line().Text("returned MMC NotifyState(MmcTransferState) ").Status(Status);
    Line().Text("call MMC SendCommand(CMD0)");
    Status = Mmc->SendCommand(Mmc, MMC_CMD0, 0);
    Line().Text("returned MMC SendCommand(CMD0) ").Status(Status);
  }
  // As a terminal driver starts on it: the line, the control bits, a write, a poll for a key.
  // The UART is plain memory here: the transmitter looks empty and no byte ever arrives.
  if (auto* Serial = LocateUartSerial()) {
    Line().Text("call UartSerial SetAttributes");
    EFI_STATUS Status =
        Serial->SetAttributes(Serial, 115200, 0, 1000, DefaultParity, 0, DefaultStopBits);
    Line().Text("returned UartSerial SetAttributes ").Status(Status);
    UINT32 Control = 0;
    Line().Text("call UartSerial GetControl");
    Status = Serial->GetControl(Serial, &Control);
    Line().Text("returned UartSerial GetControl ").Status(Status);
    UINT8 Bytes[2] = {'o', 'k'};
    UINTN Size = sizeof(Bytes);
    Line().Text("call UartSerial Write");
    Status = Serial->Write(Serial, &Size, Bytes);
    Line().Text("returned UartSerial Write ").Status(Status);
    Size = 1;
    Line().Text("call UartSerial Read");
    Status = Serial->Read(Serial, &Size, Bytes);
    Line().Text("returned UartSerial Read ").Status(Status);
  }
}

void RunHalt() {
  if (auto* Mmc = Locate<EFI_MMC_HOST_PROTOCOL>(gEfiMmcHostProtocolGuid, "MMC host")) {
    Line().Text("call MMC NotifyState(MmcHwInitializationState)");
    EFI_STATUS Status = Mmc->NotifyState(Mmc, MmcHwInitializationState);
    Line().Text("returned MMC NotifyState(MmcHwInitializationState) ").Status(Status);
  }
}

// The Shell hands over the whole command line: the program, then its arguments.
UINTN SplitArguments(CHAR16* Text, UINTN Characters, CHAR16** Words, UINTN Capacity) {
  UINTN Count = 0;
  for (UINTN Index = 0; Index < Characters && Text[Index] != 0; ++Index) {
    if (Text[Index] == ' ') {
      Text[Index] = 0;
    } else if ((Index == 0 || Text[Index - 1] == 0) && Count < Capacity) {
      Words[Count++] = &Text[Index];
    }
  }
  return Count;
}

bool Is(const CHAR16* Word, const char* Ascii) {
  for (; *Ascii != '\0'; ++Word, ++Ascii) {
    if (*Word != static_cast<CHAR16>(*Ascii)) {
      return false;
    }
  }
  return *Word == 0;
}

} // namespace

extern "C" {

// The board library's lookups report through these.
BOOLEAN EFIAPI DebugAssertEnabled(VOID) {
  return TRUE;
}
VOID EFIAPI DebugAssert(IN CONST CHAR8* FileName, IN UINTN LineNumber,
                        IN CONST CHAR8* Description) {
  Line()
      .Text("error assertion ")
      .Text(FileName)
      .Text("(")
      .Decimal(static_cast<UINT32>(LineNumber))
      .Text("): ")
      .Text(Description);
}

// The compiler calls these for aggregate copies and initialisation.
void* memcpy(void* Destination, const void* Source, size_t Length) {
  auto* To = static_cast<UINT8*>(Destination);
  const auto* From = static_cast<const UINT8*>(Source);
  while (Length-- > 0) {
    *To++ = *From++;
  }
  return Destination;
}
void* memset(void* Buffer, int Value, size_t Length) {
  auto* To = static_cast<UINT8*>(Buffer);
  while (Length-- > 0) {
    *To++ = static_cast<UINT8>(Value);
  }
  return Buffer;
}

EFI_STATUS EFIAPI RealFirmwareMain(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
  mImageHandle = ImageHandle;
  mSystemTable = SystemTable;
  mBootServices = SystemTable->BootServices;
  SetConsoleTransmitterEmpty();

  LOADED_IMAGE* Me = nullptr;
  CHAR16* Words[4] = {};
  UINTN Count = 0;
  if (!EFI_ERROR(
          HandleProtocol(ImageHandle, kLoadedImageProtocolGuid, reinterpret_cast<VOID**>(&Me))) &&
      Me->LoadOptions != nullptr) {
    Count =
        SplitArguments(static_cast<CHAR16*>(Me->LoadOptions), Me->LoadOptionsSize / 2, Words, 4);
  }
  if (Count == 3 && Is(Words[1], "dispatch")) {
    Line().Text("begin dispatch");
    RunDispatch(Words[2]);
    Line().Text("end dispatch");
  } else if (Count == 2 && Is(Words[1], "calls")) {
    Line().Text("begin calls");
    const EFI_STALL Stall = SetStall(NoStall);
    RunCalls();
    SetStall(Stall);
    Line().Text("end calls");
  } else if (Count == 2 && Is(Words[1], "calls-bound")) {
    Line().Text("begin calls");
    RunCalls();
    Line().Text("end calls");
  } else if (Count == 2 && Is(Words[1], "console")) {
    Line().Text("begin console");
    Line().Text("end console");
  } else if (Count == 2 && Is(Words[1], "halt")) {
    Line().Text("begin halt");
    RunHalt();
    Line().Text("end halt");
  } else {
    Line().Text("error usage: realfw.efi dispatch VOLUME | calls | calls-bound | console | halt");
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

} // extern "C"

// The panel's graphics output, hardware and protocol side: the mode table, the frame buffer, panel
// power, the display-controller programming, the instance and its QueryMode and SetMode. Nothing
// runs at load: the first operation called on an instance brings the display up.
#include "LcdGraphicsOutputDxe.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/OmapLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <PmicRegister.h>
#include <Protocol/Cpu.h>
#include <Protocol/EmbeddedExternalDevice.h>

namespace {

constexpr UINTN kDisplayFunctionalClocks = OMAP_DISPLAY_CLOCKS_BASE + 0x00;
constexpr UINTN kDisplayInterfaceClock = OMAP_DISPLAY_CLOCKS_BASE + 0x10;
constexpr UINTN kDisplayClockSelect = OMAP_DISPLAY_CLOCKS_BASE + 0x40;

constexpr UINTN kSubsystemConfig = OMAP_DSS_BASE + 0x10;
constexpr UINTN kSubsystemStatus = OMAP_DSS_BASE + 0x14;

constexpr UINTN kControllerControl = OMAP_DISPC_BASE + 0x40;
constexpr UINTN kControllerConfig = OMAP_DISPC_BASE + 0x44;
constexpr UINTN kControllerTimingH = OMAP_DISPC_BASE + 0x64;
constexpr UINTN kControllerTimingV = OMAP_DISPC_BASE + 0x68;
constexpr UINTN kControllerDivisor = OMAP_DISPC_BASE + 0x70;
constexpr UINTN kControllerLcdSize = OMAP_DISPC_BASE + 0x7C;
constexpr UINTN kGraphicsBase = OMAP_DISPC_BASE + 0x80;
constexpr UINTN kGraphicsSize = OMAP_DISPC_BASE + 0x8C;
constexpr UINTN kGraphicsAttributes = OMAP_DISPC_BASE + 0xA0;
constexpr UINTN kGraphicsPreload = OMAP_DISPC_BASE + 0x22C;

constexpr UINT32 kSubsystemSoftReset = 0x00000002;
constexpr UINT32 kSubsystemResetDone = 0x00000001;
// Graphics layer on, 16-bit 5:6:5 pixels, burst size 2.
constexpr UINT32 kGraphicsLayerSettings = 0x0000008D;
// LCD output on, active matrix, 24 data lines, and bits 15, 16 and 28.
constexpr UINT32 kControlLcdOutput = 0x10018309;
// Set last: the programmed settings take effect.
constexpr UINT32 kControlGoLcd = 0x00000020;
constexpr UINT32 kGraphicsPreloadValue = 0x000002D8;

// The soft reset finishes within microseconds; a subsystem that has not finished after this many
// reads never will, and the controller is left alone rather than programmed in reset.
constexpr UINTN kResetDonePolls = 100000;

// The panel's enable line: bank 6, pin 10.
constexpr UINTN kPanelGpioOutputEnable = OMAP_GPIO6_BASE + 0x34;
constexpr UINTN kPanelGpioSetDataOut = OMAP_GPIO6_BASE + 0x94;
constexpr UINT32 kPanelGpioBit = 1u << 10;

// Panel supplies, at TPL_NOTIFY, in this order.
constexpr UINTN kPanelSupplyA = PmicRegister(PMIC_SLAVE_4B, 0x8E);
constexpr UINTN kPanelSupplyB = PmicRegister(PMIC_SLAVE_4B, 0x91);
constexpr UINTN kPanelSupplyC = PmicRegister(PMIC_SLAVE_49, 0x9B);
constexpr UINTN kPanelSupplyD = PmicRegister(PMIC_SLAVE_49, 0xA4);
static_assert(kPanelSupplyA == 0x4B8E && kPanelSupplyB == 0x4B91 && kPanelSupplyC == 0x499B &&
              kPanelSupplyD == 0x49A4);

constexpr LCD_MODE_TIMING mLcdModeTimings[LCD_MODE_COUNT] = {
    {0, 640, 480, 9, 4, 96, 16, 48, 2, 10, 33},
    {1, 800, 600, 11, 2, 120, 56, 64, 5, 37, 22},
    {2, 1024, 768, 6, 2, 96, 16, 48, 2, 10, 33},
};

constexpr UINT32 PackSize(UINT32 Horizontal, UINT32 Vertical) {
  return (Horizontal - 1) | ((Vertical - 1) << 16);
}
constexpr UINT32 PackTiming(UINT32 SyncWidth, UINT32 FrontPorch, UINT32 BackPorch) {
  return (SyncWidth - 1) | ((FrontPorch - 1) << 8) | ((BackPorch - 1) << 20);
}
static_assert(PackSize(640, 480) == 0x01DF027F && PackSize(800, 600) == 0x0257031F);
static_assert(PackTiming(96, 16, 48) == 0x02F00F5F && PackTiming(2, 10, 33) == 0x02000901);

// The frame buffer the first successful bring-up obtained, for instances made after it.
EFI_PHYSICAL_ADDRESS mLcdFrameBufferBase = 0;
UINTN mLcdFrameBufferSize = 0;

constexpr EFI_GUID kLcdModuleGuid = {
    0xE68088EF, 0xD1A4, 0x4336, {0xC1, 0xDB, 0x4D, 0x3A, 0x20, 0x47, 0x30, 0xA6}};

constexpr LCD_GOP_INSTANCE mLcdGopTemplate = {
    LCD_GOP_SIGNATURE,
    NULL,
    {0, 0, 0, PixelBitMask, {0x0000F800, 0x000007E0, 0x0000001F, 0}, 0},
    {LCD_MODE_COUNT, 0, NULL, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION), 0, 0},
    {LcdGraphicsQueryMode, LcdGraphicsSetMode, LcdGraphicsBlt, NULL},
    {{{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, kLcdModuleGuid},
     {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}},
};

} // namespace

extern "C" {

BOOLEAN mLcdDisplayReady = FALSE;

EFI_STATUS EFIAPI LcdAllocateFrameBuffer(OUT EFI_PHYSICAL_ADDRESS* Base, OUT UINTN* Size) {
  constexpr UINTN Pages = EfiSizeToPages(LCD_FRAME_BUFFER_SIZE);
  static_assert(Pages == 1280);

  *Size = LCD_FRAME_BUFFER_SIZE;
  EFI_STATUS Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, Base);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  EFI_CPU_ARCH_PROTOCOL* Cpu = NULL;
  Status = gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiCpuArchProtocolGuid), NULL,
                               reinterpret_cast<VOID**>(&Cpu));
  ASSERT_EFI_ERROR(Status);
  if (!EFI_ERROR(Status)) {
    Status = Cpu->SetMemoryAttributes(Cpu, *Base, LCD_FRAME_BUFFER_SIZE, EFI_MEMORY_UC);
  }
  if (EFI_ERROR(Status)) {
    gBS->FreePages(*Base, Pages);
    return Status;
  }
  return EFI_SUCCESS;
}

// Every PMIC step is asserted; in this build a failure halts after its report.
EFI_STATUS EFIAPI LcdPowerUpDisplay(VOID) {
  EMBEDDED_EXTERNAL_DEVICE* Pmic = NULL;
  EFI_STATUS Status =
      gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEmbeddedExternalDeviceProtocolGuid), NULL,
                          reinterpret_cast<VOID**>(&Pmic));
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    // Nothing to call through.
    return Status;
  }

  const EFI_TPL OldTpl = gBS->RaiseTPL(TPL_NOTIFY);
  UINT8 Data = 0x20;
  Status = Pmic->Write(Pmic, kPanelSupplyA, 1, &Data);
  ASSERT_EFI_ERROR(Status);
  Data = 0x05;
  Status = Pmic->Write(Pmic, kPanelSupplyB, 1, &Data);
  ASSERT_EFI_ERROR(Status);
  Status = Pmic->Read(Pmic, kPanelSupplyC, 1, &Data);
  ASSERT_EFI_ERROR(Status);
  Data |= 0x04;
  Status = Pmic->Write(Pmic, kPanelSupplyC, 1, &Data);
  ASSERT_EFI_ERROR(Status);
  Data = 0x04;
  Status = Pmic->Write(Pmic, kPanelSupplyD, 1, &Data);
  ASSERT_EFI_ERROR(Status);
  gBS->RestoreTPL(OldTpl);

  // Output first, then the level: the pin drives its old latch value in between.
  MmioAnd32(kPanelGpioOutputEnable, ~kPanelGpioBit);
  MmioOr32(kPanelGpioSetDataOut, kPanelGpioBit);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LcdBringUpDisplay(IN OUT EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode) {
  EFI_PHYSICAL_ADDRESS Base = 0;
  UINTN Size = 0;
  EFI_STATUS Status = LcdAllocateFrameBuffer(&Base, &Size);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Mode->FrameBufferBase = Base;
  Mode->FrameBufferSize = Size;

  Status = LcdPowerUpDisplay();
  if (!EFI_ERROR(Status)) {
    mLcdFrameBufferBase = Base;
    mLcdFrameBufferSize = Size;
    mLcdDisplayReady = TRUE;
  }
  return Status;
}

BOOLEAN EFIAPI LcdPrepareDisplay(IN OUT LCD_GOP_INSTANCE* Instance) {
  if (!mLcdDisplayReady) {
    LcdBringUpDisplay(&Instance->Mode);
  } else if (Instance->Mode.FrameBufferBase == 0) {
    Instance->Mode.FrameBufferBase = mLcdFrameBufferBase;
    Instance->Mode.FrameBufferSize = mLcdFrameBufferSize;
  }
  return mLcdDisplayReady && Instance->Mode.FrameBufferBase != 0;
}

EFI_STATUS EFIAPI LcdProgramDisplayController(IN UINT32 FrameBufferBase, IN UINT32 ModeNumber) {
  const LCD_MODE_TIMING& Row = mLcdModeTimings[ModeNumber];

  MmioWrite32(kDisplayInterfaceClock, 0x00000001);
  MmioAnd32(kDisplayFunctionalClocks, 0xFFFFFFF8);
  MmioWrite32(kDisplayClockSelect, Row.DisplayClockDivisor | 0x00001000);
  MmioOr32(kDisplayFunctionalClocks, 0x00000007);
  gBS->Stall(1);

  MmioWrite32(kSubsystemConfig, kSubsystemSoftReset);
  UINTN Polls = 0;
  while ((MmioRead32(kSubsystemStatus) & kSubsystemResetDone) == 0) {
    if (++Polls == kResetDonePolls) {
      DEBUG((DEBUG_ERROR, "LcdProgramDisplayController: display subsystem reset not done\n"));
      return EFI_DEVICE_ERROR;
    }
  }

  MmioWrite32(kControllerLcdSize, PackSize(Row.HorizontalResolution, Row.VerticalResolution));
  MmioWrite32(kControllerTimingH, PackTiming(Row.HSyncWidth, Row.HFrontPorch, Row.HBackPorch));
  MmioWrite32(kControllerTimingV, PackTiming(Row.VSyncWidth, Row.VFrontPorch, Row.VBackPorch));
  MmioAnd32(kControllerConfig, 0xFFFFFFF9);
  MmioOr32(kControllerConfig, 0x00000004);
  MmioWrite32(kControllerDivisor, Row.PixelClockDivisor | 0x00010000);
  MmioWrite32(kGraphicsPreload, kGraphicsPreloadValue);
  MmioWrite32(kGraphicsBase, FrameBufferBase);
  MmioWrite32(kGraphicsSize, PackSize(Row.HorizontalResolution, Row.VerticalResolution));
  MmioWrite32(kGraphicsAttributes, kGraphicsLayerSettings);
  MmioOr32(kControllerControl, kControlLcdOutput);
  MmioOr32(kControllerControl, kControlGoLcd);
  return EFI_SUCCESS;
}

// No step of the driver calls this; the firmware that wants a display does. Kept out of line and
// referenced, so that the image's map names it.
__attribute__((visibility("default"), used, noinline)) EFI_STATUS EFIAPI
LcdCreateInstance(OUT LCD_GOP_INSTANCE** Instance) {
  if (Instance == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  LCD_GOP_INSTANCE* Copy =
      static_cast<LCD_GOP_INSTANCE*>(AllocateCopyPool(sizeof(LCD_GOP_INSTANCE), &mLcdGopTemplate));
  if (Copy == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Copy->Gop.Mode = &Copy->Mode;
  Copy->Mode.Info = &Copy->ModeInfo;
  *Instance = Copy;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LcdGraphicsQueryMode(IN EFI_GRAPHICS_OUTPUT_PROTOCOL* This, IN UINT32 ModeNumber,
                                       OUT UINTN* SizeOfInfo,
                                       OUT EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info) {
  BOOLEAN Ready = FALSE;
  if (This != NULL) {
    LCD_GOP_INSTANCE* Instance = LcdInstanceFromGop(This);
    if (DebugAssertEnabled() && Instance->Signature != LCD_GOP_SIGNATURE) {
      DebugAssert(__FILE__, __LINE__, "CR has Bad Signature");
    }
    // Before the parameters are looked at: even a refused first call brings the display up.
    Ready = LcdPrepareDisplay(Instance);
  }
  if (This == NULL || Info == NULL || SizeOfInfo == NULL || ModeNumber >= This->Mode->MaxMode ||
      ModeNumber >= LCD_MODE_COUNT) {
    DEBUG((DEBUG_ERROR, "LcdGraphicsQueryMode: ERROR - For mode number %d : Invalid Parameter.\n",
           ModeNumber));
    return EFI_INVALID_PARAMETER;
  }
  if (!Ready) {
    return EFI_DEVICE_ERROR;
  }

  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Copy = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(
      AllocateCopyPool(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION), This->Mode->Info));
  *Info = Copy;
  if (Copy == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  *SizeOfInfo = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);

  const LCD_MODE_TIMING& Row = mLcdModeTimings[ModeNumber];
  Copy->Version = 0;
  Copy->HorizontalResolution = Row.HorizontalResolution;
  Copy->VerticalResolution = Row.VerticalResolution;
  Copy->PixelFormat = PixelBitMask;
  Copy->PixelsPerScanLine = Row.HorizontalResolution;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LcdGraphicsSetMode(IN EFI_GRAPHICS_OUTPUT_PROTOCOL* This, IN UINT32 ModeNumber) {
  if (This == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  LCD_GOP_INSTANCE* Instance = LcdInstanceFromGop(This);
  if (DebugAssertEnabled() && Instance->Signature != LCD_GOP_SIGNATURE) {
    DebugAssert(__FILE__, __LINE__, "CR has Bad Signature");
  }
  if (ModeNumber >= Instance->Mode.MaxMode || ModeNumber >= LCD_MODE_COUNT) {
    return EFI_UNSUPPORTED;
  }
  // A controller given a base of 0 would scan out whatever lies there.
  if (!LcdPrepareDisplay(Instance)) {
    return EFI_DEVICE_ERROR;
  }

  EFI_STATUS Status =
      LcdProgramDisplayController(static_cast<UINT32>(Instance->Mode.FrameBufferBase), ModeNumber);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  const LCD_MODE_TIMING& Row = mLcdModeTimings[ModeNumber];
  Instance->Mode.Mode = ModeNumber;
  Instance->ModeInfo.HorizontalResolution = Row.HorizontalResolution;
  Instance->ModeInfo.VerticalResolution = Row.VerticalResolution;
  Instance->ModeInfo.PixelsPerScanLine = Row.HorizontalResolution;
  return EFI_SUCCESS;
}

// The driver publishes nothing: firmware that wants the display makes an instance itself.
EFI_STATUS EFIAPI LcdGraphicsOutputDxeEntry([[maybe_unused]] IN EFI_HANDLE ImageHandle,
                                            [[maybe_unused]] IN EFI_SYSTEM_TABLE* SystemTable) {
  return EFI_SUCCESS;
}

} // extern "C"

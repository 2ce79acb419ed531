// The board's SD card slot: slot power through the PMIC, bring-up and clocking of the first
// MMC/SD host controller, single commands and single-block data by polling, published as the MMC
// host protocol for the firmware's MMC/SD block driver.
#include "MmcHostDxe.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/IoLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <PmicRegister.h>

namespace {

constexpr UINT8 kSlotSupplyOff = 0xE0;
constexpr UINT8 kSlotSupplyOn = 0xE1;
constexpr UINT8 kSlotSupply3V0 = 0x15;

constexpr UINTN kSlotSupplySettleUs = 500;
constexpr UINTN kIoCellSettleUs = 100;
constexpr UINTN kControllerSettleUs = 1000;

// Command completion and the buffer-ready flags are given this many status reads that show some
// other flag before the driver gives up.
constexpr UINT32 kCountedPolls = 500;

// The waits the controller itself ends (reset done, clock stable, status after a command) get a
// bound too, so that a broken controller cannot hold the firmware. A healthy controller answers
// within the fast polls; past them the wait goes on at one read per kSlowPollUs, which makes the
// bound board time rather than a number of reads whose duration depends on the interconnect:
// 8 s, beyond the controller's own data time-out (2^27 card clocks, 5.6 s at 24 MHz) and any
// card's write busy.
constexpr UINT32 kFastPolls = 10000;
constexpr UINTN kSlowPollUs = 100;
constexpr UINT32 kSlowPolls = 80000;

constexpr UINT32 kMaxBlockLength = 512;

constexpr EFI_GUID mMmcHostDevicePathGuid = {
    0x100C2CFA, 0xB586, 0x4198, {0x9B, 0x4C, 0x16, 0x83, 0xD1, 0x95, 0xB1, 0xDA}};

struct MMC_COMMAND_MAP {
  MMC_CMD Command;
  UINT32 Register;
};

constexpr MMC_COMMAND_MAP kCommandMap[] = {
    {MMC_CMD2, INDX(2) | CCCE_ENABLE | RSP_TYPE_136BITS},
    {MMC_CMD3, INDX(3) | CICE_ENABLE | CCCE_ENABLE | RSP_TYPE_48BITS},
    {MMC_CMD7, INDX(7) | CICE_ENABLE | CCCE_ENABLE | RSP_TYPE_48BITS},
    {MMC_CMD8, INDX(8) | CICE_ENABLE | CCCE_ENABLE | RSP_TYPE_48BITS},
    {MMC_CMD9, INDX(9) | CCCE_ENABLE | RSP_TYPE_136BITS},
    {MMC_CMD16, INDX(16) | CICE_ENABLE | CCCE_ENABLE | RSP_TYPE_48BITS},
    {MMC_CMD17,
     INDX(17) | DP_ENABLE | CICE_ENABLE | CCCE_ENABLE | RSP_TYPE_48BITS | DDIR_READ | ACEN_ENABLE},
    {MMC_CMD24,
     INDX(24) | DP_ENABLE | CICE_ENABLE | CCCE_ENABLE | RSP_TYPE_48BITS | DDIR_WRITE | ACEN_ENABLE},
    {MMC_CMD55, INDX(55) | CICE_ENABLE | CCCE_ENABLE | RSP_TYPE_48BITS},
    {MMC_ACMD41, INDX(41) | RSP_TYPE_48BITS},
};

constexpr UINT32 MapCommand(MMC_CMD Command) {
  for (const MMC_COMMAND_MAP& Entry : kCommandMap) {
    if (Entry.Command == Command) {
      return Entry.Register;
    }
  }
  return Command;
}

static_assert(MapCommand(MMC_CMD2) == 0x02090000 && MapCommand(MMC_CMD3) == 0x031A0000);
static_assert(MapCommand(MMC_CMD7) == 0x071A0000 && MapCommand(MMC_CMD8) == 0x081A0000);
static_assert(MapCommand(MMC_CMD9) == 0x09090000 && MapCommand(MMC_CMD16) == 0x101A0000);
static_assert(MapCommand(MMC_CMD17) == 0x113A0014 && MapCommand(MMC_CMD24) == 0x183A0004);
static_assert(MapCommand(MMC_CMD55) == 0x371A0000 && MapCommand(MMC_ACMD41) == 0x29020000);
static_assert(MapCommand(0x00040000) == 0x00040000);

// The two commands of the 4-bit switch, already in the controller's form: CMD55 addressed to
// the card, then ACMD6 with a 48-bit response and no CRC or index check.
constexpr UINT32 kAppCommandRegister = INDX(55) | CICE_ENABLE | CCCE_ENABLE | RSP_TYPE_48BITS;
constexpr UINT32 kSetBusWidthRegister = INDX(6) | RSP_TYPE_48BITS;
constexpr UINT32 kBusWidth4Bit = 2;
static_assert(kAppCommandRegister == 0x371A0000 && kSetBusWidthRegister == 0x06020000);

// Transfer-rate units (bit/s) and time values (ten times the multiplier) of the TRAN_SPEED byte.
constexpr UINT32 kTransferRateUnit[] = {100000, 1000000, 10000000, 100000000};
constexpr UINT8 kTransferTimeValue[] = {0,  10, 12, 13, 15, 20, 25, 30,
                                        35, 40, 45, 50, 55, 60, 70, 80};

// Reads the register until the bits of Mask are all clear (Set FALSE) or one of them is set (Set
// TRUE), within the bound above; the last value read is left in *Value.
BOOLEAN MmcWaitFor(UINTN Address, UINT32 Mask, BOOLEAN Set, UINT32* Value) {
  for (UINT32 Poll = 0; Poll < kFastPolls + kSlowPolls; ++Poll) {
    if (Poll >= kFastPolls) {
      gBS->Stall(kSlowPollUs);
    }
    *Value = MmioRead32(Address);
    if (((*Value & Mask) != 0) == (Set != FALSE)) {
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS MmcWaitBit(UINTN Address, UINT32 Mask, BOOLEAN Set, CONST CHAR8* What,
                      EFI_STATUS Failure) {
  UINT32 Value;
  if (MmcWaitFor(Address, Mask, Set, &Value)) {
    return EFI_SUCCESS;
  }
  DEBUG((DEBUG_ERROR, "MMCHS: %a never came\n", What));
  return Failure;
}

// The next non-zero MMCHS_STAT; the caller has already read a zero once, or not at all.
BOOLEAN MmcNextStatus(UINT32* Status) {
  if (MmcWaitFor(MMCHS_STAT, ALL_EN, TRUE, Status)) {
    return TRUE;
  }
  DEBUG((DEBUG_ERROR, "MMCHS: no status after a command\n"));
  return FALSE;
}

EFI_STATUS MmcPmicWrite(UINTN Register, UINT8 Value) {
  return mPmicDevice->Write(mPmicDevice, Register, 1, &Value);
}

// Waits for one buffer-ready flag and acknowledges it with every flag set at that moment; FALSE
// when the flag does not come.
BOOLEAN MmcWaitBufferReady(UINT32 ReadyFlag) {
  for (UINT32 Poll = 0; Poll < kCountedPolls; ++Poll) {
    UINT32 Status = MmioRead32(MMCHS_STAT);
    if (Status == 0 && !MmcNextStatus(&Status)) {
      return FALSE;
    }
    if ((Status & ReadyFlag) != 0) {
      MmioOr32(MMCHS_STAT, ReadyFlag);
      return TRUE;
    }
  }
  return FALSE;
}

// Drops whatever the data line holds (a block never read, a buffer never filled, a failed
// transfer), so that the next command does not wait out the busy data line.
VOID MmcResetDataLine(VOID) {
  MmioOr32(MMCHS_SYSCTL, SRD);
  MmcWaitBit(MMCHS_SYSCTL, SRD, FALSE, "SRD clear", EFI_DEVICE_ERROR);
}

// The data port moves a block as 128 back-to-back word accesses; eight per round keeps the loop's
// own cost small beside them.
inline VOID MmcReadDataPort(UINT32* Buffer, UINTN Words) {
  for (; Words >= 8; Words -= 8, Buffer += 8) {
    Buffer[0] = MmioRead32(MMCHS_DATA);
    Buffer[1] = MmioRead32(MMCHS_DATA);
    Buffer[2] = MmioRead32(MMCHS_DATA);
    Buffer[3] = MmioRead32(MMCHS_DATA);
    Buffer[4] = MmioRead32(MMCHS_DATA);
    Buffer[5] = MmioRead32(MMCHS_DATA);
    Buffer[6] = MmioRead32(MMCHS_DATA);
    Buffer[7] = MmioRead32(MMCHS_DATA);
  }
  for (; Words != 0; --Words) {
    *Buffer++ = MmioRead32(MMCHS_DATA);
  }
}

inline VOID MmcWriteDataPort(CONST UINT32* Buffer, UINTN Words) {
  for (; Words >= 8; Words -= 8, Buffer += 8) {
    MmioWrite32(MMCHS_DATA, Buffer[0]);
    MmioWrite32(MMCHS_DATA, Buffer[1]);
    MmioWrite32(MMCHS_DATA, Buffer[2]);
    MmioWrite32(MMCHS_DATA, Buffer[3]);
    MmioWrite32(MMCHS_DATA, Buffer[4]);
    MmioWrite32(MMCHS_DATA, Buffer[5]);
    MmioWrite32(MMCHS_DATA, Buffer[6]);
    MmioWrite32(MMCHS_DATA, Buffer[7]);
  }
  for (; Words != 0; --Words) {
    MmioWrite32(MMCHS_DATA, *Buffer++);
  }
}

} // namespace

extern "C" {

EMBEDDED_EXTERNAL_DEVICE* mPmicDevice;
UINT8 mMaxDataTransferRate;
UINT32 mCardRca;
BOOLEAN mFourBitMode;

constinit EFI_MMC_HOST_PROTOCOL mMmcHostInstance = {
    MMC_HOST_PROTOCOL_REVISION, MMCIsCardPresent, MMCIsReadOnly,
    MMCBuildDevicePath,         MMCNotifyState,   MMCSendCommand,
    MMCReceiveResponse,         MMCReadBlockData, MMCWriteBlockData,
};

EFI_STATUS EFIAPI InitializeMMCHS(VOID) {
  DEBUG((DEBUG_BLKIO, "InitializeMMCHS()\n"));

  // Without the PMIC protocol (only possible with assertions off) the slot cannot be powered;
  // nothing is touched.
  if (mPmicDevice == NULL) {
    return EFI_NOT_FOUND;
  }

  MmioAnd32(CONTROL_PBIASLITE, ~(MMC1PWRDNZ | PBIASLITEPWRDNZ));

  // The first failure is the one returned: a supply switched on after its voltage could not be
  // set is not a powered slot.
  EFI_STATUS Result = EFI_SUCCESS;
  EFI_STATUS Status = MmcPmicWrite(PMIC_SLOT_SUPPLY_STATE, kSlotSupplyOff);
  ASSERT_EFI_ERROR(Status);
  Result = Status;
  gBS->Stall(kSlotSupplySettleUs);

  Status = MmcPmicWrite(PMIC_SLOT_SUPPLY_VOLTAGE, kSlotSupply3V0);
  ASSERT_EFI_ERROR(Status);
  if (!EFI_ERROR(Result)) {
    Result = Status;
  }
  Status = MmcPmicWrite(PMIC_SLOT_SUPPLY_STATE, kSlotSupplyOn);
  ASSERT_EFI_ERROR(Status);
  if (!EFI_ERROR(Result)) {
    Result = Status;
  }
  gBS->Stall(kSlotSupplySettleUs);

  MmioAnd32(CONTROL_PBIASLITE, ~PBIASHIZMODE);
  MmioOr32(CONTROL_PBIASLITE, PBIASLITEPWRDNZ | PBIASLITEVMODE);
  gBS->Stall(kIoCellSettleUs);
  MmioOr32(CONTROL_PBIASLITE, MMC1PWRDNZ);

  // The report names the register and the voltage-mode error bit literally.
  ASSERT(!(MmioRead32(0x4a100600) & 0x00800000));
  return Result;
}

EFI_STATUS EFIAPI UpdateMMCHSClkFrequency(IN UINT32 NewCLKD) {
  DEBUG((DEBUG_BLKIO, "UpdateMMCHSClkFrequency()\n"));

  MmioAnd32(MMCHS_SYSCTL, ~CEN);
  MmioAndThenOr32(MMCHS_SYSCTL, ~CLKD_MASK, NewCLKD << CLKD_SHIFT);
  // The card clock stays off when the internal clock never settles.
  EFI_STATUS Status = MmcWaitBit(MMCHS_SYSCTL, ICS, TRUE, "ICS", EFI_TIMEOUT);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  MmioOr32(MMCHS_SYSCTL, CEN);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MMCHwInitializationState(VOID) {
  DEBUG((DEBUG_BLKIO, "MMCHwInitializationState()\n"));

  EFI_STATUS Status = InitializeMMCHS();
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_BLKIO, "Initialize MMC host controller fails. Status: %x\n",
           static_cast<UINT32>(Status)));
    return Status;
  }

  MmioWrite32(MMCHS_SYSCONFIG, SOFTRESET);
  gBS->Stall(kControllerSettleUs);
  Status = MmcWaitBit(MMCHS_SYSSTATUS, RESETDONE, TRUE, "RESETDONE", EFI_DEVICE_ERROR);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  MmioWrite32(MMCHS_SYSCTL, SRA);
  gBS->Stall(kControllerSettleUs);
  Status = MmcWaitBit(MMCHS_SYSCTL, SRA, FALSE, "SRA clear", EFI_DEVICE_ERROR);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  MmioOr32(MMCHS_CAPA, VS30 | VS18);
  MmioOr32(MMCHS_SYSCONFIG, ENAWAKEUP);
  MmioOr32(MMCHS_CON, OD);
  MmioWrite32(MMCHS_HCTL, SDVS_3_0_V);

  MmioOr32(MMCHS_SYSCTL, ICE);
  Status = UpdateMMCHSClkFrequency(CLKD_160KHZ);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  MmioOr32(MMCHS_HCTL, SDBP_ON);
  Status = MmcWaitBit(MMCHS_HCTL, SDBP_ON, TRUE, "SDBP", EFI_TIMEOUT);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  MmioWrite32(MMCHS_IE, IE_MASK);

  // The initialization stream goes out with each of the two CMD0 while INIT is set.
  MmioOr32(MMCHS_CON, INIT);
  MmioWrite32(MMCHS_CMD, 0);
  Status = MmcWaitBit(MMCHS_STAT, CC, TRUE, "CC", EFI_TIMEOUT);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  gBS->Stall(kControllerSettleUs);
  MmioOr32(MMCHS_STAT, CC);
  MmioWrite32(MMCHS_CMD, 0);
  // This CC stays set: the next command clears every flag before it starts.
  Status = MmcWaitBit(MMCHS_STAT, CC, TRUE, "CC", EFI_TIMEOUT);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  MmioAnd32(MMCHS_CON, ~INIT);

  MmioOr32(MMCHS_HCTL, SDVS_3_0_V | SDBP_ON);
  return UpdateMMCHSClkFrequency(CLKD_400KHZ);
}

VOID EFIAPI CalculateCardCLKD(OUT UINT32* ClockFrequencySelect) {
  DEBUG((DEBUG_BLKIO, "CalculateCardCLKD()\n"));

  UINT32 Unit = mMaxDataTransferRate & 0x7;
  UINT32 TimeValue = (mMaxDataTransferRate >> 3) & 0xF;
  // The unit is tested first, so a byte bad in both is reported once.
  if (Unit >= sizeof(kTransferRateUnit) / sizeof(kTransferRateUnit[0]) || TimeValue == 0) {
    DEBUG((DEBUG_BLKIO, "Invalid parameter.\n"));
    // clang-format off
    ASSERT(((BOOLEAN)(0==1)));
    // clang-format on
    return;
  }

  // Up to 8,000,000,000 before the division by ten: beyond 32 bits.
  UINT32 Frequency = static_cast<UINT32>(
      DivU64x32(MultU64x32(kTransferRateUnit[Unit], kTransferTimeValue[TimeValue]), 10));
  // The quotient plus one even when it is exact: the card clock stays strictly below the rate.
  *ClockFrequencySelect = static_cast<UINT32>(DivU64x32(MMC_REFERENCE_CLOCK_HZ, Frequency)) + 1;

  DEBUG((DEBUG_BLKIO, "mMaxDataTransferRate: 0x%x, Frequency: %d KHz, ClockFrequencySelect: %x\n",
         mMaxDataTransferRate, static_cast<UINT32>(DivU64x32(Frequency, 1000)),
         *ClockFrequencySelect));
}

BOOLEAN EFIAPI IsCommandSkipped(IN MMC_CMD MmcCmd) {
  // The block driver's stop and status commands: nothing for this controller to do.
  return MmcCmd == MMC_CMD12 || MmcCmd == MMC_CMD13;
}

UINT32 EFIAPI MapCommandToRegister(IN MMC_CMD MmcCmd) {
  return MapCommand(MmcCmd);
}

EFI_STATUS EFIAPI MMCSendCommand(IN EFI_MMC_HOST_PROTOCOL* This, IN MMC_CMD MmcCmd,
                                 IN UINT32 Argument) {
  (VOID) This;
  if (IsCommandSkipped(MmcCmd)) {
    return EFI_SUCCESS;
  }
  UINT32 Command = MapCommandToRegister(MmcCmd);

  UINT32 Status;
  if (!MmcWaitFor(MMCHS_PSTATE, DATI, FALSE, &Status)) {
    DEBUG((DEBUG_ERROR, "MMCHS: data lines stay busy\n"));
    return EFI_TIMEOUT;
  }

  MmioWrite32(MMCHS_BLK, BLEN_512BYTES);
  MmioAndThenOr32(MMCHS_SYSCTL, ~DTO_MASK, DTO_VAL);
  MmioWrite32(MMCHS_STAT, ALL_EN);
  MmioWrite32(MMCHS_ARG, Argument);
  MmioWrite32(MMCHS_CMD, Command);

  for (UINT32 Poll = 0; Poll < kCountedPolls; ++Poll) {
    if (!MmcNextStatus(&Status)) {
      return EFI_TIMEOUT;
    }
    // An error wins over completion: the flags stay for the caller's diagnosis until the next
    // command clears them.
    if ((Status & ERRI) != 0) {
      MmioOr32(MMCHS_SYSCTL, SRC);
      MmcWaitBit(MMCHS_SYSCTL, SRC, FALSE, "SRC clear", EFI_DEVICE_ERROR);
      return EFI_DEVICE_ERROR;
    }
    if ((Status & CC) != 0) {
      MmioWrite32(MMCHS_STAT, CC);
      return EFI_SUCCESS;
    }
  }

  DEBUG((DEBUG_BLKIO, "MMCSendCommand: Timeout\n"));
  return EFI_TIMEOUT;
}

EFI_STATUS EFIAPI MMCReceiveResponse(IN EFI_MMC_HOST_PROTOCOL* This, IN MMC_RESPONSE_TYPE Type,
                                     IN UINT32* Buffer) {
  (VOID) This;
  if (Buffer == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if (Type == MMC_RESPONSE_TYPE_R2) {
    Buffer[0] = MmioRead32(MMCHS_RSP10);
    Buffer[1] = MmioRead32(MMCHS_RSP32);
    Buffer[2] = MmioRead32(MMCHS_RSP54);
    Buffer[3] = MmioRead32(MMCHS_RSP76);
    // TRAN_SPEED, when this was the CSD.
    mMaxDataTransferRate = static_cast<UINT8>(Buffer[3] & 0xFF);
  } else {
    Buffer[0] = MmioRead32(MMCHS_RSP10);
    if (Type == MMC_RESPONSE_TYPE_R6) {
      mCardRca = Buffer[0] >> 16;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MMCReadBlockData(IN EFI_MMC_HOST_PROTOCOL* This, IN EFI_LBA Lba, IN UINTN Length,
                                   OUT UINT32* Buffer) {
  (VOID) This;
  DEBUG((DEBUG_BLKIO, "MMCReadBlockData(LBA: 0x%x, Length: 0x%x, Buffer: 0x%x)\n",
         static_cast<UINT32>(Lba), static_cast<UINT32>(Length),
         static_cast<UINT32>(reinterpret_cast<UINTN>(Buffer))));

  // The controller holds one block; refused before the data port is touched, and the block
  // dropped so that the controller takes the next command.
  if (Buffer == NULL || Length > kMaxBlockLength) {
    MmcResetDataLine();
    return EFI_INVALID_PARAMETER;
  }
  if (!MmcWaitBufferReady(BRR)) {
    MmcResetDataLine();
    return EFI_TIMEOUT;
  }
  MmcReadDataPort(Buffer, Length / 4);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MMCWriteBlockData(IN EFI_MMC_HOST_PROTOCOL* This, IN EFI_LBA Lba, IN UINTN Length,
                                    IN UINT32* Buffer) {
  (VOID) This;
  (VOID) Lba;
  if (Buffer == NULL || Length > kMaxBlockLength) {
    MmcResetDataLine();
    return EFI_INVALID_PARAMETER;
  }
  if (!MmcWaitBufferReady(BWR)) {
    MmcResetDataLine();
    return EFI_TIMEOUT;
  }
  MmcWriteDataPort(Buffer, Length / 4);
  // The block is written only when the card has taken and programmed it: transfer complete
  // comes once the card lets the data line go; a CRC status error, an end-bit error or a data
  // time-out instead means the block was lost.
  UINT32 Status;
  if (!MmcWaitFor(MMCHS_STAT, TC | ERRI, TRUE, &Status)) {
    DEBUG((DEBUG_ERROR, "MMCHS: no transfer complete after a block write\n"));
    MmcResetDataLine();
    return EFI_TIMEOUT;
  }
  if ((Status & ERRI) != 0) {
    DEBUG((DEBUG_ERROR, "MMCHS: block write failed, MMCHS_STAT 0x%x\n", Status));
    MmcResetDataLine();
    return EFI_DEVICE_ERROR;
  }
  MmioWrite32(MMCHS_STAT, TC);
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI MMCIsCardPresent(IN EFI_MMC_HOST_PROTOCOL* This) {
  (VOID) This;
  if (mPmicDevice == NULL) {
    return FALSE;
  }
  UINT8 Detect;
  if (EFI_ERROR(mPmicDevice->Read(mPmicDevice, PMIC_CARD_DETECT, 1, &Detect))) {
    return FALSE;
  }
  return (Detect & 0x01) == 0;
}

BOOLEAN EFIAPI MMCIsReadOnly(IN EFI_MMC_HOST_PROTOCOL* This) {
  (VOID) This;
  return FALSE;
}

EFI_STATUS EFIAPI MMCBuildDevicePath(IN EFI_MMC_HOST_PROTOCOL* This,
                                     OUT EFI_DEVICE_PATH_PROTOCOL** DevicePath) {
  (VOID) This;
  if (DevicePath == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_DEVICE_PATH_PROTOCOL* Node =
      CreateDeviceNode(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH));
  if (Node == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyGuid(&reinterpret_cast<VENDOR_DEVICE_PATH*>(Node)->Guid, &mMmcHostDevicePathGuid);
  *DevicePath = Node;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MMCNotifyState(IN EFI_MMC_HOST_PROTOCOL* This, IN MMC_STATE State) {
  switch (State) {
  case MmcHwInitializationState:
    mFourBitMode = FALSE;
    return MMCHwInitializationState();

  case MmcStandByState: {
    // Zero is no divisor CalculateCardCLKD produces: it marks an invalid rate byte, and the
    // running clock is kept.
    UINT32 ClockFrequencySelect = 0;
    CalculateCardCLKD(&ClockFrequencySelect);
    if (ClockFrequencySelect == 0) {
      return EFI_SUCCESS;
    }
    return UpdateMMCHSClkFrequency(ClockFrequencySelect);
  }

  case MmcTransferState:
    if (mFourBitMode) {
      return EFI_SUCCESS;
    }
    // A failed switch leaves both sides at 1 bit; the next notification tries again.
    if (EFI_ERROR(MMCSendCommand(This, kAppCommandRegister, mCardRca << 16))) {
      return EFI_SUCCESS;
    }
    if (EFI_ERROR(MMCSendCommand(This, kSetBusWidthRegister, kBusWidth4Bit))) {
      return EFI_SUCCESS;
    }
    MmioOr32(MMCHS_HCTL, DTW_4_BIT);
    DEBUG((DEBUG_BLKIO, "SD Memory Card set to 4-bit mode\n"));
    mFourBitMode = TRUE;
    return EFI_SUCCESS;

  case MmcIdleState:
  case MmcReadyState:
  case MmcIdentificationState:
  case MmcSendingDataState:
  case MmcReceiveDataState:
  case MmcProgrammingState:
    return EFI_SUCCESS;

  case MmcInvalidState:
  default:
    ASSERT(0);
    return EFI_SUCCESS;
  }
}

EFI_STATUS EFIAPI MMCInitialize(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  DEBUG((DEBUG_BLKIO, "MMCInitialize()\n"));

  EFI_STATUS Status =
      gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEmbeddedExternalDeviceProtocolGuid), NULL,
                          reinterpret_cast<VOID**>(&mPmicDevice));
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    mPmicDevice = NULL;
  }

  EFI_HANDLE Handle = NULL;
  Status = gBS->InstallMultipleProtocolInterfaces(
      &Handle, const_cast<EFI_GUID*>(&gEfiMmcHostProtocolGuid), &mMmcHostInstance, NULL);
  ASSERT_EFI_ERROR(Status);
  return Status;
}

} // extern "C"

// The SMBus host controller over the first I2C controller, used as a plain I2C master. Every
// Execute that is accepted is one complete transaction, polled to its end before the call
// returns; nothing is kept between calls. Of the controller, only the registers below are touched.
#include <Uefi.h>

#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/OmapLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SmbusHc.h>

namespace {

constexpr UINTN I2C_IE = OMAP_I2C1_BASE + 0x84;
constexpr UINTN I2C_STAT = OMAP_I2C1_BASE + 0x88;
constexpr UINTN I2C_CNT = OMAP_I2C1_BASE + 0x98;
constexpr UINTN I2C_DATA = OMAP_I2C1_BASE + 0x9C;
constexpr UINTN I2C_CON = OMAP_I2C1_BASE + 0xA4;
constexpr UINTN I2C_SA = OMAP_I2C1_BASE + 0xAC;
constexpr UINTN I2C_PSC = OMAP_I2C1_BASE + 0xB0;
constexpr UINTN I2C_SCLL = OMAP_I2C1_BASE + 0xB4;
constexpr UINTN I2C_SCLH = OMAP_I2C1_BASE + 0xB8;

constexpr UINT16 I2C_EN = 0x8000;
constexpr UINT16 MST = 0x0400;
constexpr UINT16 TRX = 0x0200;
constexpr UINT16 STP = 0x0002;
constexpr UINT16 STT = 0x0001;

constexpr UINT16 XRDY = 0x0010;
constexpr UINT16 RRDY = 0x0008;
constexpr UINT16 ARDY = 0x0004;
constexpr UINT16 NACK = 0x0002;

// Start and stop go in the one control write; the controller ends the transaction by itself
// after I2C_CNT bytes.
constexpr UINT16 kMasterReceive = I2C_EN | MST | STP | STT;
constexpr UINT16 kMasterTransmit = I2C_EN | MST | TRX | STP | STT;
static_assert(kMasterReceive == 0x8403 && kMasterTransmit == 0x8603);

// XRDY, RRDY, ARDY and NACK; arbitration loss stays disabled.
constexpr UINT16 kEnabledEvents = XRDY | RRDY | ARDY | NACK;
static_assert(kEnabledEvents == 0x001E);

constexpr UINT16 kPrescaler = 0x0000;
constexpr UINT16 kSclLowTime = 0x0035;
constexpr UINT16 kSclHighTime = 0x0035;

// The bound counts register reads, not time.
constexpr UINT32 kStatusPollLimit = 1000;
// The slave needs this long to take a byte before its acknowledge can be read.
constexpr UINTN kByteWriteStallUs = 1000;
// The width of I2C_CNT: a longer transfer would be cut short without a word.
constexpr UINTN kMaxTransactionLength = 0xFFFF;
constexpr UINT8 kSlaveAddressMask = 0x7F;

EFI_STATUS InitializeI2c() {
  MmioWrite16(I2C_PSC, kPrescaler);
  MmioWrite16(I2C_SCLL, kSclLowTime);
  MmioWrite16(I2C_SCLH, kSclHighTime);
  MmioOr16(I2C_CON, I2C_EN);
  MmioOr16(I2C_CON, MST);
  MmioOr16(I2C_IE, kEnabledEvents);
  return EFI_SUCCESS;
}

// The acknowledging read-modify-write clears every flag set at the moment of its read, with
// Mask.
EFI_STATUS WaitForI2cStatus(IN UINT16 Mask) {
  for (UINT32 Reads = 0; Reads < kStatusPollLimit; ++Reads) {
    if ((MmioRead16(I2C_STAT) & Mask) != 0) {
      MmioOr16(I2C_STAT, Mask);
      return EFI_SUCCESS;
    }
  }
  return EFI_TIMEOUT;
}

EFI_STATUS I2cReadByte(OUT UINT8* Data) {
  EFI_STATUS Status = WaitForI2cStatus(RRDY);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Data = MmioRead8(I2C_DATA);
  return EFI_SUCCESS;
}

// NACK stays set in I2C_STAT after a refused byte.
EFI_STATUS I2cWriteByte(IN UINT8 Data) {
  EFI_STATUS Status = WaitForI2cStatus(XRDY);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  MmioWrite8(I2C_DATA, Data);
  gBS->Stall(kByteWriteStallUs);
  if ((MmioRead16(I2C_STAT) & NACK) != 0) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS I2cReadBlock(OUT UINT8* Buffer, IN UINTN Length) {
  MmioWrite16(I2C_CNT, static_cast<UINT16>(Length & 0xFFFF));
  MmioWrite16(I2C_CON, kMasterReceive);
  for (UINTN Index = 0; Index < Length; ++Index) {
    EFI_STATUS Status = I2cReadByte(&Buffer[Index]);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return WaitForI2cStatus(ARDY);
}

EFI_STATUS I2cWriteBlock(IN CONST UINT8* Buffer, IN UINTN Length) {
  MmioWrite16(I2C_CNT, static_cast<UINT16>(Length & 0xFFFF));
  MmioWrite16(I2C_CON, kMasterTransmit);
  for (UINTN Index = 0; Index < Length; ++Index) {
    EFI_STATUS Status = I2cWriteByte(Buffer[Index]);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return WaitForI2cStatus(ARDY);
}

} // namespace

extern "C" {

// Block read and block write are raw I2C transactions of *Length bytes: Command never reaches
// the bus, and *Length is never written back.
EFI_STATUS EFIAPI SmbusExecute([[maybe_unused]] IN CONST EFI_SMBUS_HC_PROTOCOL* This,
                               IN EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                               [[maybe_unused]] IN EFI_SMBUS_DEVICE_COMMAND Command,
                               IN EFI_SMBUS_OPERATION Operation, IN BOOLEAN PecCheck,
                               IN OUT UINTN* Length, IN OUT VOID* Buffer) {
  UINT16 Slave = static_cast<UINT16>(SlaveAddress.SmbusDeviceAddress & kSlaveAddressMask);

  if (PecCheck) {
    return EFI_UNSUPPORTED;
  }
  if (Operation != EfiSmbusReadBlock && Operation != EfiSmbusWriteBlock) {
    return EFI_UNSUPPORTED;
  }
  if (Length == NULL || Buffer == NULL || *Length > kMaxTransactionLength) {
    return EFI_INVALID_PARAMETER;
  }

  MmioWrite16(I2C_SA, Slave);
  if (Operation == EfiSmbusReadBlock) {
    return I2cReadBlock(static_cast<UINT8*>(Buffer), *Length);
  }
  return I2cWriteBlock(static_cast<CONST UINT8*>(Buffer), *Length);
}

EFI_STATUS EFIAPI SmbusArpDevice(
    [[maybe_unused]] IN CONST EFI_SMBUS_HC_PROTOCOL* This, [[maybe_unused]] IN BOOLEAN ArpAll,
    [[maybe_unused]] IN EFI_SMBUS_UDID* SmbusUdid OPTIONAL,
    [[maybe_unused]] IN OUT EFI_SMBUS_DEVICE_ADDRESS* SlaveAddress OPTIONAL) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SmbusGetArpMap([[maybe_unused]] IN CONST EFI_SMBUS_HC_PROTOCOL* This,
                                 [[maybe_unused]] IN OUT UINTN* Length,
                                 [[maybe_unused]] IN OUT EFI_SMBUS_DEVICE_MAP** SmbusDeviceMap) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SmbusNotify([[maybe_unused]] IN CONST EFI_SMBUS_HC_PROTOCOL* This,
                              [[maybe_unused]] IN EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                              [[maybe_unused]] IN UINTN Data,
                              [[maybe_unused]] IN EFI_SMBUS_NOTIFY_FUNCTION NotifyFunction) {
  return EFI_UNSUPPORTED;
}

} // extern "C"

namespace {

constinit EFI_SMBUS_HC_PROTOCOL mSmbusHc = {
    SmbusExecute,
    SmbusArpDevice,
    SmbusGetArpMap,
    SmbusNotify,
};

} // namespace

extern "C" EFI_STATUS EFIAPI SmbusInitialize([[maybe_unused]] IN EFI_HANDLE ImageHandle,
                                             [[maybe_unused]] IN EFI_SYSTEM_TABLE* SystemTable) {
  EFI_STATUS Status = InitializeI2c();
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "InitializeI2c fails.\n"));
    return Status;
  }

  // A handle variable holding NULL: the protocol goes on a new handle.
  EFI_HANDLE Handle = NULL;
  Status =
      gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiSmbusHcProtocolGuid, &mSmbusHc, NULL);
  ASSERT_EFI_ERROR(Status);
  return Status;
}

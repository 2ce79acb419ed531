// Register access to the PMIC through the SMBus host controller. Which registers are touched is
// the callers' business; this driver only turns a register address into I2C transactions.
#include <Uefi.h>

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <PmicRegister.h>
#include <Protocol/EmbeddedExternalDevice.h>
#include <Protocol/SmbusHc.h>

namespace {

// One call is one transaction, which carries at most this many bytes; a write spends one of
// them on the register number. Checking against these also keeps Length + 1 from wrapping.
constexpr UINTN kMaxTransactionLength = 0xFFFF;
constexpr UINTN kMaxReadLength = kMaxTransactionLength;
constexpr UINTN kMaxWriteLength = kMaxTransactionLength - 1;

constexpr EFI_SMBUS_DEVICE_COMMAND kNoCommand = 0;

EFI_SMBUS_HC_PROTOCOL* mSmbusHc = NULL;

EFI_SMBUS_DEVICE_ADDRESS SlaveOf(IN UINTN Register) {
  EFI_SMBUS_DEVICE_ADDRESS Address = {};
  Address.SmbusDeviceAddress = PmicSlave(Register);
  return Address;
}

} // namespace

extern "C" {

// Two transactions with a stop between: the register number, then the read.
EFI_STATUS EFIAPI PowerChipRead([[maybe_unused]] IN EMBEDDED_EXTERNAL_DEVICE* This,
                                IN UINTN Register, IN UINTN Length, OUT VOID* Buffer) {
  if (Buffer == NULL || Length > kMaxReadLength) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMBUS_DEVICE_ADDRESS Slave = SlaveOf(Register);
  UINT8 RegisterNumber = PmicRegisterNumber(Register);

  UINTN TransferLength = 1;
  EFI_STATUS Status = mSmbusHc->Execute(mSmbusHc, Slave, kNoCommand, EfiSmbusWriteBlock, FALSE,
                                        &TransferLength, &RegisterNumber);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  TransferLength = Length;
  return mSmbusHc->Execute(mSmbusHc, Slave, kNoCommand, EfiSmbusReadBlock, FALSE, &TransferLength,
                           Buffer);
}

// One transaction: the register number, then the caller's bytes.
EFI_STATUS EFIAPI PowerChipWrite([[maybe_unused]] IN EMBEDDED_EXTERNAL_DEVICE* This,
                                 IN UINTN Register, IN UINTN Length, IN VOID* Buffer) {
  if (Buffer == NULL || Length > kMaxWriteLength) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMBUS_DEVICE_ADDRESS Slave = SlaveOf(Register);
  UINTN TransferLength = Length + 1;

  UINT8* Transfer = static_cast<UINT8*>(AllocatePool(TransferLength));
  if (Transfer == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Transfer[0] = PmicRegisterNumber(Register);
  CopyMem(Transfer + 1, Buffer, Length);

  EFI_STATUS Status = mSmbusHc->Execute(mSmbusHc, Slave, kNoCommand, EfiSmbusWriteBlock, FALSE,
                                        &TransferLength, Transfer);
  FreePool(Transfer);
  return Status;
}

} // extern "C"

namespace {

constinit EMBEDDED_EXTERNAL_DEVICE mExternalDevice = {
    PowerChipRead,
    PowerChipWrite,
};

} // namespace

extern "C" EFI_STATUS EFIAPI
PowerChipInitialize(IN EFI_HANDLE ImageHandle, [[maybe_unused]] IN EFI_SYSTEM_TABLE* SystemTable) {
  EFI_STATUS Status = gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiSmbusHcProtocolGuid), NULL,
                                          reinterpret_cast<VOID**>(&mSmbusHc));
  ASSERT_EFI_ERROR(Status);
  // Even where assertions do not halt, the protocol is never published without a host
  // controller behind it.
  if (EFI_ERROR(Status) || mSmbusHc == NULL) {
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }

  // On our own image handle.
  return gBS->InstallMultipleProtocolInterfaces(&ImageHandle, &gEmbeddedExternalDeviceProtocolGuid,
                                                &mExternalDevice, NULL);
}

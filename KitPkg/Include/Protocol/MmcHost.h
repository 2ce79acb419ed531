// EFI_MMC_HOST_PROTOCOL: what a generic MMC/SD block driver needs from one host controller.
// The block driver runs the card identification; the host driver carries out single commands,
// hands back their responses and moves block data.
#pragma once

#include <Uefi.h>

inline constexpr EFI_GUID gEfiMmcHostProtocolGuid = {
    0x3E591C00, 0x9E4A, 0x11DF, {0x92, 0x44, 0x00, 0x02, 0xA5, 0xD5, 0xC5, 0x1B}};

constexpr UINT32 MMC_HOST_PROTOCOL_REVISION = 0x00010001;

typedef UINT64 EFI_LBA;

// A command as the block driver names it: the index in bits 15:0 and what kind of response
// the card gives.
typedef UINT32 MMC_CMD;

constexpr MMC_CMD MMC_CMD_WAIT_RESPONSE = 1u << 16;
constexpr MMC_CMD MMC_CMD_LONG_RESPONSE = 1u << 17;
constexpr MMC_CMD MMC_CMD_NO_CRC_RESPONSE = 1u << 18;

constexpr MMC_CMD MMC_INDX(IN UINT32 Index) {
  return Index & 0xFFFF;
}
constexpr UINT32 MMC_GET_INDX(IN MMC_CMD Command) {
  return Command & 0xFFFF;
}

constexpr MMC_CMD MMC_CMD0 = MMC_INDX(0);
constexpr MMC_CMD MMC_CMD2 = MMC_INDX(2) | MMC_CMD_WAIT_RESPONSE | MMC_CMD_LONG_RESPONSE;
constexpr MMC_CMD MMC_CMD3 = MMC_INDX(3) | MMC_CMD_WAIT_RESPONSE;
constexpr MMC_CMD MMC_CMD7 = MMC_INDX(7) | MMC_CMD_WAIT_RESPONSE;
constexpr MMC_CMD MMC_CMD8 = MMC_INDX(8) | MMC_CMD_WAIT_RESPONSE;
constexpr MMC_CMD MMC_CMD9 = MMC_INDX(9) | MMC_CMD_WAIT_RESPONSE | MMC_CMD_LONG_RESPONSE;
constexpr MMC_CMD MMC_CMD12 = MMC_INDX(12) | MMC_CMD_WAIT_RESPONSE;
constexpr MMC_CMD MMC_CMD13 = MMC_INDX(13) | MMC_CMD_WAIT_RESPONSE;
constexpr MMC_CMD MMC_CMD16 = MMC_INDX(16) | MMC_CMD_WAIT_RESPONSE;
constexpr MMC_CMD MMC_CMD17 = MMC_INDX(17) | MMC_CMD_WAIT_RESPONSE;
constexpr MMC_CMD MMC_CMD24 = MMC_INDX(24) | MMC_CMD_WAIT_RESPONSE;
constexpr MMC_CMD MMC_CMD55 = MMC_INDX(55) | MMC_CMD_WAIT_RESPONSE;
constexpr MMC_CMD MMC_ACMD41 = MMC_INDX(41) | MMC_CMD_WAIT_RESPONSE | MMC_CMD_NO_CRC_RESPONSE;

// Card states, as the block driver announces them through NotifyState.
enum MMC_STATE : UINT32 {
  MmcInvalidState = 0,
  MmcHwInitializationState = 1,
  MmcIdleState = 2,
  MmcReadyState = 3,
  MmcIdentificationState = 4,
  MmcStandByState = 5,
  MmcTransferState = 6,
  MmcSendingDataState = 7,
  MmcReceiveDataState = 8,
  MmcProgrammingState = 9,
};

// Response kinds. 0 is the published relative address (R6, the answer to CMD3) and 1 the
// 136-bit CID or CSD (R2); the host driver keeps what it needs from those two.
enum MMC_RESPONSE_TYPE : UINT32 {
  MMC_RESPONSE_TYPE_R6 = 0,
  MMC_RESPONSE_TYPE_R2 = 1,
  MMC_RESPONSE_TYPE_R1 = 2,
  MMC_RESPONSE_TYPE_R1b = 3,
  MMC_RESPONSE_TYPE_R3 = 4,
  MMC_RESPONSE_TYPE_R7 = 5,
};

struct EFI_MMC_HOST_PROTOCOL;

typedef BOOLEAN(EFIAPI* MMC_ISCARDPRESENT)(IN EFI_MMC_HOST_PROTOCOL* This);
typedef BOOLEAN(EFIAPI* MMC_ISREADONLY)(IN EFI_MMC_HOST_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* MMC_BUILDDEVICEPATH)(IN EFI_MMC_HOST_PROTOCOL* This,
                                                OUT EFI_DEVICE_PATH_PROTOCOL** DevicePath);
typedef EFI_STATUS(EFIAPI* MMC_NOTIFYSTATE)(IN EFI_MMC_HOST_PROTOCOL* This, IN MMC_STATE State);
typedef EFI_STATUS(EFIAPI* MMC_SENDCOMMAND)(IN EFI_MMC_HOST_PROTOCOL* This, IN MMC_CMD Cmd,
                                            IN UINT32 Argument);
typedef EFI_STATUS(EFIAPI* MMC_RECEIVERESPONSE)(IN EFI_MMC_HOST_PROTOCOL* This,
                                                IN MMC_RESPONSE_TYPE Type, IN UINT32* Buffer);
typedef EFI_STATUS(EFIAPI* MMC_READBLOCKDATA)(IN EFI_MMC_HOST_PROTOCOL* This, IN EFI_LBA Lba,
                                              IN UINTN Length, OUT UINT32* Buffer);
typedef EFI_STATUS(EFIAPI* MMC_WRITEBLOCKDATA)(IN EFI_MMC_HOST_PROTOCOL* This, IN EFI_LBA Lba,
                                               IN UINTN Length, IN UINT32* Buffer);

struct EFI_MMC_HOST_PROTOCOL {
  UINT32 Revision;
  MMC_ISCARDPRESENT IsCardPresent;
  MMC_ISREADONLY IsReadOnly;
  MMC_BUILDDEVICEPATH BuildDevicePath;
  MMC_NOTIFYSTATE NotifyState;
  MMC_SENDCOMMAND SendCommand;
  MMC_RECEIVERESPONSE ReceiveResponse;
  MMC_READBLOCKDATA ReadBlockData;
  MMC_WRITEBLOCKDATA WriteBlockData;
};

// Member numbers, for callers that reach the table by slot: the revision fills slot 0 (padded
// to a pointer), each member one pointer-sized slot after it.
enum EFI_MMC_HOST_SLOT : UINT32 {
  MmcHostSlotIsCardPresent = 1,
  MmcHostSlotIsReadOnly = 2,
  MmcHostSlotBuildDevicePath = 3,
  MmcHostSlotNotifyState = 4,
  MmcHostSlotSendCommand = 5,
  MmcHostSlotReceiveResponse = 6,
  MmcHostSlotReadBlockData = 7,
  MmcHostSlotWriteBlockData = 8,
  MmcHostSlotCount = 9,
};

static_assert(offsetof(EFI_MMC_HOST_PROTOCOL, IsCardPresent) ==
              MmcHostSlotIsCardPresent * sizeof(VOID*));
static_assert(offsetof(EFI_MMC_HOST_PROTOCOL, NotifyState) ==
              MmcHostSlotNotifyState * sizeof(VOID*));
static_assert(offsetof(EFI_MMC_HOST_PROTOCOL, WriteBlockData) ==
              MmcHostSlotWriteBlockData * sizeof(VOID*));
static_assert(sizeof(EFI_MMC_HOST_PROTOCOL) == MmcHostSlotCount * sizeof(VOID*));
static_assert(sizeof(MMC_STATE) == 4 && sizeof(MMC_RESPONSE_TYPE) == 4);
#if defined(__arm__)
static_assert(offsetof(EFI_MMC_HOST_PROTOCOL, IsCardPresent) == 4);
static_assert(offsetof(EFI_MMC_HOST_PROTOCOL, SendCommand) == 20);
static_assert(offsetof(EFI_MMC_HOST_PROTOCOL, WriteBlockData) == 32);
static_assert(sizeof(EFI_MMC_HOST_PROTOCOL) == 36);
#endif

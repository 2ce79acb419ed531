// The first MMC/SD host controller (MMCHS) and the slot's I/O cells, as the SD card driver
// programs them. Every register is 32 bits wide and taken at its fixed physical address.
#pragma once

#include <Uefi.h>

#include <Library/OmapLib.h>
#include <Protocol/EmbeddedExternalDevice.h>
#include <Protocol/MmcHost.h>

constexpr UINTN MMCHS_BASE = OMAP_MMCHS1_BASE;

constexpr UINTN MMCHS_SYSCONFIG = MMCHS_BASE + 0x110;
constexpr UINTN MMCHS_SYSSTATUS = MMCHS_BASE + 0x114;
constexpr UINTN MMCHS_CON = MMCHS_BASE + 0x12C;
constexpr UINTN MMCHS_BLK = MMCHS_BASE + 0x204;
constexpr UINTN MMCHS_ARG = MMCHS_BASE + 0x208;
constexpr UINTN MMCHS_CMD = MMCHS_BASE + 0x20C;
constexpr UINTN MMCHS_RSP10 = MMCHS_BASE + 0x210;
constexpr UINTN MMCHS_RSP32 = MMCHS_BASE + 0x214;
constexpr UINTN MMCHS_RSP54 = MMCHS_BASE + 0x218;
constexpr UINTN MMCHS_RSP76 = MMCHS_BASE + 0x21C;
constexpr UINTN MMCHS_DATA = MMCHS_BASE + 0x220;
constexpr UINTN MMCHS_PSTATE = MMCHS_BASE + 0x224;
constexpr UINTN MMCHS_HCTL = MMCHS_BASE + 0x228;
constexpr UINTN MMCHS_SYSCTL = MMCHS_BASE + 0x22C;
constexpr UINTN MMCHS_STAT = MMCHS_BASE + 0x230;
constexpr UINTN MMCHS_IE = MMCHS_BASE + 0x234;
constexpr UINTN MMCHS_CAPA = MMCHS_BASE + 0x240;

// MMCHS_SYSCONFIG, MMCHS_SYSSTATUS
constexpr UINT32 SOFTRESET = 1u << 1;
constexpr UINT32 ENAWAKEUP = 1u << 2;
constexpr UINT32 RESETDONE = 1u << 0;

// MMCHS_CON
constexpr UINT32 OD = 1u << 0;
constexpr UINT32 INIT = 1u << 1;

// MMCHS_BLK: one 512-byte block per command, no block count.
constexpr UINT32 BLEN_512BYTES = 0x200;

// MMCHS_PSTATE
constexpr UINT32 DATI = 1u << 1;

// MMCHS_HCTL
constexpr UINT32 DTW_4_BIT = 1u << 1;
constexpr UINT32 SDBP_ON = 1u << 8;
constexpr UINT32 SDVS_3_0_V = 6u << 9;

// MMCHS_SYSCTL
constexpr UINT32 ICE = 1u << 0;
constexpr UINT32 ICS = 1u << 1;
constexpr UINT32 CEN = 1u << 2;
constexpr UINT32 CLKD_SHIFT = 6;
constexpr UINT32 CLKD_MASK = 0x3FFu << CLKD_SHIFT;
constexpr UINT32 DTO_MASK = 0xFu << 16;
constexpr UINT32 DTO_VAL = 0xEu << 16;
constexpr UINT32 SRA = 1u << 24;
constexpr UINT32 SRC = 1u << 25;
constexpr UINT32 SRD = 1u << 26;

// MMCHS_STAT, MMCHS_IE
constexpr UINT32 CC = 1u << 0;
constexpr UINT32 TC = 1u << 1;
constexpr UINT32 BWR = 1u << 4;
constexpr UINT32 BRR = 1u << 5;
constexpr UINT32 ERRI = 1u << 15;
constexpr UINT32 ALL_EN = 0xFFFFFFFF;
// Command and transfer complete, both buffer-ready flags, the command and data errors, card
// error and bad access.
constexpr UINT32 IE_MASK = 0x307F0033;

// MMCHS_CAPA
constexpr UINT32 VS30 = 1u << 25;
constexpr UINT32 VS18 = 1u << 26;

// MMCHS_CMD words
constexpr UINT32 INDX(IN UINT32 Index) {
  return (Index & 0x3F) << 24;
}
constexpr UINT32 ACEN_ENABLE = 1u << 2;
constexpr UINT32 DDIR_READ = 1u << 4;
constexpr UINT32 DDIR_WRITE = 0;
constexpr UINT32 RSP_TYPE_136BITS = 1u << 16;
constexpr UINT32 RSP_TYPE_48BITS = 2u << 16;
constexpr UINT32 CCCE_ENABLE = 1u << 19;
constexpr UINT32 CICE_ENABLE = 1u << 20;
constexpr UINT32 DP_ENABLE = 1u << 21;

// The slot's I/O cells in the control module.
constexpr UINTN CONTROL_PBIASLITE = OMAP_CONTROL_MODULE_BASE + 0x600;
constexpr UINT32 PBIASLITEVMODE = 1u << 21;
constexpr UINT32 PBIASLITEPWRDNZ = 1u << 22;
constexpr UINT32 PBIASLITEVMODEERROR = 1u << 23;
constexpr UINT32 PBIASHIZMODE = 1u << 25;
constexpr UINT32 MMC1PWRDNZ = 1u << 26;

// The controller's reference clock and the fixed divisors of the bring-up.
constexpr UINT32 MMC_REFERENCE_CLOCK_HZ = 96000000;
constexpr UINT32 CLKD_160KHZ = 600; // the initialization stream
constexpr UINT32 CLKD_400KHZ = 240; // card identification

extern "C" {

// Module state shared by the bring-up, the command path and the protocol members.
extern EMBEDDED_EXTERNAL_DEVICE* mPmicDevice;
extern UINT8 mMaxDataTransferRate;
extern UINT32 mCardRca;
extern BOOLEAN mFourBitMode;

EFI_STATUS EFIAPI InitializeMMCHS(VOID);
EFI_STATUS EFIAPI MMCHwInitializationState(VOID);
VOID EFIAPI CalculateCardCLKD(OUT UINT32* ClockFrequencySelect);
EFI_STATUS EFIAPI UpdateMMCHSClkFrequency(IN UINT32 NewCLKD);
BOOLEAN EFIAPI IsCommandSkipped(IN MMC_CMD MmcCmd);
UINT32 EFIAPI MapCommandToRegister(IN MMC_CMD MmcCmd);

BOOLEAN EFIAPI MMCIsCardPresent(IN EFI_MMC_HOST_PROTOCOL* This);
BOOLEAN EFIAPI MMCIsReadOnly(IN EFI_MMC_HOST_PROTOCOL* This);
EFI_STATUS EFIAPI MMCBuildDevicePath(IN EFI_MMC_HOST_PROTOCOL* This,
                                     OUT EFI_DEVICE_PATH_PROTOCOL** DevicePath);
EFI_STATUS EFIAPI MMCNotifyState(IN EFI_MMC_HOST_PROTOCOL* This, IN MMC_STATE State);
EFI_STATUS EFIAPI MMCSendCommand(IN EFI_MMC_HOST_PROTOCOL* This, IN MMC_CMD MmcCmd,
                                 IN UINT32 Argument);
EFI_STATUS EFIAPI MMCReceiveResponse(IN EFI_MMC_HOST_PROTOCOL* This, IN MMC_RESPONSE_TYPE Type,
                                     IN UINT32* Buffer);
EFI_STATUS EFIAPI MMCReadBlockData(IN EFI_MMC_HOST_PROTOCOL* This, IN EFI_LBA Lba, IN UINTN Length,
                                   OUT UINT32* Buffer);
EFI_STATUS EFIAPI MMCWriteBlockData(IN EFI_MMC_HOST_PROTOCOL* This, IN EFI_LBA Lba, IN UINTN Length,
                                    IN UINT32* Buffer);
EFI_STATUS EFIAPI MMCInitialize(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable);

} // extern "C"

// The processor's peripheral address map: the base of every register block the drivers use, and
// the lookups from instance numbers (from 1) to bases and interrupt numbers. The lookups are pure;
// an instance out of range is a caller's error (see each). A driver that serves one fixed block
// adds its register offsets to the block's base here and spells no address of its own.
#pragma once

#include <Uefi/UefiBaseType.h>

// GPIO banks. Bank 1 breaks the 0x2000 stride of banks 2 to 6.
constexpr UINTN OMAP_GPIO1_BASE = 0x48310000;
constexpr UINTN OMAP_GPIO2_BASE = 0x49050000;
constexpr UINTN OMAP_GPIO3_BASE = 0x49052000;
constexpr UINTN OMAP_GPIO4_BASE = 0x49054000;
constexpr UINTN OMAP_GPIO5_BASE = 0x49056000;
constexpr UINTN OMAP_GPIO6_BASE = 0x49058000;

// General-purpose timers. Timers 8 and 9 differ only in their second digit.
constexpr UINTN OMAP_GPTIMER1_BASE = 0x48313000;
constexpr UINTN OMAP_GPTIMER2_BASE = 0x48032000;
constexpr UINTN OMAP_GPTIMER3_BASE = 0x48034000;
constexpr UINTN OMAP_GPTIMER4_BASE = 0x48036000;
constexpr UINTN OMAP_GPTIMER5_BASE = 0x49038000;
constexpr UINTN OMAP_GPTIMER6_BASE = 0x4903A000;
constexpr UINTN OMAP_GPTIMER7_BASE = 0x4903C000;
constexpr UINTN OMAP_GPTIMER8_BASE = 0x4903E000;
constexpr UINTN OMAP_GPTIMER9_BASE = 0x4803E000;
constexpr UINTN OMAP_GPTIMER10_BASE = 0x48086000;
constexpr UINTN OMAP_GPTIMER11_BASE = 0x48088000;
constexpr UINTN OMAP_GPTIMER12_BASE = 0x48304000;

// UARTs. UART 3, the console, lies below UARTs 1 and 2.
constexpr UINTN OMAP_UART1_BASE = 0x4806A000;
constexpr UINTN OMAP_UART2_BASE = 0x4806C000;
constexpr UINTN OMAP_UART3_BASE = 0x48020000;

// The first I2C controller, the PMIC's bus.
constexpr UINTN OMAP_I2C1_BASE = 0x48070000;
// The first MMC/SD host controller (MMCHS), the SD card slot.
constexpr UINTN OMAP_MMCHS1_BASE = 0x4809C000;
// The control module: pad configuration and the SD card slot's I/O cells.
constexpr UINTN OMAP_CONTROL_MODULE_BASE = 0x4A100000;
// The module clock controls of the peripherals on the L4 peripheral interconnect (the UARTs).
constexpr UINTN OMAP_PERIPHERAL_CLOCKS_BASE = 0x4A009400;
// The display subsystem's clock controls.
constexpr UINTN OMAP_DISPLAY_CLOCKS_BASE = 0x48004E00;
// The display subsystem, and its display controller inside it.
constexpr UINTN OMAP_DSS_BASE = 0x48050000;
constexpr UINTN OMAP_DISPC_BASE = 0x48050400;

extern "C" {
// GPIO bank 1 to 6; otherwise an assertion report, then 0.
UINTN EFIAPI GpioBankBase(IN UINT32 Bank);
// General-purpose timer 1 to 12; otherwise 0, without a report.
UINTN EFIAPI GpTimerBase(IN UINT32 Timer);
// The interrupt source of general-purpose timer 1 to 12; otherwise an assertion report, then
// 0xFFFFFFFF.
UINT32 EFIAPI GpTimerInterrupt(IN UINT32 Timer);
// UART 1 to 3; otherwise an assertion report, then 0.
UINTN EFIAPI UartPortBase(IN UINT32 Uart);
}

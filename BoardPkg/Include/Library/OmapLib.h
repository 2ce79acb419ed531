// The processor's peripheral address map: instance numbers (from 1) to register-block bases and
// interrupt numbers. Pure lookups; an instance out of range is a caller's error (see each).
#pragma once

#include <Uefi/UefiBaseType.h>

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

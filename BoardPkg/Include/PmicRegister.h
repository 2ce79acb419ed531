// The PMIC register address every caller of EMBEDDED_EXTERNAL_DEVICE uses:
// (7-bit I2C slave address << 8) | register number. Bit 15 and everything above it are ignored.
#pragma once

#include <Uefi/UefiBaseType.h>

constexpr UINTN PmicRegister(IN UINT8 SlaveAddress, IN UINT8 RegisterNumber) {
  return (static_cast<UINTN>(SlaveAddress & 0x7F) << 8) | RegisterNumber;
}

constexpr UINT8 PmicSlave(IN UINTN Register) {
  return static_cast<UINT8>((Register >> 8) & 0x7F);
}

constexpr UINT8 PmicRegisterNumber(IN UINTN Register) {
  return static_cast<UINT8>(Register & 0xFF);
}

// The PMIC answers at three slave addresses on the first I2C bus.
constexpr UINT8 PMIC_SLAVE_48 = 0x48;
constexpr UINT8 PMIC_SLAVE_49 = 0x49;
constexpr UINT8 PMIC_SLAVE_4B = 0x4B;

// Registers whose meaning the drivers rely on.
constexpr UINTN PMIC_CARD_DETECT = PmicRegister(PMIC_SLAVE_48, 0xEE);       // bit 0 clear: card in
constexpr UINTN PMIC_SLOT_SUPPLY_STATE = PmicRegister(PMIC_SLAVE_48, 0x9A); // 0xE0 off, 0xE1 on
constexpr UINTN PMIC_SLOT_SUPPLY_VOLTAGE = PmicRegister(PMIC_SLAVE_48, 0x9B); // 0x15: 3.0 V

static_assert(PmicRegister(0x48, 0x9A) == 0x489A);
static_assert(PmicSlave(0x489A) == 0x48 && PmicSlave(0xC89A) == 0x48 && PmicSlave(0x1489A) == 0x48);
static_assert(PmicRegisterNumber(0x1489A) == 0x9A);

// The PMIC on the first I2C bus: three slave addresses with 256 byte registers each. The first
// byte written in a transaction sets the register pointer; every further byte written or read
// moves it on by one. Register addresses here are (slave << 8) | register number, as the
// drivers encode them.
//
// In time it is a plain fast-mode slave: it follows SCL up to 400 kHz and sees nothing above,
// acknowledges within the acknowledge bit, never stretches the clock, and a written byte takes
// effect at its acknowledge (so the slot supply comes on when the byte that switches it has
// crossed the bus).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "Base/Registers.h"
#include "Soc/I2c.h"

namespace vb {

struct PmicFaults {
  bool silent = false; // no address acknowledged (the chip unpowered or in reset)
};

class Pmic final : public I2cDevice {
public:
  static constexpr std::array<uint8_t, 3> Slaves = {0x48, 0x49, 0x4B};
  // Registers with a meaning on this board, and their fields: card detect, the SD slot's supply
  // (0xE1 on, 0xE0 off; voltage 0x15 is 3.0 V) and the panel's supplies.
  static constexpr uint16_t CARD_DETECT = 0x48EE, SLOT_SUPPLY_STATE = 0x489A,
                            SLOT_SUPPLY_VOLTAGE = 0x489B, PANEL_SUPPLY_A = 0x4B8E,
                            PANEL_SUPPLY_B = 0x4B91, PANEL_SUPPLY_C = 0x499B,
                            PANEL_SUPPLY_D = 0x49A4;
  static constexpr BitField NO_CARD{CARD_DETECT, "NO_CARD", 0},
      SUPPLY_ON{SLOT_SUPPLY_STATE, "ON", 0}, SUPPLY_VOLTAGE{SLOT_SUPPLY_VOLTAGE, "VOLTAGE", 0, 8};
  static constexpr uint8_t SUPPLY_3V0 = 0x15;

  static constexpr uint64_t MaxSclHz = 400'000;
  // The high-speed mode's limit: beyond it the PMIC follows nothing.
  static constexpr uint64_t HighSpeedSclHz = 3'400'000;
  // The slot supply's ramp from the write that switches it on to its level.
  static constexpr uint64_t SlotSupplyRampNs = 200'000;

  Pmic();

  // I2cDevice
  uint64_t MaxClockHz() const override { return HighSpeedSclHz; }
  uint64_t RatedClockHz() const override { return MaxSclHz; }
  bool Start(uint8_t address, bool read) override;
  bool WriteByte(uint8_t address, uint8_t value) override;
  uint8_t ReadByte(uint8_t address) override;
  void Stop(uint8_t address) override;

  // Where the write log takes the task priority level from (the core's current level).
  void SetTplSource(std::function<uint8_t()> source) { tpl_ = std::move(source); }

  // The register as the bus would read it (card detect bit included).
  uint8_t Register(uint16_t reg) const;
  // Sets a register from the board's side; not logged. NO_CARD keeps following the slot.
  void SetRegister(uint16_t reg, uint8_t value);
  uint8_t Pointer(uint8_t slave) const;

  void SetCardInserted(bool inserted) { cardInserted_ = inserted; }
  bool CardInserted() const { return cardInserted_; }
  bool SlotSupplyOn() const { return Field(SUPPLY_ON); }
  bool SlotSupplyOn3V0() const { return SlotSupplyOn() && Field(SUPPLY_VOLTAGE) == SUPPLY_3V0; }
  // A field of a register as the bus would read it.
  uint8_t Field(const BitField& field) const {
    return static_cast<uint8_t>(field.Get(Register(static_cast<uint16_t>(field.offset))));
  }
  // The slot supply switched on at 3.0 V and ramped to its level; the SD card answers only while
  // this holds. Without a clock the ramp takes no time.
  bool SlotSupplyAt3V0() const;
  void SetClock(const VirtualClock* clock) { clock_ = clock; }
  // Told, at once and then at each change, whether the slot supply is on at 3.0 V: when it was
  // switched and when it reaches its level (the end of its ramp).
  using SupplyListener = std::function<void(bool on, uint64_t switchedNs, uint64_t levelNs)>;
  void SetSlotSupplyListener(SupplyListener listener);

  // Every register write that arrived over the bus, in order.
  struct RegisterWrite {
    uint16_t reg;
    uint8_t value;
    uint8_t tpl;
  };
  const std::vector<RegisterWrite>& Writes() const { return writes_; }
  void ClearWrites() { writes_.clear(); }

  PmicFaults& faults() { return faults_; }

private:
  struct Bank {
    std::array<uint8_t, 256> regs{};
    uint8_t pointer = 0;
    bool pointerSet = false; // this transaction's first byte has arrived
  };
  static int Index(uint8_t slave);
  Bank& BankOf(uint8_t slave) { return banks_[static_cast<size_t>(Index(slave))]; }
  const Bank& BankOf(uint8_t slave) const { return banks_[static_cast<size_t>(Index(slave))]; }

  std::array<Bank, 3> banks_;
  bool cardInserted_ = true;
  PmicFaults faults_;
  std::function<uint8_t()> tpl_;
  // A register write that may switch the slot supply, which was on at 3.0 V before it or not.
  void SlotSupplyWritten(bool wasOn);
  uint64_t NowNs() const { return clock_ ? clock_->NowNs() : 0; }

  const VirtualClock* clock_ = nullptr;
  uint64_t slotSupplyOnNs_ = 0; // when the slot supply last came on at 3.0 V
  SupplyListener supplyListener_;
  std::vector<RegisterWrite> writes_;
};

} // namespace vb

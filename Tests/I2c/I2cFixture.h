// Boards with Smbus (and PowerChip) loaded, and the helpers the I2C scenarios share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Clients/PmicClient.h"
#include "Common/BoardTest.h"
#include "Common/Interfaces.h"
#include "Core/Guid.h"
#include "Soc/I2c.h"
#include "Soc/Pmic.h"

namespace vb::test {

class I2cBoardTest : public BoardTest {
protected:
  static constexpr uint32_t kBase = I2cController::Base;
  static constexpr uint32_t kStat = kBase + I2cController::STAT;
  static constexpr uint32_t kData = kBase + I2cController::DATA;
  static constexpr uint32_t kCon = kBase + I2cController::CON;
  static constexpr uint32_t kCnt = kBase + I2cController::CNT;
  static constexpr uint32_t kSa = kBase + I2cController::SA;

  I2cController& i2c() { return board().i2c(); }
  Pmic& pmic() { return board().pmic(); }

  // A point in the bus trace; the I2C accesses after it.
  size_t Mark() { return board().bus().Trace().size(); }
  std::vector<Access> I2cSince(size_t mark) { return TraceIn(kBase, I2cController::Size, mark); }
  std::vector<std::string> Decoded() { return i2c().DecodedTrace(); }

  static std::vector<uint32_t> Values(const std::vector<Access>& accesses, uint32_t address,
                                      Dir dir) {
    std::vector<uint32_t> out;
    for (const Access& a : accesses)
      if (a.address == address && a.dir == dir)
        out.push_back(a.value);
    return out;
  }
  // Reads of I2C_STAT at the end of the trace with nothing after them: one status wait that
  // ran out.
  static size_t TrailingStatusReads(const std::vector<Access>& accesses) {
    size_t n = 0;
    for (auto it = accesses.rbegin(); it != accesses.rend(); ++it, ++n)
      if (!(it->address == kStat && it->dir == Dir::Read))
        break;
    return n;
  }
};

class SmbusBoardTest : public I2cBoardTest {
protected:
  void SetUp() override {
    loaded_ = board().Load("Smbus");
    smbus_ = Protocol(guids::SmbusHc);
    length_ = Scratch(8);
  }

  // Execute with *Length = length in a variable of the caller's; checks that *Length is the
  // same afterwards whatever happened. `operation` is one of SmbusOperation.
  uint32_t Execute(uint64_t slave, uint64_t operation, uint64_t length, Addr buffer,
                   uint64_t command = 0, uint64_t pec = 0, bool nullLength = false) {
    engine().WritePointer(length_, length);
    uint32_t status = CallStatus(smbus_, SmbusMember::Execute,
                                 {W(smbus_), W(slave), W(command), W(operation), W(pec),
                                  W(nullLength ? 0 : length_), W(buffer)});
    EXPECT_EQ(engine().ReadPointer(length_), length) << "*Length changed";
    return status;
  }
  uint32_t WriteBlock(uint64_t slave, std::vector<uint8_t> bytes, uint64_t command = 0) {
    return Execute(slave, SmbusOperation::WriteBlock, bytes.size(), Scratch(bytes), command);
  }

  ImageResult loaded_;
  Addr smbus_ = 0;
  Addr length_ = 0;
};

class PowerChipBoardTest : public I2cBoardTest {
protected:
  void SetUp() override {
    board().Load("Smbus");
    board().Load("PowerChip");
    client_ = std::make_unique<PmicClient>(board().core());
  }
  PmicClient& client() { return *client_; }

private:
  std::unique_ptr<PmicClient> client_;
};

} // namespace vb::test

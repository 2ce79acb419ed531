// PMIC register access as the other firmware drivers make it: through the installed
// EMBEDDED_EXTERNAL_DEVICE (Read is member 0, Write member 1), run by the board's engine, with
// the data in board-side scratch memory.
#pragma once

#include <cstdint>
#include <span>

#include "Clients/Client.h"

namespace vb {

class Core;

class PmicClient : public Client {
public:
  // Throws std::runtime_error when no external-device protocol is installed.
  explicit PmicClient(Core& core);

  // Canonical statuses. Read hands the call a buffer holding `out` and copies back what the call
  // left in it.
  uint32_t Read(uint64_t reg, std::span<uint8_t> out);
  uint32_t Write(uint64_t reg, std::span<const uint8_t> in);

  // The members called with raw arguments: a buffer address that may be 0, a length that need
  // not match any buffer.
  uint32_t CallRead(uint64_t reg, uint64_t length, Addr buffer);
  uint32_t CallWrite(uint64_t reg, uint64_t length, Addr buffer);

  Addr Interface() const { return interface_; }

private:
  Addr interface_ = 0;
};

} // namespace vb

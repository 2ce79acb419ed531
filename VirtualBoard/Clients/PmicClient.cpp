/*
 * Calls the Read and Write members of the installed external-device protocol inside the engine.
 * The constructor looks the interface up and keeps its address, so a later reinstallation is not
 * followed. Read and Write stage the caller's bytes in scratch memory and then go through CallRead
 * and CallWrite, which pass their arguments on unchecked.
 */
#include "Clients/PmicClient.h"

#include <stdexcept>

#include <Protocol/EmbeddedExternalDevice.h>

#include "Core/Core.h"

namespace vb {

PmicClient::PmicClient(Core& core) : Client(core) {
  auto found = core.Locate(guids::EmbeddedExternalDevice);
  if (!found)
    throw std::runtime_error("no external-device protocol is installed (is PowerChip loaded?)");
  interface_ = *found;
}

uint32_t PmicClient::CallRead(uint64_t reg, uint64_t length, Addr buffer) {
  return MemberStatus(interface_, ExternalDeviceSlotRead,
                      {W(interface_), W(reg), W(length), W(buffer)});
}

uint32_t PmicClient::CallWrite(uint64_t reg, uint64_t length, Addr buffer) {
  return MemberStatus(interface_, ExternalDeviceSlotWrite,
                      {W(interface_), W(reg), W(length), W(buffer)});
}

uint32_t PmicClient::Read(uint64_t reg, std::span<uint8_t> out) {
  // The buffer starts as the caller's, so bytes the call never stores keep their values.
  Addr buffer = Scratch(out.size());
  // An empty span skips both copies, but the call is still made, with length 0.
  if (!out.empty())
    engine().Write(buffer, out);
  uint32_t status = CallRead(reg, out.size(), buffer);
  if (!out.empty())
    engine().Read(buffer, out);
  return status;
}

uint32_t PmicClient::Write(uint64_t reg, std::span<const uint8_t> in) {
  Addr buffer = Scratch(in.size());
  if (!in.empty())
    engine().Write(buffer, in);
  return CallWrite(reg, in.size(), buffer);
}

} // namespace vb

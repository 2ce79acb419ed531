// The firmware core's timer services, as the consumer of the timer architectural protocol: find
// the protocol, register the core's notify function, and let board time run so that the tick
// arrives. Every call of the notify function is recorded by the core (period and TPL).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Clients/Client.h"
#include "Core/Core.h"

namespace vb {

class TimerServices : public Client {
public:
  explicit TimerServices(Core& core);

  // Finds the timer architectural protocol; EFI_NOT_FOUND when no image installed it.
  uint32_t Locate();
  // Locate, then register the core's notify function.
  uint32_t Start();
  Addr Protocol() const { return protocol_; }
  // The callable target address of the core's notify function.
  Addr NotifyFunction() const;

  // The protocol's members. Locate first.
  uint32_t RegisterHandler(Addr function);
  uint32_t RegisterNotify() { return RegisterHandler(NotifyFunction()); }
  uint32_t Unregister() { return RegisterHandler(0); }
  uint32_t SetTimerPeriod(uint64_t period);
  struct Period {
    uint32_t status;
    uint64_t period;
  };
  Period GetTimerPeriod();
  // GetTimerPeriod into a target address of the caller's choice (0 passes a null pointer).
  uint32_t GetTimerPeriodInto(Addr out);
  uint32_t GenerateSoftInterrupt();

  // Moves board time forward; the tick is dispatched as it falls due.
  void Run(uint64_t ns);

  // Notify calls since this client was made.
  std::span<const Core::TimerNotifyCall> Ticks() const;
  // Runs of equal periods among those ticks, in order: {period, count}.
  std::vector<std::pair<uint64_t, uint64_t>> PeriodsSeen() const;
  // "10 ticks in 100 ms of board time, period 100000" for a run of `ranNs`.
  std::string Summary(uint64_t ranNs) const;

  // Takes the tick as the firmware core does once the protocol is there, runs `ns` of board
  // time and returns the account of it ("10 ticks in 100 ms of board time, period 100000"), or
  // why the tick could not be taken or stopped the image.
  static std::string TakeTick(Core& core, uint64_t ns);

private:
  uint32_t Member(unsigned slot, std::initializer_list<Arg> args);

  Addr protocol_ = 0;
  size_t firstTick_;
};

} // namespace vb

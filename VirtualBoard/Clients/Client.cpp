/*
 * Holds two kinds of board-side memory, one scratch block that grows on demand and a list of
 * blocks kept for life, and passes calls to the core's engine. The destructor frees both through
 * the core, which must therefore outlive the client.
 */
#include "Clients/Client.h"

#include "Core/Core.h"

namespace vb {

Client::Client(Core& core) : core_(core) {}

Client::~Client() {
  for (Addr block : owned_)
    core_.FreeScratch(block);
  if (scratch_)
    core_.FreeScratch(scratch_);
}

Engine& Client::engine() const {
  return core_.engine();
}

Addr Client::Scratch(uint64_t size) {
  if (size == 0)
    size = 1;
  if (size > scratchSize_) {
    if (scratch_)
      core_.FreeScratch(scratch_);
    // Cleared first, so that a throwing allocation leaves no freed address for the destructor.
    scratch_ = 0;
    scratchSize_ = 0;
    scratch_ = core_.AllocateScratch(size);
    scratchSize_ = size;
  }
  return scratch_;
}

Addr Client::Allocate(uint64_t size) {
  // Growing the list first means push_back cannot throw and lose the new block.
  owned_.reserve(owned_.size() + 1);
  owned_.push_back(core_.AllocateScratch(size));
  return owned_.back();
}

uint64_t Client::CallMember(Addr table, unsigned slot, std::initializer_list<Arg> args) {
  return engine().CallMember(table, slot, args);
}

uint32_t Client::MemberStatus(Addr table, unsigned slot, std::initializer_list<Arg> args) {
  return engine().CanonicalStatus(engine().CallMember(table, slot, args));
}

uint32_t Client::CallStatus(Addr function, std::initializer_list<Arg> args) {
  return engine().CanonicalStatus(engine().Call(function, args));
}

} // namespace vb

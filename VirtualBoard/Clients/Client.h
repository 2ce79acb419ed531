// What every client on the board's side does: it calls members of the tables of function
// pointers that images hand out, through the board's engine, and passes its buffers in
// board-side scratch memory that goes back to the core with the client.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "Base/Engine.h"

namespace vb {

class Core;

class Client {
public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Board-side memory of at least `size` bytes, reused from call to call; asking for more than
  // it holds replaces it, contents and all.
  Addr Scratch(uint64_t size);

protected:
  explicit Client(Core& core);
  ~Client();

  Core& core() const { return core_; }
  Engine& engine() const;

  // Board-side memory of the client's own, zero-filled, for its whole life.
  Addr Allocate(uint64_t size);

  // Member `slot` of the table at `table`: the raw return register.
  uint64_t CallMember(Addr table, unsigned slot, std::initializer_list<Arg> args);
  // The same for a member that returns an EFI_STATUS, in the canonical 32-bit form.
  uint32_t MemberStatus(Addr table, unsigned slot, std::initializer_list<Arg> args);
  // A function of an image that returns an EFI_STATUS, in the canonical form.
  uint32_t CallStatus(Addr function, std::initializer_list<Arg> args);

private:
  Core& core_;
  std::vector<Addr> owned_;
  Addr scratch_ = 0;
  uint64_t scratchSize_ = 0;
};

} // namespace vb

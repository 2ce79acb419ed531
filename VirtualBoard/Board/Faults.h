// Faults on demand, by name: `--fault i2c.nack@3` arms one misbehaviour of a model or of the
// core on a fresh board. The one table in Faults.cpp names every fault and maps it onto the hook
// that does it, so that the names stay put when the hooks move; nothing else spells them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vb {

class Board;

// NAME@N strikes the N-th time (1 = the first) only, NAME@always (or NAME alone) every time; for
// a fault that strikes at a place, N is the place (card.program@0: block 0). N is any number the
// board tool takes (decimal or 0x..., 64 bits).
struct FaultSpec {
  std::string name;            // as listed, with the command number of mmc.cmdN.* filled in
  std::optional<uint64_t> nth; // nullopt: always
  std::string typed;           // as the user gave it
};

struct FaultInfo {
  std::string name;  // "i2c.nack", "mmc.cmdN.crc"
  std::string when;  // "@N", "always", "@N or always"
  std::string help;  // one line
  std::string where; // the commands it is meant for
};

// Every fault, in the order `board faults` lists them.
const std::vector<FaultInfo>& Faults();

// The fault, or why the text names none: "'i2c.nak@3' is not a fault (see board faults)".
std::optional<FaultSpec> ParseFault(std::string_view text, std::string& error);

// Arms the fault on the board: counts start from now. Each fault is armed on its own, so two of
// one family (mmc.cmd2.crc@1 and mmc.cmd9.timeout@1) both strike.
void ArmFault(Board& board, const FaultSpec& fault);

} // namespace vb

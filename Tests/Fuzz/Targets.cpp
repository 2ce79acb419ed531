/*
 * Gathers the parser and protocol targets into one table on first use and finds them in it by
 * exact name.
 */
#include "Fuzz/Targets.h"

#include "Board.h"

namespace vb::fuzz {

void AddParserTargets(std::vector<Target>& targets);
void AddProtocolTargets(std::vector<Target>& targets);

const std::vector<Target>& Targets() {
  static const std::vector<Target> targets = [] {
    std::vector<Target> all;
    AddParserTargets(all);
    AddProtocolTargets(all);
    return all;
  }();
  return targets;
}

std::filesystem::path& ImageDir() {
  // Callers can assign through the returned reference, so this default holds only until then.
  static std::filesystem::path dir = BoardOptions{}.imageDir;
  return dir;
}

const Target* FindTarget(std::string_view name) {
  for (const Target& target : Targets())
    if (name == target.name)
      return &target;
  return nullptr;
}

} // namespace vb::fuzz

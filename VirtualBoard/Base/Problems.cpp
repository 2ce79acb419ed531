/*
 * A linear search over the stored texts drops exact repeats before they are appended.
 */
#include "Base/Problems.h"

#include <algorithm>

namespace vb {

bool ProblemLog::Report(std::string text) {
  if (std::find(problems_.begin(), problems_.end(), text) != problems_.end())
    return false;
  problems_.push_back(std::move(text));
  return true;
}

} // namespace vb

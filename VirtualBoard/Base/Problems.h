// What a model saw a driver do that the device would not take (a write lost in a reset, a
// divisor changed with the clock running): each named once, in the order first seen, for the
// board's verdict at the end of a run.
#pragma once

#include <string>
#include <vector>

namespace vb {

class ProblemLog {
public:
  // Records `text` unless it is already there; true when it is new.
  bool Report(std::string text);
  const std::vector<std::string>& Problems() const { return problems_; }
  void ClearProblems() { problems_.clear(); }

private:
  std::vector<std::string> problems_;
};

} // namespace vb

// PI dependency expressions: the byte code beside each image that says which protocols must
// exist before the image may start.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "Core/Guid.h"

namespace vb {

struct DepexResult {
  bool valid = false;        // false: the expression cannot be evaluated (see error)
  bool holds = false;        // the expression is true now
  std::vector<Guid> missing; // pushed GUIDs that are not installed, in order, without repeats
  std::string error;
};

// Evaluates an expression against the protocols `installed` reports. BEFORE, AFTER and SOR
// (scheduling against other images) are refused as unsupported.
DepexResult EvaluateDepex(std::span<const uint8_t> expression,
                          const std::function<bool(const Guid&)>& installed);

} // namespace vb

/*
 * Evaluates a dependency expression as a small stack machine and reports whether it holds at this
 * moment. EvaluateDepex walks the byte code once, asks the caller's function about each pushed
 * GUID and folds the answers together with the logic opcodes until END. No state outlives a call,
 * so the same bytes can be evaluated again after more protocols appear. Malformed or unsupported
 * input comes back as a result with an error text and valid left false.
 */
#include "Core/Depex.h"

#include <algorithm>
#include <cstring>

#include "Base/Util.h"

namespace vb {

namespace {
enum Op : uint8_t {
  Before = 0x00,
  After = 0x01,
  Push = 0x02,
  And = 0x03,
  Or = 0x04,
  Not = 0x05,
  True = 0x06,
  False = 0x07,
  End = 0x08,
  Sor = 0x09,
};

// Starts from a fresh result, so GUIDs already gathered as missing are dropped when the expression
// turns out to be malformed.
DepexResult Invalid(std::string error) {
  DepexResult r;
  r.error = std::move(error);
  return r;
}
} // namespace

DepexResult EvaluateDepex(std::span<const uint8_t> expression,
                          const std::function<bool(const Guid&)>& installed) {
  DepexResult result;
  std::vector<bool> stack;
  auto pop = [&](bool& value) {
    // back() on an empty vector is undefined, so an underflow is reported to the opcode, which
    // turns it into an error.
    if (stack.empty())
      return false;
    value = stack.back();
    stack.pop_back();
    return true;
  };
  for (size_t pc = 0; pc < expression.size();) {
    const size_t at = pc;
    const uint8_t op = expression[pc++];
    bool a = false, b = false;
    switch (op) {
    case Before:
    case After:
    case Sor:
      return Invalid(Str("opcode %s at offset %zu is not supported",
                         op == Before  ? "BEFORE"
                         : op == After ? "AFTER"
                                       : "SOR",
                         at));
    case Push: {
      // Written as a subtraction because pc never exceeds the size here; exactly 16 bytes left is
      // enough.
      if (expression.size() - pc < 16)
        return Invalid(Str("PUSH at offset %zu is cut short", at));
      Guid g;
      std::memcpy(g.bytes.data(), expression.data() + pc, 16);
      pc += 16;
      const bool present = installed(g);
      // A GUID is listed even if the whole expression holds: with A absent and B present, PUSH A,
      // PUSH B, OR, END is true and still reports A.
      if (!present &&
          std::find(result.missing.begin(), result.missing.end(), g) == result.missing.end())
        result.missing.push_back(g);
      stack.push_back(present);
      break;
    }
    case And:
    case Or:
      if (!pop(a) || !pop(b))
        return Invalid(Str("%s at offset %zu needs two operands", op == And ? "AND" : "OR", at));
      stack.push_back(op == And ? (a && b) : (a || b));
      break;
    case Not:
      if (!pop(a))
        return Invalid(Str("NOT at offset %zu needs an operand", at));
      stack.push_back(!a);
      break;
    case True:
    case False:
      stack.push_back(op == True);
      break;
    case End:
      // A lone END leaves no value and two pushes without an AND or OR leave two; neither has a
      // single answer.
      if (stack.size() != 1)
        return Invalid(Str("END at offset %zu leaves %zu values instead of one", at, stack.size()));
      if (pc != expression.size())
        return Invalid(Str("%zu bytes follow END", expression.size() - pc));
      result.valid = true;
      result.holds = stack.back();
      return result;
    default:
      return Invalid(Str("unknown opcode 0x%02X at offset %zu", op, at));
    }
  }
  return Invalid("the expression has no END");
}

} // namespace vb

// The fixture every scenario suite builds on: a fresh board per test, on the engine the test's
// parameter names, and the small helpers tests reach for most.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Base/Bus.h"
#include "Base/Engine.h"
#include "Board.h"
#include "Core/Core.h"

namespace vb {

inline const char* EngineName(EngineKind kind) {
  return kind == EngineKind::Arm ? "Arm" : "Native";
}

// Runs `call`, which must end in the image halting (after an assertion report, in either
// engine); returns the console text it added.
template <typename Call> std::string ExpectHalt(Board& board, Call&& call) {
  const size_t before = board.Console().size();
  try {
    call();
    ADD_FAILURE() << "the image did not halt";
  } catch (const ImageStop& stop) {
    EXPECT_EQ(stop.kind, ImageStop::Kind::Halted) << stop.what();
  }
  return board.Console().substr(before);
}

class BoardTest : public ::testing::TestWithParam<EngineKind> {
protected:
  // Made on first use, so a test may change nothing before it and still get a fresh board.
  Board& board() {
    if (!board_)
      board_ = std::make_unique<Board>(BoardOptions{GetParam()});
    return *board_;
  }
  Core& core() { return board().core(); }
  Engine& engine() { return board().engine(); }

  // The interface installed under `protocol`; a test failure (and 0) when there is none.
  Addr Protocol(const Guid& protocol) {
    std::optional<Addr> found = core().Locate(protocol);
    if (!found) {
      ADD_FAILURE() << Core::ProtocolName(protocol) << " is not installed";
      return 0;
    }
    return *found;
  }

  // Board-side target memory, zero-filled, or holding `bytes`.
  Addr Scratch(uint64_t size) { return core().AllocateScratch(size); }
  Addr Scratch(std::span<const uint8_t> bytes) {
    Addr at = core().AllocateScratch(bytes.size());
    engine().Write(at, bytes);
    return at;
  }
  std::vector<uint8_t> ReadBuffer(Addr address, size_t size) {
    std::vector<uint8_t> out(size);
    engine().Read(address, out);
    return out;
  }

  // Calls member `slot` of a protocol table and returns its status in the canonical form.
  uint32_t CallStatus(Addr table, unsigned slot, std::initializer_list<Arg> args) {
    return engine().CanonicalStatus(engine().CallMember(table, slot, args));
  }

  // ExpectHalt on this test's board.
  template <typename Call> std::string ExpectHalt(Call&& call) {
    return vb::ExpectHalt(board(), std::forward<Call>(call));
  }

  // Accesses to [base, base + size) since trace position `from`, in order.
  std::vector<Access> TraceIn(uint32_t base, uint32_t size, size_t from = 0) {
    std::vector<Access> out;
    const auto& trace = board().bus().Trace();
    for (size_t i = from; i < trace.size(); ++i)
      if (trace[i].address >= base && trace[i].address - base < size)
        out.push_back(trace[i]);
    return out;
  }
  // The same accesses in Bus::Format's words, for readable expectations.
  std::vector<std::string> FormatTraceIn(uint32_t base, uint32_t size, size_t from = 0) {
    std::vector<std::string> out;
    for (const Access& a : TraceIn(base, size, from))
      out.push_back(Bus::Format(a));
    return out;
  }

  // Every test ends with the pool's guards and those around the caller's buffers intact, and
  // no defect the core recorded; a test that makes defects on purpose says so first.
  void TearDown() override {
    if (!board_)
      return;
    core().CheckPool();
    core().CheckScratch();
    if (expectDefects_)
      return;
    for (const std::string& defect : core().Defects())
      ADD_FAILURE() << "defect: " << defect;
  }
  void ExpectDefects() { expectDefects_ = true; }

private:
  std::unique_ptr<Board> board_;
  bool expectDefects_ = false;
};

} // namespace vb

// Runs every TEST_P of `Suite` on both engines, as Suite/Engines.Name/Arm and .../Native.
#define INSTANTIATE_BOTH_ENGINES(Suite)                                                            \
  INSTANTIATE_TEST_SUITE_P(Engines, Suite,                                                         \
                           ::testing::Values(::vb::EngineKind::Arm, ::vb::EngineKind::Native),     \
                           [](const ::testing::TestParamInfo<::vb::EngineKind>& info) {            \
                             return std::string(::vb::EngineName(info.param));                     \
                           })

// A board with Smbus, PowerChip and PanelGop loaded and a graphics client that has made one
// instance, and the helpers the display scenarios share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Base/Util.h"
#include "Clients/GraphicsClient.h"
#include "Common/BoardTest.h"
#include "Soc/Dss.h"
#include "Soc/Pmic.h"

namespace vb::test {

inline constexpr uint64_t kFrameBufferSize = 0x500000;
inline constexpr uint64_t kFrameBufferPages = 1280;

// A board of its own with the panel's images loaded, for cases whose graphics-output call must
// be the image's first (the display comes up only once per image).
struct PanelBoard : Board {
  explicit PanelBoard(EngineKind engine) : Board(BoardOptions{engine}) {
    Load("Smbus");
    Load("PowerChip");
    Load("PanelGop");
  }
};
struct FreshPanel {
  explicit FreshPanel(EngineKind engine) : board(engine) {}
  // As BoardTest's teardown: no guard damaged, no defect recorded.
  ~FreshPanel() {
    board.core().CheckPool();
    board.core().CheckScratch();
    for (const std::string& defect : board.core().Defects())
      ADD_FAILURE() << "defect: " << defect;
  }
  PanelBoard board;
  GraphicsClient client{board.core()}; // after the images: it finds PanelGop when it is made
};

class LcdBoardTest : public BoardTest {
protected:
  void SetUp() override {
    board().Load("Smbus");
    board().Load("PowerChip");
    board().Load("PanelGop");
    client_ = std::make_unique<GraphicsClient>(board().core());
    ASSERT_EQ(client_->Create(), status::Success);
  }

  GraphicsClient& gop() { return *client_; }
  Dss& dss() { return board().dss(); }
  Pmic& pmic() { return board().pmic(); }

  size_t Mark() { return board().bus().Trace().size(); }
  // Register accesses to the display clocks and the display subsystem since `mark`.
  std::vector<Access> DisplayAccesses(size_t mark) {
    std::vector<Access> out;
    const auto& trace = board().bus().Trace();
    for (size_t i = mark; i < trace.size(); ++i) {
      const uint32_t a = trace[i].address;
      if ((a >= Dss::ClockBase && a - Dss::ClockBase < Dss::ClockSize) ||
          (a >= Dss::Base && a - Dss::Base < Dss::Size))
        out.push_back(trace[i]);
    }
    return out;
  }

  // The whole frame buffer as 16-bit words, and words of one screen line in the current mode.
  std::vector<uint16_t> FrameBuffer() { return gop().FrameBufferWords(0, kFrameBufferSize / 2); }

  // Brings the display up and sets `mode`; the frame buffer then holds a pattern in which every
  // word differs from its neighbours, so that a move or a stray write shows.
  void SetModeWithPattern(uint32_t mode) {
    ASSERT_EQ(gop().SetMode(mode), status::Success);
    std::vector<uint16_t> words(kFrameBufferSize / 2);
    for (size_t i = 0; i < words.size(); ++i)
      words[i] = static_cast<uint16_t>(i * 2654435761u >> 7);
    gop().WriteFrameBufferWords(0, words);
  }

  // The largest UINTN of the engine's target.
  uint64_t MaxUintn() { return engine().PointerSize() == 4 ? 0xFFFFFFFFull : ~0ull; }

private:
  std::unique_ptr<GraphicsClient> client_;
};

// What the driver's conversion to the frame buffer gives, from the masks 0xF800, 0x07E0, 0x001F.
constexpr uint16_t To565(BltPixel p) {
  return static_cast<uint16_t>(((p.red & 0xF8) << 8) | ((p.green & 0xFC) << 3) | (p.blue >> 3));
}

} // namespace vb::test

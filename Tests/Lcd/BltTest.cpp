// Blt on the 5:6:5 frame buffer: the colour conversions both ways, Blt-buffer rows, moves within
// the screen, and the calls it refuses without writing anything.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Common/Interfaces.h"
#include "Lcd/LcdFixture.h"

namespace vb::test {
namespace {

// Runs the four Blt operations on a 640 x 480 screen of 16-bit words and compares the whole frame
// buffer with one computed on the host. The fixture sets mode 0, draws a pattern and keeps a copy
// in before_; expected frames are built from that copy, so a stray write anywhere shows up. Tests
// that loop over drawing cases write the copy back after each one, because the next case assumes
// an unchanged pattern. Blt buffers live in the target's scratch memory and are filled and read
// back through the engine.
constexpr uint32_t kWidth = 640, kHeight = 480; // mode 0
constexpr uint32_t kFill = BltOperation::VideoFill, kToBuffer = BltOperation::VideoToBltBuffer,
                   kToVideo = BltOperation::BufferToVideo, kMove = BltOperation::VideoToVideo;

// Holds the starting frame and the helpers that build expected frames and place Blt buffers. Every
// TEST_P begins with the pattern on the screen, and before_ must not be changed by a test.
class BltTest : public LcdBoardTest {
protected:
  void SetUp() override {
    LcdBoardTest::SetUp();
    SetModeWithPattern(0);
    // Taken last, once the mode is set and the pattern is drawn; an earlier copy would not match
    // the screen.
    before_ = FrameBuffer();
  }

  // The frame buffer as it was after SetUp, with the rectangle set to `word`.
  std::vector<uint16_t> WithRectangle(uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                      uint16_t word) {
    // Starting from the complete frame makes the comparison cover the words outside the rectangle
    // too. Row i starts at word (y + i) * 640 + x, so a rectangle at (3, 5) starts at word 3203.
    std::vector<uint16_t> expected = before_;
    for (uint32_t i = 0; i < h; ++i)
      std::fill_n(expected.begin() + (y + i) * kWidth + x, w, word);
    return expected;
  }
  // Returns the rectangle packed, w words to a row without gaps, so its row i starts at i * w.
  std::vector<uint16_t> RectangleOf(const std::vector<uint16_t>& frame, uint32_t x, uint32_t y,
                                    uint32_t w, uint32_t h) {
    std::vector<uint16_t> out;
    for (uint32_t i = 0; i < h; ++i)
      for (uint32_t j = 0; j < w; ++j)
        out.push_back(frame[(y + i) * kWidth + x + j]);
    return out;
  }
  // Pixels placed in scratch memory at an offset from a word boundary, with guard bytes on both
  // sides; BltAt passes the pixels' address.
  struct Placed {
    // base and bytes describe the whole block with its guards, while pixels is the address inside
    // it that Blt is given.
    Addr base, pixels;
    size_t bytes;
  };
  Placed Place(const std::vector<BltPixel>& pixels, unsigned offset) {
    // The extra 64 bytes are 32 in front and 32 behind. For 28 pixels at offset 1 the block has
    // 112 + 1 + 64 = 177 bytes, with the pixels at 33 to 144.
    Placed p{0, 0, pixels.size() * 4 + offset + 64};
    p.base = Scratch(p.bytes);
    std::vector<uint8_t> bytes(p.bytes, 0xEE);
    std::memcpy(bytes.data() + 32 + offset, pixels.data(), pixels.size() * 4);
    engine().Write(p.base, bytes);
    p.pixels = p.base + 32 + offset;
    return p;
  }
  // Reads the guards along with the pixels, so comparing two results also reveals writes next to
  // the buffer.
  std::vector<uint8_t> Bytes(const Placed& p) { return ReadBuffer(p.base, p.bytes); }
  std::vector<BltPixel> PixelsOf(const Placed& p, size_t count) {
    std::vector<BltPixel> out(count);
    // Copies raw bytes into the structures, which relies on BltPixel being four bytes in the
    // buffer's own order: blue, green, red, Reserved.
    engine().Read(p.pixels, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), count * 4));
    return out;
  }

  std::vector<uint16_t> before_;
};

// One colour in its three forms: the pixel handed in, the screen word it becomes, and the pixel
// read back after the low bits are lost.
struct Colour {
  const char* name;
  BltPixel pixel;
  uint16_t word;
  BltPixel readBack; // Reserved as the caller left it
};

// The word has red in its top five bits, green in the middle six and blue in the low five. For
// Example, red 0x56 >> 3 is 0x0A, green 0x34 >> 2 is 0x0D and blue 0x12 >> 3 is 0x02, which makes
// 0x51A2. Reading back leaves the lost bits zero, so white returns as 0xF8, 0xFC, 0xF8.
const Colour kColours[] = {
    {"Example", {0x12, 0x34, 0x56, 0}, 0x51A2, {0x10, 0x34, 0x50, 0xAB}},
    {"White", {0xFF, 0xFF, 0xFF, 0}, 0xFFFF, {0xF8, 0xFC, 0xF8, 0xAB}},
    {"LowBitsOnly", {0x07, 0x03, 0x07, 0}, 0x0000, {0x00, 0x00, 0x00, 0xAB}},
    {"LowestKeptBits", {0x08, 0x04, 0x08, 0}, 0x0821, {0x08, 0x04, 0x08, 0xAB}},
};

TEST_P(BltTest, ColoursConvertToAndFromFiveSixFive) {
  for (const Colour& c : kColours) {
    for (unsigned offset : {0u, 1u, 2u}) { // the Blt buffer's alignment
      SCOPED_TRACE(Str("%s, Blt buffer at +%u", c.name, offset));
      // Fill: every word of the rectangle, nothing outside it.
      ASSERT_EQ(
          gop().CallBlt(gop().Gop(), Place({c.pixel}, offset).pixels, kFill, 0, 0, 3, 5, 7, 4, 0),
          status::Success);
      EXPECT_EQ(FrameBuffer(), WithRectangle(3, 5, 7, 4, c.word));

      // Read back into a buffer whose Reserved bytes (and everything else) the caller set.
      const Placed out = Place(std::vector<BltPixel>(28, {0x77, 0x77, 0x77, 0xAB}), offset);
      ASSERT_EQ(gop().CallBlt(gop().Gop(), out.pixels, kToBuffer, 3, 5, 0, 0, 7, 4, 0),
                status::Success);
      // All 28 pixels of the 7 x 4 rectangle must have the colour's kept bits, with the caller's
      // 0xAB still in Reserved.
      for (const BltPixel& p : PixelsOf(out, 28))
        EXPECT_EQ(p, c.readBack);

      // Buffer to video: the same words from the same pixel.
      const Placed in = Place(
          std::vector<BltPixel>(28, {c.pixel.blue, c.pixel.green, c.pixel.red, 0xCD}), offset);
      ASSERT_EQ(gop().CallBlt(gop().Gop(), in.pixels, kToVideo, 0, 0, 20, 30, 7, 4, 0),
                status::Success);
      // The filled rectangle is still on the screen, so the expected frame has both it and the new
      // one at (20, 30).
      std::vector<uint16_t> expected = WithRectangle(3, 5, 7, 4, c.word);
      for (uint32_t i = 0; i < 4; ++i)
        std::fill_n(expected.begin() + (30 + i) * kWidth + 20, 7, c.word);
      EXPECT_EQ(FrameBuffer(), expected);
      gop().WriteFrameBufferWords(0, before_);
    }
  }
}

// Widths next to 4, 8 and 16 catch a loop that handles several pixels a round and mistreats the
// remainder; 640 is a full line. Two rows show that the step to the next line is right as well.
TEST_P(BltTest, ConversionsKeepEveryPixelApartOverLongLines) {
  // Lines of every length around the loops' rounds, from buffers at every alignment.
  for (uint32_t width : {1u, 3u, 4u, 7u, 8u, 9u, 17u, 640u}) {
    for (unsigned offset : {0u, 2u}) {
      SCOPED_TRACE(Str("width %u, offset %u", width, offset));
      // Different multipliers for the three channels make neighbouring pixels differ, so a swapped
      // or shifted one is noticed. The products wrap at 256, which mixes the values on long lines.
      std::vector<BltPixel> pixels;
      for (uint32_t i = 0; i < width * 2; ++i)
        pixels.push_back({static_cast<uint8_t>(i * 7), static_cast<uint8_t>(i * 13),
                          static_cast<uint8_t>(i * 29), 0x5C});
      ASSERT_EQ(gop().CallBlt(gop().Gop(), Place(pixels, offset).pixels, kToVideo, 0, 0, 0, 100,
                              width, 2, 0),
                status::Success);
      std::vector<uint16_t> expected = before_;
      for (uint32_t i = 0; i < 2; ++i)
        for (uint32_t j = 0; j < width; ++j)
          expected[(100 + i) * kWidth + j] = To565(pixels[i * width + j]);
      ASSERT_EQ(FrameBuffer(), expected);

      const Placed out = Place(std::vector<BltPixel>(width * 2, {0, 0, 0, 0x3E}), offset);
      ASSERT_EQ(gop().CallBlt(gop().Gop(), out.pixels, kToBuffer, 0, 100, 0, 0, width, 2, 0),
                status::Success);
      const std::vector<BltPixel> back = PixelsOf(out, width * 2);
      for (uint32_t i = 0; i < width * 2; ++i) {
        const BltPixel& p = pixels[i];
        // The masks keep five bits of blue and red and six of green. Reserved must be the 0x3E of
        // the receiving buffer, not the 0x5C of the pixels that were drawn.
        ASSERT_EQ(back[i], (BltPixel{static_cast<uint8_t>(p.blue & 0xF8),
                                     static_cast<uint8_t>(p.green & 0xFC),
                                     static_cast<uint8_t>(p.red & 0xF8), 0x3E}))
            << "pixel " << i;
      }
      gop().WriteFrameBufferWords(0, before_);
    }
  }
}

TEST_P(BltTest, DeltaSetsTheBltBufferRowLength) {
  constexpr uint32_t w = 6, h = 3, sx = 50, sy = 60;
  // delta is the length of a Blt-buffer row in bytes, and rowPixels is the number of whole pixels
  // the driver should make of it.
  struct DeltaCase {
    const char* name;
    uint64_t delta;
    uint32_t rowPixels;
  };
  // A delta of 0 means rows packed at the rectangle's width. The last case passes 16 * 4 + 3 = 67
  // bytes, which counts as 16 pixels: the remainder is dropped, not added to each row.
  const DeltaCase cases[] = {{"Zero", 0, w},
                             {"WidthTimesFour", w * 4, w},
                             {"TenPixelsLonger", (w + 10) * 4, w + 10},
                             {"NotAMultipleOfFour", (w + 10) * 4 + 3, w + 10}};
  for (const DeltaCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Video to Blt buffer: the first w pixels of each row, the rest left alone.
    const BltPixel untouched{0x11, 0x22, 0x33, 0x44};
    const Placed out = Place(std::vector<BltPixel>(c.rowPixels * h, untouched), 0);
    ASSERT_EQ(gop().CallBlt(gop().Gop(), out.pixels, kToBuffer, sx, sy, 0, 0, w, h, c.delta),
              status::Success);
    const std::vector<BltPixel> rows = PixelsOf(out, c.rowPixels * h);
    for (uint32_t i = 0; i < h; ++i)
      for (uint32_t j = 0; j < c.rowPixels; ++j) {
        const BltPixel got = rows[i * c.rowPixels + j];
        // Elements from w onwards lie between the rows, and a transfer must skip them.
        if (j >= w) {
          EXPECT_EQ(got, untouched) << i << "," << j;
          continue;
        }
        // Expands the word on the host: 0x51A2 gives blue 0x10, green 0x34 and red 0x50. The 0x44
        // in Reserved is what the buffer held before.
        const uint16_t word = before_[(sy + i) * kWidth + sx + j];
        EXPECT_EQ(got, (BltPixel{static_cast<uint8_t>((word << 3) & 0xF8),
                                 static_cast<uint8_t>((word >> 3) & 0xFC),
                                 static_cast<uint8_t>((word >> 8) & 0xF8), 0x44}))
            << i << "," << j;
      }

    // Blt buffer to video: pixel (j, i) from element i x rowPixels + j.
    std::vector<BltPixel> source;
    // There are at most 48 elements, and k * 4 puts k itself into the six green bits that are
    // kept. Every element thus has its own word, and a wrong row length cannot produce the right
    // picture by chance.
    for (uint32_t k = 0; k < c.rowPixels * h; ++k)
      source.push_back({static_cast<uint8_t>(k * 8), static_cast<uint8_t>(k * 4),
                        static_cast<uint8_t>(255 - k * 8), 0});
    ASSERT_EQ(gop().CallBlt(gop().Gop(), Place(source, 0).pixels, kToVideo, 0, 0, 200, 210, w, h,
                            c.delta),
              status::Success);
    std::vector<uint16_t> expected = before_;
    for (uint32_t i = 0; i < h; ++i)
      for (uint32_t j = 0; j < w; ++j)
        expected[(210 + i) * kWidth + 200 + j] = To565(source[i * c.rowPixels + j]);
    EXPECT_EQ(FrameBuffer(), expected);
    gop().WriteFrameBufferWords(0, before_);
  }
}

// A move from (sx, sy) to (dx, dy); throughTemp says whether it has to borrow a buffer from pool.
struct MoveCase {
  const char* name;
  uint32_t sx, sy, dx, dy, w, h;
  bool throughTemp;
};

TEST_P(BltTest, VideoToVideoMovesTheRectangleAsItWas) {
  // Pool is needed only where source and destination lie on the same rows and overlap sideways, as
  // in a shift by 15 at width 30. When the rows differ, copying lines in a suitable order is
  // enough: one line down must start at the bottom, or the first line would be repeated all the
  // way. A shift by the full width ends at column 40 where the copy begins, so nothing overlaps.
  const MoveCase cases[] = {
      {"SameRectangle", 10, 20, 10, 20, 30, 15, false},
      {"OneLineDown", 10, 20, 10, 21, 30, 15, false},
      {"OneLineUp", 10, 21, 10, 20, 30, 15, false},
      {"DiagonalOverlap", 10, 20, 15, 25, 30, 15, false},
      {"RightByLessThanWidth", 10, 20, 25, 20, 30, 15, true},
      {"LeftByLessThanWidth", 25, 20, 10, 20, 30, 15, true},
      {"RightByWidth", 10, 20, 40, 20, 30, 15, false},
      {"RightByMoreThanWidth", 10, 20, 100, 20, 30, 15, false},
      {"WholeScreenOneLineDown", 0, 0, 0, 1, kWidth, kHeight - 1, false},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters cover the board's whole life, so each case looks at the difference. One
    // allocation and one free show that the buffer is given back.
    const uint64_t allocations = core().PoolAllocations(), frees = core().PoolFrees();
    ASSERT_EQ(gop().Move(c.sx, c.sy, c.dx, c.dy, c.w, c.h), status::Success);
    std::vector<uint16_t> expected = before_;
    // Taken from the saved frame, so the expected result is as if the source had been read
    // completely before the first write.
    const std::vector<uint16_t> source = RectangleOf(before_, c.sx, c.sy, c.w, c.h);
    for (uint32_t i = 0; i < c.h; ++i)
      std::copy_n(source.begin() + i * c.w, c.w, expected.begin() + (c.dy + i) * kWidth + c.dx);
    EXPECT_EQ(FrameBuffer(), expected);
    EXPECT_EQ(core().PoolAllocations() - allocations, c.throughTemp ? 1u : 0u);
    EXPECT_EQ(core().PoolFrees() - frees, c.throughTemp ? 1u : 0u);
    gop().WriteFrameBufferWords(0, before_);
  }

  // Without pool for the temporary buffer the screen stays as it was.
  core().faults().failPoolAt = 1;
  // Uses the sideways overlap because it is the kind of move that allocates. The failure has to be
  // noticed before the first row is written.
  EXPECT_EQ(gop().Move(10, 20, 25, 20, 30, 15), status::OutOfResources);
  EXPECT_EQ(FrameBuffer(), before_);
}

TEST_P(BltTest, AnUnknownOperationIsRefusedAfterTheBringUp) {
  for (uint32_t op : {BltOperation::Max, 0xFFFFFFFFu}) {
    SCOPED_TRACE(op);
    // Each operation gets its own panel because the bring-up belongs to the first Blt, and an
    // earlier call would have done it already.
    FreshPanel panel(GetParam());
    Board& fresh = panel.board;
    GraphicsClient& client = panel.client;
    ASSERT_EQ(client.Create(), status::Success);
    const Addr pixel = fresh.core().AllocateScratch(4);
    // No mode is set yet, so even a 1 x 1 rectangle would not fit; the console text tells that the
    // operation was the reason for the refusal.
    EXPECT_EQ(client.CallBlt(client.Gop(), pixel, op, 0, 0, 0, 0, 1, 1, 0),
              status::InvalidParameter);
    EXPECT_EQ(fresh.Console(), "LcdGraphicsBlt: Invalid Operation\r\n");
    // Although the call failed, the display came up: one page allocation is on record and the mode
    // record carries the frame buffer's size.
    EXPECT_EQ(fresh.core().Pages().size(), 1u);
    EXPECT_EQ(client.ModeRecord().frameBufferSize, kFrameBufferSize);

    // In a real mode, with a rectangle that fits, only the operation is wrong.
    ASSERT_EQ(client.SetMode(0), status::Success);
    // Remembers where the text ends, so that only what the next call prints is compared.
    const size_t console = fresh.Console().size();
    EXPECT_EQ(client.CallBlt(client.Gop(), pixel, op, 0, 0, 0, 0, 1, 1, 0),
              status::InvalidParameter);
    EXPECT_EQ(fresh.Console().substr(console), "LcdGraphicsBlt: Invalid Operation\r\n");
  }
}

struct Refused {
  const char* name;
  uint32_t op;
  uint64_t sx, sy, dx, dy, w, h, delta;
  bool nullBuffer = false;
};
// Stand-ins for values that depend on the target's UINTN: its largest value, and half of it plus
// one (a row index that, times four bytes a pixel, wraps around the address space).
constexpr uint64_t kMax = ~0ull;
// Needs only to differ from kMax and from every real coordinate; the number itself is replaced
// before the call.
constexpr uint64_t kHalf = ~0ull - 1;

// Covers each operation's own limits: screen bounds apply to the sides on the screen, while the
// delta and the row index matter for the Blt buffer. A refusal must leave the screen, the buffer
// with its guards, and the pool as they were.
TEST_P(BltTest, RectanglesOutsideTheModeAndBadBuffersAreRefusedWithNothingWritten) {
  // Many cases miss by one: 635 + 6 is 641, and a delta of 15 is a byte short of four pixels. In
  // the wrapping ones a plain sum would look valid, as the largest UINTN plus 2 is 1. The half
  // value times four bytes wraps to 0, which would point back at the buffer's first row.
  const Refused cases[] = {
      {"FillPastRightEdge", kFill, 0, 0, 635, 0, 6, 1, 0},
      {"FillPastBottom", kFill, 0, 0, 0, 475, 1, 6, 0},
      {"FillWiderThanScreen", kFill, 0, 0, 0, 0, 641, 1, 0},
      {"FillXWrapsAround", kFill, 0, 0, kMax, 0, 2, 1, 0},
      {"FillWidthWrapsAround", kFill, 0, 0, 5, 0, kMax, 1, 0},
      {"FillHeightWrapsAround", kFill, 0, 0, 0, 5, 1, kMax, 0},
      {"FillNullBuffer", kFill, 0, 0, 0, 0, 1, 1, 0, true},
      {"ReadSourcePastRightEdge", kToBuffer, 600, 0, 0, 0, 50, 1, 0},
      {"ReadSourcePastBottom", kToBuffer, 0, 470, 0, 0, 1, 11, 0},
      {"ReadNullBuffer", kToBuffer, 0, 0, 0, 0, 1, 1, 0, true},
      {"ReadDeltaShorterThanARow", kToBuffer, 0, 0, 0, 0, 4, 2, 15},
      {"ReadDeltaOfOnePixel", kToBuffer, 0, 0, 0, 0, 4, 2, 4},
      {"ReadBufferRowsWrapAround", kToBuffer, 0, 0, 0, kHalf, 1, 1, 0},
      {"WriteDestinationPastBottom", kToVideo, 0, 0, 0, 479, 1, 2, 0},
      {"WriteDestinationPastRightEdge", kToVideo, 0, 0, 639, 0, 2, 1, 0},
      {"WriteNullBuffer", kToVideo, 0, 0, 0, 0, 1, 1, 0, true},
      {"WriteDeltaShorterThanARow", kToVideo, 0, 0, 0, 0, 4, 2, 12},
      {"WriteBufferRowsWrapAround", kToVideo, 0, kHalf, 0, 0, 1, 1, 0},
      {"MoveSourcePastRightEdge", kMove, 620, 0, 0, 0, 30, 1, 0},
      {"MoveDestinationPastBottom", kMove, 0, 0, 0, 470, 1, 20, 0},
      {"MoveSourceYWrapsAround", kMove, 0, kMax, 0, 0, 1, 2, 0},
  };
  auto target = [&](uint64_t v) {
    return v == kMax ? MaxUintn() : v == kHalf ? MaxUintn() / 2 + 1 : v;
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    const Placed buffer = Place(std::vector<BltPixel>(64, {0x12, 0x34, 0x56, 0x78}), 0);
    const std::vector<uint8_t> bufferBefore = Bytes(buffer);
    const uint64_t allocations = core().PoolAllocations();

    EXPECT_EQ(gop().CallBlt(gop().Gop(), c.nullBuffer ? 0 : buffer.pixels, c.op, target(c.sx),
                            target(c.sy), target(c.dx), target(c.dy), target(c.w), target(c.h),
                            c.delta),
              status::InvalidParameter);
    EXPECT_EQ(FrameBuffer(), before_);
    EXPECT_EQ(Bytes(buffer), bufferBefore);
    // The refusal has to come before any temporary buffer is requested.
    EXPECT_EQ(core().PoolAllocations(), allocations);
  }

  // At the edges themselves everything fits, and an empty rectangle anywhere moves nothing.
  ASSERT_EQ(gop().Fill({0xFF, 0xFF, 0xFF, 0}, 635, 475, 5, 5), status::Success);
  EXPECT_EQ(FrameBuffer(), WithRectangle(635, 475, 5, 5, 0xFFFF));
  gop().WriteFrameBufferWords(0, before_);
  // An empty rectangle succeeds even at (5000, 5000), so emptiness takes precedence over the
  // bounds. The move below does the same with a height of 0.
  EXPECT_EQ(gop().Fill({0xFF, 0xFF, 0xFF, 0}, 5000, 5000, 0, 3), status::Success);
  EXPECT_EQ(gop().Move(0, 0, 9000, 0, 3, 0), status::Success);
  EXPECT_EQ(FrameBuffer(), before_);
}

TEST_P(BltTest, BeforeItsFirstSetModeAnInstanceHasNoScreenToDrawOn) {
  // The frame buffer exists (this board's display is up), but the new instance's mode is 0 x 0.
  GraphicsClient fresh(board().core());
  // A second instance on the same board does not take over the mode that the fixture set through
  // its own instance, so every rectangle with an area lies outside its screen.
  ASSERT_EQ(fresh.Create(), status::Success);
  EXPECT_EQ(fresh.Fill({0xFF, 0, 0, 0}, 0, 0, 1, 1), status::InvalidParameter);
  EXPECT_EQ(fresh.Move(0, 0, 0, 1, 1, 1), status::InvalidParameter);
  EXPECT_EQ(FrameBuffer(), before_);
}

// Runs every TEST_P above once per engine; GetParam() hands the engine on to the tests that build
// their own panel.
INSTANTIATE_BOTH_ENGINES(BltTest);

} // namespace
} // namespace vb::test

// What the panel shows: the scanned-out frame, through a PNG file as `board display` writes it.
#include <array>
#include <string>
#include <vector>

#include "Common/TempFile.h"
#include "Lcd/LcdFixture.h"
#include "Tool/Png.h"

namespace vb::test {
namespace {

class PictureTest : public LcdBoardTest {
protected:
  // Scans the frame out, writes it as PNG and reads the file back.
  Picture ThroughPng() {
    std::string why;
    const std::optional<Picture> shown = dss().ScanOut(&why);
    EXPECT_TRUE(shown.has_value()) << why;
    if (!shown)
      return {};
    const TempFile file(".png");
    if (auto error = WritePng(file.path(), *shown)) {
      ADD_FAILURE() << *error;
      return {};
    }
    std::string error;
    std::optional<Picture> read = ReadPng(file.path(), error);
    EXPECT_TRUE(read.has_value()) << error;
    return read.value_or(Picture{});
  }
};

TEST_P(PictureTest, TheTestPatternShowsItsBarsAndTheInvertedBlock) {
  ASSERT_EQ(gop().SetMode(2), status::Success);
  std::vector<std::string> log;
  ASSERT_EQ(DrawTestPattern(gop(), 1024, 768, log), status::Success);
  EXPECT_EQ(log.size(), 14u);
  const Picture picture = ThroughPng();
  ASSERT_EQ(picture.width, 1024u);
  ASSERT_EQ(picture.height, 768u);
  // Bars of 128 pixels over the top half: white, yellow, cyan, green, magenta, red, blue, black.
  const std::array<std::array<uint8_t, 3>, 8> bars = {{{0xF8, 0xFC, 0xF8},
                                                       {0xF8, 0xFC, 0x00},
                                                       {0x00, 0xFC, 0xF8},
                                                       {0x00, 0xFC, 0x00},
                                                       {0xF8, 0x00, 0xF8},
                                                       {0xF8, 0x00, 0x00},
                                                       {0x00, 0x00, 0xF8},
                                                       {0x00, 0x00, 0x00}}};
  for (uint32_t i = 0; i < 8; ++i)
    EXPECT_EQ(picture.At(i * 128 + 64, 100), bars[i]) << "bar " << i;
  // The red ramp starts black and ends red; the copy one strip lower matches it.
  EXPECT_EQ(picture.At(0, 384), (std::array<uint8_t, 3>{0, 0, 0}));
  EXPECT_EQ(picture.At(1023, 384), (std::array<uint8_t, 3>{0xF8, 0, 0}));
  for (uint32_t x = 0; x < 1024; x += 37)
    EXPECT_EQ(picture.At(x, 384 + 5), picture.At(x, 480 + 5)) << x;
  // The block read across the yellow bar's lower edge comes back inverted: yellow turns blue.
  EXPECT_EQ(picture.At(20, 580), (std::array<uint8_t, 3>{0x00, 0x00, 0xF8}));
}

TEST_P(PictureTest, NothingIsShownBeforeASetMode) {
  ASSERT_EQ(gop().QueryMode(0).status, status::Success); // frame buffer and panel power only
  std::string why;
  EXPECT_FALSE(dss().ScanOut(&why).has_value());
  EXPECT_NE(why.find("not programmed"), std::string::npos) << why;
  EXPECT_TRUE(dss().Inspect().panel.On());
}

INSTANTIATE_BOTH_ENGINES(PictureTest);

} // namespace
} // namespace vb::test

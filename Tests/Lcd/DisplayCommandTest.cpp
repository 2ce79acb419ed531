// `board display` as its users run it, on both engines: the picture it writes, and its errors.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "Base/Util.h"
#include "Common/BoardTest.h"
#include "Common/TempFile.h"
#include "Common/ToolRun.h"
#include "Soc/Dss.h"
#include "Tool/Png.h"
#include "Tool/Tool.h"

namespace vb::test {
namespace {

ToolOutput RunDisplay(std::vector<std::string> args) {
  return RunTool("display", std::move(args));
}

class DisplayCommand : public ::testing::TestWithParam<EngineKind> {
protected:
  std::string Engine() const { return GetParam() == EngineKind::Arm ? "arm" : "native"; }
};

TEST_P(DisplayCommand, ASolidFillReadsBackFromThePngAsItsFiveSixFiveColour) {
  struct Mode {
    const char* mode;
    uint32_t width, height;
  };
  const Mode modes[] = {{"0", 640, 480}, {"1", 800, 600}, {"2", 1024, 768}};
  for (const Mode& m : modes) {
    SCOPED_TRACE(Str("mode %s", m.mode));
    const TempFile png(".png");
    // Red 0x56, green 0x34, blue 0x12 keep their top 5, 6 and 5 bits.
    const ToolOutput o = RunDisplay(
        {"--mode", m.mode, "--fill", "0x56,52,18", "--png", png.string(), "--engine", Engine()});
    ASSERT_EQ(o.exit, 0) << o.out << o.err;
    EXPECT_NE(o.out.find(Str("display: SetMode(%s): EFI_SUCCESS\n", m.mode)), std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find(Str("mode %s: %u x %u, pixel format 2", m.mode, m.width, m.height)),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("problems: none\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(
                  Str("picture: %u x %u written to %s\n", m.width, m.height, png.string().c_str())),
              std::string::npos)
        << o.out;

    std::string error;
    const std::optional<Picture> picture = ReadPng(png.path(), error);
    ASSERT_TRUE(picture.has_value()) << error;
    ASSERT_EQ(picture->width, m.width);
    ASSERT_EQ(picture->height, m.height);
    size_t wrong = 0;
    for (uint32_t y = 0; y < m.height; ++y)
      for (uint32_t x = 0; x < m.width; ++x)
        wrong += picture->At(x, y) != std::array<uint8_t, 3>{0x50, 0x34, 0x10};
    EXPECT_EQ(wrong, 0u);
  }
}

TEST_P(DisplayCommand, RefusesWhatItCannotDo) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* shown; // on stdout or stderr
  };
  const Case cases[] = {
      {{"--fill", "1,2,3"}, 1, "--mode M is required"},
      {{"--mode", "0", "--fill", "1,2"}, 1, "needs three numbers R,G,B"},
      {{"--mode", "0", "--fill", "1,2,256"}, 1, "is not a number from 0 to 255"},
      {{"--mode", "0", "--fill", "1,2,3", "--pattern"}, 1, "give one of them"},
      {{"--mode", "two"}, 1, "is not a number"},
      {{"--mode", "3", "--fill", "1,2,3"}, 3, "display: SetMode(3): EFI_UNSUPPORTED\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--engine", Engine()});
    const ToolOutput o = RunDisplay(args);
    EXPECT_EQ(o.exit, c.exit) << o.out << o.err;
    EXPECT_NE((o.out + o.err).find(c.shown), std::string::npos) << o.out << o.err;
  }
}

// A driver that swaps the front and back porches (stood in for by the bus handing the display
// the swapped value), or a panel left without power: the problem is named, the exit status is
// 4, and an unpowered panel shows nothing.
TEST_P(DisplayCommand, ProgrammingProblemsEndWithExitFourAndNameTheProblem) {
  struct Case {
    const char* what;
    std::function<void(Board&)> prepare;
    const char* problem;
    const char* picture;
  };
  const Case cases[] = {
      {"porches swapped",
       [](Board& b) {
         b.bus().SetWriteTamper([](uint32_t address, unsigned, uint32_t value) {
           if (address != Dss::TimingH)
             return value;
           return (value & 0xFF) | (((value >> 20) & 0xFFF) << 8) | (((value >> 8) & 0xFFF) << 20);
         });
       },
       "problem: the horizontal front porch is 48; the panel's 640 x 480 mode takes 8 to 40\n",
       "picture: 640 x 480"},
      {"panel unpowered",
       [](Board& b) {
         b.bus().SetWriteTamper([](uint32_t address, unsigned, uint32_t value) {
           return address == 0x49058094 ? value & ~(1u << 10) : value; // the enable line
         });
       },
       "problem: the panel is not powered\n",
       "picture: none (the panel shows nothing: it is not powered)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tool::SetBoardPreparation(c.prepare);
    const ToolOutput o = RunDisplay({"--mode", "0", "--fill", "1,2,3", "--engine", Engine()});
    tool::SetBoardPreparation({});
    EXPECT_EQ(o.exit, 4) << o.out << o.err;
    EXPECT_NE(o.out.find(c.problem), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(c.picture), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(" with the display programming\n"), std::string::npos) << o.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, DisplayCommand,
                         ::testing::Values(EngineKind::Arm, EngineKind::Native),
                         [](const ::testing::TestParamInfo<EngineKind>& info) {
                           return std::string(EngineName(info.param));
                         });

} // namespace
} // namespace vb::test

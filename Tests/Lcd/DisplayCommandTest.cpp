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

// Runs the display command in-process through RunDisplay and judges it by its exit status, its
// printed text and the PNG it writes. The tests cover a correct fill in each of the three modes,
// bad arguments, deliberately wrong driver behaviour, and two ways of programming the vertical
// porches. Wrong behaviour comes either from a hook that alters register writes on the board or
// from a different driver image. That hook is set outside the command's arguments, so it has to be
// in place before the run and cleared after it.
ToolOutput RunDisplay(std::vector<std::string> args) {
  return RunTool("display", std::move(args));
}

class DisplayCommand : public ::testing::TestWithParam<EngineKind> {
protected:
  // Gives the word the --engine option takes; any kind other than Arm is passed as native.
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

    // The picture is checked from the file itself, so a report that claims success over a bad PNG
    // still fails. The presence and size checks are fatal because the loop below dereferences the
    // picture and indexes it by the mode's width and height.
    std::string error;
    const std::optional<Picture> picture = ReadPng(png.path(), error);
    ASSERT_TRUE(picture.has_value()) << error;
    ASSERT_EQ(picture->width, m.width);
    ASSERT_EQ(picture->height, m.height);
    // Mismatches are counted and reported once: mode 2 alone has 786,432 pixels, and an
    // expectation on each could flood the log. The dropped low bits come back as zeros, so 0x56
    // reads as 0x50 and 0x12 as 0x10, while 0x34 already fits in six bits and is unchanged.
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
  // Bad or conflicting arguments end with status 1. Mode 3 is a well-formed number, so it gets as
  // far as the driver, whose refusal ends with 3 instead.
  const Case cases[] = {
      {{"--fill", "1,2,3"}, 1, "--mode M is required"},
      {{"--mode", "0", "--fill", "1,2"}, 1, "needs three numbers R,G,B"},
      {{"--mode", "0", "--fill", "1,2,256"}, 1, "is not a number from 0 to 255"},
      {{"--mode", "0", "--fill", "1,2,3", "--pattern"}, 1, "give one of them"},
      {{"--mode", "two"}, 1, "is not a number"},
      {{"--mode", "3", "--fill", "1,2,3"}, 3, "display: SetMode(3): EFI_UNSUPPORTED\n"},
  };
  for (const Case& c : cases) {
    // The table is const, so the engine option is added to a copy.
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--engine", Engine()});
    const ToolOutput o = RunDisplay(args);
    EXPECT_EQ(o.exit, c.exit) << o.out << o.err;
    EXPECT_NE((o.out + o.err).find(c.shown), std::string::npos) << o.out << o.err;
  }
}

// Wrong drivers: a test build of PanelGop, or the bus handing the display the value such a driver
// would write. Each mistake is named; a problem with the programming ends with exit status 4, an
// access the silicon refuses stops the image; a panel without power or pixel clock shows
// nothing.
TEST_P(DisplayCommand, MistakesADriverMakesAreNamedByTheBoard) {
  struct Case {
    const char* what;
    uint32_t address; // whose writes are changed (0: none)
    // Left empty when address is 0, where the mistake is built into the image instead; calling it
    // then would throw.
    std::function<uint32_t(uint32_t)> change;
    const char* problem;
    const char* picture;
    std::string image = "PanelGop";
    int exit = tool::kExitProblems;
  };
  // Exchanges the two porch fields and keeps the sync width; bits outside the three fields are
  // dropped. Mode 0's horizontal value 0x02F00F5F becomes 0x00F02F5F, so the front porch field
  // holds 47 and is reported as 48, being stored minus one. The vertical fields hold the lines as
  // they are, so 32 is reported as 32. The inner lambda captures by value because the fields are
  // parameters that end with the outer call.
  const auto swapPorches = [](BitField sync, BitField front, BitField back) {
    return [=](uint32_t v) {
      return sync.Of(sync.Get(v)) | front.Of(back.Get(v)) | back.Of(front.Get(v));
    };
  };
  // The expected messages follow from mode 0's values. Moving the 9 out of the low bits of
  // 0x00001009 leaves a divisor of 0, and clearing bit 5 turns the last control write from
  // 0x10018329 back into 0x10018309. Address 0x49058094 is the data output register of GPIO bank
  // 6, where bit 10 is the panel's enable line.
  const Case cases[] = {
      {"porches swapped", (Dss::Base + Dss::DISPC_TIMING_H),
       swapPorches(Dss::HSW, Dss::HFP, Dss::HBP),
       "problem: the horizontal front porch is 48; the panel's 640 x 480 mode takes 8 to 40\n",
       "picture: 640 x 480"},
      {"vertical porches swapped", (Dss::Base + Dss::DISPC_TIMING_V),
       swapPorches(Dss::VSW, Dss::VFP, Dss::VBP),
       "problem: the vertical front porch is 32; the panel's 640 x 480 mode takes 2 to 20\n",
       "picture: 640 x 480"},
      {"display clock divisor in the wrong field", (Dss::ClockBase + Dss::CM_CLKSEL_DSS),
       [](uint32_t v) { return Dss::CLKSEL_TV.Of(Dss::CLKSEL_DSS1.Get(v)); },
       "problem: the display clock divisor (CM_CLKSEL_DSS bits 0-5) is 0: it takes 1 to 16\n",
       "picture: none (the panel shows nothing: it gets no pixel clock"},
      {"pixel clock divisor never written", (Dss::Base + Dss::DISPC_DIVISOR),
       [](uint32_t) { return 0x00010001u; },
       "problem: the pixel clock divisor (DISPC_DIVISOR bits 0-7) is 1: it takes 2 to 255\n",
       "picture: 640 x 480"},
      {"no preload", (Dss::Base + Dss::DISPC_GFX_PRELOAD), [](uint32_t) { return 0u; },
       "problem: the graphics layer's preload is 0", "picture: 640 x 480"},
      {"passive matrix", (Dss::Base + Dss::DISPC_CONTROL),
       [](uint32_t v) { return v & ~Dss::STNTFT.Mask(); },
       "problem: the controller drives a passive-matrix (STN) panel", "picture: 640 x 480"},
      {"settings never made to take effect", (Dss::Base + Dss::DISPC_CONTROL),
       [](uint32_t v) { return v & ~Dss::GOLCD.Mask(); },
       "problem: the settings were never made to take effect (control bit 5 not set)\n",
       "picture: none (nothing is scanned out"},
      {"panel enable line left low", 0x49058094, [](uint32_t v) { return v & ~(1u << 10); },
       "problem: the panel is not powered\n",
       "picture: none (the panel shows nothing: it is not powered)\n"},
      {"panel enable line raised before its supplies",
       0,
       {},
       "problem: the panel's enable line (GPIO bank 6 pin 10) was raised before its supplies "
       "were on: the panel takes its supplies first\n",
       "picture: 640 x 480",
       "PanelGopEnableLineFirst"},
      {"display functional clock left off", (Dss::ClockBase + Dss::CM_FCLKEN_DSS),
       [](uint32_t v) { return v & ~Dss::EN_DSS1.Mask(); },
       "bus fault: write of 4 bytes at 0x48050010: DSS_SYSCONFIG: the display subsystem's "
       "clocks are off (CM_ICLKEN_DSS EN_DSS 1, CM_FCLKEN_DSS EN_DSS1 0)",
       "", "PanelGop", tool::kExitHalted},
      {"no wait for the display clocks to settle",
       0,
       {},
       "bus fault: write of 4 bytes at 0x48050010: DSS_SYSCONFIG: the display subsystem is not "
       "functional yet (CM_IDLEST_DSS): its clocks came on 250 ns ago and take 1000 ns to settle",
       "",
       "PanelGopNoClockSettle",
       tool::kExitHalted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tool::SetBoardPreparation([&c](Board& b) {
      // Without an address no hook is installed, so the test build's own writes reach the board
      // unchanged.
      if (c.address != 0)
        b.bus().SetWriteTamper([&c](uint32_t address, unsigned, uint32_t value) {
          // Only the chosen register is altered; writes to other addresses pass through with their
          // value intact.
          return address == c.address ? c.change(value) : value;
        });
    });
    std::vector<std::string> args = {"--mode", "0", "--fill", "1,2,3", "--engine", Engine()};
    // A test build takes PanelGop's place at the end of the list, so the two images it is loaded
    // after must be named as well.
    if (c.image != "PanelGop")
      args.insert(args.end(), {"--images", "Smbus,PowerChip," + c.image});
    const ToolOutput o = RunDisplay(args);
    // Cleared straight after the run, before any check: the hook refers to this case, and left in
    // place it would alter the boards of later runs.
    tool::SetBoardPreparation({});
    EXPECT_EQ(o.exit, c.exit) << o.out << o.err;
    // Both streams are searched, so the check does not depend on which one carries a problem line
    // or a bus fault.
    EXPECT_NE((o.out + o.err).find(c.problem), std::string::npos) << o.out << o.err;
    EXPECT_NE(o.out.find(c.picture), std::string::npos) << o.out;
    // The closing count of problems is expected only from runs that finish; a halted image ends
    // with a different status.
    if (c.exit == tool::kExitProblems)
      EXPECT_NE(o.out.find(" with the display programming\n"), std::string::npos) << o.out;
  }
}

// DISPC_TIMING_V holds only the sync width minus one: a driver that programs the porches as
// they are (10 and 33 lines for 640 x 480; the test build PanelGopPorchesAsTheyAre) drives the
// panel as well as the shipped one, whose porches are one line short (9 and 32), within the
// panel's ranges.
TEST_P(DisplayCommand, VerticalPorchesProgrammedAsTheSiliconTakesThemPass) {
  // Mode 0's register value 0x02000901 holds sync 1, front 9 and back 32, shown as 2, 9 and 32
  // because only the sync gains one. Porches of 10 and 33 would make it 0x02100A01.
  struct Case {
    const char* image;
    const char* shown;
  } cases[] = {
      {"PanelGop", "vertical sync 2 front porch 9 back porch 32"},
      {"PanelGopPorchesAsTheyAre", "vertical sync 2 front porch 10 back porch 33"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const ToolOutput o = RunDisplay({"--mode", "0", "--fill", "1,2,3", "--engine", Engine(),
                                     "--images", std::string("Smbus,PowerChip,") + c.image});
    EXPECT_EQ(o.exit, 0) << o.out << o.err;
    EXPECT_NE(o.out.find(c.shown), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("problems: none\n"), std::string::npos) << o.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, DisplayCommand,
                         ::testing::Values(EngineKind::Arm, EngineKind::Native),
                         [](const ::testing::TestParamInfo<EngineKind>& info) {
                           // GoogleTest needs these suffixes to be unique and made of letters,
                           // digits or underscores, so a new engine's name must keep to that.
                           return std::string(EngineName(info.param));
                         });

} // namespace
} // namespace vb::test

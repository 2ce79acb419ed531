// The graphics-output instance: its template, QueryMode and SetMode with their refusals, the
// signature check, and instances sharing the one display.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "Common/Interfaces.h"
#include "Lcd/LcdFixture.h"

namespace vb::test {
namespace {

using InstanceTest = LcdBoardTest;

// The signature word reads "lcd0" when its bytes are taken lowest address first: 6C, 63, 64, 30.
TEST_P(InstanceTest, AFreshInstanceHoldsTheTemplate) {
  const GopInstanceLayout& layout = gop().Layout();
  EXPECT_EQ(gop().Signature(), 0x3064636Cu);
  EXPECT_EQ(gop().Handle(), 0u);
  // Before a mode is set the resolution and the scan-line length are zero, while the 5-6-5 colour
  // masks are already in place: F800, 07E0 and 001F cover the 16 bits of a pixel without overlap.
  EXPECT_EQ(gop().CurrentModeInfo(),
            (GopModeInfo{0, 0, 0, PixelFormat::BitMask, 0xF800, 0x07E0, 0x001F, 0, 0}));
  const GopModeRecord record = gop().ModeRecord();
  EXPECT_EQ(record.maxMode, 3u);
  EXPECT_EQ(record.mode, 0u);
  // The mode information lives inside the instance's own block, so this pointer must be the new
  // instance's address plus the offset; a template copied without fixing it up would fail here.
  EXPECT_EQ(record.info, gop().Instance() + layout.modeInfo);
  EXPECT_EQ(record.sizeOfInfo, 36u);
  EXPECT_EQ(record.frameBufferBase, 0u);
  EXPECT_EQ(record.frameBufferSize, 0u);

  const std::vector<Addr> members = gop().Members();
  EXPECT_EQ(members[GopMember::Mode], gop().Instance() + layout.mode);
  if (GetParam() == EngineKind::Arm) {
    // The table points at the image's own operations (Thumb addresses).
    const auto& symbols = core().Loaded().at("PanelGop").symbols;
    // Bit 0 of a Thumb code address marks the instruction set and is not part of the location, so
    // it is masked on both sides before comparing.
    EXPECT_EQ(members[GopMember::QueryMode] & ~Addr{1},
              symbols.at("LcdGraphicsQueryMode") & ~Addr{1});
    EXPECT_EQ(members[GopMember::SetMode] & ~Addr{1}, symbols.at("LcdGraphicsSetMode") & ~Addr{1});
    EXPECT_EQ(members[GopMember::Blt] & ~Addr{1}, symbols.at("LcdGraphicsBlt") & ~Addr{1});
  } else {
    // With this engine there are no image symbols to compare with, so the test asks only that the
    // three operations are present and distinct.
    const Addr query = members[GopMember::QueryMode], set = members[GopMember::SetMode],
               blt = members[GopMember::Blt];
    EXPECT_TRUE(query && set && blt);
    EXPECT_TRUE(query != set && set != blt && query != blt);
  }

  // The first three GUID fields are stored low byte first, so E68088EF becomes EF 88 80 E6, and
  // the last eight bytes keep their written order. The node's length, 0x14, is its 4-byte header
  // plus the 16-byte GUID.
  const std::vector<uint8_t> path = {
      0x01, 0x04, 0x14, 0x00,                         // hardware, vendor, 20 bytes
      0xEF, 0x88, 0x80, 0xE6, 0xA4, 0xD1, 0x36, 0x43, // {E68088EF-D1A4-4336-
      0xC1, 0xDB, 0x4D, 0x3A, 0x20, 0x47, 0x30, 0xA6, //  C1DB-4D3A204730A6}
      0x7F, 0xFF, 0x04, 0x00};                        // end of the whole path
  EXPECT_EQ(gop().DevicePath(), path);
}

TEST_P(InstanceTest, CreatingAnInstanceTakesOnePoolBlockAndTouchesNoHardware) {
  const size_t mark = Mark();
  // This is a copy, so its size stays at the count before the second instance is created.
  const auto pool = core().Pool();
  GraphicsClient second(board().core());
  ASSERT_EQ(second.Create(), status::Success);
  EXPECT_EQ(board().bus().Trace().size(), mark);
  ASSERT_EQ(core().Pool().size(), pool.size() + 1);
  const auto block = core().Pool().find(second.Instance());
  ASSERT_NE(block, core().Pool().end());
  EXPECT_EQ(block->second.size, gop().Layout().size);
  EXPECT_EQ(block->second.memoryType, 4u) << "boot-services data";
  EXPECT_TRUE(core().Pages().empty());

  // Out of pool: nothing handed back; no out-parameter: refused.
  const Addr out = Scratch(8);
  // The marker value shows whether a failed create writes to the caller's pointer, even if it were
  // to write null.
  engine().WritePointer(out, 0x5A5A);
  core().faults().failPoolAt = 1;
  EXPECT_EQ(second.CallCreate(out), status::OutOfResources);
  EXPECT_EQ(engine().ReadPointer(out), 0x5A5Au);
  EXPECT_EQ(second.CallCreate(0), status::InvalidParameter);
}

// Mode 2 is made current first, so an answer taken from the current mode instead of the requested
// one would be wrong for modes 0 and 1.
TEST_P(InstanceTest, QueryModeDescribesEveryModeWhateverTheCurrentOne) {
  ASSERT_EQ(gop().SetMode(2), status::Success);
  // The counters are read after SetMode, so the differences below cover the three queries alone.
  const uint64_t allocations = core().PoolAllocations(), frees = core().PoolFrees();
  const std::array<std::array<uint32_t, 2>, 3> resolutions = {
      {{640, 480}, {800, 600}, {1024, 768}}};
  for (uint32_t mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(Str("mode %u", mode));
    const GraphicsClient::Query q = gop().QueryMode(mode);
    ASSERT_EQ(q.status, status::Success);
    EXPECT_EQ(q.sizeOfInfo, 36u);
    const auto [w, h] = resolutions[mode];
    // The last field is the pixels per scan line; it equals the width, so rows follow each other
    // without padding.
    EXPECT_EQ(q.mode, (GopModeInfo{0, w, h, 2, 0xF800, 0x07E0, 0x001F, 0, w}));
  }
  EXPECT_EQ(gop().ModeRecord().mode, 2u) << "QueryMode sets nothing";
  // One 36-byte block per call, each given back by the client.
  EXPECT_EQ(core().PoolAllocations() - allocations, 3u);
  EXPECT_EQ(core().PoolFrees() - frees, 3u);

  // The raw call leaves the returned block with the caller, which lets the test look it up in the
  // pool and then free it itself. The size goes to the first slot and the pointer to the second, 8
  // bytes on.
  const Addr out = Scratch(16);
  ASSERT_EQ(gop().CallQueryMode(gop().Gop(), 1, out, out + 8), status::Success);
  const Addr info = engine().ReadPointer(out + 8);
  ASSERT_EQ(core().Pool().count(info), 1u);
  EXPECT_EQ(core().Pool().at(info).size, 36u);
  EXPECT_EQ(core().FreePool(info), status::Success);
}

struct Refusal {
  const char* name;
  bool nullThis, nullSize, nullInfo;
  uint32_t mode;
  const char* printed; // the mode number as the message prints it
};

TEST_P(InstanceTest, QueryModeRefusalsPrintAndWriteNothingButStillBringTheDisplayUp) {
  const Refusal cases[] = {
      {"ModeThree", false, false, false, 3, "3"},
      {"ModeAllOnes", false, false, false, 0xFFFFFFFF, "-1"},
      {"NullInfo", false, false, true, 0, "0"},
      {"NullSizeOfInfo", false, true, false, 1, "1"},
      {"NullThis", true, false, false, 2, "2"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh board each time: the refused call is the instance's first.
    FreshPanel panel(GetParam());
    Board& fresh = panel.board;
    GraphicsClient& client = panel.client;
    ASSERT_EQ(client.Create(), status::Success);
    Engine& e = fresh.engine();
    const Addr out = fresh.core().AllocateScratch(16);
    // Both out-parameters start with markers, so a refusal that cleared or filled either of them
    // would show.
    e.WritePointer(out, 0x5A5A);
    e.WritePointer(out + 8, 0x1234);
    const std::string console = fresh.Console();

    EXPECT_EQ(client.CallQueryMode(c.nullThis ? 0 : client.Gop(), c.mode, c.nullSize ? 0 : out,
                                   c.nullInfo ? 0 : out + 8),
              status::InvalidParameter);
    // The whole text added since the snapshot is compared, so the bring-up itself must print
    // nothing and the message must appear exactly once.
    EXPECT_EQ(fresh.Console().substr(console.size()),
              Str("LcdGraphicsQueryMode: ERROR - For mode number %s : Invalid Parameter.\r\n",
                  c.printed));
    EXPECT_EQ(e.ReadPointer(out), 0x5A5Au);
    EXPECT_EQ(e.ReadPointer(out + 8), 0x1234u);
    // With an instance to work on, the display came up before the parameters were looked at.
    EXPECT_EQ(fresh.core().Pages().size(), c.nullThis ? 0u : 1u);
    EXPECT_EQ(fresh.pmic().Writes().size(), c.nullThis ? 0u : 4u);
    EXPECT_EQ(client.ModeRecord().frameBufferSize, c.nullThis ? 0u : kFrameBufferSize);
  }
}

TEST_P(InstanceTest, QueryModeOutOfPoolLeavesInfoNullAndSizeUntouched) {
  // The display is brought up here, so the failure armed below meets the block for the mode
  // information. Unlike a refused parameter, that failure sets the caller's info pointer to null,
  // and it prints nothing.
  ASSERT_EQ(gop().SetMode(0), status::Success);
  const Addr out = Scratch(16);
  engine().WritePointer(out, 0x5A5A);
  engine().WritePointer(out + 8, 0x1234);
  const std::string console = board().Console();
  core().faults().failPoolAt = 1;
  EXPECT_EQ(gop().CallQueryMode(gop().Gop(), 1, out, out + 8), status::OutOfResources);
  EXPECT_EQ(engine().ReadPointer(out + 8), 0u);
  EXPECT_EQ(engine().ReadPointer(out), 0x5A5Au);
  EXPECT_EQ(board().Console(), console);
}

// SetMode checks the number before the bring-up, where QueryMode brings the display up first. Mode
// 3 equals maxMode and is the first number out of range. The passes share one board, so a trace
// left by an earlier one would also fail a later one.
TEST_P(InstanceTest, SetModeOfNoModeTouchesNothing) {
  for (uint32_t mode : {3u, 4u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(mode);
    const size_t mark = Mark();
    const std::string console = board().Console();
    EXPECT_EQ(gop().SetMode(mode), status::Unsupported);
    EXPECT_EQ(board().bus().Trace().size(), mark);
    EXPECT_TRUE(core().Pages().empty()) << "no bring-up";
    EXPECT_TRUE(pmic().Writes().empty());
    EXPECT_EQ(board().Console(), console);
    EXPECT_EQ(gop().ModeRecord().mode, 0u);
    EXPECT_EQ(gop().ModeRecord().frameBufferBase, 0u);
    EXPECT_EQ(gop().CurrentModeInfo().horizontalResolution, 0u);
  }
}

TEST_P(InstanceTest, SetModeAndBltWithoutAnInstanceAreRefused) {
  const size_t mark = Mark();
  EXPECT_EQ(gop().CallSetMode(0, 0), status::InvalidParameter);
  const Addr pixel = Scratch(4);
  // The pixel and the 1 x 1 rectangle are valid, which leaves the null instance as the reason for
  // the refusal.
  EXPECT_EQ(gop().CallBlt(0, pixel, BltOperation::VideoFill, 0, 0, 0, 0, 1, 1, 0),
            status::InvalidParameter);
  EXPECT_EQ(board().bus().Trace().size(), mark);
  EXPECT_TRUE(core().Pages().empty());
}

struct SignatureCase {
  const char* name;
  const char* source;
};

TEST_P(InstanceTest, ABadSignatureHaltsWithTheOperationsSource) {
  const SignatureCase cases[] = {{"QueryMode", "LcdGraphicsOutputDxe.cpp"},
                                 {"SetMode", "LcdGraphicsOutputDxe.cpp"},
                                 {"Blt", "LcdGraphicsOutputBlt.cpp"}};
  for (const SignatureCase& c : cases) {
    SCOPED_TRACE(c.name);
    FreshPanel panel(GetParam());
    Board& fresh = panel.board;
    GraphicsClient& client = panel.client;
    ASSERT_EQ(client.Create(), status::Success);
    // The signature is the first word of the instance; changing its last character is enough to
    // fail the check.
    fresh.engine().WriteValue<uint32_t>(client.Instance(), 0x3164636C); // "lcd1"
    const Addr out = fresh.core().AllocateScratch(16);
    const std::string which = c.name;
    const std::string console = vb::ExpectHalt(fresh, [&] {
      if (which == "QueryMode")
        client.CallQueryMode(client.Gop(), 0, out, out + 8);
      else if (which == "SetMode")
        client.SetMode(0);
      else
        client.CallBlt(client.Gop(), out, BltOperation::VideoFill, 0, 0, 0, 0, 1, 1, 0);
    });
    // The expected text stops at the opening parenthesis and the second search starts from there,
    // so what the parentheses hold is not compared.
    const std::string report = Str("ASSERT BoardPkg/LcdGraphicsOutputDxe/%s(", c.source);
    const size_t at = console.find(report);
    ASSERT_NE(at, std::string::npos) << console;
    EXPECT_NE(console.find("): CR has Bad Signature\r\n", at), std::string::npos) << console;
    EXPECT_TRUE(fresh.core().Pages().empty()) << "nothing ran after the check";
  }
}

TEST_P(InstanceTest, ASecondInstanceSharesTheOneFrameBuffer) {
  ASSERT_EQ(gop().SetMode(2), status::Success);
  const uint64_t base = gop().ModeRecord().frameBufferBase;
  // The first instance's power-up writes are dropped, so the empty list checked below speaks for
  // the second instance alone.
  pmic().ClearWrites();

  GraphicsClient second(board().core());
  ASSERT_EQ(second.Create(), status::Success);
  EXPECT_EQ(second.ModeRecord().frameBufferBase, 0u) << "a fresh copy of the template";
  ASSERT_EQ(second.SetMode(1), status::Success);
  EXPECT_EQ(second.ModeRecord().frameBufferBase, base);
  EXPECT_EQ(second.ModeRecord().frameBufferSize, kFrameBufferSize);
  EXPECT_EQ(dss().Register((Dss::Base + Dss::DISPC_GFX_BA0)), static_cast<uint32_t>(base));
  EXPECT_EQ(core().Pages().size(), 1u) << "no second frame buffer";
  EXPECT_TRUE(pmic().Writes().empty()) << "no second power-up";

  // The colour is given blue, green, red: red 0x56 >> 3 = 10, green 0x34 >> 2 = 13, blue 0x12 >> 3
  // = 2, packed as 10 << 11 | 13 << 5 | 2 = 0x51A2. The pixel is the last of the 800 x 600 mode,
  // word 479999, and reading it through the first instance shows that both use the same memory.
  ASSERT_EQ(second.Fill({0x12, 0x34, 0x56, 0}, 799, 599, 1, 1), status::Success);
  EXPECT_EQ(gop().FrameBufferWords(599 * 800 + 799, 1)[0], 0x51A2);
}

// The TEST_P bodies run only once instantiated with a parameter, which is the engine kind that
// GetParam() returns.
INSTANTIATE_BOTH_ENGINES(InstanceTest);

} // namespace
} // namespace vb::test

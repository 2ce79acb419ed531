// The display's bring-up as the hardware sees it: the controller programming of every SetMode,
// the panel power-up of the first call, the frame buffer and its failures, and a load that leaves
// everything alone.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Core/Guid.h"
#include "Lcd/LcdFixture.h"
#include "Soc/ClockControl.h"
#include "Soc/ControlModule.h"
#include "Soc/GpioBanks.h"
#include "Soc/I2c.h"
#include "Soc/Pmic.h"

namespace vb::test {
namespace {

Access R(uint32_t address, uint32_t value) {
  return {address, 4, Dir::Read, value, tpl::Application};
}
Access Wr(uint32_t address, uint32_t value) {
  return {address, 4, Dir::Write, value, tpl::Application};
}

struct ModeRegisters {
  uint32_t mode, width, height;
  uint32_t clockSelect, size, timingH, timingV, divisor;
};

// The values each mode programs, worked out by hand from the mode table.
const ModeRegisters kModes[] = {
    {0, 640, 480, 0x00001009, 0x01DF027F, 0x02F00F5F, 0x02000901, 0x00010004},
    {1, 800, 600, 0x0000100B, 0x0257031F, 0x03F03777, 0x01502404, 0x00010002},
    {2, 1024, 768, 0x00001006, 0x02FF03FF, 0x02F00F5F, 0x02000901, 0x00010002},
};

// The nineteen steps as the bus sees them, for a functional-clock register that read `fclk`
// before and a controller fresh from its soft reset.
std::vector<std::string> NineteenSteps(const ModeRegisters& m, uint32_t fclk, uint32_t base) {
  std::vector<Access> steps = {
      Wr(0x48004E10, 0x00000001),                                      // 1
      R(0x48004E00, fclk),           Wr(0x48004E00, fclk & ~7u),       // 2
      Wr(0x48004E40, m.clockSelect),                                   // 3
      R(0x48004E00, fclk & ~7u),     Wr(0x48004E00, (fclk & ~7u) | 7), // 4
      Wr(0x48050010, 0x00000002),                                      // 6 (5 is the stall)
  };
  // 7: the reset still running. Its end is a board time, so the reads that see it running are
  // those that fall inside it, one access apart.
  for (uint64_t i = 0; i < (Dss::SoftResetNs - 1) / Board::AccessNs; ++i)
    steps.push_back(R(0x48050014, 0));
  const std::vector<Access> rest = {
      R(0x48050014, 1),           Wr(0x4805047C, m.size),     // 8
      Wr(0x48050464, m.timingH),                              // 9
      Wr(0x48050468, m.timingV),                              // 10
      R(0x48050444, 0),           Wr(0x48050444, 0),          // 11
      R(0x48050444, 0),           Wr(0x48050444, 4),          // 12
      Wr(0x48050470, m.divisor),                              // 13
      Wr(0x4805062C, 0x000002D8),                             // 14
      Wr(0x48050480, base),                                   // 15
      Wr(0x4805048C, m.size),                                 // 16
      Wr(0x480504A0, 0x0000008D),                             // 17
      R(0x48050440, 0),           Wr(0x48050440, 0x10018309), // 18
      R(0x48050440, 0x10018309),  Wr(0x48050440, 0x10018329), // 19
  };
  steps.insert(steps.end(), rest.begin(), rest.end());
  std::vector<std::string> out;
  for (const Access& a : steps)
    out.push_back(Bus::Format(a));
  return out;
}

std::vector<std::string> Formatted(const std::vector<Access>& accesses) {
  std::vector<std::string> out;
  for (const Access& a : accesses)
    out.push_back(Bus::Format(a));
  return out;
}

size_t CountStalls(const std::vector<uint64_t>& stalls, uint64_t us) {
  return static_cast<size_t>(std::count(stalls.begin(), stalls.end(), us));
}

using ProgrammingTest = LcdBoardTest;

TEST_P(ProgrammingTest, EverySetModeRunsTheNineteenStepsInFull) {
  // Board time at each traced access (by its place in the trace), to place the stall.
  std::map<size_t, uint64_t> timeAt;
  board().bus().SetTplSource([&] {
    timeAt[board().bus().Trace().size()] = board().clock().NowNs();
    return core().Tpl();
  });
  for (const ModeRegisters& m : kModes) {
    SCOPED_TRACE(Str("mode %u", m.mode));
    const size_t mark = Mark();
    const uint32_t fclkBefore = dss().Register((Dss::ClockBase + Dss::CM_FCLKEN_DSS));
    const size_t stallsBefore = CountStalls(core().Stalls(), 1);
    ASSERT_EQ(gop().SetMode(m.mode), status::Success);
    const uint64_t base = gop().ModeRecord().frameBufferBase;
    ASSERT_NE(base, 0u);
    EXPECT_EQ(Formatted(DisplayAccesses(mark)),
              NineteenSteps(m, fclkBefore, static_cast<uint32_t>(base)));
    EXPECT_EQ(CountStalls(core().Stalls(), 1), stallsBefore + 1);
    // Each access takes its time on the interconnect; the microsecond passes after the clock
    // change (the first six accesses) and before the soft reset, and nowhere else.
    std::vector<uint64_t> times;
    for (size_t i = mark; i < board().bus().Trace().size(); ++i) {
      const uint32_t a = board().bus().Trace()[i].address;
      if ((a >= Dss::ClockBase && a - Dss::ClockBase < Dss::ClockSize) ||
          (a >= Dss::Base && a - Dss::Base < Dss::Size))
        times.push_back(timeAt.at(i));
    }
    ASSERT_GT(times.size(), 6u);
    for (size_t i = 1; i < times.size(); ++i)
      EXPECT_EQ(times[i] - times[i - 1], Board::AccessNs + (i == 6 ? 1000 : 0)) << "access " << i;

    // The same mode again: everything once more, the soft reset included.
    const size_t again = Mark();
    const uint64_t resets = dss().SoftResets();
    ASSERT_EQ(gop().SetMode(m.mode), status::Success);
    EXPECT_EQ(Formatted(DisplayAccesses(again)), NineteenSteps(m, 7, static_cast<uint32_t>(base)));
    EXPECT_EQ(dss().SoftResets(), resets + 1);

    const GopModeRecord record = gop().ModeRecord();
    EXPECT_EQ(record.mode, m.mode);
    EXPECT_EQ(record.frameBufferBase, base) << "the frame buffer is made once";
    const GopModeInfo info = gop().CurrentModeInfo();
    EXPECT_EQ(info.horizontalResolution, m.width);
    EXPECT_EQ(info.verticalResolution, m.height);
    EXPECT_EQ(info.pixelsPerScanLine, m.width);
    EXPECT_EQ(dss().Register((Dss::Base + Dss::DISPC_GFX_BA0)), static_cast<uint32_t>(base));

    const Dss::State state = dss().Inspect();
    EXPECT_TRUE(state.scanning);
    EXPECT_EQ(state.lcdWidth, m.width);
    EXPECT_EQ(state.lcdHeight, m.height);
    EXPECT_TRUE(state.problems.empty()) << state.problems.front();
  }
}

TEST_P(ProgrammingTest, AResetThatNeverEndsStopsTheProgrammingWithADeviceError) {
  dss().faults().resetNeverDone = true;
  ASSERT_EQ(gop().QueryMode(0).status, status::Success); // bring-up out of the way
  const size_t mark = Mark();
  EXPECT_EQ(gop().SetMode(1), status::DeviceError);

  const std::vector<Access> accesses = DisplayAccesses(mark);
  auto reset = std::find_if(accesses.begin(), accesses.end(), [](const Access& a) {
    return a.address == (Dss::Base + Dss::DSS_SYSCONFIG) && a.dir == Dir::Write;
  });
  ASSERT_NE(reset, accesses.end());
  const auto polls = std::count_if(reset + 1, accesses.end(), [](const Access& a) {
    return a.address == (Dss::Base + Dss::DSS_SYSSTATUS) && a.dir == Dir::Read && a.value == 0;
  });
  EXPECT_EQ(polls, 100000);
  EXPECT_EQ(static_cast<size_t>(polls), static_cast<size_t>(accesses.end() - reset - 1))
      << "nothing is programmed into a controller still in reset";
  EXPECT_NE(
      board().Console().find("LcdProgramDisplayController: display subsystem reset not done\r\n"),
      std::string::npos);
  EXPECT_EQ(gop().ModeRecord().mode, 0u);
  EXPECT_EQ(gop().CurrentModeInfo().horizontalResolution, 0u);

  dss().faults().resetNeverDone = false;
  EXPECT_EQ(gop().SetMode(1), status::Success);
  EXPECT_EQ(gop().ModeRecord().mode, 1u);
}

using PowerUpTest = LcdBoardTest;

TEST_P(PowerUpTest, PanelSuppliesAtNotifyThenTheGpioLineHigh) {
  pmic().SetRegister(Pmic::PANEL_SUPPLY_C, 0xA1);
  GpioBank& bank6 = board().gpio().Bank(6);
  bank6.Set(GpioBank::OE, 0xFFFFFFF0); // pins 0-3 already outputs, 0 and 1 high
  bank6.Set(GpioBank::DATAOUT, 0x00000003);
  pmic().ClearWrites();
  board().i2c().ClearTransactions();
  const size_t mark = Mark();
  const size_t tplMark = core().TplLog().size();

  ASSERT_EQ(gop().QueryMode(0).status, status::Success);

  // On the wires: both writes to 0x4B, then 0x499B read before it is written back.
  EXPECT_EQ(board().i2c().DecodedTrace(),
            (std::vector<std::string>{"START 0x4B W [8E 20] STOP", "START 0x4B W [91 05] STOP",
                                      "START 0x49 W [9B] STOP", "START 0x49 R [A1] STOP",
                                      "START 0x49 W [9B A5] STOP", "START 0x49 W [A4 04] STOP"}));

  const std::vector<Pmic::RegisterWrite> expected = {
      {0x4B8E, 0x20, tpl::Notify},
      {0x4B91, 0x05, tpl::Notify},
      {0x499B, 0xA5, tpl::Notify}, // read back as 0xA1, bit 2 set, the rest kept
      {0x49A4, 0x04, tpl::Notify},
  };
  ASSERT_EQ(pmic().Writes().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(pmic().Writes()[i].reg, expected[i].reg) << i;
    EXPECT_EQ(pmic().Writes()[i].value, expected[i].value) << i;
    EXPECT_EQ(pmic().Writes()[i].tpl, expected[i].tpl) << i;
  }

  // Every access to the I2C controller ran at TPL_NOTIFY, raised once and restored once.
  const std::vector<Access> i2c = TraceIn(I2cController::Base, I2cController::Size, mark);
  ASSERT_FALSE(i2c.empty());
  for (const Access& a : i2c)
    EXPECT_EQ(a.tpl, tpl::Notify) << Bus::Format(a);
  const std::vector<TplChange> tpl(core().TplLog().begin() + static_cast<long>(tplMark),
                                   core().TplLog().end());
  ASSERT_EQ(tpl.size(), 2u);
  EXPECT_EQ(tpl[0].from, tpl::Application);
  EXPECT_EQ(tpl[0].to, tpl::Notify);
  EXPECT_EQ(tpl[1].from, tpl::Notify);
  EXPECT_EQ(tpl[1].to, tpl::Application);

  // Then, at the caller's level, the line becomes an output and goes high, other pins kept.
  EXPECT_EQ(FormatTraceIn(GpioBanks::Bases[5], GpioBank::Size, mark),
            (std::vector<std::string>{
                Bus::Format(R(0x49058034, 0xFFFFFFF0)), Bus::Format(Wr(0x49058034, 0xFFFFFBF0)),
                Bus::Format(R(0x49058094, 0x00000003)), Bus::Format(Wr(0x49058094, 0x00000403))}));
  const auto& trace = board().bus().Trace();
  size_t lastI2c = 0, firstGpio = trace.size();
  for (size_t i = mark; i < trace.size(); ++i) {
    if (trace[i].address >= I2cController::Base &&
        trace[i].address < I2cController::Base + I2cController::Size)
      lastI2c = i;
    if (trace[i].address >= GpioBanks::Bases[5] && firstGpio == trace.size())
      firstGpio = i;
  }
  EXPECT_LT(lastI2c, firstGpio);
  EXPECT_TRUE(board().gpio().IsOutput(6, 10));
  EXPECT_TRUE(board().gpio().Level(6, 10));
  EXPECT_TRUE(dss().Inspect().panel.On());

  // Once only.
  const size_t later = Mark();
  ASSERT_EQ(gop().SetMode(0), status::Success);
  EXPECT_EQ(pmic().Writes().size(), expected.size());
  EXPECT_TRUE(TraceIn(GpioBanks::Bases[5], GpioBank::Size, later).empty());
  EXPECT_TRUE(TraceIn(I2cController::Base, I2cController::Size, later).empty());
}

// A protocol the bring-up needs not found, or a PMIC access failing, is a status assertion in the
// driver's own source, which halts: nothing after it runs.
TEST_P(PowerUpTest, AMissingProtocolOrAFailedPmicAccessHaltsWithTheDriversReport) {
  struct Case {
    const char* name;
    std::function<void(Board&)> fault;
    const char* status; // as the report names it; "" where the model decides
  };
  const Case cases[] = {
      {"NoCpuProtocol", [](Board& b) { b.core().faults().locateFails.insert(guids::CpuArch); },
       "Not Found"},
      {"NoExternalDevice",
       [](Board& b) { b.core().faults().locateFails.insert(guids::EmbeddedExternalDevice); },
       "Not Found"},
      {"PmicSilent", [](Board& b) { b.pmic().faults().silent = true; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshPanel panel(GetParam());
    Board& fresh = panel.board;
    GraphicsClient& client = panel.client;
    ASSERT_EQ(client.Create(), status::Success);
    c.fault(fresh);
    fresh.pmic().ClearWrites();
    const size_t mark = fresh.bus().Trace().size();
    const std::string report = vb::ExpectHalt(fresh, [&] { client.QueryMode(0); });
    EXPECT_EQ(report.rfind(Str("\r\nASSERT_EFI_ERROR (Status = %s", c.status), 0), 0u) << report;
    const size_t at = report.find("ASSERT BoardPkg/LcdGraphicsOutputDxe/LcdGraphicsOutputDxe.cpp(");
    ASSERT_NE(at, std::string::npos) << report;
    EXPECT_NE(report.find("): !EFI_ERROR (Status)\r\n", at), std::string::npos) << report;
    EXPECT_EQ(fresh.core().Pages().size(), 1u) << "the frame buffer was had before the halt";
    EXPECT_TRUE(fresh.pmic().Writes().empty());
    for (size_t i = mark; i < fresh.bus().Trace().size(); ++i)
      EXPECT_FALSE(fresh.bus().RegionName(fresh.bus().Trace()[i].address).starts_with("GPIO"))
          << "the panel line stays as it was: " << Bus::Format(fresh.bus().Trace()[i]);
  }
}

// A failed frame buffer is given back (when it was had), leaves nothing programmed through a base
// of 0, says so by the call's status, and the next call tries again.
enum class Fault { Pages, Attributes };
enum class FirstCall { QueryMode, SetMode, Blt };
struct FailureCase {
  const char* name;
  Fault fault;
  FirstCall call;
};

class FailureTest : public BoardTest {};

const FailureCase kFailures[] = {
    {"PagesQueryMode", Fault::Pages, FirstCall::QueryMode},
    {"PagesSetMode", Fault::Pages, FirstCall::SetMode},
    {"PagesBlt", Fault::Pages, FirstCall::Blt},
    {"AttributesQueryMode", Fault::Attributes, FirstCall::QueryMode},
    {"AttributesSetMode", Fault::Attributes, FirstCall::SetMode},
    {"AttributesBlt", Fault::Attributes, FirstCall::Blt},
};

TEST_P(FailureTest, AFailedFrameBufferIsRefusedGivenBackAndRetried) {
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(c.name);
    // Each case on a board of its own: the display comes up only once per image.
    FreshPanel panel(GetParam());
    Board& fresh = panel.board;
    GraphicsClient& client = panel.client;
    ASSERT_EQ(client.Create(), status::Success);
    Core& core = fresh.core();
    if (c.fault == Fault::Pages)
      core.faults().failPagesAt = 1;
    else
      core.faults().setMemoryAttributesStatus = status::DeviceError;
    fresh.pmic().ClearWrites();
    const size_t mark = fresh.bus().Trace().size();

    uint32_t s = 0;
    switch (c.call) {
    case FirstCall::QueryMode:
      s = client.QueryMode(0).status;
      break;
    case FirstCall::SetMode:
      s = client.SetMode(0);
      break;
    case FirstCall::Blt: // nothing to draw, so only the missing frame buffer can refuse it
      s = client.Fill({1, 2, 3, 0}, 0, 0, 0, 0);
      break;
    }
    EXPECT_EQ(s, status::DeviceError);
    EXPECT_EQ(client.ModeRecord().frameBufferBase, 0u);
    EXPECT_EQ(client.ModeRecord().frameBufferSize, 0u);
    EXPECT_TRUE(core.Pages().empty());
    EXPECT_TRUE(fresh.pmic().Writes().empty()) << "no power-up without a frame buffer";
    for (const Access& a : std::vector<Access>(
             fresh.bus().Trace().begin() + static_cast<long>(mark), fresh.bus().Trace().end()))
      EXPECT_TRUE(a.address < Dss::ClockBase || a.address >= Dss::Base + Dss::Size)
          << "programmed without a frame buffer: " << Bus::Format(a);

    const auto& log = core.PagesLog();
    if (c.fault == Fault::Pages) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_TRUE(log[0].allocate);
      EXPECT_EQ(log[0].pages, kFrameBufferPages);
      EXPECT_EQ(log[0].status, status::OutOfResources);
      EXPECT_TRUE(core.MemoryAttributeCalls().empty());
    } else {
      ASSERT_EQ(log.size(), 2u);
      EXPECT_TRUE(log[0].allocate);
      EXPECT_EQ(log[0].status, status::Success);
      EXPECT_FALSE(log[1].allocate);
      EXPECT_EQ(log[1].address, log[0].address) << "exactly the pages just allocated";
      EXPECT_EQ(log[1].pages, kFrameBufferPages);
      EXPECT_EQ(log[1].status, status::Success);
      ASSERT_EQ(core.MemoryAttributeCalls().size(), 1u);
      EXPECT_EQ(core.MemoryAttributeCalls()[0].base, log[0].address);
      EXPECT_EQ(core.MemoryAttributeCalls()[0].length, kFrameBufferSize);
      EXPECT_EQ(core.MemoryAttributeCalls()[0].attributes, 1u);
    }

    // The next call brings the display up.
    core.faults().setMemoryAttributesStatus = status::Success;
    EXPECT_EQ(client.SetMode(0), status::Success);
    const GopModeRecord record = client.ModeRecord();
    EXPECT_NE(record.frameBufferBase, 0u);
    EXPECT_EQ(record.frameBufferBase % 4096, 0u);
    EXPECT_EQ(record.frameBufferSize, kFrameBufferSize);
    ASSERT_EQ(core.Pages().size(), 1u);
    EXPECT_EQ(core.Pages().begin()->first, record.frameBufferBase);
    EXPECT_EQ(core.Pages().begin()->second, kFrameBufferPages);
    EXPECT_EQ(core.MemoryAttributeCalls().back().base, record.frameBufferBase);
    EXPECT_EQ(core.MemoryAttributeCalls().back().status, status::Success);
    EXPECT_EQ(fresh.pmic().Writes().size(), 4u);
    EXPECT_EQ(fresh.dss().Register((Dss::Base + Dss::DISPC_GFX_BA0)),
              static_cast<uint32_t>(record.frameBufferBase));
  }
}

class LoadTest : public BoardTest {};

TEST_P(LoadTest, TheEntryPointInstallsAndTouchesNothing) {
  board().Load("Smbus");
  board().Load("PowerChip");
  const std::vector<HandleEntry> before = core().Handles();
  const size_t mark = board().bus().Trace().size();
  const uint64_t pool = core().PoolAllocations();
  const std::string console = board().Console();

  const ImageResult result = board().Load("PanelGop");
  EXPECT_EQ(result.status, status::Success);

  // One new handle, the image's own, carrying only what the core put there.
  ASSERT_EQ(core().Handles().size(), before.size() + 1);
  const HandleEntry* image = core().FindHandle(result.imageHandle);
  ASSERT_NE(image, nullptr);
  for (const ProtocolEntry& p : image->protocols)
    EXPECT_EQ(p.guid, guids::LoadedImage) << Core::ProtocolName(p.guid);
  EXPECT_TRUE(core().HandlesWith(guids::GraphicsOutput).empty());
  EXPECT_EQ(core().PoolAllocations(), pool);
  EXPECT_TRUE(core().Pages().empty());
  // Every image sets the console up again (its UART, pad and clock); nothing else is touched.
  for (size_t i = mark; i < board().bus().Trace().size(); ++i) {
    const Access& a = board().bus().Trace()[i];
    EXPECT_TRUE(board().bus().RegionName(a.address) == "UART 3" ||
                a.address == (ControlModule::Base + ControlModule::UART3_PADS) ||
                a.address == (ClockControl::Base + ClockControl::L4PER_UART3_CLKCTRL))
        << Bus::Format(a);
  }
  EXPECT_EQ(board().Console(), console);
}

INSTANTIATE_BOTH_ENGINES(ProgrammingTest);
INSTANTIATE_BOTH_ENGINES(PowerUpTest);
INSTANTIATE_BOTH_ENGINES(FailureTest);
INSTANTIATE_BOTH_ENGINES(LoadTest);

} // namespace
} // namespace vb::test

// The core under the shipped images, on both engines: dispatch by the images' own dependency
// expressions, where each image's protocols end up, the interrupt path, pool balance, and what
// the board reports when an image does not start.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Clients/PmicClient.h"
#include "Common/BoardTest.h"
#include "Common/Interfaces.h"
#include "Soc/Pmic.h"

namespace vb {
namespace {

using State = ImageResult::State;

class WithImages : public BoardTest {
protected:
  size_t HandleIndex(Addr handle) {
    const auto& handles = core().Handles();
    auto it = std::find_if(handles.begin(), handles.end(),
                           [&](const HandleEntry& h) { return h.handle == handle; });
    EXPECT_NE(it, handles.end());
    return static_cast<size_t>(it - handles.begin());
  }
};

TEST_P(WithImages, DispatchStartsEachImageAfterWhatItDependsOn) {
  auto results = board().Boot({"PowerChip", "Smbus", "Gpio"});
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) {
    EXPECT_EQ(r.state, State::Started) << r.name << ": " << r.report;
    EXPECT_EQ(r.status, status::Success) << r.name;
  }
  // Smbus went first although listed second: its image handle is older.
  EXPECT_LT(HandleIndex(results[1].imageHandle), HandleIndex(results[0].imageHandle));
  // Gpio, free to go at any time, kept its place behind the images listed before it.
  EXPECT_LT(HandleIndex(results[0].imageHandle), HandleIndex(results[2].imageHandle));
  EXPECT_EQ(core().Tpl(), tpl::Application);
  EXPECT_TRUE(core().Defects().empty());
}

TEST_P(WithImages, AnImageWhoseDependencyNeverArrivesIsNotStarted) {
  auto results = board().Boot({"PowerChip"});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].state, State::NotStarted);
  EXPECT_EQ(results[0].waitingFor, std::vector<Guid>{guids::SmbusHc});
  EXPECT_NE(results[0].report.find("EFI_SMBUS_HC_PROTOCOL"), std::string::npos);
  EXPECT_TRUE(core().Loaded().empty());
  EXPECT_EQ(board().Console(), "");
}

TEST_P(WithImages, InOrderStartsAsToldAndAHaltEndsTheDispatch) {
  auto results = board().Boot({"PowerChip", "Smbus"}, /*inOrder=*/true);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].state, State::Halted);
  EXPECT_NE(results[0].report.find("ASSERT_EFI_ERROR (Status = Not Found)"), std::string::npos)
      << results[0].report;
  EXPECT_EQ(results[0].report, board().Console()); // the first image: all the console is its
  EXPECT_EQ(results[1].state, State::NotStarted);
  EXPECT_FALSE(core().Locate(guids::SmbusHc));
}

TEST_P(WithImages, ProtocolsLandOnTheImageHandleOrOnANewOne) {
  auto results = board().Boot({"Gpio", "Smbus"}, true);
  ASSERT_EQ(results[0].state, State::Started);
  ASSERT_EQ(results[1].state, State::Started);
  // Gpio on its own image handle, beside the loaded image protocol.
  EXPECT_EQ(core().HandlesWith(guids::EmbeddedGpio), std::vector<Addr>{results[0].imageHandle});
  const HandleEntry* gpio = core().FindHandle(results[0].imageHandle);
  ASSERT_NE(gpio, nullptr);
  ASSERT_EQ(gpio->protocols.size(), 2u);
  EXPECT_EQ(gpio->protocols[0].guid, guids::LoadedImage);
  // Smbus on a handle it made, through a handle variable that held null.
  auto smbus = core().HandlesWith(guids::SmbusHc);
  ASSERT_EQ(smbus.size(), 1u);
  EXPECT_NE(smbus[0], results[1].imageHandle);
  EXPECT_EQ(core().FindHandle(smbus[0])->owner, "Smbus");
  // Neither registered an unload function.
  for (const auto& r : results)
    EXPECT_EQ(core().UnloadImage(r.imageHandle), status::Unsupported) << r.name;
}

TEST_P(WithImages, TheTickIsDispatchedToTheRegisteredHandlerAndEnded) {
  board().Load("TickTimer");
  constexpr unsigned kLine = 71;
  const auto& source = core().InterruptSources().at(kLine);
  EXPECT_TRUE(source.enabled);
  EXPECT_NE(source.handler, 0u);
  const size_t tplChanges = core().TplLog().size();

  core().RunFor(10'000'000); // one 10 ms tick
  EXPECT_EQ(source.dispatched, 1u);
  EXPECT_EQ(source.ended, 1u);
  EXPECT_FALSE(source.line);
  ASSERT_EQ(core().TplLog().size(), tplChanges + 2);
  EXPECT_EQ(core().TplLog()[tplChanges].to, tpl::HighLevel);
  EXPECT_EQ(core().TplLog()[tplChanges + 1].to, tpl::Application);

  // Disabled at the controller, a pending tick waits.
  const Addr irq = core().InterruptProtocol();
  ASSERT_EQ(CallStatus(irq, test::InterruptMember::Disable, {W(irq), W(kLine)}), status::Success);
  core().RunFor(20'000'000);
  EXPECT_EQ(source.dispatched, 1u);
  EXPECT_TRUE(source.line);
  ASSERT_EQ(CallStatus(irq, test::InterruptMember::Enable, {W(irq), W(kLine)}), status::Success);
  core().RunFor(0);
  EXPECT_EQ(source.dispatched, 2u);
}

TEST_P(WithImages, APmicWriteLeavesThePoolAsItFoundIt) {
  board().Boot({"Smbus", "PowerChip"});
  PmicClient pmic(board().core());
  const size_t live = core().Pool().size();
  const uint64_t allocs = core().PoolAllocations(), frees = core().PoolFrees();
  const uint8_t value = 0x15;
  ASSERT_EQ(pmic.Write(Pmic::SLOT_SUPPLY_VOLTAGE, std::span(&value, 1)), status::Success);
  EXPECT_EQ(core().Pool().size(), live);
  EXPECT_GT(core().PoolAllocations(), allocs);
  EXPECT_EQ(core().PoolAllocations() - allocs, core().PoolFrees() - frees);
  EXPECT_EQ(core().CheckPool(), 0u);
  EXPECT_TRUE(core().Defects().empty());
}

// The core's own faults reach the image lifecycle: the MMC image's constructors need the DXE
// services table and the CPU architectural protocol.
TEST_P(WithImages, MmcHaltsWithoutThePlatformPiecesItsConstructorsNeed) {
  struct Case {
    const char* what;
    bool noDxeServices;
    bool noCpu;
  };
  const Case cases[] = {{"no DXE services table", true, false},
                        {"no CPU architectural protocol", false, true},
                        {"both there", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Board fresh(BoardOptions{GetParam()});
    fresh.core().faults().noDxeServicesTable = c.noDxeServices;
    if (c.noCpu)
      fresh.core().faults().locateFails.insert(guids::CpuArch);
    auto results = fresh.Boot({"MMC", "PowerChip", "Smbus"});
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[2].state, State::Started);
    EXPECT_EQ(results[1].state, State::Started);
    if (c.noDxeServices || c.noCpu) {
      EXPECT_EQ(results[0].state, State::Halted);
      EXPECT_NE(results[0].report.find("ASSERT_EFI_ERROR (Status = Not Found)"), std::string::npos)
          << results[0].report;
      EXPECT_TRUE(fresh.core().HandlesWith(guids::MmcHost).empty());
    } else {
      EXPECT_EQ(results[0].state, State::Started) << results[0].report;
      EXPECT_EQ(fresh.core().HandlesWith(guids::MmcHost).size(), 1u);
    }
  }
}

TEST_P(WithImages, LoadThrowsWithTheConsoleWhenAnImageDoesNotStart) {
  try {
    board().Load("PowerChip"); // no SMBus host controller to find
    ADD_FAILURE() << "Load returned";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("PowerChip did not start: halted", 0), 0u) << what;
    EXPECT_NE(what.find(board().Console()), std::string::npos);
    EXPECT_FALSE(board().Console().empty());
  }
}

TEST_P(WithImages, BuiltImagesListsWhatExistsInDeclarationOrder) {
  const auto dir = std::filesystem::path(::testing::TempDir()) /
                   ("vb-built-" + std::string(EngineName(GetParam())));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "native");
  for (const char* name : {"PanelGop", "Gpio", "Smbus"}) {
    std::ofstream(dir / (std::string(name) + ".efi")) << "";
    std::ofstream(dir / "native" / (std::string(name) + ".so")) << "";
  }
  std::ofstream(dir / "MMC.map") << ""; // a map alone is no image
  Board b(BoardOptions{GetParam(), dir});
  EXPECT_EQ(b.BuiltImages(), (std::vector<std::string>{"Gpio", "Smbus", "PanelGop"}));
  const ImageFiles files = b.Image("MMC");
  EXPECT_EQ(files.efi, dir / "MMC.efi");
  EXPECT_EQ(files.map, dir / "MMC.map");
  EXPECT_EQ(files.depex, dir / "MMC.depex");
  EXPECT_EQ(files.hostLib, dir / "native" / "MMC.so");
  std::filesystem::remove_all(dir);
}

INSTANTIATE_BOTH_ENGINES(WithImages);

} // namespace
} // namespace vb

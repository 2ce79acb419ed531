// The start of an image as the kit's constructors and the entry glue run it, on both engines:
// which constructors run in which image, the checks that halt it, and the status that comes
// back.
#include <gtest/gtest.h>

#include <string>

#include "Common/BoardTest.h"
#include "Soc/ControlModule.h"
#include "Soc/Uart.h"

namespace vb {
namespace {

// "ASSERT <file>(<line>): <expression>\r\n", the whole text.
::testing::AssertionResult IsReport(const std::string& text, const std::string& file,
                                    const std::string& expression) {
  const std::string head = "ASSERT " + file + "(";
  const std::string tail = "): " + expression + "\r\n";
  bool matches = text.size() > head.size() + tail.size() && text.rfind(head, 0) == 0 &&
                 text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  if (matches) {
    const std::string line = text.substr(head.size(), text.size() - head.size() - tail.size());
    matches = line.find_first_not_of("0123456789") == std::string::npos;
  }
  if (matches)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "not the report of " << file << ": " << expression << "\n got: " << text;
}

constexpr char kBootTable[] =
    "KitPkg/Library/UefiBootServicesTableLib/UefiBootServicesTableLib.cpp";
constexpr char kRuntimeTable[] =
    "KitPkg/Library/UefiRuntimeServicesTableLib/UefiRuntimeServicesTableLib.cpp";
const std::string kNotFound = "\r\nASSERT_EFI_ERROR (Status = Not Found)\r\n";

class ImageLifecycle : public BoardTest {
protected:
  // Address of a pointer field of the system table: field 6 is RuntimeServices, 7 BootServices.
  Addr SystemTablePointer(unsigned field) {
    const unsigned p = engine().PointerSize();
    const unsigned handles = (24 + p + 4 + p - 1) / p * p; // after header, vendor, revision
    return core().SystemTable() + handles + field * p;
  }
  static constexpr unsigned kRuntimeServicesField = 6, kBootServicesField = 7;

  // The console's setup came first: the UART's registers as the debug library leaves them.
  void ExpectConsoleProgrammed() {
    EXPECT_EQ(board().uart().Divisor(), 26);
    EXPECT_EQ(board().uart().LineControl(), 0x03u);
    EXPECT_EQ(board().uart().Mode(), 0u);
  }
};

TEST_P(ImageLifecycle, NullBootServicesHaltsAfterTheConsoleIsUp) {
  engine().WritePointer(SystemTablePointer(kBootServicesField), 0);
  const ImageResult result = core().Start(board().Image("Gpio"));
  EXPECT_EQ(result.state, ImageResult::State::Halted);
  ExpectConsoleProgrammed();
  EXPECT_TRUE(IsReport(board().Console(), kBootTable, "gBS != ((void *) 0)"));
  EXPECT_TRUE(core().HandlesWith(guids::EmbeddedGpio).empty());
}

// The entry arguments themselves, handed straight to the image entry.
TEST_P(ImageLifecycle, NullEntryArgumentsHalt) {
  struct Case {
    bool nullHandle;
    const char* expression;
  };
  for (const Case c :
       {Case{false, "gST != ((void *) 0)"}, Case{true, "gImageHandle != ((void *) 0)"}}) {
    Board fresh(BoardOptions{GetParam()});
    const LoadedImage image = fresh.engine().Load(fresh.Image("Gpio"));
    const Addr handle = fresh.core().AllocateScratch(16);
    const Addr table = c.nullHandle ? fresh.core().SystemTable() : 0;
    const std::string report = vb::ExpectHalt(fresh, [&] {
      fresh.engine().Call(image.entry, {W(c.nullHandle ? 0 : handle), W(table)});
    });
    EXPECT_TRUE(IsReport(report, kBootTable, c.expression));
  }
}

// Gpio runs two constructors, TickTimer four: only TickTimer takes the runtime-services table.
TEST_P(ImageLifecycle, OnlyImagesWithTheRuntimeTableConstructorNeedIt) {
  engine().WritePointer(SystemTablePointer(kRuntimeServicesField), 0);
  const ImageResult gpio = core().Start(board().Image("Gpio"));
  EXPECT_EQ(gpio.state, ImageResult::State::Started);
  EXPECT_EQ(gpio.status, status::Success);
  EXPECT_EQ(board().Console(), "");

  const ImageResult timer = core().Start(board().Image("TickTimer"));
  EXPECT_EQ(timer.state, ImageResult::State::Halted);
  EXPECT_TRUE(IsReport(board().Console(), kRuntimeTable, "gRT != ((void *) 0)"));
}

// A failing driver entry point's status is what the image entry returns, with nothing added:
// started again on the handle that already carries its protocol, Gpio's install is refused.
TEST_P(ImageLifecycle, DriverEntryStatusComesBackUnchanged) {
  const ImageResult first = board().Load("Gpio");
  const Addr entry = core().Loaded().at("Gpio").entry;
  const size_t handles = core().Handles().size();
  const uint64_t raw = engine().Call(entry, {W(first.imageHandle), W(core().SystemTable())});
  EXPECT_EQ(engine().CanonicalStatus(raw), status::InvalidParameter);
  EXPECT_EQ(board().Console(), "");
  EXPECT_EQ(core().Handles().size(), handles);
  EXPECT_EQ(core().HandlesWith(guids::EmbeddedGpio), std::vector<Addr>{first.imageHandle});
}

// MMC's further constructors: the DXE services table and the CPU architectural protocol.
TEST_P(ImageLifecycle, MissingDxeServicesTableHaltsMmcInItsConstructor) {
  core().faults().noDxeServicesTable = true;
  const ImageResult result = core().Start(board().Image("MMC"));
  EXPECT_EQ(result.state, ImageResult::State::Halted);
  const std::string console = board().Console();
  ASSERT_EQ(console.substr(0, kNotFound.size()), kNotFound);
  EXPECT_TRUE(IsReport(console.substr(kNotFound.size()),
                       "KitPkg/Library/DxeServicesTableLib/DxeServicesTableLib.cpp",
                       "!EFI_ERROR (Status)"));
}

TEST_P(ImageLifecycle, MissingCpuProtocolHaltsMmcInItsConstructor) {
  core().faults().locateFails.insert(guids::CpuArch);
  const ImageResult result = core().Start(board().Image("MMC"));
  EXPECT_EQ(result.state, ImageResult::State::Halted);
  const std::string console = board().Console();
  ASSERT_EQ(console.substr(0, kNotFound.size()), kNotFound);
  EXPECT_TRUE(IsReport(console.substr(kNotFound.size()),
                       "KitPkg/Library/UncachedMemoryAllocationLib/UncachedMemoryAllocationLib.cpp",
                       "!EFI_ERROR (Status)"));
}

INSTANTIATE_BOTH_ENGINES(ImageLifecycle);

} // namespace
} // namespace vb

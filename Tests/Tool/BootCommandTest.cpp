// The board tool as its users meet it: option errors and exit statuses, and `board boot` on
// both engines — what it prints per image, the handle database, a halt with its report, and
// the console and trace files.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Base/Util.h"
#include "Common/BoardTest.h"
#include "Common/TempFile.h"
#include "Common/ToolRun.h"
#include "Tool/Tool.h"

namespace vb::test {
namespace {

TEST(ToolOptions, ParsesTheSharedBootOptions) {
  const tool::Command command{"probe", "", {}, "", nullptr};
  struct Case {
    std::vector<std::string> args;
    std::optional<int> exit; // nullopt: parsed, go on
    const char* message;     // on stderr, or "" for none
  };
  const Case cases[] = {
      {{}, std::nullopt, ""},
      {{"--engine", "native", "--images=Gpio,Smbus", "--in-order"}, std::nullopt, ""},
      {{"--console", "c.txt", "--trace=t.txt"}, std::nullopt, ""},
      {{"--help"}, 0, ""},
      {{"--engine", "x86"}, 1, "'x86' is not an engine"},
      {{"--engine"}, 1, "option --engine needs a value"},
      {{"--images", "Gpio,,Smbus"}, 1, "comma-separated list"},
      {{"--images="}, 1, "comma-separated list"},
      {{"--in-order=yes"}, 1, "takes no value"},
      {{"--verbose"}, 1, "unknown option '--verbose'"},
      {{"Gpio"}, 1, "unexpected argument 'Gpio'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    tool::BootOptions boot;
    tool::Options options(command);
    tool::AddBootOptions(options, boot);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto exit = options.Parse(c.args);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(exit, c.exit);
    if (*c.message == '\0') {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err.rfind("board probe: ", 0), 0u) << err;
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    if (c.exit == 0) {
      EXPECT_EQ(out.rfind("usage: board probe [--engine arm|native] [--images A,B,C]", 0), 0u)
          << out;
    }
  }

  tool::BootOptions boot;
  tool::Options options(command);
  tool::AddBootOptions(options, boot);
  const std::vector<std::string> args = {"--engine=native", "--images",  "MMC,PowerChip",
                                         "--in-order",      "--console", "c.txt",
                                         "--trace",         "t.txt"};
  ASSERT_EQ(options.Parse(args), std::nullopt);
  EXPECT_EQ(boot.engine, EngineKind::Native);
  EXPECT_EQ(boot.images, (std::vector<std::string>{"MMC", "PowerChip"}));
  EXPECT_TRUE(boot.inOrder);
  EXPECT_EQ(boot.Output("--console"), "c.txt");
  EXPECT_EQ(boot.Output("--trace"), "t.txt");
}

class BootCommand : public BoardTest {
protected:
  ToolOutput Boot(std::vector<std::string> args) {
    args.insert(args.begin(), {"--engine", GetParam() == EngineKind::Arm ? "arm" : "native"});
    return RunTool("boot", std::move(args));
  }
};

TEST_P(BootCommand, ShowsEntryStatusesAndTheHandleDatabase) {
  const ToolOutput run = Boot({"--images", "Gpio,Smbus"});
  ASSERT_EQ(run.exit, tool::kExitOk) << run.err;
  EXPECT_NE(run.out.find("Gpio: entered, EFI_SUCCESS\nSmbus: entered, EFI_SUCCESS\n"),
            std::string::npos)
      << run.out;
  // Gpio installs on its own image handle, Smbus on a new one.
  EXPECT_NE(run.out.find("Gpio image       EFI_LOADED_IMAGE_PROTOCOL, EMBEDDED_GPIO\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Smbus            EFI_SMBUS_HC_PROTOCOL\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("core             EFI_CPU_ARCH_PROTOCOL\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Console:\n"), std::string::npos);
}

TEST_P(BootCommand, StartsImagesInDependencyOrderUnlessToldOtherwise) {
  const ToolOutput ordered = Boot({"--images", "PowerChip,Smbus"});
  ASSERT_EQ(ordered.exit, tool::kExitOk) << ordered.err;
  EXPECT_NE(ordered.out.find("PowerChip: entered, EFI_SUCCESS"), std::string::npos) << ordered.out;
  EXPECT_NE(ordered.out.find("EMBEDDED_EXTERNAL_DEVICE"), std::string::npos) << ordered.out;

  // Given order: PowerChip finds no SMBus host controller and halts; the run ends there.
  const ToolOutput halted = Boot({"--images", "PowerChip,Smbus", "--in-order"});
  EXPECT_EQ(halted.exit, tool::kExitHalted);
  EXPECT_NE(halted.out.find("PowerChip: halted\nSmbus: not started"), std::string::npos)
      << halted.out;
  const std::string report = "\nPowerChip halted:\n\r\nASSERT_EFI_ERROR (Status = Not Found)\r\n"
                             "ASSERT BoardPkg/PowerChipDxe/PowerChip.cpp(";
  EXPECT_NE(halted.out.find(report), std::string::npos) << halted.out;
  EXPECT_EQ(halted.out.find("EMBEDDED_EXTERNAL_DEVICE"), std::string::npos) << halted.out;
}

TEST_P(BootCommand, ListsWhatAnUnstartableImageWaitsFor) {
  const ToolOutput run = Boot({"--images", "MMC"});
  EXPECT_EQ(run.exit, tool::kExitOk) << run.err;
  EXPECT_NE(run.out.find("MMC: not started, waiting for EMBEDDED_EXTERNAL_DEVICE\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("EFI_MMC_HOST_PROTOCOL"), std::string::npos) << run.out;
}

TEST_P(BootCommand, RefusesImagesThatAreNotBuilt) {
  const ToolOutput run = Boot({"--images", "Gpio,Nothing"});
  EXPECT_EQ(run.exit, tool::kExitUsage);
  EXPECT_NE(run.err.find("board boot: no image 'Nothing'"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "") << "nothing may run when an image is missing";
}

TEST_P(BootCommand, WritesConsoleAndTraceFiles) {
  const TempFile consoleFile, traceFile;
  const std::string console = consoleFile.string(), trace = traceFile.string();
  const ToolOutput run =
      Boot({"--images", "PowerChip", "--in-order", "--console", console, "--trace", trace});
  EXPECT_EQ(run.exit, tool::kExitHalted);
  // The console goes to the file, not the screen; the halt report still ends the output.
  EXPECT_NE(consoleFile.Text().find("ASSERT_EFI_ERROR (Status = Not Found)\r\n"),
            std::string::npos);
  EXPECT_EQ(run.out.find("Console:\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(Str("Console: %zu bytes written to %s", consoleFile.Text().size(),
                             console.c_str())),
            std::string::npos)
      << run.out;

  // One access per line, in the bus's words, or a run of equal reads as one line with their
  // count (the console's waits for its transmitter); the console set-up comes first.
  std::istringstream lines(traceFile.Text());
  std::vector<std::string> accesses;
  size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    accesses.push_back(line);
    const size_t times = line.find(" \xC3\x97");
    count += times == std::string::npos ? 1 : std::stoul(line.substr(times + 3));
  }
  ASSERT_FALSE(accesses.empty());
  EXPECT_EQ(accesses.front().rfind("R32 0x4A100144 = ", 0), 0u) << accesses.front();
  EXPECT_NE(run.out.find(Str("Trace: %zu accesses written to %s", count, trace.c_str())),
            std::string::npos)
      << run.out;
}

// After the columns scripts read, each line names the register, the board time of the access
// and the image whose code made it; every access takes its time on the interconnect.
TEST_P(BootCommand, TraceLinesNameTheRegisterTheTimeAndTheImage) {
  const TempFile traceFile;
  const ToolOutput run = Boot({"--images", "Smbus", "--trace", traceFile.string()});
  ASSERT_EQ(run.exit, tool::kExitOk) << run.err;
  std::istringstream lines(traceFile.Text());
  std::vector<std::string> psc;
  uint64_t last = 0;
  bool first = true;
  for (std::string line; std::getline(lines, line);) {
    const size_t t = line.find("  t=");
    ASSERT_NE(t, std::string::npos) << line;
    const uint64_t ns = std::stoull(line.substr(t + 4));
    if (!first) {
      EXPECT_GE(ns, last + Board::AccessNs) << line;
    }
    first = false;
    last = ns;
    if (line.rfind("W16 0x480700B0 ", 0) == 0)
      psc.push_back(line.substr(0, t) + line.substr(line.find("ns", t) + 2));
  }
  EXPECT_EQ(psc, std::vector<std::string>{"W16 0x480700B0 = 0x0000  tpl 4  I2C_PSC  Smbus"});
}

INSTANTIATE_BOTH_ENGINES(BootCommand);

TEST(BoardTool, BootHelpDescribesItsOptions) {
  const ToolOutput run = RunTool("boot", {"--help"});
  EXPECT_EQ(run.exit, tool::kExitOk);
  EXPECT_EQ(run.out.rfind("usage: board boot [--engine arm|native]", 0), 0u) << run.out;
  for (const char* option : {"--images A,B,C", "--in-order", "--console FILE", "--trace FILE"})
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
}

} // namespace
} // namespace vb::test

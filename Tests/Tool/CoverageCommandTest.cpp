// board coverage: what the ARM engine records of a real run, mapped to source lines, functions
// and both sides of each conditional branch of the shipped image.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "Base/Util.h"
#include "Common/TempFile.h"
#include "Common/Text.h"
#include "Common/ToolRun.h"
#include "Tool/Tool.h"

namespace vb::test {
namespace {

std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The record of one source file in a tracefile.
std::string Record(const std::string& tracefile, const std::string& file) {
  const size_t start = tracefile.find("SF:" + file + "\n");
  if (start == std::string::npos)
    return "";
  return tracefile.substr(start, tracefile.find("end_of_record", start) - start);
}

// The number of the first line of a source file that holds `text`, or 0.
unsigned LineOf(const std::string& file, const std::string& text) {
  std::ifstream source(std::string(VB_SOURCE_DIR) + "/" + file);
  unsigned n = 0;
  for (std::string line; std::getline(source, line);)
    if (++n, line.find(text) != std::string::npos)
      return n;
  return 0;
}

// The accesses in a register trace of the given direction and width ("R16") to the named
// register.
size_t Accesses(const std::string& trace, const std::string& kind, const std::string& name) {
  size_t n = 0;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(kind + " ") || line.find("  " + name + "  ") == std::string::npos)
      continue;
    // A fast-forwarded poll is one line with the number of its reads: "= 0x0000 ×12".
    const size_t times = line.find(" \xC3\x97");
    n += times == std::string::npos ? 1 : std::stoul(line.substr(times + 3));
  }
  return n;
}

// One PMIC read executes SmbusExecute twice (the register number, then the read), PecCheck
// false both times; PowerChipWrite never runs, and Gpio is not started at all.
TEST(CoverageCommand, MapsARecordedRunToLinesFunctionsAndBranches) {
  TempDir hits, out;
  const std::string trace = (out / "trace.txt").string();
  const std::string run =
      Str("VB_ARM_COVERAGE_DIR='%s' '%s' pmic read 0x489A --trace '%s' >/dev/null",
          hits.path().c_str(), VB_BOARD, trace.c_str());
  ASSERT_EQ(std::system(run.c_str()), 0) << run;

  const ToolOutput summary =
      RunTool("coverage", {"--hits", hits.path().string(), "--out", out.path().string()});
  ASSERT_EQ(summary.exit, tool::kExitOk) << summary.err;
  const std::string smbus = Record(Read(out / "Smbus.info"), "BoardPkg/SmbusDxe/Smbus.cpp");
  ASSERT_FALSE(smbus.empty()) << Read(out / "Smbus.info");
  EXPECT_NE(smbus.find("FNDA:2,SmbusExecute\n"), std::string::npos) << smbus;
  // The line of `if (PecCheck)` ran twice; its branch went the same way both times.
  const unsigned pecLine = LineOf("BoardPkg/SmbusDxe/Smbus.cpp", "if (PecCheck)");
  ASSERT_NE(pecLine, 0u);
  EXPECT_NE(smbus.find(Str("DA:%u,2\n", pecLine)), std::string::npos) << smbus;
  // BRDA:<line>,<block>,<side>,<count>: side 0 taken, 1 not; the line's first branch is the test
  // of PecCheck.
  std::map<unsigned, std::string> sides;
  unsigned pecBlock = ~0u;
  bool someTaken = false;
  std::istringstream records(smbus);
  for (std::string line; std::getline(records, line);) {
    unsigned number = 0, block = 0, side = 0;
    char count[16] = {};
    if (std::sscanf(line.c_str(), "BRDA:%u,%u,%u,%15s", &number, &block, &side, count) != 4)
      continue;
    if (number == pecLine && (pecBlock == ~0u || block == pecBlock)) {
      pecBlock = block;
      sides[side] = count;
    }
    someTaken = someTaken || (side == 0 && std::string(count) != "0" && std::string(count) != "-");
  }
  EXPECT_EQ(sides[0] + "/" + sides[1], "0/2") << "taken/not taken\n" << smbus;
  // The polls for the controller jump back: some branch was taken.
  EXPECT_TRUE(someTaken) << smbus;

  // WaitForI2cStatus is inlined into each of its four callers; its poll line ran once per read
  // of I2C_STAT in all four copies together: every read but those of the acknowledging
  // read-modify-writes (one per write of I2C_STAT) and of the NACK check after each byte sent.
  const std::string accesses = Read(trace);
  const unsigned pollLine =
      LineOf("BoardPkg/SmbusDxe/Smbus.cpp", "if ((MmioRead16(I2C_STAT) & Mask)");
  ASSERT_NE(pollLine, 0u);
  const size_t polls = Accesses(accesses, "R16", "I2C_STAT") -
                       Accesses(accesses, "W16", "I2C_STAT") - Accesses(accesses, "W8", "I2C_DATA");
  EXPECT_GT(polls, 4u) << accesses;
  EXPECT_NE(smbus.find(Str("DA:%u,%zu\n", pollLine, polls)), std::string::npos)
      << "line " << pollLine << " polled " << polls << " times\n"
      << smbus;

  const std::string power =
      Record(Read(out / "PowerChip.info"), "BoardPkg/PowerChipDxe/PowerChip.cpp");
  EXPECT_NE(power.find("FNDA:1,PowerChipRead\n"), std::string::npos) << power;
  EXPECT_NE(power.find("FNDA:0,PowerChipWrite\n"), std::string::npos) << power;
  const std::string gpio = Record(Read(out / "Gpio.info"), "BoardPkg/Gpio/Gpio.cpp");
  EXPECT_NE(gpio.find("LH:0\n"), std::string::npos) << gpio;
  EXPECT_EQ(gpio.find("LF:0\n"), std::string::npos) << "Gpio's lines are all listed";

  // Every file is named from the tree's root, the build's entry glue too, which the summary
  // lists as generated.
  for (const char* image : {"Smbus.info", "PowerChip.info", "Gpio.info"}) {
    const std::string tracefile = Read(out / image);
    EXPECT_EQ(tracefile.find("SF:/"), std::string::npos) << tracefile;
    EXPECT_NE(tracefile.find("/AutoGen.cpp\n"), std::string::npos) << tracefile;
  }
  const size_t generated = summary.out.find("\nGenerated by the build");
  ASSERT_NE(generated, std::string::npos) << summary.out;
  EXPECT_NE(summary.out.find("/Smbus/AutoGen.cpp", generated), std::string::npos) << summary.out;

  // The summary names what did not run.
  EXPECT_NE(LineWith(summary.out, {"BoardPkg/PowerChipDxe/PowerChip.cpp: ", "PowerChipWrite()"}),
            "")
      << summary.out;
}

} // namespace
} // namespace vb::test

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
  const size_t start = tracefile.find("SF:" + std::string(VB_SOURCE_DIR) + "/" + file + "\n");
  if (start == std::string::npos)
    return "";
  return tracefile.substr(start, tracefile.find("end_of_record", start) - start);
}

// One PMIC read executes SmbusExecute twice (the register number, then the read), PecCheck
// false both times; PowerChipWrite never runs, and Gpio is not started at all.
TEST(CoverageCommand, MapsARecordedRunToLinesFunctionsAndBranches) {
  TempDir hits, out;
  const std::string run = Str("VB_ARM_COVERAGE_DIR='%s' '%s' pmic read 0x489A >/dev/null",
                              hits.path().c_str(), VB_BOARD);
  ASSERT_EQ(std::system(run.c_str()), 0) << run;

  const ToolOutput summary =
      RunTool("coverage", {"--hits", hits.path().string(), "--out", out.path().string()});
  ASSERT_EQ(summary.exit, tool::kExitOk) << summary.err;
  const std::string smbus = Record(Read(out / "Smbus.info"), "BoardPkg/SmbusDxe/Smbus.cpp");
  ASSERT_FALSE(smbus.empty()) << Read(out / "Smbus.info");
  EXPECT_NE(smbus.find("FNDA:2,SmbusExecute\n"), std::string::npos) << smbus;
  // The line of `if (PecCheck)` ran twice; its branch went the same way both times.
  std::ifstream source(std::string(VB_SOURCE_DIR) + "/BoardPkg/SmbusDxe/Smbus.cpp");
  unsigned pecLine = 0, n = 0;
  for (std::string line; std::getline(source, line) && pecLine == 0;)
    if (++n, line.find("if (PecCheck)") != std::string::npos)
      pecLine = n;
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

  const std::string power =
      Record(Read(out / "PowerChip.info"), "BoardPkg/PowerChipDxe/PowerChip.cpp");
  EXPECT_NE(power.find("FNDA:1,PowerChipRead\n"), std::string::npos) << power;
  EXPECT_NE(power.find("FNDA:0,PowerChipWrite\n"), std::string::npos) << power;
  const std::string gpio = Record(Read(out / "Gpio.info"), "BoardPkg/Gpio/Gpio.cpp");
  EXPECT_NE(gpio.find("LH:0\n"), std::string::npos) << gpio;
  EXPECT_EQ(gpio.find("LF:0\n"), std::string::npos) << "Gpio's lines are all listed";

  // The summary names what did not run.
  EXPECT_NE(LineWith(summary.out, {"BoardPkg/PowerChipDxe/PowerChip.cpp: ", "PowerChipWrite()"}),
            "")
      << summary.out;
}

} // namespace
} // namespace vb::test

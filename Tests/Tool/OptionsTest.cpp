// What every command's options take: numbers in one form, with one kind of refusal.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Common/ToolRun.h"
#include "Tool/Tool.h"

namespace vb::test {
namespace {

using tool::Range;

TEST(ToolNumbers, AcceptHexadecimalWithItsPrefixOrDecimalWithinTheRange) {
  constexpr uint64_t kMax = UINT64_MAX;
  struct Case {
    const char* text;
    Range range;
    std::optional<uint64_t> value; // nullopt: refused
  };
  const Case cases[] = {
      {"0", {}, 0},
      {"42", {}, 42},
      {"010", {}, 10}, // no octal
      {"0x1F", {}, 0x1F},
      {"0X1f", {}, 0x1F},
      {"0x0001", {}, 1},
      {"18446744073709551615", {}, kMax},
      {"0xFFFFFFFFFFFFFFFF", {}, kMax},
      {"18446744073709551616", {}, std::nullopt},
      {"0x10000000000000000", {}, std::nullopt},
      {"", {}, std::nullopt},
      {"0x", {}, std::nullopt},
      {"x10", {}, std::nullopt},
      {"1F", {}, std::nullopt},
      {"0x0x1", {}, std::nullopt},
      {"00x1", {}, std::nullopt},
      {"10x", {}, std::nullopt},
      {"-1", {}, std::nullopt},
      {"+1", {}, std::nullopt},
      {"0x-1", {}, std::nullopt},
      {" 1", {}, std::nullopt},
      {"1 ", {}, std::nullopt},
      {"1.0", {}, std::nullopt},
      {"1,000", {}, std::nullopt},
      {"255", {0, 255}, 255},
      {"256", {0, 255}, std::nullopt},
      {"0x100", {0, 255}, std::nullopt},
      {"1", {1, 10}, 1},
      {"0", {1, 10}, std::nullopt},
      {"10", {1, 10}, 10},
      {"0xB", {1, 10}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    EXPECT_EQ(tool::ParseNumber(c.text, c.range), c.value);
  }
}

TEST(ToolNumbers, TheRefusalQuotesTheTextAsGivenAndNamesTheRange) {
  EXPECT_EQ(tool::NotANumber("0x", {0, 255}), "'0x' is not a number from 0 to 255");
  EXPECT_EQ(tool::NotANumber("0x100", {1, 3600000}), "'0x100' is not a number from 1 to 3600000");
  EXPECT_EQ(tool::NotANumber("", {0, 255}), "'' is not a number from 0 to 255");
  EXPECT_EQ(tool::NotANumber("-1"), "'-1' is not a number");
}

// Each command reads its numbers through the one parser and says which argument was wrong.
TEST(ToolNumbers, EveryCommandRefusesABadNumberByNameAndAsTyped) {
  struct Case {
    const char* command;
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {"timer", {"--ms", "0x"}, "board timer: option --ms: '0x' is not a number from 1 to 3600000"},
      {"timer",
       {"--ms=1", "--period=0x1G"},
       "board timer: option --period: '0x1G' is not a number"},
      {"pmic",
       {"read", "0x489A", "--count", "0x"},
       "board pmic: option --count: '0x' is not a "
       "number from 0 to 65535"},
      {"pmic", {"read", "0x"}, "board pmic: REG: '0x' is not a number from 0 to 4294967295"},
      {"pmic",
       {"write", "0x489A", "0x100"},
       "board pmic: VALUE: '0x100' is not a number from 0 "
       "to 255"},
      {"mmc",
       {"read", "--lba", "0x", "--card", "c", "--out", "o"},
       "board mmc: option --lba: '0x' is not a number"},
      {"mmc", {"read", "--count", "1e3"}, "board mmc: option --count: '1e3' is not a number"},
      {"display",
       {"--mode", "0x"},
       "board display: option --mode: '0x' is not a number from 0 to "
       "4294967295"},
      {"display",
       {"--mode", "0", "--fill", "1,0x,3"},
       "board display: option --fill: '0x' is not "
       "a number from 0 to 255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + ::testing::PrintToString(c.args));
    const ToolOutput o = RunTool(c.command, c.args);
    EXPECT_EQ(o.exit, tool::kExitUsage);
    EXPECT_EQ(o.err, std::string(c.message) + "\n");
    EXPECT_EQ(o.out, "");
  }
}

} // namespace
} // namespace vb::test

// What every command's options take: numbers in one form, with one kind of refusal.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/ToolRun.h"
#include "Tool/Tool.h"

namespace vb::test {
namespace {

using tool::Range;

TEST(ToolNumbers, AcceptHexadecimalWithItsPrefixOrDecimalWithinTheRange) {
  // The largest value a number can have, 18446744073709551615. The cases go one past it in both
  // notations, so a parser that wrapped round to 0 would fail here.
  constexpr uint64_t kMax = UINT64_MAX;
  struct Case {
    const char* text;
    Range range;
    std::optional<uint64_t> value; // nullopt: refused
  };
  // The empty range {} admits the whole of 64 bits, from 0 to kMax. With bounds given, both ends
  // belong to the range: {1, 10} takes 1 and 10 and refuses 0 and 0xB, which is 11.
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
    // The quotes keep the empty text and those with a leading or trailing space readable in a
    // failure message.
    SCOPED_TRACE(std::string("'") + c.text + "'");
    // Two optionals are compared, so one expectation serves both outcomes: a refusal equals only
    // nullopt, and an accepted 0 is not mistaken for one.
    EXPECT_EQ(tool::ParseNumber(c.text, c.range), c.value);
  }
}

TEST(ToolNumbers, TheRefusalQuotesTheTextAsGivenAndNamesTheRange) {
  EXPECT_EQ(tool::NotANumber("0x", {0, 255}), "'0x' is not a number from 0 to 255");
  EXPECT_EQ(tool::NotANumber("0x100", {1, 3600000}), "'0x100' is not a number from 1 to 3600000");
  EXPECT_EQ(tool::NotANumber("", {0, 255}), "'' is not a number from 0 to 255");
  // Without a range the message ends after "number" and names no bounds.
  EXPECT_EQ(tool::NotANumber("-1"), "'-1' is not a number");
}

// Each command reads its numbers through the one parser and says which argument was wrong.
TEST(ToolNumbers, EveryCommandRefusesABadNumberByNameAndAsTyped) {
  struct Case {
    const char* command;
    std::vector<std::string> args;
    const char* message;
  };
  // Both ways of giving a value occur, "--ms 0x" and "--ms=1". Of a list only the bad part is
  // quoted: "1,0x,3" is refused for '0x'. The mmc read with --count 1e3 names no card, and the
  // message is still about the number.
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
      {"mmc",
       {"read", "--count", "1e3"},
       "board mmc: option --count: '1e3' is not a number from 1 to 131072"},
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
    // Compared whole, not searched: a second message, or a usage text after the first, would fail
    // the case.
    EXPECT_EQ(o.err, std::string(c.message) + "\n");
    EXPECT_EQ(o.out, "");
  }
}

// The usage comes from the declarations: the synopsis names each option with its value, the
// list gives each its help, both filled to the width.
TEST(ToolUsage, IsMadeFromTheDeclaredOptions) {
  // The line break inside the first paragraph becomes a space in the usage, while the blank line
  // stays and separates the paragraphs.
  tool::Command command{"probe", "", {}, "Probes.\nOn two lines.\n\nA second paragraph.", nullptr};
  std::optional<uint64_t> count;
  bool quick = false;
  std::string file;
  tool::Options options(command);
  // Required() applies to the option declared just before it in the chain, here --count, which
  // therefore stands without brackets in the synopsis.
  options.Number("--count", "N", "how many", count, {1, 9})
      .Required()
      .Flag("--quick", "do it quickly, and say so in a help text long enough to need a second line",
            quick)
      .Text("--a-rather-long-option", "FILE", "with help on the same line", file);
  // Help texts start after 23 characters, and a continued line is indented as far. The long option
  // with its FILE already takes 29, so its help follows after a single space. --help is listed
  // although it was not declared.
  EXPECT_EQ(
      options.Usage(),
      "usage: board probe --count N [--quick] [--a-rather-long-option FILE]\n"
      "\n"
      "Probes. On two lines.\n"
      "\n"
      "A second paragraph.\n"
      "\n"
      "Options:\n"
      "  --count N            how many\n"
      "  --quick              do it quickly, and say so in a help text long enough to need a\n"
      "                       second line\n"
      "  --a-rather-long-option FILE with help on the same line\n"
      "  --help               show this text\n");

  // A required option that is missing, after everything else was read.
  ::testing::internal::CaptureStderr();
  // Parse returns the exit code to end with, or nullopt when the command may go on.
  EXPECT_EQ(options.Parse(std::vector<std::string>{"--quick"}), tool::kExitUsage);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "board probe: --count N is required (see board probe --help)\n");
  // The same object parses again: the refused run left --count without a value, and this one
  // supplies it.
  EXPECT_EQ(options.Parse(std::vector<std::string>{"--count=3"}), std::nullopt);
  EXPECT_EQ(count, 3u);
}

// Each form takes the options declared for it and nothing else; the usage shows each form with
// its options, then the run options, which every form takes.
TEST(ToolUsage, EachFormTakesExactlyWhatItsOptionsSay) {
  // The first word of a form, read or write, is the name by which Required and Only refer to it.
  tool::Command command{"probe", "", {"read REG", "write REG VALUE..."}, "", nullptr};
  // Builds the options and their targets anew for each call, so that a value read in one case
  // cannot satisfy a requirement in the next.
  auto parse = [&](std::vector<std::string> args) {
    tool::BootOptions boot;
    std::optional<uint64_t> count;
    bool quick = false;
    std::vector<std::string> words;
    tool::Options options(command);
    // --count is required for write but not restricted to it, so read may have it too. --quick has
    // Only, so read refuses it.
    options.Number("--count", "N", "how many", count)
        .Required({"write"})
        .Flag("--quick", "quickly", quick)
        .Only({"write"});
    options.Positional(words);
    tool::AddRunOptions(options, boot);
    ::testing::internal::CaptureStderr();
    // A statement of its own: as arguments of make_pair the two calls would have no fixed order,
    // and the capture could be read before the refusal was written.
    const auto exit = options.Parse(args);
    return std::make_pair(exit, ::testing::internal::GetCapturedStderr());
  };
  const struct {
    std::vector<std::string> args;
    const char* refusal; // "" when the arguments are taken
  } cases[] = {
      {{"read", "0x10"}, ""},
      {{"read", "0x10", "--count", "2", "--engine", "native", "--console", "c.txt"}, ""},
      {{"write", "0x10", "1", "--count", "1", "--quick", "--trace", "t.txt"}, ""},
      {{"write", "0x10", "1"}, "board probe: write needs --count N\n"},
      {{"read", "0x10", "--quick"},
       "board probe: read takes no --quick (see board probe --help)\n"},
      {{}, "board probe: say read or write (see board probe --help)\n"},
      {{"erase", "--count", "1"}, "board probe: say read or write (see board probe --help)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto [exit, err] = parse(c.args);
    // An empty refusal stands for acceptance, hence nullopt. The optional is spelled out because
    // int and nullopt have no common type for the conditional.
    EXPECT_EQ(exit, *c.refusal ? std::optional<int>(tool::kExitUsage) : std::nullopt);
    EXPECT_EQ(err, c.refusal);
  }

  tool::BootOptions boot;
  std::optional<uint64_t> count;
  bool quick = false;
  tool::Options options(command);
  options.Number("--count", "N", "how many", count)
      .Required({"write"})
      .Flag("--quick", "quickly", quick)
      .Only({"write"});
  tool::AddRunOptions(options, boot);
  // The run options in the order declared, from --engine to --fault, whatever lies between.
  const std::string usage = options.Usage();
  // The synopsis ends at the first blank line.
  const std::string synopsis = usage.substr(0, usage.find("\n\n"));
  // rfind from position 0 that yields 0 means "starts with". The continuation line is indented by
  // 19, the length of "usage: board probe ".
  EXPECT_EQ(synopsis.rfind("usage: board probe read REG [--count N] [--engine arm|native] "
                           "[--console FILE]\n                   [--trace FILE]",
                           0),
            0u)
      << synopsis;
  // Wherever the lines break.
  std::string flat;
  // A line break counts as a space, and a space is dropped at the start or after another one:
  // "FILE]", a break and 19 spaces before "[--trace" become "FILE] [--trace".
  for (char c : synopsis)
    if (!((c == ' ' || c == '\n') && (flat.empty() || flat.back() == ' ')))
      flat += c == '\n' ? ' ' : c;
  // Spans the end of the read form and the start of the write form, where --count has lost its
  // brackets and --quick appears.
  EXPECT_NE(flat.find("[--fault SPEC] board probe write REG VALUE... --count N [--quick] "
                      "[--engine arm|native]"),
            std::string::npos)
      << synopsis;
  EXPECT_TRUE(flat.ends_with("[--debug PORT] [--fault SPEC]")) << synopsis;

  // Declarations that contradict each other: a form that names an option itself, an option for
  // a form the command does not have, required where it is not taken.
  const auto declared = [&](std::vector<std::string> forms,
                            const std::function<void(tool::Options&)>& declare) {
    // Replaces the forms of the shared command, so the earlier forms are gone for whatever follows
    // in this test.
    command.forms = std::move(forms);
    tool::Options o(command);
    declare(o);
    // Usage is called inside the helper too, so a contradiction may be reported by the declaration
    // or only when the text is made.
    return o.Usage();
  };
  EXPECT_THROW(
      declared({"read [--count]"}, [&](tool::Options& o) { o.Number("--count", "N", "", count); }),
      std::logic_error);
  EXPECT_THROW(
      declared({"read", "write"},
               [&](tool::Options& o) { o.Number("--count", "N", "", count).Only({"erase"}); }),
      std::logic_error);
  EXPECT_THROW(declared({"read", "write"},
                        [&](tool::Options& o) {
                          o.Number("--count", "N", "", count).Only({"read"}).Required({"write"});
                        }),
               std::logic_error);
  // The counterpart to the refusals: Only and Required together are accepted when they name the
  // same form.
  EXPECT_NO_THROW(declared({"read", "write"}, [&](tool::Options& o) {
    o.Number("--count", "N", "", count).Only({"read"}).Required({"read"});
  }));
}

// Every command's --help works, and its synopsis is the one the README quotes.
TEST(ToolUsage, TheReadmeQuotesEachCommandsSynopsis) {
  std::ifstream file(VB_SOURCE_DIR "/README.md");
  ASSERT_TRUE(file) << VB_SOURCE_DIR "/README.md";
  std::stringstream text;
  text << file.rdbuf();
  const std::string readme = text.str();
  // Forms with their continuation lines joined: runs of spaces and line breaks count as one.
  auto squeeze = [](std::string_view block) {
    std::string out;
    for (char c : block) {
      const char d = c == '\n' ? ' ' : c;
      // A leading space is dropped here. A trailing one can only be known at the end, so it is
      // removed after the loop.
      if (!(d == ' ' && (out.empty() || out.back() == ' ')))
        out += d;
    }
    while (!out.empty() && out.back() == ' ')
      out.pop_back();
    return out;
  };
  // Goes through the registry, so a newly registered command needs its README section before this
  // test passes. The ASSERTs end the whole test: commands after the first failing one are not
  // looked at.
  for (const tool::Command& command : tool::Registry::All()) {
    SCOPED_TRACE(command.name);
    const ToolOutput help = RunTool(command.name, {"--help"});
    ASSERT_EQ(help.exit, tool::kExitOk) << help.err;
    ASSERT_EQ(help.out.rfind("usage: ", 0), 0u) << help.out;
    // 7 is the length of "usage: ", which the README's block does not repeat; it is taken off the
    // count as well, since substr wants a length and not an end.
    const std::string synopsis = help.out.substr(7, help.out.find("\n\n") - 7);

    // The line break belongs to the search: without it a command's name would also match a longer
    // heading that begins with it.
    const std::string heading = "### board " + command.name + "\n";
    const size_t section = readme.find(heading);
    ASSERT_NE(section, std::string::npos) << "no README section " << heading;
    const size_t start = readme.find("```\n", section);
    ASSERT_NE(start, std::string::npos);
    // The search starts behind the four characters of the opening fence, or it would find that
    // fence again.
    const size_t end = readme.find("```", start + 4);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(squeeze(readme.substr(start + 4, end - start - 4)), squeeze(synopsis));
  }
}

} // namespace
} // namespace vb::test

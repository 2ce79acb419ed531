// Fast-forward changes nothing a user can see: every scenario of the board tool, its happy
// paths and its drivers' time-out paths, run once as it comes and once with --no-fast-forward,
// on both engines, gives the same exit status, the same output, the same console, the same
// files and the same register trace once the trace's polls are counted the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "Board.h"
#include "Common/TempFile.h"
#include "Common/ToolRun.h"

namespace vb::test {
namespace {

struct Scenario {
  const char* name;
  std::vector<std::string> args; // CARD, OUT, IN, PNG stand for the run's files
  // A firmware volume holds ARM images only; the long waits are where the ARM engine leaps
  // over loops (on the native engine they are the same polls as the short ones, only more).
  bool armOnly = false;
};

// The native engine's memory lies wherever the host put it: addresses in it are shown from its
// start in both runs.
void Rebase(std::string& text, uint64_t base, uint64_t size) {
  static const std::regex hex("0x[0-9A-F]{8}");
  std::string out;
  auto from = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), hex), end; it != end; ++it) {
    const uint64_t value = std::stoull(it->str().substr(2), nullptr, 16);
    out.append(from, text.cbegin() + it->position());
    out +=
        value >= base && value - base < size ? "arena+" + std::to_string(value - base) : it->str();
    from = text.cbegin() + it->position() + it->length();
  }
  out.append(from, text.cend());
  text = std::move(out);
}

// One poll line of a trace file: the access, how many reads it stands for, first and last time.
struct Line {
  std::string text;
  uint64_t count, first, last;
  bool operator==(const Line&) const = default;
};

void PrintTo(const Line& l, std::ostream* os) {
  *os << l.text << " x" << l.count << " " << l.first << ".." << l.last;
}

// Reads a run of digits at `at` (at least one) and moves past it.
bool Digits(std::string_view s, size_t& at, uint64_t& value) {
  const size_t from = at;
  while (at < s.size() && s[at] >= '0' && s[at] <= '9')
    ++at;
  if (at == from)
    return false;
  value = std::stoull(std::string(s.substr(from, at - from)));
  return true;
}
// Reads a run of non-blank characters (at least one) and moves past it.
bool Word(std::string_view s, size_t& at) {
  const size_t from = at;
  while (at < s.size() && !std::isspace(static_cast<unsigned char>(s[at])))
    ++at;
  return at > from;
}
bool Literal(std::string_view s, size_t& at, std::string_view text) {
  if (s.substr(at, text.size()) != text)
    return false;
  at += text.size();
  return true;
}

// One line of a trace file, as `R32 0x4809C230 = 0x00000000 ×12  tpl 4  MMCHS_STAT
// t=100ns..2850ns  MMC` splits: the access, the count, the level and register, the times, the
// rest. False for a line of another form. (A hand-written reader: a trace has a hundred thousand
// lines, which a regular expression takes seconds over.)
bool SplitAccess(std::string_view s, std::string& key, uint64_t& count, uint64_t& first,
                 uint64_t& last) {
  size_t at = 0;
  if (!Word(s, at) || !Literal(s, at, " ") || !Word(s, at) || !Literal(s, at, " = ") ||
      !Word(s, at))
    return false;
  key.assign(s.substr(0, at));
  count = 1;
  if (Literal(s, at, " \xC3\x97") && !Digits(s, at, count))
    return false;
  const size_t level = at;
  uint64_t tpl = 0;
  if (!Literal(s, at, "  tpl ") || !Digits(s, at, tpl) || !Literal(s, at, "  ") || !Word(s, at))
    return false;
  key.append(s.substr(level, at - level));
  if (!Literal(s, at, "  t=") || !Digits(s, at, first) || !Literal(s, at, "ns"))
    return false;
  last = first;
  if (Literal(s, at, "..") && (!Digits(s, at, last) || !Literal(s, at, "ns")))
    return false;
  if (s.find('\r', at) != std::string_view::npos)
    return false;
  key.append(s.substr(at));
  return true;
}

// The trace with every run of equal reads as one line, whether the file had them one by one or
// counted (R32 0x4809C230 = 0x00000000 ×12  tpl 4  MMCHS_STAT  t=100ns..2850ns  MMC).
std::vector<Line> Polls(const std::string& text) {
  std::vector<Line> out;
  size_t start = 0;
  std::string key;
  while (start < text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view raw(text.data() + start, end - start);
    start = end + 1;
    uint64_t count = 0, first = 0, last = 0;
    if (!SplitAccess(raw, key, count, first, last)) {
      out.push_back({std::string(raw), 1, 0, 0});
      continue;
    }
    if (!out.empty() && out.back().text == key && key[0] == 'R') {
      out.back().count += count;
      out.back().last = last;
    } else {
      out.push_back({key, count, first, last});
    }
  }
  return out;
}

struct Outcome {
  ToolOutput tool;
  std::string console, trace;
  std::vector<uint8_t> out, png;
};

// Whether two files hold the same bytes, read a piece at a time: the cards are 32 MiB each.
bool SameBytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y)
    return !x && !y;
  std::vector<char> p(1 << 20), q(1 << 20);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin()))
      return false;
    if (x.gcount() == 0)
      return true;
  }
}

class BothWays : public ::testing::TestWithParam<std::tuple<Scenario, const char*>> {
protected:
  Outcome Run(bool fast) {
    const auto& [scenario, engine] = GetParam();
    // The card only where the scenario has one: a run without it cannot change it.
    const bool hasCard =
        std::find(scenario.args.begin(), scenario.args.end(), "CARD") != scenario.args.end();
    if (hasCard)
      std::filesystem::copy_file(BoardOptions{}.imageDir / "card.img", card_.path(),
                                 std::filesystem::copy_options::overwrite_existing);
    std::vector<std::string> args;
    for (const std::string& a : scenario.args)
      args.push_back(a == "CARD"  ? card_.string()
                     : a == "OUT" ? out_.string()
                     : a == "IN"  ? in_.string()
                     : a == "PNG" ? png_.string()
                                  : a);
    const std::string command = args.front();
    args.erase(args.begin());
    args.insert(args.end(),
                {"--engine", engine, "--console", console_.string(), "--trace", trace_.string()});
    if (!fast)
      args.push_back("--no-fast-forward");
    Outcome o;
    uint64_t arena = 0, arenaSize = 0;
    tool::SetBoardPreparation([&](Board& board) {
      arena = board.engine().ArenaBase();
      arenaSize = board.engine().Arena().size();
    });
    o.tool = RunTool(command, args);
    tool::SetBoardPreparation({});
    o.console = console_.Text();
    o.trace = trace_.Text();
    o.out = out_.Read();
    // The card the run left, kept aside under a name of its own: the next run gets a fresh copy
    // under the same name, which the output shows.
    if (hasCard && !fast)
      std::filesystem::rename(card_.path(), slowCard_.path());
    o.png = png_.Read();
    if (std::string(engine) == "native") {
      // Where the host put the board's memory: the handles, the frame buffer and the base the
      // display controller is given.
      for (std::string* text : {&o.tool.out, &o.trace}) {
        std::string rebased;
        for (size_t at = 0; at < text->size();) {
          const size_t end = std::min(text->find('\n', at), text->size());
          std::string line = text->substr(at, end - at);
          if (line.find("DISPC_GFX_BA") != std::string::npos) {
            std::string value = line.substr(line.find(" = "));
            Rebase(value, arena, arenaSize);
            line = line.substr(0, line.find(" = ")) + value;
          } else if (line.starts_with("  0x") ||
                     line.find("frame buffer 0x") != std::string::npos ||
                     line.find("base 0x") != std::string::npos) {
            Rebase(line, arena, arenaSize);
          }
          rebased += line + "\n";
          at = end + 1;
        }
        *text = std::move(rebased);
      }
    }
    return o;
  }

  // A run without a card leaves both unmade.
  TempFile card_{".img"}, slowCard_{".img"}, out_{".bin"},
      in_{std::vector<uint8_t>(2048, 0x3C), ".bin"}, png_{".png"}, console_{".txt"},
      trace_{".trace"};
};

TEST_P(BothWays, GivesWhatTheRunAccessByAccessGives) {
  const auto& [scenario, engine] = GetParam();
  if (scenario.armOnly && std::string(engine) != "arm")
    GTEST_SKIP() << "for the ARM engine";
  const Outcome slow = Run(false), fast = Run(true);
  EXPECT_EQ(fast.tool.exit, slow.tool.exit);
  EXPECT_EQ(fast.tool.out, slow.tool.out);
  EXPECT_EQ(fast.tool.err, slow.tool.err);
  EXPECT_EQ(fast.console, slow.console);
  EXPECT_EQ(fast.out, slow.out);
  EXPECT_EQ(fast.png, slow.png);
  EXPECT_TRUE(SameBytes(card_.path(), slowCard_.path())) << "the card images differ";
  const std::vector<Line> slowTrace = Polls(slow.trace), fastTrace = Polls(fast.trace);
  ASSERT_FALSE(slowTrace.empty());
  // The first line that differs, with the one before it.
  const size_t n = std::min(fastTrace.size(), slowTrace.size());
  size_t i =
      std::mismatch(fastTrace.begin(), fastTrace.begin() + static_cast<long>(n), slowTrace.begin())
          .first -
      fastTrace.begin();
  if (i < n || fastTrace.size() != slowTrace.size()) {
    const size_t from = i == 0 ? 0 : i - 1;
    ADD_FAILURE() << "the traces part at line " << i << " of " << slowTrace.size() << ":\n"
                  << ::testing::PrintToString(std::vector<Line>(
                         fastTrace.begin() + static_cast<long>(std::min(from, fastTrace.size())),
                         fastTrace.begin() + static_cast<long>(std::min(i + 2, fastTrace.size()))))
                  << "\nread by read:\n"
                  << ::testing::PrintToString(std::vector<Line>(
                         slowTrace.begin() + static_cast<long>(std::min(from, slowTrace.size())),
                         slowTrace.begin() + static_cast<long>(std::min(i + 2, slowTrace.size()))));
  }
  // The trace file itself: one line per access without fast-forward only.
  EXPECT_EQ(slow.trace.find("\xC3\x97"), std::string::npos);
}

const Scenario kScenarios[] = {
    {"Boot", {"boot"}},
    {"BootTheVolume", {"boot", "--fv", (BoardOptions{}.imageDir / "BoardPkg.fv").string()}, true},
    {"PmicRead", {"pmic", "read", "0x489A", "--count", "3"}},
    {"PmicWrite", {"pmic", "write", "0x489A", "0xE1", "0x15"}},
    {"MmcInfo", {"mmc", "info", "--card", "CARD"}},
    {"MmcRead",
     {"mmc", "read", "--card", "CARD", "--lba", "2040", "--count", "12", "--out", "OUT"}},
    {"MmcWrite", {"mmc", "write", "--card", "CARD", "--lba", "7", "--in", "IN"}},
    {"Display", {"display", "--mode", "0", "--fill", "10,200,30", "--png", "PNG"}},
    {"Timer", {"timer", "--ms", "35", "--period", "50000"}},
    // The drivers' waits that end by their bounds: the long ones are where polls are skipped.
    {"I2cNeverReady", {"pmic", "write", "0x489A", "1", "--fault", "i2c.xrdy"}},
    {"I2cNoReceive", {"pmic", "read", "0x489A", "--fault", "i2c.rrdy"}},
    {"I2cNoStop", {"pmic", "read", "0x489A", "--fault", "i2c.ardy"}},
    {"I2cNack", {"pmic", "read", "0x489A", "--fault", "i2c.nack@1"}},
    {"CommandTimeout", {"mmc", "info", "--card", "CARD", "--fault", "mmc.cmd8.timeout@1"}},
    {"CommandCrc", {"mmc", "info", "--card", "CARD", "--fault", "mmc.cmd17.crc@1"}},
    {"ProgrammingFails",
     {"mmc", "write", "--card", "CARD", "--lba", "3", "--in", "IN", "--fault", "card.program@5"}},
    {"TimerStuck", {"timer", "--ms", "12", "--fault", "timer.stuck"}},
    // The controller's own waits: resets and the internal clock, read until the bound.
    {"SoftResetNeverEnds", {"mmc", "info", "--card", "CARD", "--fault", "mmc.softreset"}},
    {"ResetAllNeverEnds", {"mmc", "info", "--card", "CARD", "--fault", "mmc.resetall"}},
    {"ClockNeverStable", {"mmc", "info", "--card", "CARD", "--fault", "mmc.clock"}},
    {"CommandHangs", {"mmc", "info", "--card", "CARD", "--fault", "mmc.cmd17.hang@1"}, true},
    {"NoData",
     {"mmc", "read", "--card", "CARD", "--lba", "3", "--out", "OUT", "--fault", "mmc.data"},
     true},
    {"NoWriteBuffer",
     {"mmc", "write", "--card", "CARD", "--lba", "3", "--in", "IN", "--fault", "mmc.bwr"},
     true},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, BothWays,
                         ::testing::Combine(::testing::ValuesIn(kScenarios),
                                            ::testing::Values("arm", "native")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param);
                         });

} // namespace
} // namespace vb::test

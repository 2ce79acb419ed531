// How the board's side reads the Shell's console: the countdown it answers with a key and the
// prompts it types the script at, however the console's bytes are cut up as they reach it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/ConsoleReader.h"

namespace vb::firmware {
namespace {

// One countdown line as the Shell draws it: cursor placed, words highlighted.
const std::string kCountdown =
    "\x1B[10;01HPress \x1B[1m\x1B[37m\x1B[40mESC\x1B[0m\x1B[37m\x1B[40m in "
    "5 seconds to skip \x1B[1m\x1B[33m\x1B[40mstartup.nsh\x1B[0m"
    "\x1B[37m\x1B[40m or any other key to continue.";
const std::string kPrompt = "\x1B[11;01H\x1B[1m\x1B[33m\x1B[40mShell> \x1B[0m\x1B[37m\x1B[40m";

struct Case {
  const char* name;
  std::vector<std::string> chunks;
  // Per chunk: 'c' the countdown, 'p' a prompt, 'b' both, '.' neither.
  std::string expected;
};

TEST(ConsoleReader, SeesTheCountdownOnceAndPromptsWhereTheTextStops) {
  const std::string countdown4 = std::string(kCountdown).replace(kCountdown.find('5'), 1, "4");
  const Case cases[] = {
      {"the countdown alone", {kCountdown}, "c"},
      // Read late, the countdown is over: a key now would be typed at the prompt.
      {"the countdown over when read", {kCountdown + "\r\n" + kPrompt}, "p"},
      {"the countdown's line ended", {kCountdown, "\r\n"}, "c."},
      {"the countdown cut in a word",
       {kCountdown.substr(0, kCountdown.find("other") + 2),
        kCountdown.substr(kCountdown.find("other") + 2)},
       ".c"},
      {"the countdown cut in an escape sequence",
       {kCountdown.substr(0, 3), kCountdown.substr(3)},
       ".c"},
      {"the countdown redrawn each second", {kCountdown, countdown4, "\r\n"}, "c.."},
      {"a prompt", {"UEFI Interactive Shell v2.2\r\n", kPrompt}, ".p"},
      {"a prompt of a volume", {"FS0:\\> "}, "p"},
      {"a prompt with typing after it", {kPrompt + "ver"}, "."},
      {"a prompt cut before its space", {"Shell>", " "}, ".p"},
      {"words that end like a prompt", {"Press any key > "}, "."},
      {"a line that ended", {"Shell> \r\n"}, "."},
  };
  for (const Case& c : cases) {
    ConsoleReader reader;
    std::string seen;
    for (const std::string& chunk : c.chunks) {
      const ConsoleReader::Seen s = reader.Feed(chunk);
      seen += s.countdown && s.prompt ? 'b' : s.countdown ? 'c' : s.prompt ? 'p' : '.';
    }
    EXPECT_EQ(seen, c.expected) << c.name;
  }
}

} // namespace
} // namespace vb::firmware

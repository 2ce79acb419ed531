#include "Platform/ConsoleReader.h"

namespace vb::firmware {

bool EscapeFilter::Text(char c) {
  if (escape_) {
    // An escape sequence ends with its final letter.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
      escape_ = false;
    return false;
  }
  if (c == 0x1B) {
    escape_ = true;
    return false;
  }
  return true;
}

ConsoleReader::Seen ConsoleReader::Feed(std::string_view bytes) {
  Seen seen;
  for (char c : bytes) {
    if (!filter_.Text(c))
      continue;
    if (c == '\n' || c == '\r')
      visible_.clear();
    else
      visible_.push_back(c);
  }
  // Only a countdown still on the line wants a key: after it a key would reach the prompt.
  if (!countdownSeen_ && visible_.find("any other key to continue") != std::string::npos)
    seen.countdown = countdownSeen_ = true;
  // A prompt: a line that ends in "> " after a word without spaces ("Shell>", "FS0:\>").
  if (visible_.size() >= 2 && visible_.ends_with("> ") &&
      visible_.find(' ') == visible_.size() - 1) {
    visible_.clear();
    seen.prompt = true;
  }
  return seen;
}

} // namespace vb::firmware

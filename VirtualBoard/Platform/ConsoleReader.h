// The Shell's console as the board's side reads it to play the user at the terminal: the line
// the cursor is on, without the terminal's escape sequences, and the two things on it the board
// answers (the start-up countdown, a prompt).
#pragma once

#include <string>
#include <string_view>

namespace vb::firmware {

// The terminal's escape sequences taken out of console output, a byte at a time.
class EscapeFilter {
public:
  // Whether `c` is text, not part of an escape sequence.
  bool Text(char c);

private:
  bool escape_ = false;
};

class ConsoleReader {
public:
  struct Seen {
    bool countdown = false; // the countdown's "any other key to continue" came up
    bool prompt = false;    // the text stops at a prompt
  };
  // The console's next bytes, as they reach the line. Each is reported when the bytes end on
  // its line: the countdown once, a prompt each time (the Shell then waits for a line).
  Seen Feed(std::string_view bytes);

private:
  std::string visible_; // the current line without escape sequences
  EscapeFilter filter_;
  bool countdownSeen_ = false;
};

} // namespace vb::firmware

// Looking for things in what a command or a debugger printed, line by line.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vb::test {

// The first line of `text` that holds each of `parts`, in this order; "" when none does.
inline std::string LineWith(std::string_view text, std::initializer_list<std::string_view> parts) {
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    size_t at = 0;
    bool all = true;
    for (std::string_view part : parts) {
      at = line.find(part, at);
      if (at == std::string_view::npos) {
        all = false;
        break;
      }
      at += part.size();
    }
    if (all)
      return std::string(line);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return "";
}

} // namespace vb::test

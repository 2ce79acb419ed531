// Decoding a capture with sigrok's own protocol decoders (sigrok-cli), an implementation of each
// protocol that owes nothing to the board's.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vb::test {

struct Annotation {
  uint64_t start = 0, end = 0; // sample numbers: ns of board time
  std::string text;            // what follows "decoder-1: "
};

// `sigrok-cli -I vcd -i FILE -P DECODER -A ANNOTATIONS`, one entry per line it printed.
inline std::vector<Annotation> Decode(const std::filesystem::path& vcd, const std::string& decoder,
                                      const std::string& annotations) {
  const std::string command = "sigrok-cli -I vcd -i '" + vcd.string() + "' -P " + decoder + " -A " +
                              annotations + " --protocol-decoder-samplenum 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::vector<Annotation> out;
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char line[4096];
  while (std::fgets(line, sizeof line, pipe.get())) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n')
      text.pop_back();
    Annotation a;
    unsigned long long start = 0, end = 0;
    int used = 0;
    const size_t colon = text.find(": ");
    if (std::sscanf(text.c_str(), "%llu-%llu %n", &start, &end, &used) != 2 ||
        colon == std::string::npos) {
      ADD_FAILURE() << "sigrok-cli printed: " << text << "\n(" << command << ")";
      continue;
    }
    a.start = start;
    a.end = end;
    a.text = text.substr(colon + 2);
    out.push_back(std::move(a));
  }
  return out;
}

} // namespace vb::test

// Runs one `board` command in-process, as a user would from the shell, and captures what it
// prints.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Tool/Tool.h"

namespace vb::test {

struct ToolOutput {
  int exit;
  std::string out, err;
};

inline ToolOutput RunTool(const std::string& name, std::vector<std::string> args) {
  const tool::Command* command = tool::Registry::Find(name);
  if (command == nullptr)
    return {-1, "", "no command " + name};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int exit = command->run(args);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {exit, std::move(out), ::testing::internal::GetCapturedStderr()};
}

} // namespace vb::test

// The debugger stub as its users meet it: lldb-14 in batch mode against the board tool started
// with --debug, the images' symbols from their debug twins.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Base/Util.h"
#include "Board.h"
#include "Common/TempFile.h"
#include "Common/Text.h"
#include "Common/ToolRun.h"
#include "Core/Core.h"

namespace vb::test {
namespace {

std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct DebugRun {
  int boardExit = -1;
  std::string lldb, boardOut, boardErr;
};

// Starts `board ARGS --debug 0`, attaches lldb-14 once the board says on which port it waits,
// loads the named images' symbols where an undebugged run of the same images puts them, and
// runs `commands`, and `afterCrash` once the run stops on a halt or fault (where batch mode
// leaves the rest); then waits for the board to end.
DebugRun Debug(const std::vector<std::string>& args, const std::vector<std::string>& images,
               const std::vector<std::string>& commands,
               const std::vector<std::string>& afterCrash = {}) {
  Board layout(BoardOptions{EngineKind::Arm});
  layout.Boot(images, /*inOrder=*/true);
  const std::filesystem::path dir = VB_IMAGE_DIR;
  std::string lldb =
      Str("%s -b -o %s", VB_LLDB,
          Quoted("target create " + (dir / (images[0] + ".debug.efi")).string()).c_str());
  for (size_t i = 1; i < images.size(); ++i)
    lldb += " -o " + Quoted("target modules add " + (dir / (images[i] + ".debug.efi")).string());
  lldb += " -o \"gdb-remote 127.0.0.1:$port\"";
  for (const auto& [name, image] : layout.core().Loaded())
    lldb += " -o " + Quoted(Str("target modules load --file %s.debug.efi --slide 0x%llX",
                                name.c_str(), static_cast<unsigned long long>(image.base)));
  for (const auto& command : commands)
    lldb += " -o " + Quoted(command);
  for (const auto& command : afterCrash)
    lldb += " -k " + Quoted(command);

  TempDir work;
  std::string board = Quoted(VB_BOARD);
  for (const auto& arg : args)
    board += " " + Quoted(arg);
  const std::string out = (work / "board.out").string(), err = (work / "board.err").string();
  const std::string script =
      Str("%s --debug 0 >%s 2>%s & pid=$!\n"
          "for i in $(seq 200); do grep -q 'waiting for a debugger' %s && break; sleep 0.02; done\n"
          "port=$(sed -n 's/.*on 127.0.0.1:\\([0-9]*\\) .*/\\1/p' %s | head -n 1)\n"
          "timeout 60 %s >%s 2>&1 </dev/null\n"
          "wait $pid; echo $? >%s\n",
          board.c_str(), Quoted(out).c_str(), Quoted(err).c_str(), Quoted(err).c_str(),
          Quoted(err).c_str(), lldb.c_str(), Quoted((work / "lldb.out").string()).c_str(),
          Quoted((work / "exit").string()).c_str());
  std::ofstream(work / "run.sh") << script;
  std::system(("timeout 90 sh " + Quoted((work / "run.sh").string())).c_str());
  DebugRun run;
  run.lldb = Read(work / "lldb.out");
  run.boardOut = Read(out);
  run.boardErr = Read(err);
  run.boardExit = std::atoi(Read(work / "exit").c_str());
  return run;
}

// The lines lldb shows for the selected frame at each stop in `file`: "... at Smbus.cpp:139:7".
std::vector<unsigned> LinesOf(const std::string& text, const std::string& file) {
  std::vector<unsigned> lines;
  std::istringstream in(text);
  const std::string at = " at " + file + ":";
  for (std::string line; std::getline(in, line);)
    if (const size_t where = line.find(at);
        line.find("frame #0: ") != std::string::npos && where != std::string::npos)
      lines.push_back(static_cast<unsigned>(std::atoi(line.c_str() + where + at.size())));
  return lines;
}

TEST(Debugger, StopsInSmbusExecuteCalledFromPowerChipAndRunsOnToTheEnd) {
  const DebugRun run =
      Debug({"pmic", "write", "0x489A", "0xE1"}, {"Smbus", "PowerChip"},
            {"breakpoint set -n SmbusExecute", "continue", "continue", "bt",
             "frame variable SlaveAddress", "next", "breakpoint delete 1", "continue"});
  const std::string& l = run.lldb;
  // Each image stops at its entry, the first one while the debugger attaches.
  const size_t entry = l.find("stop reason = trace\n");
  ASSERT_NE(entry, std::string::npos) << l;
  EXPECT_EQ(
      LineWith(l.substr(entry + 20), {"frame #0: 0x"}),
      LineWith(l.substr(entry + 20), {"frame #0: 0x", " PowerChip.debug.efi`::_ModuleEntryPoint("}))
      << l;
  EXPECT_NE(l.find("stop reason = breakpoint 1.1"), std::string::npos) << l;
  // Both images in the backtrace, each frame with its source line.
  EXPECT_NE(LineWith(l, {"frame #0: 0x", " Smbus.debug.efi`::SmbusExecute(", " at Smbus.cpp:"}), "")
      << l;
  EXPECT_NE(
      LineWith(l, {"frame #1: 0x", " PowerChip.debug.efi`::PowerChipWrite(", " at PowerChip.cpp:"}),
      "")
      << l;
  // The slave address PowerChip passed for register 0x489A.
  EXPECT_NE(l.find("SlaveAddress = (SmbusDeviceAddress = 72)"), std::string::npos) << l;
  // One source line on, still in the same function.
  const std::vector<unsigned> lines = LinesOf(l, "Smbus.cpp");
  ASSERT_GE(lines.size(), 2u) << l;
  EXPECT_GT(lines.back(), lines.front()) << l;
  EXPECT_NE(l.find("stop reason = step over"), std::string::npos) << l;
  // And on to the end, with the output of an undebugged run.
  EXPECT_NE(l.find("Process 1 exited with status = 0"), std::string::npos) << l;
  EXPECT_EQ(run.boardExit, 0) << run.boardErr;
  EXPECT_NE(run.boardOut.find("write 0x489A [E1]: EFI_SUCCESS\nI2C:\n  START 0x48 W [9A E1] STOP"),
            std::string::npos)
      << run.boardOut;
  // The ready-to-paste commands for each image, as loaded.
  EXPECT_NE(LineWith(run.boardErr,
                     {"  target modules load --file /", "/PowerChip.debug.efi --slide 0x100"}),
            "")
      << run.boardErr;
}

TEST(Debugger, AHaltAfterAnAssertionStopsInTheDebugger) {
  const DebugRun run = Debug({"boot", "--images", "PowerChip", "--in-order"}, {"PowerChip"},
                             {"continue"}, {"bt", "continue"});
  const std::string& l = run.lldb;
  EXPECT_NE(l.find("stop reason = halted in CpuDeadLoop"), std::string::npos) << l;
  EXPECT_NE(LineWith(l, {"frame #0: 0x", "CpuDeadLoop", " at BaseLib.cpp:"}), "") << l;
  EXPECT_NE(LineWith(l, {"frame #2: 0x", "PowerChipInitialize(", " at PowerChip.cpp:"}), "") << l;
  EXPECT_NE(l.find("Process 1 exited with status = 2"), std::string::npos) << l;
  EXPECT_EQ(run.boardExit, 2);
  EXPECT_NE(run.boardOut.find("PowerChip halted:"), std::string::npos) << run.boardOut;
}

// ./x debug as a user starts it, in batch mode, again and again: it finds the board's port every
// time, and the debugger hears the board's own exit status (3: the access failed).
TEST(Debugger, XDebugStartsEveryTimeAndReportsTheBoardsExitStatus) {
  TempDir work;
  const std::string out = (work / "out").string(), err = (work / "err").string();
  for (int run = 1; run <= 20; ++run) {
    SCOPED_TRACE(Str("run %d", run));
    const int status = std::system(
        Str("X_NO_BUILD=1 X_BUILD_DIR=%s timeout 60 %s debug -o continue -o continue pmic "
            "write 0x489A 0xE1 --fault i2c.nack@1 >%s 2>%s </dev/null",
            Quoted(VB_BUILD_DIR).c_str(), Quoted(VB_X).c_str(), Quoted(out).c_str(),
            Quoted(err).c_str())
            .c_str());
    const std::string o = Read(out), e = Read(err);
    ASSERT_TRUE(WIFEXITED(status)) << e;
    EXPECT_EQ(WEXITSTATUS(status), 3) << o << e;
    EXPECT_NE(o.find("Process 1 exited with status = 3"), std::string::npos) << o << e;
    EXPECT_NE(o.find("write 0x489A [E1]: EFI_DEVICE_ERROR"), std::string::npos) << o << e;
    EXPECT_EQ(e.find("can't read"), std::string::npos) << e;
    if (HasFailure())
      break;
  }
}

// Nothing runs when the stub cannot be had: no debugger on the native engine, and a port that
// another program holds is reported as such.
TEST(Debugger, RefusesWhatItCannotServe) {
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--engine", "native", "--debug", "0"}, "board boot: --debug needs the ARM engine"},
      {{"--debug", port}, "board boot: cannot listen on 127.0.0.1:" + port + " for a debugger"},
      {{"--debug", "65536"}, "'65536' is not a number from 0 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"--images", "Gpio"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolOutput run = RunTool("boot", args);
    EXPECT_EQ(run.exit, tool::kExitUsage);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << "nothing may run";
  }
  close(taken);
}

} // namespace
} // namespace vb::test

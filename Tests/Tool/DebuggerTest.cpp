// The debugger stub as its users meet it: lldb-14 and gdb-multiarch in batch mode against the
// board tool started with --debug, the images' symbols from their debug twins.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Base/Util.h"
#include "Common/TempFile.h"
#include "Common/Text.h"
#include "Common/ToolRun.h"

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
  std::string debugger, boardOut, boardErr;
};

enum class Debugger { Lldb, Gdb, GdbExtended };

// Starts `board ARGS --debug 0`, attaches lldb-14 or gdb-multiarch once the board says on which
// port it waits, with nothing but the connection: the debugger learns the images from the board.
// Runs `commands`, and (LLDB) `afterCrash` once the run stops on a halt or fault, where batch
// mode leaves the rest; then waits for the board to end.
DebugRun DebugOnce(Debugger debugger, const std::vector<std::string>& args,
                   const std::vector<std::string>& commands,
                   const std::vector<std::string>& afterCrash) {
  std::string client;
  if (debugger == Debugger::Lldb) {
    client = Str("%s -b -o %s -o \"gdb-remote 127.0.0.1:$port\"", VB_LLDB,
                 Quoted(Str("settings set target.source-map . %s", VB_SOURCE_DIR)).c_str());
    for (const auto& command : commands)
      client += " -o " + Quoted(command);
    for (const auto& command : afterCrash)
      client += " -k " + Quoted(command);
  } else {
    client = Str("%s -nx -batch -ex 'set breakpoint pending on' -ex %s -ex \"target %s "
                 "127.0.0.1:$port\"",
                 VB_GDB, Quoted(Str("directory %s", VB_SOURCE_DIR)).c_str(),
                 debugger == Debugger::Gdb ? "remote" : "extended-remote");
    for (const auto& command : commands)
      client += " -ex " + Quoted(command);
  }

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
          Quoted(err).c_str(), client.c_str(), Quoted((work / "debugger.out").string()).c_str(),
          Quoted((work / "exit").string()).c_str());
  std::ofstream(work / "run.sh") << script;
  std::system(("timeout 90 sh " + Quoted((work / "run.sh").string())).c_str());
  DebugRun run;
  run.debugger = Read(work / "debugger.out");
  run.boardOut = Read(out);
  run.boardErr = Read(err);
  run.boardExit = std::atoi(Read(work / "exit").c_str());
  return run;
}

// lldb-14 itself may die (its own crash report, whatever the stub sent): such a session says
// nothing about the board, so it is run again.
DebugRun Debug(Debugger debugger, const std::vector<std::string>& args,
               const std::vector<std::string>& commands,
               const std::vector<std::string>& afterCrash = {}) {
  DebugRun run;
  for (int attempt = 0; attempt < 3; ++attempt) {
    run = DebugOnce(debugger, args, commands, afterCrash);
    if (run.debugger.find("PLEASE submit a bug report") == std::string::npos)
      break;
    std::fprintf(stderr, "the debugger crashed (attempt %d), running the session again\n",
                 attempt + 1);
  }
  return run;
}

// A line holding every part, in order.
bool HasLine(const std::string& text, const std::vector<std::string_view>& parts) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t at = 0;
    bool all = true;
    for (std::string_view part : parts)
      if ((at = line.find(part, at)) == std::string::npos) {
        all = false;
        break;
      }
    if (all)
      return true;
  }
  return false;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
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

// A plain session, no commands pasted: the debugger loads the twins of the images that run, as
// they load, and stops in SmbusExecute called from PowerChip.
TEST(Debugger, APlainSessionFindsEachImageAsItLoadsAndStopsInSmbusExecute) {
  const DebugRun run = Debug(Debugger::Lldb, {"pmic", "write", "0x489A", "0xE1"},
                             {"image list", "breakpoint set -n SmbusExecute", "continue",
                              "continue", "bt", "frame variable SlaveAddress", "p *gBS", "next",
                              "breakpoint delete 1", "image list", "continue"});
  const std::string& l = run.debugger;
  // Each image stops at its entry, the first one while the debugger attaches.
  const size_t entry = l.find("stop reason = trace\n");
  ASSERT_NE(entry, std::string::npos) << l;
  EXPECT_EQ(
      LineWith(l.substr(entry + 20), {"frame #0: 0x"}),
      LineWith(l.substr(entry + 20), {"frame #0: 0x", " PowerChip.debug.elf`::_ModuleEntryPoint("}))
      << l;
  EXPECT_NE(l.find("stop reason = breakpoint 1.1"), std::string::npos) << l;
  // Both images in the backtrace, each frame with its source line.
  EXPECT_NE(LineWith(l, {"frame #0: 0x", " Smbus.debug.elf`::SmbusExecute(", " at Smbus.cpp:"}), "")
      << l;
  EXPECT_NE(
      LineWith(l, {"frame #1: 0x", " PowerChip.debug.elf`::PowerChipWrite(", " at PowerChip.cpp:"}),
      "")
      << l;
  // The slave address PowerChip passed for register 0x489A.
  EXPECT_NE(l.find("SlaveAddress = (SmbusDeviceAddress = 72)"), std::string::npos) << l;
  // One boot-services table: Smbus's own, the only one while Smbus and PowerChip run.
  EXPECT_NE(l.find("(EFI_BOOT_SERVICES) $0 = {"), std::string::npos) << l;
  // Only the images that run: first Smbus alone, then with PowerChip; no test variant.
  EXPECT_EQ(Count(l, "/Smbus.debug.elf"), 2u) << l;
  EXPECT_EQ(Count(l, "/PowerChip.debug.elf \n"), 1u) << l;
  EXPECT_EQ(l.find("NoAssert"), std::string::npos) << l;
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
  // Where each image went, for the person at the debugger.
  EXPECT_NE(LineWith(run.boardErr, {"debug: PowerChip loaded at 0x10020000, stops at its entry; "
                                    "its symbols: /",
                                    "/PowerChip.debug.elf"}),
            "")
      << run.boardErr;
}

// The same with gdb, which reads the ELF twins; it goes on by itself at each image's load.
TEST(Debugger, GdbFindsEachImageAsItLoadsAndStopsInSmbusExecute) {
  const DebugRun run =
      Debug(Debugger::Gdb, {"pmic", "write", "0x489A", "0xE1", "--fault", "i2c.nack@1"},
            {"break SmbusExecute", "continue", "bt", "info args", "print *gBS",
             "info sharedlibrary", "delete 1", "continue"});
  const std::string& g = run.debugger;
  EXPECT_NE(LineWith(g, {"Breakpoint 1, SmbusExecute (", "at BoardPkg/SmbusDxe/Smbus.cpp:"}), "")
      << g;
  EXPECT_NE(
      LineWith(g, {"#1  0x", " in PowerChipWrite (", "at BoardPkg/PowerChipDxe/PowerChip.cpp:"}),
      "")
      << g;
  EXPECT_NE(g.find("SlaveAddress = {SmbusDeviceAddress = 72}"), std::string::npos) << g;
  EXPECT_NE(g.find("$1 = {Hdr = {Signature = "), std::string::npos) << g;
  EXPECT_NE(LineWith(g, {"0x10000000  ", "Yes", "/Smbus.debug.elf"}), "") << g;
  EXPECT_NE(LineWith(g, {"0x10020000  ", "Yes", "/PowerChip.debug.elf"}), "") << g;
  // The board's exit status: the access failed.
  EXPECT_NE(g.find("[Inferior 1 (Remote target) exited with code 03]"), std::string::npos) << g;
  EXPECT_EQ(run.boardExit, 3) << run.boardErr;
}

TEST(Debugger, AHaltAfterAnAssertionStopsInTheDebugger) {
  const DebugRun run = Debug(Debugger::Lldb, {"boot", "--images", "PowerChip", "--in-order"},
                             {"continue"}, {"bt", "continue"});
  const std::string& l = run.debugger;
  EXPECT_NE(l.find("stop reason = halted in CpuDeadLoop"), std::string::npos) << l;
  EXPECT_NE(LineWith(l, {"frame #0: 0x", "CpuDeadLoop", " at BaseLib.cpp:"}), "") << l;
  EXPECT_NE(LineWith(l, {"frame #2: 0x", "PowerChipInitialize(", " at PowerChip.cpp:"}), "") << l;
  EXPECT_NE(l.find("Process 1 exited with status = 2"), std::string::npos) << l;
  EXPECT_EQ(run.boardExit, 2);
  EXPECT_NE(run.boardOut.find("PowerChip halted:"), std::string::npos) << run.boardOut;
}

// Watchpoints as the debuggers set them: on a driver global, the stop comes at the line that
// writes it (gdb; LLDB stops one instruction on, in the same function); on the I2C data register,
// at the driver's access.
TEST(Debugger, WatchpointsStopWhereTheDriverWrites) {
  struct Case {
    const char* what;
    Debugger debugger;
    std::vector<std::string> args, commands, afterStop;
    std::vector<std::vector<std::string_view>> lines; // each a line with all these parts
  };
  const Case cases[] = {
      {"gdb, a driver global",
       Debugger::Gdb,
       {"mmc", "info"},
       {"break MMCInitialize", "continue", "watch mCardRca", "continue", "delete", "continue"},
       {},
       {{"Hardware watchpoint 2: mCardRca"},
        {"New value = 45928"},
        {"412", "mCardRca = Buffer[0] >> 16;"},
        {"exited normally"}}},
      {"gdb, the I2C data register",
       Debugger::Gdb,
       {"pmic", "write", "0x489A", "0xE1"},
       {"awatch *(unsigned char *)0x4807009C", "continue", "delete", "continue"},
       {},
       {{"Hardware access (read/write) watchpoint 1: *(unsigned char *)0x4807009C"},
        {"I2cWriteByte", "at BoardPkg/SmbusDxe/Smbus.cpp:9"},
        {"exited normally"}}},
      {"LLDB, a driver global",
       Debugger::Lldb,
       {"mmc", "info"},
       {"breakpoint set -n MMCInitialize", "continue", "continue", "continue",
        "watchpoint set variable mCardRca", "continue", "bt 1"},
       {},
       {{"stop reason = watchpoint 1"},
        {"new value: 45928"},
        {"frame #0: 0x", "MMC.debug.elf`::MMCReceiveResponse("}}},
      {"LLDB, the I2C data register",
       Debugger::Lldb,
       {"pmic", "write", "0x489A", "0xE1"},
       {"watchpoint set expression -w write -s 1 -- 0x4807009C", "continue", "continue", "bt 1"},
       {},
       {{"stop reason = watchpoint 1"}, {"frame #0: 0x", "I2cWriteByte(", "at Smbus.cpp:9"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DebugRun run = Debug(c.debugger, c.args, c.commands, c.afterStop);
    for (const auto& parts : c.lines)
      EXPECT_TRUE(HasLine(run.debugger, parts)) << parts.front() << "\n" << run.debugger;
    // gdb runs on to the end; LLDB ends the run where it stands when its commands are done
    // (lldb-14 can crash when a watchpoint is deleted right after its stop).
    EXPECT_EQ(run.boardExit, c.debugger == Debugger::Lldb ? 2 : 0) << run.boardErr;
  }
}

// The MMC image's twin carries full debug information too: arguments and module variables.
TEST(Debugger, TheMmcTwinShowsArgumentsAndModuleVariables) {
  const DebugRun run =
      Debug(Debugger::Lldb, {"mmc", "info"},
            {"breakpoint set -n MMCSendCommand", "continue", "continue", "continue", "continue",
             "frame variable", "p mCardRca", "breakpoint delete 1", "continue"});
  const std::string& l = run.debugger;
  EXPECT_NE(LineWith(l, {"frame #0: 0x", "MMC.debug.elf`::MMCSendCommand(", "MmcCmd=65544",
                         "Argument=426", "at MmcHostDxe.cpp:"}),
            "")
      << l;
  EXPECT_NE(l.find("(MMC_CMD) MmcCmd = 65544"), std::string::npos) << l;
  EXPECT_NE(l.find("(UINT32) Argument = 426"), std::string::npos) << l;
  EXPECT_NE(l.find("(UINT32) $0 = 0"), std::string::npos) << l;
  EXPECT_NE(l.find("Process 1 exited with status = 0"), std::string::npos) << l;
}

// Monitor commands look at and change the board the debugger stands on: a register through the
// bus, board time, a fault armed from now on (the next PMIC write is not acknowledged), and a
// reset that runs everything again, stopping at the same breakpoint.
TEST(Debugger, MonitorCommandsReadRegistersArmFaultsAndReset) {
  const DebugRun run =
      Debug(Debugger::Gdb, {"pmic", "write", "0x489A", "0xE1"},
            {"break SmbusExecute", "continue", "monitor reg I2C_STAT", "monitor reg i2c_stat",
             "monitor time", "monitor reg NO_SUCH", "x/1xh 0x48070088", "monitor reset", "continue",
             "monitor fault i2c.nack@1", "monitor help", "delete", "continue"});
  const std::string& g = run.debugger;
  EXPECT_EQ(Count(g, "I2C_STAT  0x48070088  I2C controller 1  = 0x"), 2u) << g;
  // Its fields by name; in SmbusExecute's first call the bus is idle and nothing is pending.
  EXPECT_EQ(Count(g, "  XDR=0 RDR=0 BB=0 ROVR=0 XUDF=0 AAS=0 BF=0 AERR=0 STC=0 GC=0 XRDY=0 RRDY=0 "
                     "ARDY=0 NACK=0 AL=0\n"),
            2u)
      << g;
  EXPECT_NE(g.find("board time: "), std::string::npos) << g;
  EXPECT_NE(g.find("monitor reg: no register is named NO_SUCH"), std::string::npos) << g;
  EXPECT_NE(LineWith(g, {"0x48070088:", "0x"}), "") << g;
  EXPECT_EQ(Count(g, "Breakpoint 1, SmbusExecute ("), 2u) << "once in each run\n" << g;
  EXPECT_NE(g.find("fault armed: i2c.nack@1 (counted from now)"), std::string::npos) << g;
  EXPECT_NE(g.find("  trace on|off "), std::string::npos) << g;
  EXPECT_NE(g.find("exited with code 03"), std::string::npos) << g;
  // The first run ends at the reset; the second one fails as the fault says.
  EXPECT_EQ(Count(run.boardOut, "Smbus: entered, EFI_SUCCESS"), 2u) << run.boardOut;
  EXPECT_NE(run.boardOut.find("the debugger reset the board at PC"), std::string::npos)
      << run.boardOut;
  EXPECT_NE(run.boardOut.find("write 0x489A [E1]: EFI_DEVICE_ERROR"), std::string::npos)
      << run.boardOut;
  EXPECT_EQ(run.boardExit, 3);
}

// gdb's extended-remote runs the command again once it ended, with its breakpoints.
TEST(Debugger, GdbRunsTheCommandAgainAfterItEnded) {
  const DebugRun run =
      Debug(Debugger::GdbExtended, {"pmic", "write", "0x489A", "0xE1", "--fault", "i2c.nack@1"},
            {"break SmbusExecute", "continue", "continue", "run", "bt 1", "delete", "continue"});
  const std::string& g = run.debugger;
  EXPECT_EQ(Count(g, "Breakpoint 1, SmbusExecute ("), 2u) << g;
  // The same command again, its fault included.
  EXPECT_EQ(Count(g, "exited with code 03]"), 2u) << g;
  EXPECT_EQ(Count(run.boardOut, "Smbus: entered, EFI_SUCCESS"), 2u) << run.boardOut;
  EXPECT_NE(run.boardErr.find("debug: the debugger runs the command again"), std::string::npos)
      << run.boardErr;
  EXPECT_EQ(run.boardExit, 3);
}

// ./x debug as a user starts it, in batch mode, again and again: it finds the board's port every
// time, and the debugger hears the board's own exit status (3: the access failed). Four runs at a
// time (each its own board, port and folder), as several users of one machine would start them.
TEST(Debugger, XDebugStartsEveryTimeAndReportsTheBoardsExitStatus) {
  if (VB_SANITIZED)
    GTEST_SKIP() << "the script's start is the same in both builds; the normal build runs it";
  TempDir work;
  constexpr int kRuns = 20, kAtOnce = 4;
  for (int first = 1; first <= kRuns && !HasFailure(); first += kAtOnce) {
    std::vector<std::thread> started;
    std::vector<int> statuses(kAtOnce, -1);
    for (int i = 0; i < kAtOnce; ++i) {
      const int run = first + i;
      // Every other run with gdb.
      const bool gdb = run % 2 == 0;
      const std::string command =
          Str("X_NO_BUILD=1 X_BUILD_DIR=%s timeout 60 %s debug %s -o continue -o continue pmic "
              "write 0x489A 0xE1 --fault i2c.nack@1 >%s 2>%s </dev/null",
              Quoted(VB_BUILD_DIR).c_str(), Quoted(VB_X).c_str(), gdb ? "--gdb" : "",
              Quoted((work / Str("out%d", run)).string()).c_str(),
              Quoted((work / Str("err%d", run)).string()).c_str());
      started.emplace_back(
          [command, &status = statuses[i]] { status = std::system(command.c_str()); });
    }
    for (auto& thread : started)
      thread.join();
    for (int i = 0; i < kAtOnce; ++i) {
      const int run = first + i;
      const bool gdb = run % 2 == 0;
      SCOPED_TRACE(Str("run %d, %s", run, gdb ? "gdb" : "LLDB"));
      const int status = statuses[i];
      const std::string o = Read(work / Str("out%d", run)), e = Read(work / Str("err%d", run));
      ASSERT_TRUE(WIFEXITED(status)) << e;
      EXPECT_EQ(WEXITSTATUS(status), 3) << o << e;
      EXPECT_NE(o.find(gdb ? "[Inferior 1 (Remote target) exited with code 03]"
                           : "Process 1 exited with status = 3"),
                std::string::npos)
          << o << e;
      EXPECT_NE(o.find("write 0x489A [E1]: EFI_DEVICE_ERROR"), std::string::npos) << o << e;
      EXPECT_EQ(e.find("can't read"), std::string::npos) << e;
    }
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

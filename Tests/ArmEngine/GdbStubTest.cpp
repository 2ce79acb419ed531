// The debugger stub's side of the GDB remote protocol, spoken to directly over its socket: a
// processor that only walks its program counter stands in for the engine, so each packet's
// effect on registers, memory and the run can be seen.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "ArmEngine/GdbClient.h"
#include "Base/Util.h"
#include "Engines/Arm/GdbStub.h"

namespace vb::test {
namespace {

using arm::GdbStub;

class FakeTarget final : public arm::DebugTarget {
public:
  uint32_t Register(unsigned n) override { return regs[n]; }
  void SetRegister(unsigned n, uint32_t v) override { regs[n] = v; }
  size_t ReadMemory(uint32_t address, std::span<uint8_t> out) override {
    if (address < kBase || address >= kBase + memory.size())
      return 0;
    const size_t n = std::min<size_t>(out.size(), kBase + memory.size() - address);
    std::memcpy(out.data(), memory.data() + (address - kBase), n);
    return n;
  }
  std::vector<Region> Regions() override {
    return {{kBase, static_cast<uint32_t>(memory.size()), "rwx", "memory"},
            {0x48000000, 0x1000, "rw", "latch", true}};
  }
  std::string Monitor(std::string_view command) override {
    return "board: " + std::string(command) + "\n";
  }
  bool WriteMemory(uint32_t address, std::span<const uint8_t> in) override {
    if (address < kBase || address + in.size() > kBase + memory.size())
      return false;
    std::memcpy(memory.data() + (address - kBase), in.data(), in.size());
    return true;
  }
  void Watching(bool on) override { watching = on; }
  static constexpr uint32_t kBase = 0x1000;
  bool watching = false;
  std::array<std::atomic<uint32_t>, 17> regs{};
  std::array<uint8_t, 16> memory{0x10, 0x11, 0x12, 0x13};
};

TEST(GdbStub, ServesRegistersMemoryBreakpointsStepsInterruptsAndKill) {
  FakeTarget target;
  std::ostringstream log;
  GdbStub stub(target, 0, log);
  EXPECT_NE(log.str().find(Str("127.0.0.1:%u", stub.Port())), std::string::npos) << log.str();
  // The processor: Thumb instructions of two bytes from 0x1000 up, round and round, until the
  // debugger ends the run.
  std::atomic<uint32_t> killedAt{0};
  std::thread processor([&] {
    for (uint64_t n = 0; n < 100'000'000; ++n) {
      const uint32_t pc = 0x1000 + static_cast<uint32_t>(n % 0x80) * 2;
      target.regs[15] = pc;
      if (stub.BeforeInstruction(pc) == GdbStub::Resume::Kill) {
        killedAt = pc;
        return;
      }
    }
  });
  Client gdb(stub.Port());
  ASSERT_TRUE(gdb.connected);

  EXPECT_NE(gdb.Ask("qSupported:xmlRegisters=arm").find("qXfer:features:read+"), std::string::npos);
  EXPECT_EQ(gdb.Acks(), "+") << "the stub acknowledges each packet";
  EXPECT_NE(gdb.Ask("qXfer:features:read:target.xml:0,3fff").find("<reg name=\"cpsr\""),
            std::string::npos);
  // Stopped at the first instruction, where the run waits for the debugger.
  EXPECT_NE(gdb.Ask("?").find("0f:" + HexWord(0x1000) + ";"), std::string::npos);
  EXPECT_EQ(gdb.Ask("P0=78563412"), "OK");
  EXPECT_EQ(target.regs[0].load(), 0x12345678u);
  EXPECT_EQ(gdb.Ask("p0"), "78563412");
  EXPECT_EQ(gdb.Ask("g").size(), 17u * 8);
  EXPECT_EQ(gdb.Ask("p11"), "E01") << "there is no register 17";

  struct Case {
    const char* packet;
    const char* reply;
  };
  const Case memory[] = {
      {"m1000,4", "10111213"}, {"M1001,2:abcd", "OK"},
      {"m1000,4", "10abcd13"}, {"m100e,4", "0000"}, // up to the first byte that cannot be read
      {"m48000000,4", "E14"},  {"M48000000,1:00", "E14"},
      {"m1000", "E01"},        {"M1000,2:ab", "E01"}, // fewer bytes than it says
  };
  for (const auto& c : memory)
    EXPECT_EQ(gdb.Ask(c.packet), c.reply) << c.packet;

  // A packet whose checksum is wrong is asked for again, and not acted on.
  gdb.acks.clear();
  gdb.Raw("$P0=00000000#00");
  EXPECT_EQ(gdb.Acks(), "-");
  EXPECT_EQ(target.regs[0].load(), 0x12345678u);

  // A breakpoint (the Thumb bit is no part of the address), then one step past it.
  EXPECT_EQ(gdb.Ask("Z0,1011,2"), "OK");
  const std::string hit = gdb.Ask("c");
  EXPECT_EQ(hit.rfind("T05", 0), 0u) << hit;
  EXPECT_NE(hit.find("0f:" + HexWord(0x1010) + ";"), std::string::npos) << hit;
  EXPECT_NE(hit.find("reason:breakpoint;"), std::string::npos) << hit;
  const std::string step = gdb.Ask("vCont;s:0001");
  EXPECT_NE(step.find("0f:" + HexWord(0x1012) + ";"), std::string::npos) << step;
  EXPECT_NE(step.find("reason:trace;"), std::string::npos) << step;
  EXPECT_EQ(gdb.Ask("z0,1010,2"), "OK");

  // Running without breakpoints until the debugger interrupts.
  gdb.Send("c");
  gdb.Raw("\x03");
  const std::string interrupted = gdb.Reply();
  EXPECT_EQ(interrupted.rfind("T02", 0), 0u) << interrupted;

  // A packet longer than the stub takes is refused whole, and the next one is served.
  EXPECT_EQ(gdb.Ask("m1000," + std::string(0x5000, '0') + "4"), "E01");
  EXPECT_NE(log.str().find("a packet longer than 16384 bytes; it is refused"), std::string::npos)
      << log.str();
  EXPECT_EQ(gdb.Ask("m1000,2"), "10ab");

  // Watchpoints: the engine is told when the first is set and the last removed.
  struct Watch {
    const char* packet;
    const char* reply;
    bool watching;
  };
  const Watch watches[] = {
      {"Z2,1000,4", "OK", true},  {"Z3,1004,2", "OK", true},   {"z2,1000,4", "OK", true},
      {"z3,1004,2", "OK", false}, {"Z2,1000,0", "E01", false}, {"Z4,ffffffff,2", "E01", false},
      {"Z2,1000", "E01", false},  {"z4,1000,4", "OK", false},
  };
  for (const auto& c : watches) {
    EXPECT_EQ(gdb.Ask(c.packet), c.reply) << c.packet;
    EXPECT_EQ(target.watching, c.watching) << c.packet;
  }

  // Monitor commands go to the board, their text in an output packet before the "OK"; the
  // address space as gdb's memory map and as LLDB's region answers.
  EXPECT_EQ(gdb.Ask("qRcmd," + test::HexText("time")), "O" + test::HexText("board: time\n"));
  EXPECT_EQ(gdb.Reply(), "OK");
  EXPECT_EQ(gdb.Ask("qRcmd,zz"), "E01");
  const std::string map = gdb.Ask("qXfer:memory-map:read::0,fff");
  EXPECT_NE(map.find("<memory type=\"ram\" start=\"0x1000\" length=\"0x10\"/> <!-- memory -->"),
            std::string::npos)
      << map;
  EXPECT_NE(map.find("start=\"0x48000000\" length=\"0x1000\"/> <!-- latch (peripheral "
                     "registers) -->"),
            std::string::npos)
      << map;
  struct Region {
    const char* packet;
    std::string reply;
  };
  const Region regions[] = {
      {"qMemoryRegionInfo:1004",
       "start:1000;size:10;permissions:rwx;name:" + test::HexText("memory") + ";"},
      {"qMemoryRegionInfo:48000ffc", "start:48000000;size:1000;permissions:rw;name:" +
                                         test::HexText("latch (peripheral registers)") + ";"},
      {"qMemoryRegionInfo:2000", "start:1010;size:47ffeff0;"}, // nothing there
      {"qMemoryRegionInfo:0", "start:0;size:1000;"},
  };
  for (const auto& r : regions)
    EXPECT_EQ(gdb.Ask(r.packet), r.reply) << r.packet;

  // Malformed forms of the newer packets are refused, and the stub goes on serving.
  const Watch malformed[] = {
      {"qRcmd,z", "E01", false},
      {"qMemoryRegionInfo:", "E01", false},
      {"qMemoryRegionInfo:1ffffffff", "E01", false},
      {"Z3,1000,", "E01", false},
      {"Z4,,4", "E01", false},
      {"qXfer:memory-map:read::zz,1", "E00", false},
      {"qXfer:libraries:read::0", "E00", false},
      {"qXfer:libraries:read::ffff,10", "l", false},
  };
  for (const auto& c : malformed) {
    EXPECT_EQ(gdb.Ask(c.packet), c.reply) << c.packet;
    EXPECT_FALSE(target.watching) << c.packet;
  }
  EXPECT_NE(gdb.Ask("?").find("0f:"), std::string::npos);

  EXPECT_EQ(gdb.Ask("k"), "X09");
  processor.join();
  EXPECT_NE(killedAt.load(), 0u);
  // The run ends with the kill: nothing goes on.
  EXPECT_NE(log.str().find("debug: the debugger ended the run\n"), std::string::npos) << log.str();
  EXPECT_EQ(log.str().find("goes on"), std::string::npos) << log.str();
}

// The images the debugger loads by itself: each loaded image with an ELF twin, every loaded
// section at the image's base, announced at the image's entry. gdb, which takes the list only at
// such a stop, gets one before the first instruction too; LLDB (it asks qHostInfo) reads it at
// the first stop already.
TEST(GdbStub, ListsTheLoadedImagesWithTheirTwinsAndAnnouncesEach) {
  const std::filesystem::path images = VB_IMAGE_DIR;
  for (const bool lldb : {false, true}) {
    SCOPED_TRACE(lldb ? "LLDB" : "gdb");
    FakeTarget target;
    std::ostringstream log;
    GdbStub stub(target, 0, log);
    stub.Loaded("Smbus", images / "Smbus.debug.efi", 0x10000000, 0x1001);
    stub.Loaded("Stranger", "", 0x10010000, 0x1009); // not the build's: no twin
    std::thread processor([&] {
      for (uint32_t pc = 0x1000; pc < 0x1020; pc += 2) {
        if (pc == 0x100C) // as the engine loads an image: between two calls
          stub.Loaded("PowerChip", images / "PowerChip.debug.efi", 0x10020000, 0x1011);
        target.regs[15] = pc;
        if (stub.BeforeInstruction(pc) == GdbStub::Resume::Kill)
          return;
      }
    });
    Client debugger(stub.Port());
    ASSERT_TRUE(debugger.connected);
    EXPECT_NE(debugger.Ask("qSupported").find("qXfer:libraries:read+"), std::string::npos);
    if (lldb)
      EXPECT_NE(debugger.Ask("qHostInfo").find("triple:"), std::string::npos);
    EXPECT_NE(debugger.Ask("?").find("library:;"), std::string::npos);
    const std::string list = debugger.Ask("qXfer:libraries:read::0,fff");
    EXPECT_EQ(list.rfind("l<library-list>", 0), 0u) << list;
    EXPECT_NE(list.find("<library name=\"" + (images / "Smbus.debug.elf").string() +
                        "\">"
                        "<section address=\"0x10000000\"/><section address=\"0x10000000\"/>"),
              std::string::npos)
        << list;
    EXPECT_EQ(list.find("Stranger"), std::string::npos) << list;
    if (!lldb) {
      const std::string first = debugger.Ask("c");
      EXPECT_NE(first.find("0f:" + HexWord(0x1000) + ";"), std::string::npos) << first;
      EXPECT_NE(first.find("library:;"), std::string::npos) << first;
    }
    // Each later image stops at its entry; the one with a twin changed the list.
    EXPECT_NE(debugger.Ask("c").find("0f:" + HexWord(0x1008) + ";"), std::string::npos);
    const std::string stop = debugger.Ask("c");
    EXPECT_NE(stop.find("0f:" + HexWord(0x1010) + ";"), std::string::npos) << stop;
    EXPECT_NE(stop.find("library:;"), std::string::npos) << stop;
    EXPECT_NE(debugger.Ask("qXfer:libraries:read::0,fff")
                  .find("PowerChip.debug.elf\"><section address=\"0x10020000\"/>"),
              std::string::npos);
    EXPECT_EQ(debugger.Ask("k"), "X09");
    processor.join();
  }
}

// A run that ends early tells the debugger why, with the engine's own words; after a detach the
// run goes on without stopping again.
TEST(GdbStub, AnEarlyEndIsReportedAndADetachLetsTheRunGoOn) {
  struct Case {
    GdbStub::Event event;
    const char* signal;
    const char* description;
  };
  const Case cases[] = {
      {GdbStub::Event::Halt, "T06", "halted in CpuDeadLoop"},
      {GdbStub::Event::Fault, "T0b", "bus fault: read of 4 bytes at 0x48000000"},
      {GdbStub::Event::Budget, "T18", "instruction budget exhausted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    FakeTarget target;
    std::ostringstream log;
    GdbStub stub(target, 0, log);
    std::atomic<int> after{-1}, beyond{-1};
    std::thread processor([&] {
      target.regs[15] = 0x1000;
      if (stub.BeforeInstruction(0x1000) != GdbStub::Resume::Run)
        return;
      target.regs[15] = 0x1002;
      after = stub.Stopped(c.event, c.description) == GdbStub::Resume::Run;
      beyond = stub.BeforeInstruction(0x1002) == GdbStub::Resume::Run;
    });
    {
      Client gdb(stub.Port());
      ASSERT_TRUE(gdb.connected);
      EXPECT_NE(gdb.Ask("?").find("0f:" + HexWord(0x1000) + ";"), std::string::npos);
      const std::string stop = gdb.Ask("c");
      EXPECT_EQ(stop.rfind(c.signal, 0), 0u) << stop;
      EXPECT_NE(stop.find("0f:" + HexWord(0x1002) + ";"), std::string::npos) << stop;
      EXPECT_NE(stop.find("reason:exception;"), std::string::npos) << stop;
      std::string hex;
      for (unsigned char ch : std::string(c.description))
        hex += Str("%02x", ch);
      EXPECT_NE(stop.find("description:" + hex + ";"), std::string::npos) << stop;
      EXPECT_EQ(gdb.Ask("D"), "OK");
      processor.join();
    }
    EXPECT_EQ(after.load(), 1);
    EXPECT_EQ(beyond.load(), 1) << "no stop once the debugger is gone";
    EXPECT_FALSE(stub.Active());
    EXPECT_NE(log.str().find("the debugger detached; the run goes on without it"),
              std::string::npos)
        << log.str();
  }
}

} // namespace
} // namespace vb::test

// The debugger stub on the ARM engine itself: a debugger's client over the socket while the
// engine runs the test image in a thread, so that what the debugger does is seen in what the
// processor then executes.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <sstream>
#include <string>

#include "ArmEngine/ArmTestImage.h"
#include "ArmEngine/GdbClient.h"
#include "Base/Bus.h"
#include "Engines/Arm/ArmEngine.h"

namespace vb {
namespace {

using test::Client;
using test::HexWord;

class NoServices final : public ServiceHost {
public:
  uint64_t Serve(unsigned, ArgReader&) override { return 0; }
  bool ReturnsStatus(unsigned) const override { return true; }
};

// One 32-bit register that keeps what is written.
class Latch final : public Device {
public:
  uint32_t value = 0xC0DE;
  uint32_t Read(uint32_t, unsigned) override { return value; }
  void Write(uint32_t, unsigned, uint32_t v) override { value = v; }
};

constexpr uint32_t kLatch = 0x4A0F0000;

// A fresh engine with the test image loaded and the stub listening.
class Debugged {
public:
  Debugged() {
    bus.Map("latch", kLatch, 4, latch);
    test::ScratchImage file(test::TestImageBytes(), "ArmTestImage");
    image_ = engine->Load(file.files());
    port = engine->Debug(0, log_);
  }
  ~Debugged() {
    if (call_.valid())
      call_.wait();
  }
  Debugged(const Debugged&) = delete;
  Debugged& operator=(const Debugged&) = delete;

  Addr Fn(const std::string& name) { return image_.symbols.at(name); }
  uint32_t Entry(const std::string& name) { return static_cast<uint32_t>(Fn(name)) & ~1u; }
  // Starts a call in a thread of its own; the stub holds it at its first instruction.
  void Start(const std::string& name, std::vector<Arg> args) {
    const Addr function = Fn(name);
    call_ = std::async(std::launch::async, [this, function, args]() -> std::optional<uint64_t> {
      try {
        return engine->Call(function, args);
      } catch (const ImageStop&) {
        return std::nullopt;
      }
    });
  }
  std::string Log() const { return log_.str(); }
  // What the call returned; nothing when it ended early.
  std::optional<uint64_t> Result() { return call_.get(); }

  Bus bus;

private:
  NoServices host_;
  std::ostringstream log_; // the stub writes to it until the engine is gone

public:
  Latch latch;
  std::unique_ptr<ArmEngine> engine = MakeArmEngine(bus, host_);
  uint16_t port = 0;

private:
  LoadedImage image_;
  std::future<std::optional<uint64_t>> call_;
};

uint32_t Pc(Client& gdb) {
  const std::string pc = gdb.Ask("pf");
  return static_cast<uint32_t>(std::stoul(
      pc.substr(6, 2) + pc.substr(4, 2) + pc.substr(2, 2) + pc.substr(0, 2), nullptr, 16));
}

// The debugger replaces the instruction the processor stands on: the step runs the new one, not
// the translation made of the old one before the stop.
TEST(ArmDebug, CodeWrittenAtThePcIsWhatTheNextStepRuns) {
  Debugged board;
  board.Start("TestCounterAddress", {});
  Client gdb(board.port);
  ASSERT_TRUE(gdb.connected);
  const uint32_t entry = board.Entry("TestCounterAddress");
  ASSERT_EQ(Pc(gdb), entry);
  // movs r0, #42; bx lr
  EXPECT_EQ(gdb.Ask(Str("M%x,4:2a207047", entry)), "OK");
  const std::string step = gdb.Ask("s");
  EXPECT_NE(step.find("0f:" + HexWord(entry + 2) + ";"), std::string::npos) << step;
  EXPECT_EQ(gdb.Ask("p0"), HexWord(42));
  gdb.Send("c");
  EXPECT_EQ(board.Result(), 42u);
}

// Peripheral registers read and written by the debugger go through the bus as the block's
// accesses, recorded as the debugger's; where no register is, the read stops.
TEST(ArmDebug, PeripheralRegistersAreReadAndWrittenThroughTheBus) {
  Debugged board;
  board.Start("TestCounterAddress", {});
  Client gdb(board.port);
  ASSERT_TRUE(gdb.connected);
  EXPECT_EQ(gdb.Ask(Str("m%x,4", kLatch)), HexWord(0xC0DE));
  EXPECT_EQ(gdb.Ask(Str("M%x,4:efbeadde", kLatch)), "OK");
  EXPECT_EQ(board.latch.value, 0xDEADBEEFu);
  EXPECT_EQ(gdb.Ask(Str("m%x,8", kLatch)), HexWord(0xDEADBEEF)) << "up to the end of the block";
  EXPECT_EQ(gdb.Ask(Str("m%x,4", kLatch + 4)), "E14");
  EXPECT_EQ(gdb.Ask(Str("M%x,4:00000000", kLatch + 4)), "E14");
  EXPECT_EQ(gdb.Ask(Str("M%x,8:0000000000000000", kLatch)), "E14") << "not all of it";
  gdb.Send("c");
  EXPECT_TRUE(board.Result().has_value());
  const auto& trace = board.bus.Trace();
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(board.bus.SourceName(trace[0].source), "debugger");
  EXPECT_EQ(trace[1].dir, Dir::Write);
  EXPECT_EQ(trace[1].value, 0xDEADBEEFu);
  // Each a real access, and said so.
  EXPECT_NE(board.Log().find("debug: the debugger read latch (0x4A0F0000) = 0x0000C0DE through "
                             "the bus, as the processor would"),
            std::string::npos)
      << board.Log();
  EXPECT_NE(board.Log().find("debug: the debugger wrote latch (0x4A0F0000) = 0xDEADBEEF"),
            std::string::npos)
      << board.Log();
}

// Watchpoints on RAM and on peripheral registers stop before the access, at the instruction that
// makes it, with the address the debugger asked to watch; the access happens once the debugger
// steps on.
TEST(ArmDebug, WatchpointsStopAtTheAccessBeforeItHappens) {
  const uint32_t buffer = arm::ArenaBase + 0x1000;
  struct Case {
    const char* what;
    const char* insert; // Z packet, without its address and length
    uint32_t watched, length;
    const char* function;
    uint32_t address;  // the function's access
    const char* reply; // stop-reply key; "" for none: the call runs to its end
  };
  const Case cases[] = {
      {"write", "Z2", buffer, 4, "TestWrite32", buffer, "watch"},
      {"read", "Z3", buffer, 4, "TestRead32", buffer, "rwatch"},
      {"access, by a write", "Z4", buffer, 4, "TestWrite32", buffer, "awatch"},
      {"access, by a read", "Z4", buffer, 4, "TestRead32", buffer, "awatch"},
      {"one byte inside a word written", "Z2", buffer + 2, 1, "TestWrite32", buffer, "watch"},
      {"write, peripheral register", "Z2", kLatch, 4, "TestWrite32", kLatch, "watch"},
      {"read, peripheral register", "Z3", kLatch, 4, "TestRead32", kLatch, "rwatch"},
      {"read watch, written", "Z3", buffer, 4, "TestWrite32", buffer, ""},
      {"write watch, read", "Z2", kLatch, 4, "TestRead32", kLatch, ""},
      {"next word", "Z4", buffer + 4, 4, "TestWrite32", buffer, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Debugged board;
    board.engine->WriteValue<uint32_t>(buffer, 0x11111111);
    board.Start(c.function, {W(c.address), W(0xAB)});
    const bool writes = std::string(c.function) == "TestWrite32";
    {
      Client gdb(board.port);
      ASSERT_TRUE(gdb.connected);
      EXPECT_NE(gdb.Ask("qWatchpointSupportInfo:").find("num:"), std::string::npos);
      EXPECT_EQ(gdb.Ask(Str("%s,%x,%x", c.insert, c.watched, c.length)), "OK");
      if (*c.reply == '\0') {
        gdb.Send("c");
        EXPECT_TRUE(board.Result().has_value());
        continue;
      }
      const std::string stop = gdb.Ask("c");
      EXPECT_EQ(stop.rfind("T05", 0), 0u) << stop;
      EXPECT_NE(stop.find(Str("%s:%08x;", c.reply, c.watched)), std::string::npos) << stop;
      const uint32_t pc = Pc(gdb), entry = board.Entry(c.function);
      EXPECT_GE(pc, entry) << "the accessing instruction, inside the function";
      EXPECT_LT(pc, entry + 16);
      // Before the access: nothing written yet.
      EXPECT_EQ(gdb.Ask(Str("m%x,4", buffer)), HexWord(0x11111111));
      EXPECT_EQ(board.latch.value, 0xC0DEu);
      EXPECT_EQ(gdb.Ask(Str("z%s,%x,%x", c.insert + 1, c.watched, c.length)), "OK");
      const std::string step = gdb.Ask("s");
      EXPECT_EQ(step.rfind("T05", 0), 0u) << step;
      EXPECT_EQ(Pc(gdb), pc + 2) << "one instruction on";
      if (writes && c.address == buffer) {
        EXPECT_EQ(gdb.Ask(Str("m%x,4", buffer)), HexWord(0xAB));
      }
      if (writes && c.address == kLatch) {
        EXPECT_EQ(board.latch.value, 0xABu);
      }
      gdb.Send("c");
    }
    const auto result = board.Result();
    ASSERT_TRUE(result.has_value());
    if (!writes) {
      EXPECT_EQ(*result, c.address == kLatch ? 0xC0DEu : 0x11111111u);
    }
  }
}

// LLDB, which asks qHostInfo, is told that watchpoints stop after the access and hears of one
// at the instruction after it, the value already there; a step that makes the access ends at
// the watchpoint.
TEST(ArmDebug, LldbHearsOfAWatchpointAfterTheAccess) {
  const uint32_t buffer = arm::ArenaBase + 0x1000;
  for (const uint32_t address : {buffer, kLatch}) {
    for (const bool step : {false, true}) {
      SCOPED_TRACE(
          Str("%s%s", address == buffer ? "RAM" : "peripheral register", step ? ", by steps" : ""));
      Debugged board;
      board.engine->WriteValue<uint32_t>(buffer, 0x11111111);
      board.Start("TestWrite32", {W(address), W(0xAB)});
      {
        Client gdb(board.port);
        ASSERT_TRUE(gdb.connected);
        EXPECT_NE(gdb.Ask("qHostInfo").find("watchpoint_exceptions_received:after;"),
                  std::string::npos);
        ASSERT_EQ(gdb.Ask(Str("Z2,%x,4", address)), "OK");
        std::string stop;
        for (int i = 0; i < 16 && stop.find("watch:") == std::string::npos; ++i)
          stop = gdb.Ask(step ? "s" : "c");
        EXPECT_NE(stop.find(Str("watch:%08x;", address)), std::string::npos) << stop;
        const uint32_t pc = Pc(gdb), entry = board.Entry("TestWrite32");
        EXPECT_GT(pc, entry) << "after the accessing instruction";
        EXPECT_LT(pc, entry + 16);
        if (address == buffer) {
          EXPECT_EQ(gdb.Ask(Str("m%x,4", buffer)), HexWord(0xAB));
        } else {
          EXPECT_EQ(board.latch.value, 0xABu);
        }
        EXPECT_EQ(gdb.Ask(Str("z2,%x,4", address)), "OK");
        gdb.Send("c");
      }
      EXPECT_TRUE(board.Result().has_value());
    }
  }
}

} // namespace
} // namespace vb

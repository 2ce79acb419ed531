// The ARM engine running its test image: relocated loads, AAPCS calls and service traps, the bus,
// and every way a call can end early.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ArmEngine/ArmTestImage.h"
#include "Base/Bus.h"
#include "Base/Clock.h"
#include "Base/ServiceMap.h"
#include "Engines/Arm/ArmEngine.h"
#include "Engines/Arm/PeImage.h"

namespace vb {
namespace {

constexpr uint32_t kCounterInitial = 0x5A5A1234; // as the test image initialises its counter
constexpr uint32_t kDevice = 0x4A0F0000;         // the fixture's register block
constexpr uint32_t kUnclaimed = 0x4A0E0000;      // peripheral space no device claims

class TestHost final : public ServiceHost {
public:
  std::function<uint64_t(unsigned, ArgReader&)> serve = [](unsigned, ArgReader&) {
    return uint64_t{0};
  };
  std::vector<unsigned> served;
  uint64_t Serve(unsigned service, ArgReader& args) override {
    served.push_back(service);
    return serve(service, args);
  }
  bool ReturnsStatus(unsigned) const override { return true; }
  std::function<void()> takeInterrupt;
  void TakeInterrupt() override {
    if (takeInterrupt)
      takeInterrupt();
  }
  bool pending = false; // an interrupt asserted at the processor, taken or not
  bool InterruptPending() const override { return pending; }
};

// A data port: each read gives the next word, until it has none left and refuses the read.
class Port final : public Device {
public:
  uint32_t reads = 0, words = 0;
  std::function<void()> atRead30 = nullptr;
  uint32_t Read(uint32_t, unsigned) override {
    if (reads == words)
      throw BusFault("bus fault: the port has no word left");
    if (++reads == 30 && atRead30)
      atRead30();
    return 0x1000 + reads;
  }
  void Write(uint32_t, unsigned, uint32_t) override {}
};

// Four 32-bit registers; narrower reads see the addressed bytes, writes are 32-bit only.
class Registers final : public Device {
public:
  uint32_t reg[4] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
  uint32_t Read(uint32_t offset, unsigned) override { return reg[offset / 4] >> 8 * (offset % 4); }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    if (width != 4)
      throw BusFault("bus fault: test registers take 32-bit writes");
    reg[offset / 4] = value;
  }
};

class ArmEngineTest : public ::testing::Test {
public:
  ArmEngineTest() {
    bus_.Map("test registers", kDevice, 0x10, regs_);
    test::ScratchImage file(test::TestImageBytes(), "ArmTestImage");
    image_ = engine_->Load(file.files());
  }

  Addr Fn(const std::string& name, const LoadedImage* image = nullptr) {
    const LoadedImage& in = image ? *image : image_;
    auto it = in.symbols.find(name);
    if (it == in.symbols.end()) {
      ADD_FAILURE() << name << " is not in the map of " << in.name;
      return 0;
    }
    return it->second;
  }
  uint64_t Run(const std::string& name, std::initializer_list<Arg> args = {}) {
    return engine_->Call(Fn(name), args);
  }
  // The stop a call ends with, or nothing when it returned.
  std::optional<ImageStop> StopOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const ImageStop& stop) {
      return stop;
    }
    return std::nullopt;
  }
  // The image still works after whatever the test did to it.
  void ExpectHealthy() { EXPECT_EQ(Run("TestCallThroughTable", {W(1), W(7)}), 21u); }
  Addr Buffer() const { return arm::ArenaBase + 0x1000; }
  uint32_t Word(Addr at) { return engine_->ReadValue<uint32_t>(at); }
  Engine& engine() { return *engine_; }

protected:
  Bus bus_;
  TestHost host_;
  Registers regs_;
  std::unique_ptr<ArmEngine> engine_ = MakeArmEngine(bus_, host_);
  LoadedImage image_;
};

TEST_F(ArmEngineTest, LoadsEachImageAtAFreshBaseWithItsRelocationsApplied) {
  test::ScratchImage file(test::TestImageBytes(), "Second");
  const LoadedImage second = engine_->Load(file.files());
  EXPECT_GE(image_.base, arm::ImageBase);
  EXPECT_EQ(image_.base % 0x10000, 0u);
  EXPECT_EQ(second.base % 0x10000, 0u);
  EXPECT_GE(second.base, image_.base + image_.size);
  EXPECT_EQ(image_.entry, Fn("_ModuleEntryPoint") | 1);
  EXPECT_EQ(engine_->Call(image_.entry, {W(0x1234), W(0x5678)}), 0x1234u ^ 0x5678u);

  // A MOVW/MOVT-built address, one through a pointer table, and Thumb function pointers.
  const Addr first = Run("TestCounterAddress");
  const Addr other = engine_->Call(Fn("TestCounterAddress", &second), {});
  EXPECT_GE(first, image_.base);
  EXPECT_LT(first, image_.base + image_.size);
  EXPECT_EQ(other - second.base, first - image_.base);
  EXPECT_EQ(Word(first), kCounterInitial);
  EXPECT_EQ(Run("TestReadThroughTable"), kCounterInitial);
  EXPECT_EQ(Run("TestCallThroughTable", {W(0), W(7)}), 14u);
  EXPECT_EQ(Run("TestCallThroughTable", {W(1), W(7)}), 21u);
  for (const auto& [name, address] : image_.symbols)
    EXPECT_EQ(name.find("ReadAt"), std::string::npos) << "a file-local function is not for callers";

  // Each image has globals of its own.
  engine_->WriteValue<uint32_t>(other, 77);
  EXPECT_EQ(engine_->Call(Fn("TestReadThroughTable", &second), {}), 77u);
  EXPECT_EQ(Run("TestReadThroughTable"), kCounterInitial);
}

TEST_F(ArmEngineTest, LoadsEveryBuiltDeliverable) {
  unsigned loaded = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VB_IMAGE_DIR)) {
    // The debug twins are for debuggers: no loader takes them.
    if (entry.path().extension() != ".efi" || entry.path().stem().extension() == ".debug")
      continue;
    SCOPED_TRACE(entry.path().string());
    ImageFiles files;
    files.name = entry.path().stem().string();
    files.efi = entry.path();
    files.map = std::filesystem::path(entry.path()).replace_extension(".map");
    const PeLayout layout = LoadPe32(test::ReadBytes(files.efi), arm::ImageBase);
    EXPECT_GT(layout.relocationsApplied, 0u);
    const LoadedImage image = engine_->Load(files);
    EXPECT_EQ(image.size, layout.memory.size());
    ASSERT_TRUE(image.symbols.count("_ModuleEntryPoint"));
    EXPECT_EQ(image.entry, image.symbols.at("_ModuleEntryPoint") | 1);
    // What halt detection watches.
    EXPECT_TRUE(image.symbols.count("CpuDeadLoop"));
    ++loaded;
  }
  if (loaded == 0)
    GTEST_SKIP() << "no deliverable has been built";
}

TEST_F(ArmEngineTest, RefusesAnImageMarkedWithTheLinkersMachineType) {
  test::ScratchImage file(test::LinkedTestImage(), "Unpatched");
  try {
    engine_->Load(file.files());
    FAIL() << "an image marked 0x01C4 was loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("not an image for 32-bit ARM (machine 0x01C4)"),
              std::string::npos)
        << e.what();
  }
  ExpectHealthy();
}

TEST_F(ArmEngineTest, RefusesACorruptedRelocationType) {
  test::FileView view(test::TestImageBytes());
  const auto relocations = view.Relocations();
  ASSERT_FALSE(relocations.empty());
  const size_t entry = relocations.front().fileOffset;
  const uint16_t old = test::Peek<uint16_t>(view.bytes, entry);
  ASSERT_NE(old >> 12, 0) << "the first entry is a real relocation";
  test::Poke<uint16_t>(view.bytes, entry, static_cast<uint16_t>(0xA000 | (old & 0xFFF)));
  const std::vector<uint8_t>& bytes = view.bytes;
  test::ScratchImage file(bytes, "BadRelocation");
  try {
    engine_->Load(file.files());
    FAIL() << "an image with relocation type 10 was loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("unsupported base relocation type 10"), std::string::npos)
        << e.what();
  }
}

TEST_F(ArmEngineTest, ARefusedImageLeavesTheAddressSpaceAsItWas) {
  // Where a second image goes on an engine that never saw a refusal.
  Bus bus;
  TestHost host;
  auto fresh = MakeArmEngine(bus, host);
  test::ScratchImage first(test::TestImageBytes(), "First");
  fresh->Load(first.files());
  const Addr expectedBase = fresh->Load(first.files()).base;

  // Section alignment 0x200 is legal in a PE file, but a section that does not start on a page
  // cannot get permissions of its own.
  test::FileView view(test::TestImageBytes());
  test::Poke<uint32_t>(view.bytes, view.opt + 32, 0x200);
  view.MoveSection(view.sectionCount - 1u, 0x200);
  test::ScratchImage bad(view.bytes, "OffGranule");
  try {
    engine_->Load(bad.files());
    FAIL() << "an image with a section off the page granule was loaded";
  } catch (const ImageFormatError& e) {
    EXPECT_NE(std::string(e.what()).find("not aligned to the engine's mapping granule"),
              std::string::npos)
        << e.what();
  }
  test::ScratchImage good(test::TestImageBytes(), "AfterIt");
  const LoadedImage next = engine_->Load(good.files());
  EXPECT_EQ(next.base, expectedBase);
  EXPECT_EQ(engine_->Call(Fn("TestCallThroughTable", &next), {W(1), W(7)}), 21u);
  ExpectHealthy();
}

TEST_F(ArmEngineTest, PassesArgumentsAsAapcsPlacesThem) {
  // r0 buffer, r1 word, r2:r3 a 64-bit value, then the stack: a word, a 64-bit value at the next
  // 8-byte slot, a word.
  const uint64_t raw = Run("TestStoreWideMiddle", {W(Buffer()), W(0xA1), Q(0xB2B2B2B2C3C3C3C3),
                                                   W(0xD4), Q(0xE5E5E5E5F6F6F6F6), W(0x07)});
  const uint32_t expected[] = {0xA1, 0xC3C3C3C3, 0xB2B2B2B2, 0xD4, 0xF6F6F6F6, 0xE5E5E5E5, 0x07};
  for (unsigned i = 0; i < 7; ++i)
    EXPECT_EQ(Word(Buffer() + 4 * i), expected[i]) << "argument word " << i;
  EXPECT_EQ(raw, uint64_t{0xA1u ^ 0xFFFFFFFFu}) << "r0, zero-extended";

  // A 64-bit value after three words skips r3 and goes to the stack; so does everything after it.
  Run("TestStoreWideLate", {W(Buffer()), W(1), W(2), Q(0x3333333344444444), W(5)});
  const uint32_t late[] = {1, 2, 0x44444444, 0x33333333, 5};
  for (unsigned i = 0; i < 5; ++i)
    EXPECT_EQ(Word(Buffer() + 4 * i), late[i]) << "argument word " << i;

  // A 64-bit value after one word takes r2:r3, leaving r1 unused; the next word is stacked.
  Run("TestStoreWideSkip", {W(Buffer()), Q(0x7777777788888888), W(9)});
  const uint32_t skip[] = {0x88888888, 0x77777777, 9};
  for (unsigned i = 0; i < 3; ++i)
    EXPECT_EQ(Word(Buffer() + 4 * i), skip[i]) << "argument word " << i;
}

TEST_F(ArmEngineTest, WordsAndFunctionAddressesAreThirtyTwoBits) {
  EXPECT_THROW(engine_->Call(Fn("TestLoop") | 0x100000000ull, {W(1)}), std::logic_error);
  EXPECT_THROW(Run("TestStoreWideLate", {W(Buffer()), W(0x100000000ull), W(0), Q(0), W(0)}),
               std::logic_error);
  // A negative value written as 64 bits is its 32-bit pattern.
  Run("TestStoreWideLate", {W(Buffer()), W(static_cast<uint64_t>(-2)), W(0), Q(0), W(0)});
  EXPECT_EQ(Word(Buffer()), 0xFFFFFFFEu);
}

TEST_F(ArmEngineTest, ServiceTrapsReadArgumentsAsAapcsPlacesThem) {
  constexpr unsigned kLast = service::Count - 1;
  std::vector<uint64_t> seen;
  host_.serve = [&](unsigned service, ArgReader& args) -> uint64_t {
    seen.clear();
    if (service == 7) { // (UINT32, UINT64, UINT32, UINT64, UINT32)
      seen = {args.Word(), args.Quad(), args.Word(), args.Quad(), args.Word()};
      return 0x1000;
    }
    if (service == kLast) { // (UINT32, UINT32, UINT32, UINT64, UINT32)
      seen = {args.Word(), args.Word(), args.Word(), args.Quad(), args.Word()};
      return 0x2000;
    }
    if (service == 42)
      return 0x1122334455667788;
    ADD_FAILURE() << "unexpected service " << service;
    return 0;
  };
  EXPECT_EQ(Run("TestCallWideMiddle", {W(engine_->ServiceEntry(7)), W(0xA1), Q(0xB2B2B2B2C3C3C3C3),
                                       W(0xD4), Q(0xE5E5E5E5F6F6F6F6), W(0x07)}),
            0x1001u);
  EXPECT_EQ(seen, (std::vector<uint64_t>{0xA1, 0xB2B2B2B2C3C3C3C3, 0xD4, 0xE5E5E5E5F6F6F6F6, 7}));

  EXPECT_EQ(Run("TestCallWideLate",
                {W(engine_->ServiceEntry(kLast)), W(1), W(2), W(3), Q(0x4444444455555555), W(6)}),
            0x2001u);
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3, 0x4444444455555555, 6}));

  // A 64-bit result comes back in r0:r1.
  EXPECT_EQ(Run("TestCallWideResult", {W(engine_->ServiceEntry(42))}), 0x11223344u);
  EXPECT_EQ(host_.served, (std::vector<unsigned>{7, kLast, 42}));
}

TEST_F(ArmEngineTest, ServiceEntriesAreDistinctThumbAddresses) {
  std::set<Addr> entries;
  for (unsigned id = 0; id < service::Count; ++id) {
    const Addr entry = engine_->ServiceEntry(id);
    EXPECT_EQ(entry & 1, 1u);
    entries.insert(entry);
  }
  EXPECT_EQ(entries.size(), service::Count);
  EXPECT_THROW(engine_->ServiceEntry(service::Count), std::logic_error);
}

TEST_F(ArmEngineTest, ExceptionsFromTheCoreEndTheCallAndLeaveTheEngineUsable) {
  const Addr service = engine_->ServiceEntry(3);
  auto call = [&] { Run("TestCallWideMiddle", {W(service), W(0), Q(0), W(0), Q(0), W(0)}); };

  host_.serve = [](unsigned, ArgReader&) -> uint64_t { throw std::runtime_error("core refused"); };
  try {
    call();
    ADD_FAILURE() << "the core's exception was lost";
  } catch (const ImageStop&) {
    ADD_FAILURE() << "a core error became an image stop";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "core refused");
  }
  ExpectHealthy();

  host_.serve = [](unsigned, ArgReader&) -> uint64_t { throw BusFault("bus fault: test"); };
  auto stop = StopOf(call);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->kind, ImageStop::Kind::Fault);
  EXPECT_NE(std::string(stop->what()).find("bus fault: test"), std::string::npos);
  ExpectHealthy();

  host_.serve = [](unsigned, ArgReader&) -> uint64_t {
    throw ImageStop(ImageStop::Kind::Halted, "halted by the core");
  };
  stop = StopOf(call);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->kind, ImageStop::Kind::Halted);
  EXPECT_STREQ(stop->what(), "halted by the core");
  ExpectHealthy();
}

// A service that calls back into the images (a platform's code calling a firmware core's
// services) runs the callee nested, below the caller's stack, and the caller goes on with its
// registers as they were.
TEST_F(ArmEngineTest, ACallFromInsideAServiceRunsNestedAndTheCallerGoesOn) {
  const uint64_t direct = Run("TestReadThroughTable");
  unsigned nested = 0;
  host_.serve = [&](unsigned, ArgReader&) -> uint64_t {
    ++nested;
    return Run("TestReadThroughTable") << 32;
  };
  EXPECT_EQ(Run("TestCallWideResult", {W(engine_->ServiceEntry(1))}), direct);
  EXPECT_EQ(nested, 1u);
  ExpectHealthy();
}

TEST_F(ArmEngineTest, HaltInCpuDeadLoop) {
  auto stop = StopOf([&] { Run("TestHalt"); });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->kind, ImageStop::Kind::Halted);
  EXPECT_STREQ(stop->what(), "halted in CpuDeadLoop");
  ExpectHealthy();

  // Without a map the engine cannot know where CpuDeadLoop is: only the budget ends the spin.
  test::ScratchImage file(test::TestImageBytes(), "NoMap", false);
  const LoadedImage blind = engine_->Load(file.files());
  EXPECT_TRUE(blind.symbols.empty());
  engine_->SetBudget(100'000);
  stop = StopOf([&] { engine_->Call(blind.base + (Fn("TestHalt") - image_.base), {}); });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->kind, ImageStop::Kind::Budget);
}

TEST_F(ArmEngineTest, InstructionBudgetBoundsEachTopLevelCall) {
  engine_->SetBudget(50'000);
  auto stop = StopOf([&] { Run("TestSpin"); });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->kind, ImageStop::Kind::Budget);
  const std::string what = stop->what();
  EXPECT_EQ(what.rfind("instruction budget exhausted at PC 0x", 0), 0u) << what;
  EXPECT_NE(what.find("TestSpin"), std::string::npos) << what;

  // The budget is per call, not per engine: many short calls add up to far more.
  for (int i = 0; i < 20; ++i)
    ASSERT_FALSE(StopOf([&] { Run("TestLoop", {W(2000)}); }));
  stop = StopOf([&] { Run("TestLoop", {W(50'000)}); });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->kind, ImageStop::Kind::Budget);
  EXPECT_THROW(engine_->SetBudget(0), std::invalid_argument);
}

TEST_F(ArmEngineTest, RegisterAccessesReachTheBusWithTheirWidth) {
  bus_.ClearTrace();
  EXPECT_EQ(Run("TestRead32", {W(kDevice + 4)}), 0x55667788u);
  Run("TestWrite32", {W(kDevice + 8), W(0xCAFEF00D)});
  EXPECT_EQ(regs_.reg[2], 0xCAFEF00Du);
  EXPECT_EQ(Run("TestRead16", {W(kDevice + 2)}), 0x1122u);
  EXPECT_EQ(Run("TestRead8", {W(kDevice + 13)}), 0xFFu);
  const auto& t = bus_.Trace();
  ASSERT_EQ(t.size(), 4u);
  struct Seen {
    uint32_t address;
    unsigned width;
    Dir dir;
    uint32_t value;
  };
  const Seen expected[] = {{kDevice + 4, 4, Dir::Read, 0x55667788},
                           {kDevice + 8, 4, Dir::Write, 0xCAFEF00D},
                           {kDevice + 2, 2, Dir::Read, 0x1122},
                           {kDevice + 13, 1, Dir::Read, 0xFF}};
  for (unsigned i = 0; i < 4; ++i) {
    SCOPED_TRACE(Bus::Format(t[i]));
    EXPECT_EQ(t[i].address, expected[i].address);
    EXPECT_EQ(t[i].width, expected[i].width);
    EXPECT_EQ(t[i].dir, expected[i].dir);
    EXPECT_EQ(t[i].value, expected[i].value);
  }

  // Every top-level call gets a fresh bus access budget.
  bus_.ResetBudget(0);
  EXPECT_FALSE(StopOf([&] { Run("TestRead32", {W(kDevice)}); }));
}

struct Ending {
  const char* name;
  std::function<void(ArmEngineTest&)> call;
  ImageStop::Kind kind;
  std::vector<std::string> says;
};

class ArmEngineEndings : public ArmEngineTest {
public:
  void Check(const Ending& e) {
    SCOPED_TRACE(e.name);
    const uint32_t before[4] = {regs_.reg[0], regs_.reg[1], regs_.reg[2], regs_.reg[3]};
    bus_.ClearTrace();
    auto stop = StopOf([&] { e.call(*this); });
    ASSERT_TRUE(stop) << "the call returned";
    EXPECT_EQ(static_cast<int>(stop->kind), static_cast<int>(e.kind)) << stop->what();
    for (const auto& s : e.says)
      EXPECT_NE(std::string(stop->what()).find(s), std::string::npos)
          << "'" << stop->what() << "' lacks '" << s << "'";
    // Nothing reached the devices on the way out.
    EXPECT_TRUE(bus_.Trace().empty());
    for (unsigned i = 0; i < 4; ++i)
      EXPECT_EQ(regs_.reg[i], before[i]);
    ExpectHealthy();
  }
};

TEST_F(ArmEngineEndings, EachEndsTheCallWithTheProcessorsPositionAndReason) {
  using K = ImageStop::Kind;
  const std::vector<Ending> endings = {
      {"UnclaimedRegister",
       [](auto& t) { t.Run("TestRead32", {W(kUnclaimed)}); },
       K::Fault,
       {"bus fault", "no device", "0x4A0E0000", "TestRead32"}},
      {"NothingAfterABusFault",
       [](auto& t) {
         t.Run("TestWriteTwice", {W(kUnclaimed), W(kDevice), W(0xBAD)});
       },
       K::Fault,
       {"no device", "TestWriteTwice"}},
      {"MisalignedRegister",
       [](auto& t) { t.Run("TestRead32", {W(kDevice + 2)}); },
       K::Fault,
       {"misaligned 4-byte read at 0x4A0F0002", "TestRead32"}},
      {"MisalignedRegisterWrite",
       [](auto& t) {
         t.Run("TestWriteTwice", {W(kDevice + 1), W(kDevice), W(1)});
       },
       K::Fault,
       {"misaligned 4-byte write at 0x4A0F0001"}},
      {"MisalignedMemory",
       [](auto& t) { t.Run("TestRead16", {W(arm::ArenaBase + 1)}); },
       K::Fault,
       {"misaligned 2-byte read at 0x80000001"}},
      {"FaultInItBlock",
       [](auto& t) { t.Run("TestFaultInItBlock", {W(0)}); },
       K::Fault,
       {"read of unmapped memory at 0x00000000", "TestFaultInItBlock"}},
      {"InAFileLocalFunction",
       [](auto& t) {
         t.Run("TestCallThroughTable", {W(2), W(0)});
       },
       K::Fault,
       {"read of unmapped memory at 0x00000000", "ReadAt"}},
      {"NullPointer",
       [](auto& t) { t.Run("TestRead32", {W(0)}); },
       K::Fault,
       {"read of unmapped memory at 0x00000000", "TestRead32"}},
      {"WriteToCode",
       [](auto& t) {
         t.Run("TestWrite32", {W(t.Fn("TestTrap") & ~Addr{3}), W(0)});
       },
       K::Fault,
       {"write to read-only memory", "TestWrite32"}},
      {"RunData",
       [](auto& t) { t.engine().Call(t.Run("TestCounterAddress"), {}); },
       K::Fault,
       {"execution of non-executable memory"}},
      {"NullFunction",
       [](auto& t) { t.engine().Call(0, {}); },
       K::Fault,
       {"execution of unmapped memory at 0x00000000"}},
      {"UndefinedInstruction",
       [](auto& t) { t.Run("TestTrap"); },
       K::Fault,
       {"invalid instruction at PC", "TestTrap"}},
      {"FloatingPoint",
       [](auto& t) { t.Run("TestFloat"); },
       K::Fault,
       {"invalid instruction at PC", "TestFloat"}},
      {"WaitForInterrupt",
       [](auto& t) { t.Run("TestWaitForInterrupt"); },
       K::Halted,
       {"waiting for an interrupt", "TestWaitForInterrupt"}},
      {"Breakpoint",
       [](auto& t) { t.Run("TestBreakpoint"); },
       K::Halted,
       {"breakpoint", "TestBreakpoint"}},
  };
  for (const auto& e : endings)
    Check(e);
}

// WFI sleeps: board time runs from event to event until one raises an interrupt, which is taken
// before the instruction after it runs; with nothing left to raise one the call ends as halted,
// at the time of the last event.
TEST_F(ArmEngineTest, WaitForInterruptSleepsUntilAnInterruptIsRaised) {
  VirtualClock clock;
  bus_.SetClock(&clock, 250);
  std::vector<uint64_t> taken;
  host_.takeInterrupt = [&] { taken.push_back(clock.NowNs()); };
  ClockEvent quiet(clock, [] {});
  ClockEvent raise(clock, [&] { engine_->InterruptRaised(); });
  quiet.At(400'000);
  raise.At(1'000'000);
  EXPECT_FALSE(StopOf([&] { Run("TestWaitForInterrupt"); }));
  EXPECT_EQ(taken, std::vector<uint64_t>{1'000'000});
  EXPECT_EQ(clock.NowNs(), 1'000'000u);

  quiet.At(3'000'000);
  const auto stop = StopOf([&] { Run("TestWaitForInterrupt"); });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->kind, ImageStop::Kind::Halted);
  EXPECT_NE(std::string(stop->what()).find("waiting for an interrupt, which never comes, at"),
            std::string::npos)
      << stop->what();
  EXPECT_EQ(clock.NowNs(), 3'000'000u);
  EXPECT_EQ(taken.size(), 1u);
  ExpectHealthy();
  bus_.SetClock(nullptr, 0);
}

// With fast-forward, loops that move data are run by the engine itself once their path is
// shown: memory, results, instruction counts and the ways a run ends are those of the run through
// Unicorn.
// WFI with the interrupt masked at the processor: a pending one wakes it all the same, and it
// goes on after the WFI without taking it; at once when one is pending already, at the event
// that asserts one otherwise.
TEST_F(ArmEngineTest, WaitForInterruptWakesForAMaskedOneWithoutTakingIt) {
  VirtualClock clock;
  bus_.SetClock(&clock, 250);
  unsigned taken = 0;
  host_.takeInterrupt = [&] { ++taken; };
  host_.pending = true;
  EXPECT_FALSE(StopOf([&] { Run("TestWaitForInterrupt"); }));
  EXPECT_EQ(clock.NowNs(), 0u);

  host_.pending = false;
  ClockEvent quiet(clock, [] {});
  ClockEvent asserts(clock, [&] { host_.pending = true; });
  quiet.At(400'000);
  asserts.At(1'000'000);
  EXPECT_FALSE(StopOf([&] { Run("TestWaitForInterrupt"); }));
  EXPECT_EQ(clock.NowNs(), 1'000'000u);
  EXPECT_EQ(taken, 0u);
  ExpectHealthy();
  bus_.SetClock(nullptr, 0);
}

// A loop that reads a data port into memory, run by the engine with fast-forward: the same words
// in the same places, the same reads, and a refused read or an interrupt raised by a read where
// they were without it.
TEST_F(ArmEngineTest, RunsADataPortLoopAsUnicornWould) {
  Port port;
  bus_.Map("port", kUnclaimed, 0x10, port);
  struct Outcome {
    std::vector<uint8_t> memory;
    std::vector<uint32_t> reads; // the port's count: at the end, at the interrupt
    std::string stop;
    uint64_t leaped = 0;
  };
  const auto run = [&](bool fastForward, uint32_t words) {
    bus_.SetFastForward(fastForward);
    engine_->Write(Buffer(), std::vector<uint8_t>(0x1000, 0xEE));
    port.reads = 0;
    port.words = words;
    Outcome out;
    host_.takeInterrupt = [&] { out.reads.push_back(port.reads); };
    port.atRead30 = [&] { engine_->InterruptRaised(); };
    const uint64_t leaped = engine_->FastForwardedInstructions();
    const auto stop = StopOf([&] { Run("TestReadPort", {W(Buffer()), W(kUnclaimed), W(200)}); });
    out.stop = stop ? stop->what() : "returned";
    if (stop)
      for (const StackFrame& frame : stop->backtrace)
        out.stop += " <- " + std::to_string(frame.address);
    out.leaped = engine_->FastForwardedInstructions() - leaped;
    out.reads.push_back(port.reads);
    out.memory.resize(0x1000);
    engine_->Read(Buffer(), out.memory);
    return out;
  };
  for (uint32_t words : {200u, 150u}) {
    SCOPED_TRACE(words);
    const Outcome slow = run(false, words), fast = run(true, words);
    EXPECT_EQ(fast.memory, slow.memory);
    EXPECT_EQ(fast.reads, slow.reads);
    EXPECT_EQ(fast.stop, slow.stop);
    EXPECT_EQ(slow.reads, (std::vector<uint32_t>{30, words}));
    EXPECT_EQ(slow.leaped, 0u);
    EXPECT_GT(fast.leaped, 0u) << "the loop was run by the engine";
  }
  ExpectHealthy();
}

TEST_F(ArmEngineTest, RunsLoopsThatMoveDataAsUnicornWould) {
  engine_->SetCounting(true);
  struct Outcome {
    std::vector<uint8_t> memory;
    uint64_t value = 0, instructions = 0, leaped = 0;
    std::string stops;
  };
  const auto run = [&](bool fastForward) {
    bus_.SetFastForward(fastForward);
    std::vector<uint8_t> bytes(0x6000);
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<uint8_t>(i * 13 + 5);
    engine_->Write(Buffer(), bytes);
    Outcome out;
    // The same loop on the stack first, where the engine leaves its data to Unicorn: it is
    // taken at once all the same where its data is the engine's.
    for (int i = 0; i < 4; ++i)
      Run("TestFill16", {W(arm::StackTop - 0x8000), W(200), W(3)});
    const uint64_t instructions = engine_->InstructionCount();
    const uint64_t leaped = engine_->FastForwardedInstructions();
    Run("TestFill16", {W(Buffer() + 0x2000), W(1000), W(0xBEEF)});
    out.value = Run("TestConvert", {W(Buffer() + 0x4000), W(Buffer()), W(1000)});
    out.instructions = engine_->InstructionCount() - instructions;
    out.leaped = engine_->FastForwardedInstructions() - leaped;
    out.memory.resize(bytes.size());
    engine_->Read(Buffer(), out.memory);
    // A misaligned fill faults where it did; a budget ends the call where it did.
    for (const auto& stop : {StopOf([&] {
                               Run("TestFill16", {W(Buffer() + 0x2001), W(100), W(1)});
                             }),
                             StopOf([&] {
                               engine_->SetBudget(1500);
                               Run("TestFill16", {W(Buffer() + 0x2000), W(1000), W(2)});
                             })})
      out.stops += stop ? std::string(stop->what()) + "\n" : "returned\n";
    engine_->SetBudget(arm::DefaultInstructionBudget);
    return out;
  };
  const Outcome slow = run(false), fast = run(true);
  EXPECT_EQ(fast.memory, slow.memory);
  EXPECT_EQ(fast.value, slow.value);
  EXPECT_EQ(fast.instructions, slow.instructions);
  EXPECT_EQ(fast.stops, slow.stops);
  EXPECT_NE(slow.stops.find("misaligned"), std::string::npos) << slow.stops;
  EXPECT_NE(slow.stops.find("budget"), std::string::npos) << slow.stops;
  EXPECT_EQ(slow.leaped, 0u);
  EXPECT_GT(fast.leaped, fast.instructions * 9 / 10) << "the loops were run by the engine";
  ExpectHealthy();
}

TEST_F(ArmEngineTest, ReadsAndWritesTargetMemory) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  engine_->Write(arm::ArenaBase + 0x7FFFFFB, bytes);
  EXPECT_EQ(engine_->Arena().size(), arm::ArenaSize);
  EXPECT_EQ(engine_->ArenaBase(), arm::ArenaBase);
  EXPECT_EQ(engine_->Arena()[0x7FFFFFB], 1);
  EXPECT_EQ(engine_->Arena()[0x7FFFFFF], 5);
  // What the image reads is the same memory.
  engine_->Arena()[0x2000] = 0x78;
  engine_->Arena()[0x2001] = 0x56;
  EXPECT_EQ(Run("TestRead16", {W(arm::ArenaBase + 0x2000)}), 0x5678u);

  engine_->WriteValue<uint32_t>(arm::StackTop - 4, 0x600DF00D);
  EXPECT_EQ(Word(arm::StackTop - 4), 0x600DF00Du);
  const Addr counter = Run("TestCounterAddress");
  engine_->WriteValue<uint32_t>(counter, 99);
  EXPECT_EQ(Run("TestReadThroughTable"), 99u);

  for (Addr bad : {Addr{0}, Addr{0x20000000}, Addr{kDevice},
                   Addr{arm::ArenaBase + arm::ArenaSize - 2}, Addr{0x100000000ull}}) {
    auto stop = StopOf([&] { Word(bad); });
    ASSERT_TRUE(stop) << std::hex << bad;
    EXPECT_EQ(stop->kind, ImageStop::Kind::Fault);
  }
}

TEST_F(ArmEngineTest, CountsImageInstructionsOnlyWhenAsked) {
  Run("TestLoop", {W(10)}); // its code is translated before counting starts
  EXPECT_EQ(engine_->InstructionCount(), 0u);
  engine_->SetCounting(true);
  std::vector<uint64_t> counts;
  for (uint32_t n : {100u, 200u, 300u}) {
    const uint64_t before = engine_->InstructionCount();
    Run("TestLoop", {W(n)});
    counts.push_back(engine_->InstructionCount() - before);
  }
  // A fixed cost plus a fixed cost per iteration.
  const uint64_t per100 = counts[1] - counts[0];
  EXPECT_GT(per100, 100u);
  EXPECT_EQ(per100 % 100, 0u);
  EXPECT_EQ(counts[2] - counts[1], per100);
  EXPECT_GT(counts[0], per100);

  engine_->SetCounting(false);
  const uint64_t stopped = engine_->InstructionCount();
  Run("TestLoop", {W(100)});
  EXPECT_EQ(engine_->InstructionCount(), stopped);
}

} // namespace
} // namespace vb

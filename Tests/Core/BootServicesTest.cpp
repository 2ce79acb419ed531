// Boot-service semantics the images rely on: the handle database, pool and pages with failure
// injection, task priority levels, Stall and the memory helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "Core/CoreFixture.h"

namespace vb::test {
namespace {

// Two GUIDs with nothing installed under them when a test starts, so a lookup of either finds only
// what that test installed itself.
const Guid kA = Guid::From(0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8});
const Guid kB = Guid::From(0x44444444, 0x5555, 0x6666, {8, 7, 6, 5, 4, 3, 2, 1});

using BootServices = CoreFixture;

// The service takes GUID and interface pairs ended by a zero argument, and reads and writes the
// handle through a pointer to a variable. A zero in that variable asks for a new handle, which is
// written back.
TEST_P(BootServices, InstallMultipleWithANullHandleVariableMakesANewHandle) {
  // The core already holds handles of its own, so the test compares against this count rather than
  // expecting an absolute number. Two protocols in one call must add one handle, not two.
  const size_t before = core.Handles().size();
  const Addr handle = Variable(0);
  ASSERT_EQ(InstallMultiple(handle, {W(GuidAt(kA)), W(0x1234), W(GuidAt(kB)), W(0x5678), W(0)}),
            status::Success);
  const Addr made = ReadPtr(handle);
  ASSERT_NE(made, 0u);
  ASSERT_EQ(core.Handles().size(), before + 1);
  const HandleEntry* entry = core.FindHandle(made);
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry->protocols.size(), 2u);
  EXPECT_EQ(entry->protocols[0].guid, kA);
  EXPECT_EQ(entry->protocols[0].interface, 0x1234u);
  EXPECT_EQ(entry->protocols[1].guid, kB);

  // A second call with a fresh null variable makes another handle; LocateProtocol keeps giving
  // the interface installed first.
  const Addr other = Variable(0);
  ASSERT_EQ(InstallMultiple(other, {W(GuidAt(kA)), W(0x9999), W(0)}), status::Success);
  EXPECT_NE(ReadPtr(other), made);
  const Addr out = Variable(0);
  EXPECT_EQ(Locate(kA, out), status::Success);
  EXPECT_EQ(ReadPtr(out), 0x1234u);
  EXPECT_EQ(core.HandlesWith(kA).size(), 2u);
}

// An existing handle in the variable is extended in place: the variable keeps its value and the
// handle goes from one protocol to two.
TEST_P(BootServices, InstallOnAnExistingHandleAddsToIt) {
  Addr handle = 0;
  ASSERT_EQ(core.Install(handle, kA, 0x10, "test"), status::Success);
  const Addr var = Variable(handle);
  ASSERT_EQ(InstallMultiple(var, {W(GuidAt(kB)), W(0x20), W(0)}), status::Success);
  EXPECT_EQ(ReadPtr(var), handle);
  ASSERT_EQ(core.FindHandle(handle)->protocols.size(), 2u);

  // HandleProtocol finds each on that handle only.
  const Addr out = Variable(0xDEAD);
  EXPECT_EQ(
      engine.ServiceStatus(Boot(BootService::HandleProtocol), {W(handle), W(GuidAt(kB)), W(out)}),
      status::Success);
  EXPECT_EQ(ReadPtr(out), 0x20u);
  // This handle carries only kA, so asking it for kB must fail even though another handle has kB.
  Addr bare = 0;
  core.Install(bare, kA, 0x30, "test");
  EXPECT_EQ(
      engine.ServiceStatus(Boot(BootService::HandleProtocol), {W(bare), W(GuidAt(kB)), W(out)}),
      status::Unsupported);
  // The variable still held 0x20 from the successful call, so a zero here shows that the failing
  // call cleared it.
  EXPECT_EQ(ReadPtr(out), 0u);
}

// An installation is all or nothing. Each case is refused for a different reason, and afterwards
// the handle count, the existing handle's protocols and the caller's variable must be as they
// were.
TEST_P(BootServices, RefusedInstallationsInstallNothing) {
  Addr handle = 0;
  ASSERT_EQ(core.Install(handle, kA, 0x10, "test"), status::Success);
  struct Case {
    const char* what;
    Addr handleValue;
    bool nullVariable;
    std::vector<Guid> guids;
  };
  // In the first case kB comes before the duplicate kA and would be acceptable alone. It catches
  // an implementation that installs pairs as it walks the list and stops at the first bad one.
  const Case cases[] = {
      {"a GUID already on the handle, after a new one", handle, false, {kB, kA}},
      {"the same GUID twice in one list", 0, false, {kB, kB}},
      {"a handle the core never made", 0x4321, false, {kB}},
      {"no handle variable", 0, true, {kB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t handles = core.Handles().size();
    // Address 0 stands for a missing handle variable, which differs from a variable that holds 0:
    // the latter asks for a new handle.
    const Addr var = c.nullVariable ? 0 : Variable(c.handleValue);
    std::vector<Arg> args{W(var)};
    for (const Guid& g : c.guids) {
      args.push_back(W(GuidAt(g)));
      args.push_back(W(0x77));
    }
    args.push_back(W(0));
    EXPECT_EQ(engine.CanonicalStatus(engine.Call(
                  engine.ServiceEntry(Boot(BootService::InstallMultipleProtocolInterfaces)), args)),
              status::InvalidParameter);
    EXPECT_EQ(core.Handles().size(), handles);
    EXPECT_EQ(core.FindHandle(handle)->protocols.size(), 1u);
    // Every case lists kB, so finding it anywhere would mean that part of a refused list was
    // installed.
    EXPECT_FALSE(core.Locate(kB));
    if (var) {
      EXPECT_EQ(ReadPtr(var), c.handleValue);
    }
  }
  // InstallProtocolInterface refuses the same way.
  const Addr var = Variable(handle);
  EXPECT_EQ(engine.ServiceStatus(Boot(BootService::InstallProtocolInterface),
                                 {W(var), W(GuidAt(kA)), W(0), W(0x99)}),
            status::InvalidParameter);
  EXPECT_EQ(core.FindHandle(handle)->protocols.size(), 1u);
}

// The arguments are the handle variable, the GUID, the interface type and the interface. Type 0 is
// the native one; the second call passes 1 and must leave its variable null.
TEST_P(BootServices, InstallProtocolInterfaceMakesAHandleWhenTheVariableIsNull) {
  const Addr var = Variable(0);
  ASSERT_EQ(engine.ServiceStatus(Boot(BootService::InstallProtocolInterface),
                                 {W(var), W(GuidAt(kA)), W(0), W(0x55)}),
            status::Success);
  ASSERT_NE(ReadPtr(var), 0u);
  EXPECT_EQ(core.HandlesWith(kA), std::vector<Addr>{ReadPtr(var)});
  // Only native interfaces exist.
  const Addr other = Variable(0);
  EXPECT_EQ(engine.ServiceStatus(Boot(BootService::InstallProtocolInterface),
                                 {W(other), W(GuidAt(kB)), W(1), W(0x55)}),
            status::InvalidParameter);
  EXPECT_EQ(ReadPtr(other), 0u);
}

TEST_P(BootServices, LocateProtocolFailsForMissingAndInjectedProtocols) {
  // Starting from a non-zero value makes the null written on failure visible; a variable that
  // began at 0 would prove nothing.
  const Addr out = Variable(0xBEEF);
  EXPECT_EQ(Locate(kA, out), status::NotFound);
  EXPECT_EQ(ReadPtr(out), 0u);

  engine.WritePointer(out, 0xBEEF);
  // The injected failure is keyed by GUID, so the interrupt protocol must still be found while
  // this one is reported missing.
  core.faults().locateFails.insert(guids::CpuArch);
  EXPECT_EQ(Locate(guids::CpuArch, out), status::NotFound);
  EXPECT_EQ(ReadPtr(out), 0u);
  EXPECT_EQ(Locate(guids::HardwareInterrupt, out), status::Success);
  EXPECT_EQ(ReadPtr(out), core.InterruptProtocol());

  // Both pointers are required: first the result variable is missing, then the GUID.
  EXPECT_EQ(engine.ServiceStatus(Boot(BootService::LocateProtocol), {W(GuidAt(kA)), W(0), W(0)}),
            status::InvalidParameter);
  EXPECT_EQ(engine.ServiceStatus(Boot(BootService::LocateProtocol), {W(0), W(0), W(out)}),
            status::InvalidParameter);
}

TEST_P(BootServices, PoolIsTrackedAndFailsWhereTold) {
  const Addr out = Variable(0);
  ASSERT_EQ(AllocatePool(100, out), status::Success);
  const Addr first = ReadPtr(out);
  EXPECT_EQ(first % 8, 0u);
  ASSERT_TRUE(core.Pool().count(first));
  EXPECT_EQ(core.Pool().at(first).size, 100u);
  // Type 4 is EfiBootServicesData in the UEFI memory types.
  EXPECT_EQ(core.Pool().at(first).memoryType, 4u);

  // The second call from now fails and leaves the caller's variable alone.
  core.faults().failPoolAt = 2;
  // Each variable starts with its own marker. With the fault set to 2, a succeeds, b fails and
  // keeps 0x2222, and c succeeds because the fault has been used up.
  const Addr a = Variable(0x1111), b = Variable(0x2222), c = Variable(0x3333);
  EXPECT_EQ(AllocatePool(16, a), status::Success);
  EXPECT_EQ(AllocatePool(16, b), status::OutOfResources);
  EXPECT_EQ(ReadPtr(b), 0x2222u);
  EXPECT_EQ(AllocatePool(16, c), status::Success);
  EXPECT_FALSE(core.faults().failPoolAt.Armed()) << "it struck once and is spent";

  // Unlike the counted fault, this one stays on until it is cleared, hence two failures in a row.
  core.faults().failAllPool = true;
  EXPECT_EQ(AllocatePool(16, b), status::OutOfResources);
  EXPECT_EQ(AllocatePool(16, b), status::OutOfResources);
  EXPECT_EQ(ReadPtr(b), 0x2222u);
  core.faults().failAllPool = false;

  // Live blocks never overlap.
  Addr end = 0;
  // The check relies on Pool() being walked in ascending address order: each block must start at
  // or after the end of the one before it.
  for (const auto& [at, block] : core.Pool()) {
    EXPECT_GE(at, end);
    end = at + block.size;
  }
  // The live blocks are first, a and c. The three failed calls add neither a block nor an
  // allocation to the count.
  EXPECT_EQ(core.Pool().size(), 3u);
  EXPECT_EQ(core.PoolAllocations(), 3u);

  EXPECT_EQ(FreePool(first), status::Success);
  EXPECT_FALSE(core.Pool().count(first));
  EXPECT_EQ(core.PoolFrees(), 1u);
  EXPECT_TRUE(core.Defects().empty());

  // Bad arguments are refused before anything is counted.
  EXPECT_EQ(AllocatePool(16, 0), status::InvalidParameter);
  EXPECT_EQ(AllocatePool(16, b, MemoryType::ConventionalMemory), status::InvalidParameter);
  // 2 TiB is refused for its size alone, as no fault is armed by now.
  EXPECT_EQ(AllocatePool(uint64_t{1} << 41, b), status::OutOfResources);
}

// An address inside a live block and a second free of the same block are both refused and each
// recorded as a defect. Only the one valid free is counted.
TEST_P(BootServices, FreeingWhatWasNotAllocatedIsAVisibleDefect) {
  const Addr out = Variable(0);
  ASSERT_EQ(AllocatePool(32, out), status::Success);
  const Addr block = ReadPtr(out);
  EXPECT_EQ(FreePool(block + 8), status::InvalidParameter);
  EXPECT_EQ(FreePool(block), status::Success);
  EXPECT_EQ(FreePool(block), status::InvalidParameter); // twice
  ASSERT_EQ(core.Defects().size(), 2u);
  EXPECT_NE(core.Defects()[0].find("FreePool"), std::string::npos);
  EXPECT_EQ(core.PoolFrees(), 1u);
}

TEST_P(BootServices, AWritePastAPoolBlockShowsWhenItIsFreed) {
  const Addr out = Variable(0);
  ASSERT_EQ(AllocatePool(10, out), status::Success);
  const Addr block = ReadPtr(out);
  const std::vector<uint8_t> fits(10, 0x42);
  engine.Write(block, fits);
  EXPECT_EQ(core.CheckPool(), 0u);
  // Offset 10 is the first byte beyond the 10 requested. The check must go by the requested size,
  // since a size rounded up to the 8-byte alignment would let this write pass unnoticed.
  engine.WriteValue<uint8_t>(block + 10, 0x42); // one byte too far
  EXPECT_EQ(core.CheckPool(), 1u);
  // The damaged block is still freed successfully; the overrun is reported through the defect
  // list, not through the status the image sees.
  EXPECT_EQ(FreePool(block), status::Success);
  ASSERT_EQ(core.Defects().size(), 2u);
  EXPECT_NE(core.Defects()[1].find("written past its end"), std::string::npos);
}

TEST_P(BootServices, PagesAreAlignedLoggedAndFreedOnlyExactly) {
  const Addr out = Variable(0);
  engine.WriteValue<uint64_t>(out, 0);
  ASSERT_EQ(AllocatePages(1280, out), status::Success);
  const Addr fb = engine.ReadValue<uint64_t>(out); // EFI_PHYSICAL_ADDRESS is 64 bits
  EXPECT_EQ(fb % 4096, 0u);
  ASSERT_EQ(AllocatePages(3, out), status::Success);
  const Addr small = engine.ReadValue<uint64_t>(out);
  EXPECT_EQ(small % 4096, 0u);
  // The order of the two ranges in memory is left open: the small one may lie above or below the
  // large one, as long as they don't overlap.
  EXPECT_TRUE(small >= fb + 1280 * 4096 || small + 3 * 4096 <= fb);

  // A free must name both the start and the page count of an allocation. One page short, or
  // starting one page in, finds nothing and leaves the allocation whole, so the exact free that
  // follows succeeds.
  EXPECT_EQ(FreePages(fb, 1279), status::NotFound);
  EXPECT_EQ(FreePages(fb + 4096, 1279), status::NotFound);
  EXPECT_EQ(FreePages(fb, 1280), status::Success);
  EXPECT_EQ(FreePages(fb, 1280), status::NotFound);

  core.faults().failPagesAt = 1;
  engine.WriteValue<uint64_t>(out, 0x77);
  EXPECT_EQ(AllocatePages(1, out), status::OutOfResources);
  EXPECT_EQ(engine.ReadValue<uint64_t>(out), 0x77u);
  // The single injected failure was used up by the call before, so these refusals come from the
  // allocation type and the size themselves.
  EXPECT_EQ(AllocatePages(1, out, AllocateType::MaxAddress), status::Unsupported);
  EXPECT_EQ(AllocatePages(1, out, AllocateType::MaxAllocateType), status::InvalidParameter);
  EXPECT_EQ(AllocatePages(uint64_t{1} << 40, out), status::OutOfResources);

  const auto& log = core.PagesLog();
  // Refused calls are logged too: two allocations, four frees and four failed allocations make
  // ten. Index 2 is the short free, 4 the exact one and 6 the injected failure.
  ASSERT_EQ(log.size(), 10u);
  EXPECT_TRUE(log[0].allocate);
  EXPECT_EQ(log[0].address, fb);
  EXPECT_EQ(log[0].pages, 1280u);
  EXPECT_EQ(log[0].status, status::Success);
  EXPECT_FALSE(log[2].allocate);
  EXPECT_EQ(log[2].status, status::NotFound);
  EXPECT_EQ(log[4].status, status::Success);
  EXPECT_EQ(log[6].status, status::OutOfResources);
  // Only the three-page allocation is still live.
  EXPECT_EQ(core.Pages().size(), 1u);
  // Pages are not pool.
  EXPECT_TRUE(core.Pool().empty());
}

TEST_P(BootServices, RaiseAndRestoreTplFollowTheRules) {
  EXPECT_EQ(core.Tpl(), 4u);
  // Raising returns the level that was in force before, which the caller needs for the matching
  // restore.
  EXPECT_EQ(RaiseTpl(16), 4u);
  EXPECT_EQ(RaiseTpl(31), 16u);
  EXPECT_EQ(RaiseTpl(31), 31u); // the same level is allowed
  RestoreTpl(16);
  RestoreTpl(4);
  EXPECT_EQ(core.Tpl(), 4u);
  // A raise to the level already in force is logged as well, as {31, 31}.
  const std::vector<std::pair<int, int>> expected = {
      {4, 16}, {16, 31}, {31, 31}, {31, 16}, {16, 4}};
  std::vector<std::pair<int, int>> log;
  for (const auto& c : core.TplLog())
    log.emplace_back(c.from, c.to);
  EXPECT_EQ(log, expected);

  struct Case {
    const char* what;
    unsigned service;
    uint64_t level;
    const char* message;
  };
  // The cases start from level 16, so that there is room for a wrong move in either direction.
  RaiseTpl(16);
  const Case faults[] = {
      {"raise below the current level", BootService::RaiseTpl, 8,
       "image raised the task priority level from 16 to the lower level 8"},
      {"raise above TPL_HIGH_LEVEL", BootService::RaiseTpl, 32,
       "image raised the task priority level to 32, above TPL_HIGH_LEVEL"},
      {"restore above the current level", BootService::RestoreTpl, 31,
       "image restored the task priority level from 16 to the higher level 31"},
  };
  for (const auto& c : faults) {
    SCOPED_TRACE(c.what);
    try {
      engine.Service(Boot(c.service), {W(c.level)});
      // Reached only if the service returns. A broken level rule must stop the image with an
      // exception instead of handing back a status.
      ADD_FAILURE() << "accepted";
    } catch (const ImageStop& stop) {
      EXPECT_EQ(stop.kind, ImageStop::Kind::Fault);
      EXPECT_STREQ(stop.what(), c.message);
    }
    // A refused change leaves the level alone, which also lets the next case start from 16 again.
    EXPECT_EQ(core.Tpl(), 16u);
  }
}

// A register block whose every access shows in the trace.
class Scratchpad final : public Device {
public:
  uint32_t Read(uint32_t, unsigned) override { return 0; }
  void Write(uint32_t, unsigned, uint32_t) override {}
};

TEST_P(BootServices, TheBusTraceCarriesTheCurrentLevel) {
  Scratchpad pad;
  bus.Map("pad", 0x48000000, 0x100, pad);
  bus.Write(0x48000000, 4, 1);
  RaiseTpl(31);
  bus.Read(0x48000004, 4);
  RestoreTpl(4);
  ASSERT_EQ(bus.Trace().size(), 2u);
  // Each entry keeps the level at the time of its access: the level is back at 4 when the trace is
  // read, yet the second entry says 31.
  EXPECT_EQ(bus.Trace()[0].tpl, 4u);
  EXPECT_EQ(bus.Trace()[1].tpl, 31u);
}

// A model with an event every 200 us of board time, which notes when each one ran.
class Watcher final : public TimedDevice {
public:
  explicit Watcher(const VirtualClock& clock) : clock_(clock) {}
  // The due time is absolute board time, not a delay from the time passed in.
  uint64_t NextEventNs(uint64_t) const override { return next_; }
  void AdvanceTo(uint64_t now) override {
    // Keeping both times lets the test show that the clock already stands at the event's own time
    // when the model runs, not at the end of the stall.
    seen.push_back({now, clock_.NowNs()});
    // The due time has to move on here, or the same event would stay due. Stepping from the
    // previous due time keeps the 200 us grid.
    next_ += 200'000;
  }
  std::vector<std::pair<uint64_t, uint64_t>> seen; // the time given, the clock's time
private:
  const VirtualClock& clock_;
  uint64_t next_ = 200'000;
};

// Stall takes microseconds. 500 us passes the events at 200 and 400 us, then 1 and 0 bring the
// clock to 501 us with nothing more due. The final 99 lands exactly on 600 us, and an event due at
// the very end of a stall still runs.
TEST_P(BootServices, StallMovesBoardTimeAndRunsWhatFallsDueOnTheWay) {
  Watcher watcher(clock);
  clock.Attach(watcher);
  EXPECT_EQ(engine.ServiceStatus(Boot(BootService::Stall), {W(500)}), status::Success);
  EXPECT_EQ(engine.ServiceStatus(Boot(BootService::Stall), {W(1)}), status::Success);
  EXPECT_EQ(engine.ServiceStatus(Boot(BootService::Stall), {W(0)}), status::Success);
  EXPECT_EQ(clock.NowNs(), 501'000u);
  EXPECT_EQ(core.Stalls(), (std::vector<uint64_t>{500, 1, 0}));
  using Seen = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(watcher.seen, (Seen{{200'000, 200'000}, {400'000, 400'000}}));
  EXPECT_EQ(engine.ServiceStatus(Boot(BootService::Stall), {W(99)}), status::Success);
  EXPECT_EQ(watcher.seen.back(), std::make_pair(uint64_t{600'000}, uint64_t{600'000}));
}

TEST_P(BootServices, CopyMemHandlesOverlapAndSetMemFills) {
  const Addr buf = engine.ImageVariable(16);
  const std::vector<uint8_t> start = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  engine.Write(buf, start);
  // The destination starts two bytes into the source. A plain ascending byte copy would read bytes
  // it had just overwritten and repeat 0, 1 throughout; the right result has 0 to 7 at offsets 2
  // to 9.
  engine.Service(Boot(BootService::CopyMem), {W(buf + 2), W(buf), W(8)}); // forward overlap
  std::vector<uint8_t> got(16);
  engine.Read(buf, got);
  EXPECT_EQ(got, (std::vector<uint8_t>{0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15}));
  engine.Service(Boot(BootService::SetMem),
                 {W(buf + 12), W(4), W(0x1AB)}); // only the low byte counts
  engine.Read(buf, got);
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 12, got.end()),
            (std::vector<uint8_t>{0xAB, 0xAB, 0xAB, 0xAB}));
  // The byte just before the filled range must be untouched.
  EXPECT_EQ(got[11], 11u);
}

TEST_P(BootServices, ScratchMemoryIsZeroedAndApartFromThePool) {
  const Addr a = core.AllocateScratch(64);
  // Filled with 0xFF so that the zeros found afterwards must have come from the scratch block.
  std::vector<uint8_t> bytes(64, 0xFF);
  engine.Read(a, bytes);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(core.Pool().empty());
  core.FreeScratch(a);
  // A second free throws in the test itself, where a bad FreePool by the image gets a status and a
  // defect.
  EXPECT_THROW(core.FreeScratch(a), std::logic_error);
}

// The TEST_P bodies above run only through an instantiation of their suite, which this line
// supplies.
INSTANTIATE_BOTH_POINTER_SIZES(BootServices);

} // namespace
} // namespace vb::test

// The Gpio image on both engines: what its load does to the hardware, where it installs the
// protocol, and each protocol operation as the register trace and the pins show it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Base/Util.h"
#include "Common/BoardTest.h"
#include "Common/ConsoleUart.h"
#include "Common/Interfaces.h"
#include "Soc/ClockControl.h"
#include "Soc/ControlModule.h"
#include "Soc/GpioBanks.h"
#include "Soc/Uart.h"

namespace vb {
namespace {

using test::GpioMember;
using test::GpioMode;
using test::GpioPull;

constexpr uint32_t kOutputEnable = 0x34, kDataIn = 0x38, kClearDataOut = 0x90, kSetDataOut = 0x94;
constexpr uint32_t kSuccess = status::Success, kUnsupported = status::Unsupported,
                   kInvalidParameter = status::InvalidParameter;

uint32_t BankBase(unsigned bank) {
  return GpioBanks::Bases.at(bank - 1);
}
uint32_t PinId(uint32_t bank, uint32_t pin) {
  return (bank << 16) | pin;
}

std::string Access32(Dir dir, uint32_t address, uint32_t value) {
  return Str("%s32 0x%08X = 0x%08X  tpl 4", dir == Dir::Read ? "R" : "W", address, value);
}

class Gpio : public BoardTest {
protected:
  // Loads the image and returns its protocol table.
  Addr LoadGpio() {
    image_ = board().Load("Gpio");
    return Protocol(guids::EmbeddedGpio);
  }
  size_t Mark() { return board().bus().Trace().size(); }
  // Every access to the GPIO banks since `from`.
  std::vector<std::string> GpioTrace(size_t from) {
    std::vector<std::string> out;
    const auto& trace = board().bus().Trace();
    for (size_t i = from; i < trace.size(); ++i)
      for (uint32_t base : GpioBanks::Bases)
        if (trace[i].address - base < GpioBank::Size)
          out.push_back(Bus::Format(trace[i]));
    return out;
  }
  uint32_t Set(Addr gpio, uint32_t pin, uint32_t mode) {
    return CallStatus(gpio, GpioMember::Set, {W(0), W(pin), W(mode)});
  }
  ImageResult image_;
};

TEST_P(Gpio, EntryInstallsTheProtocolOnItsOwnImageHandleOnly) {
  const size_t handlesBefore = core().Handles().size();
  const Addr gpio = LoadGpio();
  EXPECT_EQ(image_.status, kSuccess);
  EXPECT_NE(gpio, 0u);
  EXPECT_EQ(core().HandlesWith(guids::EmbeddedGpio), std::vector<Addr>{image_.imageHandle});
  // The image handle is the only new handle, and it carries nothing else of the driver's.
  EXPECT_EQ(core().Handles().size(), handlesBefore + 1);
  for (const HandleEntry& entry : core().Handles()) {
    if (entry.handle != image_.imageHandle)
      continue;
    std::vector<Guid> protocols;
    for (const ProtocolEntry& p : entry.protocols)
      protocols.push_back(p.guid);
    EXPECT_EQ(protocols, (std::vector<Guid>{guids::LoadedImage, guids::EmbeddedGpio}));
  }
  // The table's four members are functions of the image; the entry prints nothing.
  for (unsigned slot = 0; slot < GpioMember::Count; ++slot)
    EXPECT_NE(engine().ReadPointer(gpio + slot * engine().PointerSize()), 0u) << slot;
  EXPECT_EQ(board().Console(), "");
}

// At load the debug library's constructor programs the console, and nothing else is touched.
TEST_P(Gpio, LoadProgramsTheConsoleUartInTheExactOrder) {
  const uint32_t pad = board().control().Get(ControlModule::UART3_PADS);
  const uint32_t clock = board().clockControl().Get(ClockControl::L4PER_UART3_CLKCTRL);
  LoadGpio();
  using U = test::ConsoleUart;
  const std::vector<std::string> expected = {
      Access32(Dir::Read, U::Pad, pad),
      Access32(Dir::Write, U::Pad, pad & ~U::PadMuxModes),
      Access32(Dir::Read, U::Clock, clock),
      Access32(Dir::Write, U::Clock, clock | U::ClockModuleEnable),
      Access32(Dir::Write, U::Base + U::Mdr1, U::Mdr1Disable),
      Access32(Dir::Write, U::Base + U::Lcr, U::LcrDivisorLatch),
      Access32(Dir::Write, U::Base + U::Dll, U::Divisor115200),
      Access32(Dir::Write, U::Base + U::Dlh, 0),
      Access32(Dir::Write, U::Base + U::Lcr, U::Lcr8N1),
      Access32(Dir::Write, U::Base + U::Mcr, U::McrDtrRts),
      Access32(Dir::Write, U::Base + U::Fcr, U::FcrEnableClearBoth),
      Access32(Dir::Write, U::Base + U::Mdr1, U::Mdr1Uart16x),
  };
  EXPECT_EQ(FormatTraceIn(0, 0xFFFFFFFF), expected);
  EXPECT_EQ(uint32_t{board().uart().Divisor()}, U::Divisor115200);
  EXPECT_EQ(board().uart().LineControl(), U::Lcr8N1);
  EXPECT_EQ(board().uart().Mode(), U::Mdr1Uart16x);
}

TEST_P(Gpio, GetReadsDataInOnceAndReportsTheLevel) {
  const Addr gpio = LoadGpio();
  struct Case {
    unsigned bank, pin;
    bool high;
  };
  const Case cases[] = {{1, 0, true},  {1, 0, false},  {2, 5, true}, {3, 17, false},
                        {6, 31, true}, {6, 31, false}, {4, 30, true}};
  const Addr result = Scratch(4);
  for (const Case& c : cases) {
    // Neighbouring pins at the opposite level must not leak into the result.
    board().gpio().Bank(c.bank).inputLevels = c.high ? 0 : 0xFFFFFFFF;
    board().gpio().SetInput(c.bank, c.pin, c.high);
    engine().WriteValue<uint32_t>(result, 0xDEADBEEF);
    const size_t from = Mark();
    EXPECT_EQ(CallStatus(gpio, GpioMember::Get, {W(0), W(PinId(c.bank, c.pin)), W(result)}),
              kSuccess);
    EXPECT_EQ(engine().ReadValue<uint32_t>(result), c.high ? 1u : 0u)
        << "bank " << c.bank << " pin " << c.pin;
    const uint32_t levels = board().gpio().Bank(c.bank).PinLevels();
    EXPECT_EQ(GpioTrace(from),
              std::vector<std::string>{Access32(Dir::Read, BankBase(c.bank) + kDataIn, levels)});
  }
}

TEST_P(Gpio, GetOnAnOutputReadsTheLevelBack) {
  const Addr gpio = LoadGpio();
  const Addr result = Scratch(4);
  ASSERT_EQ(Set(gpio, PinId(2, 9), GpioMode::Output1), kSuccess);
  EXPECT_EQ(CallStatus(gpio, GpioMember::Get, {W(0), W(PinId(2, 9)), W(result)}), kSuccess);
  EXPECT_EQ(engine().ReadValue<uint32_t>(result), 1u);
  ASSERT_EQ(Set(gpio, PinId(2, 9), GpioMode::Output0), kSuccess);
  EXPECT_EQ(CallStatus(gpio, GpioMember::Get, {W(0), W(PinId(2, 9)), W(result)}), kSuccess);
  EXPECT_EQ(engine().ReadValue<uint32_t>(result), 0u);
}

TEST_P(Gpio, GetWithoutAResultIsUnsupportedAndReadsNothing) {
  const Addr gpio = LoadGpio();
  const size_t from = Mark();
  EXPECT_EQ(CallStatus(gpio, GpioMember::Get, {W(0), W(PinId(2, 5)), W(0)}), kUnsupported);
  // Even for an identifier that names no pin: the missing result is reported first.
  EXPECT_EQ(CallStatus(gpio, GpioMember::Get, {W(0), W(PinId(9, 40)), W(0)}), kUnsupported);
  EXPECT_EQ(Mark(), from);
}

// Output modes latch the level first, then clear the pin's output-enable bit; input mode only
// sets it. Other pins keep their direction and their level.
TEST_P(Gpio, SetProgramsLatchThenDirection) {
  const Addr gpio = LoadGpio();
  struct Case {
    unsigned bank, pin;
    uint32_t mode;
  };
  const Case cases[] = {
      {2, 5, GpioMode::Output1},  {2, 5, GpioMode::Output0}, {2, 5, GpioMode::Input},
      {1, 0, GpioMode::Output0},  {1, 0, GpioMode::Output1}, {6, 31, GpioMode::Output1},
      {6, 31, GpioMode::Output0}, {6, 31, GpioMode::Input},  {5, 16, GpioMode::Input},
  };
  for (const Case& c : cases) {
    GpioBank& bank = board().gpio().Bank(c.bank);
    const uint32_t bit = uint32_t{1} << c.pin;
    // A mixed bank, with the pin itself an input whose latch holds the opposite level.
    bank.Set(GpioBank::OE, 0x5A5A5A5A | bit);
    bank.Set(GpioBank::DATAOUT,
             c.mode == GpioMode::Output0 ? (0x0F0F0F0F | bit) : (0x0F0F0F0F & ~bit));
    const uint32_t oe = bank.OutputEnable(), latch = bank.DataOut();
    const uint32_t base = BankBase(c.bank);
    const size_t from = Mark();
    ASSERT_EQ(Set(gpio, PinId(c.bank, c.pin), c.mode), kSuccess);

    std::vector<std::string> expected;
    if (c.mode == GpioMode::Input) {
      expected = {Access32(Dir::Read, base + kOutputEnable, oe),
                  Access32(Dir::Write, base + kOutputEnable, oe | bit)};
      EXPECT_EQ(bank.DataOut(), latch) << "the latch stays as it was";
      EXPECT_FALSE(board().gpio().IsOutput(c.bank, c.pin));
    } else {
      const uint32_t latchRegister = c.mode == GpioMode::Output1 ? kSetDataOut : kClearDataOut;
      expected = {Access32(Dir::Write, base + latchRegister, bit),
                  Access32(Dir::Read, base + kOutputEnable, oe),
                  Access32(Dir::Write, base + kOutputEnable, oe & ~bit)};
      EXPECT_TRUE(board().gpio().IsOutput(c.bank, c.pin));
      EXPECT_EQ(board().gpio().Level(c.bank, c.pin), c.mode == GpioMode::Output1);
      EXPECT_EQ(bank.DataOut() & ~bit, latch & ~bit) << "other latches unchanged";
    }
    EXPECT_EQ(GpioTrace(from), expected)
        << "bank " << c.bank << " pin " << c.pin << " mode " << c.mode;
    EXPECT_EQ(bank.OutputEnable() & ~bit, oe & ~bit) << "other directions unchanged";
  }
}

TEST_P(Gpio, RefusedModesTouchNothing) {
  const Addr gpio = LoadGpio();
  const size_t from = Mark();
  for (uint32_t mode : {0x01u, 0x02u, 0x0Du, 0x10u, 0xFFFFFFFFu}) {
    EXPECT_EQ(Set(gpio, PinId(2, 5), mode), kUnsupported) << mode;
    // The mode is judged before the identifier.
    EXPECT_EQ(Set(gpio, PinId(7, 5), mode), kUnsupported) << mode;
  }
  EXPECT_EQ(Mark(), from);
}

// Identifiers naming no bank of 1 to 6 or a pin above 31 are refused before any lookup, so
// neither the lookup's assertion nor an access at a base of 0 or beyond bit 31 can follow.
TEST_P(Gpio, IdentifiersNamingNoPinAreRefusedUntouched) {
  const Addr gpio = LoadGpio();
  const Addr result = Scratch(4);
  const uint32_t ids[] = {PinId(0, 0),  PinId(0, 5),      PinId(7, 0),      PinId(0xFFFF, 3),
                          PinId(1, 32), PinId(6, 0xFFFF), PinId(2, 0x8005), 0xFFFFFFFF};
  const size_t from = Mark();
  for (uint32_t id : ids) {
    engine().WriteValue<uint32_t>(result, 0xDEADBEEF);
    EXPECT_EQ(CallStatus(gpio, GpioMember::Get, {W(0), W(id), W(result)}), kInvalidParameter) << id;
    EXPECT_EQ(engine().ReadValue<uint32_t>(result), 0xDEADBEEF);
    for (uint32_t mode : {GpioMode::Input, GpioMode::Output0, GpioMode::Output1})
      EXPECT_EQ(Set(gpio, id, mode), kInvalidParameter) << id;
  }
  EXPECT_EQ(Mark(), from);
  EXPECT_EQ(board().Console(), "");
}

TEST_P(Gpio, GetModeAndSetPullAreUnsupportedForEveryArgument) {
  const Addr gpio = LoadGpio();
  const Addr mode = Scratch(4);
  engine().WriteValue<uint32_t>(mode, 0xA5A5A5A5);
  const size_t from = Mark();
  for (uint32_t id : {PinId(1, 0), PinId(2, 5), PinId(6, 31), PinId(7, 0), 0xFFFFFFFFu}) {
    EXPECT_EQ(CallStatus(gpio, GpioMember::GetMode, {W(0), W(id), W(mode)}), kUnsupported);
    EXPECT_EQ(CallStatus(gpio, GpioMember::GetMode, {W(0), W(id), W(0)}), kUnsupported);
    for (uint32_t pull : {GpioPull::None, GpioPull::Up, GpioPull::Down, 7u})
      EXPECT_EQ(CallStatus(gpio, GpioMember::SetPull, {W(0), W(id), W(pull)}), kUnsupported);
  }
  EXPECT_EQ(engine().ReadValue<uint32_t>(mode), 0xA5A5A5A5u);
  EXPECT_EQ(Mark(), from);
}

INSTANTIATE_BOTH_ENGINES(Gpio);

} // namespace
} // namespace vb

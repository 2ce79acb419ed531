// A small fake bus behind the kit's host seam, and the fixture the library tests share: register
// accesses are recorded, the console UART's transmitted bytes collected, and a halt or a
// breakpoint after an assertion surfaces as a C++ exception.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <KitHost.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/DmaLib.h>
#include <Library/DxeServicesTableLib.h>
#include <Library/KitConstructors.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/OmapLib.h>
#include <Library/PrintLib.h>
#include <Library/SerialPortLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "Common/ConsoleUart.h"

// The same sources built under other property masks (ReturningAssertSources.cpp,
// BreakpointAssertSources.cpp).
extern "C" {
// Connects the libraries under test to a fake bus and gives the tests ways to describe what they
// expect on it. The fixture attaches a table of static operations before each test; library
// register accesses go through it to the fixture's own bus, which answers, records and collects
// console bytes. Halt and breakpoint are counted and then thrown as exceptions, so a test regains
// control where a board would stop. The renamed functions declared first come from builds with
// other property masks and can be linked next to the usual ones.
VOID EFIAPI ReturningDebugPrint(IN UINTN ErrorLevel, IN CONST CHAR8* Format, ...);
VOID EFIAPI ReturningDebugAssert(IN CONST CHAR8* FileName, IN UINTN LineNumber,
                                 IN CONST CHAR8* Description);
UINTN EFIAPI ReturningGpioBankBase(IN UINT32 Bank);
UINTN EFIAPI ReturningGpTimerBase(IN UINT32 Timer);
UINT32 EFIAPI ReturningGpTimerInterrupt(IN UINT32 Timer);
UINTN EFIAPI ReturningUartPortBase(IN UINT32 Uart);
extern EFI_DXE_SERVICES* ReturningDS;
EFI_STATUS EFIAPI ReturningDxeServicesTableLibConstructor(IN EFI_HANDLE ImageHandle,
                                                          IN EFI_SYSTEM_TABLE* SystemTable);
UINT64 EFIAPI ReturningDivU64x32Remainder(IN UINT64 Dividend, IN UINT32 Divisor,
                                          OUT UINT32* Remainder OPTIONAL);
VOID EFIAPI BreakingDebugAssert(IN CONST CHAR8* FileName, IN UINTN LineNumber,
                                IN CONST CHAR8* Description);
}

namespace kit {

// One register access. Comparison covers all the fields, so a test can match an expected access,
// direction and width included, in a single check.
struct BusAccess {
  uint32_t address;
  // In bytes: 1 for an 8-bit access, 4 for a 32-bit one. The printed form multiplies by 8, so a
  // 4-byte write shows as W32.
  unsigned width;
  bool write;
  uint32_t value;
  bool operator==(const BusAccess&) const = default;
};
inline BusAccess R(uint32_t address, unsigned width, uint32_t value) {
  return {address, width, false, value};
}
inline BusAccess W(uint32_t address, unsigned width, uint32_t value) {
  return {address, width, true, value};
}
// GoogleTest uses this to print accesses when a comparison fails.
inline std::ostream& operator<<(std::ostream& out, const BusAccess& a) {
  char text[64];
  std::snprintf(text, sizeof text, "%c%u 0x%08X = 0x%08X", a.write ? 'W' : 'R', a.width * 8,
                a.address, a.value);
  return out << text;
}

// What the board's halt and breakpoint operations do in this suite.
struct Halted {};
struct BreakpointHit {};

constexpr uint32_t kUart3 = vb::test::ConsoleUart::Base;
constexpr uint32_t kUartLsr = kUart3 + vb::test::ConsoleUart::Lsr;
constexpr uint32_t kConsolePad = vb::test::ConsoleUart::Pad;
constexpr uint32_t kUart3Clock = vb::test::ConsoleUart::Clock;

class FakeBus {
public:
  // Registers read back what was last written (0 before); the console's line status reads as
  // `lineStatus` unless `onRead` answers first.
  std::map<uint32_t, uint32_t> registers;
  // Bit 0x20 is the transmitter-empty flag of a 16550-style line status register. With it set by
  // default, a loop that waits to send ends on its first read.
  uint8_t lineStatus = 0x20;
  // Optional hook that sees every read first. Returning no value passes the read on to the line
  // status or the stored registers.
  std::function<std::optional<uint32_t>(uint32_t address, unsigned width)> onRead;
  std::vector<BusAccess> trace;
  std::string transmitted; // bytes written to the console's transmit register
  unsigned halts = 0, breakpoints = 0;

  uint32_t Read(uint32_t address, unsigned width) {
    uint32_t value = 0;
    std::optional<uint32_t> answer = onRead ? onRead(address, width) : std::nullopt;
    if (answer)
      value = *answer;
    else if (address == kUartLsr)
      value = lineStatus;
    else if (auto it = registers.find(address); it != registers.end())
      value = it->second;
    // Recorded once the answer is settled, so the trace holds the value the caller really
    // received.
    trace.push_back(R(address, width, value));
    return value;
  }
  void Write(uint32_t address, unsigned width, uint32_t value) {
    trace.push_back(W(address, width, value));
    // Stored by address alone, with the width ignored. A 1-byte read after a 4-byte write returns
    // the whole stored value, unmasked.
    registers[address] = value;
    // Only single-byte writes to this address count as console output; wider ones appear in the
    // trace alone.
    if (address == kUart3 && width == 1)
      transmitted.push_back(static_cast<char>(value));
  }
};

class KitTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Set before attaching, because the operations dereference it on every call. TearDown undoes
    // the two steps in reverse order.
    current_ = &bus_;
    KitHostAttach(&kOps);
  }
  void TearDown() override {
    KitHostAttach(nullptr);
    current_ = nullptr;
  }

  FakeBus& bus() { return bus_; }
  const std::string& Console() const { return bus_.transmitted; }

private:
  static UINT32 OpRead(UINTN address, UINT32 width) {
    return current_->Read(static_cast<uint32_t>(address), width);
  }
  static VOID OpWrite(UINTN address, UINT32 width, UINT32 value) {
    current_->Write(static_cast<uint32_t>(address), width, value);
  }
  static VOID OpHalt() {
    // Counted before the throw, which leaves the function. The exception unwinds through the
    // library code, so nothing after the halt runs, just as on a halted board.
    ++current_->halts;
    throw Halted{};
  }
  static VOID OpBreakpoint() {
    ++current_->breakpoints;
    throw BreakpointHit{};
  }
  static constexpr KIT_HOST_OPS kOps = {&OpRead, &OpWrite, &OpHalt, &OpBreakpoint};
  // The operations are plain function pointers with no context argument, so they reach the running
  // test's bus through this.
  static inline FakeBus* current_ = nullptr;

  FakeBus bus_;
};

// Whether `text` is one assertion report line for a check in `file` (a path ending so) with the
// given expression text.
inline ::testing::AssertionResult IsReport(const std::string& text, const std::string& file,
                                           const std::string& expression) {
  const std::string head = "ASSERT ";
  const std::string tail = "): " + expression + "\r\n";
  // The size test comes before the subtraction, which would otherwise wrap around for a text
  // shorter than the tail.
  if (text.rfind(head, 0) != 0 || text.size() < head.size() + tail.size() ||
      text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
    return ::testing::AssertionFailure() << "not a report of \"" << expression << "\": " << text;
  // What lies between head and tail. For "ASSERT a/B.cpp(42): x" and its line break this is
  // "a/B.cpp(42", since the closing bracket belongs to the tail.
  const std::string where = text.substr(head.size(), text.size() - head.size() - tail.size());
  // Searches from the end, so brackets inside the path do not get mistaken for the one before the
  // line number.
  const size_t open = where.rfind('(');
  // There must be at least one character after the bracket, and digits only. The number itself is
  // not compared, so tests survive moved source lines.
  if (open == std::string::npos || open + 1 == where.size() ||
      where.find_first_not_of("0123456789", open + 1) != std::string::npos)
    return ::testing::AssertionFailure() << "no (line) in the report: " << text;
  const std::string path = where.substr(0, open);
  // Only the end of the path has to match, so the directory the build ran from does not matter.
  if (path.size() < file.size() || path.compare(path.size() - file.size(), file.size(), file) != 0)
    return ::testing::AssertionFailure() << "report names " << path << ", not " << file;
  return ::testing::AssertionSuccess();
}

} // namespace kit

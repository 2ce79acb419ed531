// GUID text and the names the board gives statuses and protocols.
#include <gtest/gtest.h>

#include "Core/Core.h"
#include "Core/Guid.h"

namespace vb {
namespace {

// Data1 26BACCB1 lies in memory as B1 CC BA 26, so byte 0 is B1 and byte 3 is 26. Data2 6F42 puts
// 42 at byte 4, and Data4 begins at byte 8 with BC, in the order it is printed.
TEST(Guid, TextRoundTripsInTheUefiByteOrder) {
  const Guid cpu = guids::CpuArch;
  // Data1..3 little-endian in memory, Data4 as written.
  EXPECT_EQ(cpu.bytes[0], 0xB1);
  EXPECT_EQ(cpu.bytes[3], 0x26);
  EXPECT_EQ(cpu.bytes[4], 0x42);
  EXPECT_EQ(cpu.bytes[8], 0xBC);
  EXPECT_EQ(cpu.ToString(), "26BACCB1-6F42-11D4-BCE7-0080C73C8881");
  EXPECT_EQ(Guid::Parse("26BACCB1-6F42-11D4-BCE7-0080C73C8881"), cpu);
  // Braces and lower case are accepted on input, while ToString gives upper case without braces.
  EXPECT_EQ(Guid::Parse("{26baccb1-6f42-11d4-bce7-0080c73c8881}"), cpu);
  // In order: empty, one digit short, a wrong separator, a letter that is no hex digit, and an
  // opening brace that is never closed.
  for (const char* bad :
       {"", "26BACCB1-6F42-11D4-BCE7-0080C73C888", "26BACCB1+6F42-11D4-BCE7-0080C73C8881",
        "26BACCB1-6F42-11D4-BCE7-0080C73C888G", "{26BACCB1-6F42-11D4-BCE7-0080C73C8881"})
    EXPECT_FALSE(Guid::Parse(bad)) << bad;
}

TEST(Names, StatusesAndProtocols) {
  // A code without a name comes back as 0x and eight padded hex digits, so 5 gives 0x00000005. The
  // top bit counts: 4 is a warning, not the error 0x80000004.
  const std::pair<uint32_t, const char*> statuses[] = {
      {0, "EFI_SUCCESS"},
      {0x80000002, "EFI_INVALID_PARAMETER"},
      {0x8000000E, "EFI_NOT_FOUND"},
      {0x80000012, "EFI_TIMEOUT"},
      {0x80000014, "EFI_ALREADY_STARTED"},
      {0x80000018, "EFI_PROTOCOL_ERROR"},
      {0x80000019, "0x80000019"},
      {0x80000000, "0x80000000"},
      {4, "EFI_WARN_BUFFER_TOO_SMALL"},
      {5, "0x00000005"},
  };
  for (const auto& [code, name] : statuses)
    EXPECT_EQ(status::Name(code), name);

  EXPECT_EQ(Core::ProtocolName(guids::EmbeddedGpio), "EMBEDDED_GPIO");
  EXPECT_EQ(Core::ProtocolName(*Guid::Parse("3E591C00-9E4A-11DF-9244-0002A5D5C51B")),
            "EFI_MMC_HOST_PROTOCOL");
  EXPECT_EQ(Core::ProtocolName(*Guid::Parse("2890B3EA-053D-1643-AD0C-D64808DA3FF1")),
            "EFI_HARDWARE_INTERRUPT_PROTOCOL");
  // A GUID without a known name is shown as its own text.
  const Guid unknown = *Guid::Parse("01234567-89AB-CDEF-0123-456789ABCDEF");
  EXPECT_EQ(Core::ProtocolName(unknown), "01234567-89AB-CDEF-0123-456789ABCDEF");
}

} // namespace
} // namespace vb

// The system table, the service tables and the platform protocols, laid out in target memory as
// an image compiled for that pointer size reads them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Base/ServiceMap.h"
#include "Base/Util.h"
#include "Core/CoreFixture.h"

namespace vb::test {
namespace {

// Standard layouts, by pointer size: {32-bit, 64-bit}.
struct SystemTableOffsets {
  // Byte offsets of the fields from the start of the table, and last the size of the whole table.
  uint32_t vendor, runtime, boot, entries, configuration, size;
};
// The vendor pointer follows the 24-byte header in both layouts. Later fields drift apart because
// pointers, handles and the entry count double in width, and the 64-bit layout pads the 32-bit
// revision to keep the next pointer aligned.
constexpr SystemTableOffsets kSystemTable[2] = {{24, 56, 60, 64, 68, 72},
                                                {24, 88, 96, 104, 112, 120}};

// The usual reflected CRC-32, one bit at a time: start from all ones, fold in each byte at the low
// end, invert at the end. It is computed here independently of the core, so a mistake in the
// core's own sum cannot hide.
uint32_t Crc32(std::span<const uint8_t> data) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

class Tables : public CoreFixture {
protected:
  const SystemTableOffsets& St() const { return kSystemTable[Ptr() == 4 ? 0 : 1]; }

  // Checks a table header and its CRC; returns the header size.
  uint32_t CheckHeader(Addr table, const char (&signature)[9]) {
    // The eight letters are compared as one 64-bit number. The parameter type fixes the literal at
    // eight characters plus its terminator, so a signature of another length does not compile.
    uint64_t expected;
    std::memcpy(&expected, signature, 8);
    EXPECT_EQ(engine.ReadValue<uint64_t>(table), expected);
    // The header holds the signature at 0, the revision at 8, the size at 12 and the CRC at 16.
    // The size covers the whole table, so the sum below takes in the service pointers too.
    const uint32_t size = engine.ReadValue<uint32_t>(table + 12);
    std::vector<uint8_t> bytes(size);
    engine.Read(table, bytes);
    const uint32_t crc = engine.ReadValue<uint32_t>(table + 16);
    // The CRC is defined over the table with its own field as zero, so those four bytes are
    // blanked in the copy before summing.
    std::fill_n(bytes.begin() + 16, 4, 0);
    EXPECT_EQ(crc, Crc32(bytes)) << signature;
    return size;
  }
};

TEST_P(Tables, SystemTablePointsAtEveryTableItPromises) {
  const Addr st = core.SystemTable();
  EXPECT_EQ(CheckHeader(st, "IBI SYST"), St().size);

  // FirmwareVendor is a terminated UCS-2 string.
  const Addr vendor = ReadPtr(st + St().vendor);
  ASSERT_NE(vendor, 0u);
  std::u16string text;
  // The loop ends at the first zero character, so a string without a terminator would be read on
  // into whatever follows it.
  for (Addr at = vendor; char16_t c = engine.ReadValue<char16_t>(at); at += 2)
    text.push_back(c);
  EXPECT_FALSE(text.empty());

  EXPECT_EQ(ReadPtr(st + St().boot), core.BootServices());
  EXPECT_EQ(ReadPtr(st + St().runtime), core.RuntimeServices());
  // The count is as wide as a pointer, hence ReadPtr for a plain number.
  EXPECT_EQ(ReadPtr(st + St().entries), 1u);

  // The one configuration entry: the DXE services table GUID, then its pointer.
  const Addr config = ReadPtr(st + St().configuration);
  Guid g;
  engine.Read(config, g.bytes);
  EXPECT_EQ(g, guids::DxeServicesTable);
  // The GUID takes 16 bytes, which leaves the pointer after it aligned for both sizes without
  // padding.
  EXPECT_EQ(ReadPtr(config + 16), core.DxeServices());
  CheckHeader(core.DxeServices(), "DXE_SERV");
}

TEST_P(Tables, EveryServiceSlotLeadsToItsNumber) {
  const Addr bs = core.BootServices();
  // A 24-byte header and 44 pointers: 200 bytes with 4-byte pointers, 376 with 8-byte ones.
  EXPECT_EQ(CheckHeader(bs, "BOOTSERV"), 24 + 44 * Ptr());
  // Every slot is checked, since two swapped entries would keep the size and the CRC right and
  // still send an image to the wrong service.
  for (unsigned slot = 0; slot < 44; ++slot)
    EXPECT_EQ(ReadPtr(bs + 24 + slot * Ptr()),
              engine.ServiceEntry(service::Number({service::Table::Boot, slot})))
        << "slot " << slot;

  const Addr rt = core.RuntimeServices();
  // 14 slots make 80 or 136 bytes.
  EXPECT_EQ(CheckHeader(rt, "RUNTSERV"), 24 + 14 * Ptr());
  for (unsigned slot = 0; slot < 14; ++slot)
    EXPECT_EQ(ReadPtr(rt + 24 + slot * Ptr()),
              engine.ServiceEntry(service::Number({service::Table::Runtime, slot})))
        << slot;
}

TEST_P(Tables, PlatformProtocolsAreInstalledWithTheirMembers) {
  auto cpu = core.Locate(guids::CpuArch);
  ASSERT_TRUE(cpu);
  EXPECT_EQ(*cpu, core.CpuArchProtocol());
  for (unsigned m = 0; m < 8; ++m)
    EXPECT_EQ(ReadPtr(*cpu + m * Ptr()),
              engine.ServiceEntry(service::Number({service::Table::Cpu, m})))
        << m;
  // Two 32-bit values follow the eight member pointers, at 32 and 36 or at 64 and 68. They stay 32
  // bits wide for either pointer size.
  EXPECT_EQ(engine.ReadValue<uint32_t>(*cpu + 8 * Ptr()), 0u);      // NumberOfTimers
  EXPECT_EQ(engine.ReadValue<uint32_t>(*cpu + 8 * Ptr() + 4), 32u); // DmaBufferAlignment

  auto irq = core.Locate(guids::HardwareInterrupt);
  ASSERT_TRUE(irq);
  for (unsigned m = 0; m < 5; ++m)
    EXPECT_EQ(ReadPtr(*irq + m * Ptr()),
              engine.ServiceEntry(service::Number({service::Table::Interrupt, m})))
        << m;

  // Each on a core-owned handle of its own.
  auto cpuHandles = core.HandlesWith(guids::CpuArch);
  auto irqHandles = core.HandlesWith(guids::HardwareInterrupt);
  // Asserted before indexing, because the lines below read the first handle of each list.
  ASSERT_EQ(cpuHandles.size(), 1u);
  ASSERT_EQ(irqHandles.size(), 1u);
  EXPECT_NE(cpuHandles[0], irqHandles[0]);
  EXPECT_EQ(core.FindHandle(cpuHandles[0])->owner, "core");
}

TEST_P(Tables, MissingDxeServicesTableShowsFromTheNextStart) {
  const Addr entries = core.SystemTable() + St().entries;
  std::vector<uint64_t> seen;
  engine.AddImage("Reader", [&](std::span<const Arg> args) {
    seen.push_back(engine.ReadPointer(args[1].value + St().entries));
    return uint64_t{0};
  });
  // Setting the fault does not touch the table already in memory. Start applies it, so Reader sees
  // 0 entries, and after the fault is cleared the next start brings the count back to 1.
  core.faults().noDxeServicesTable = true;
  EXPECT_EQ(ReadPtr(entries), 1u); // not before the next start
  core.Start(Named("Reader"));
  core.faults().noDxeServicesTable = false;
  core.Start(Named("Reader"));
  EXPECT_EQ(seen, (std::vector<uint64_t>{0, 1}));
  CheckHeader(core.SystemTable(), "IBI SYST"); // the CRC follows the change
}

TEST_P(Tables, UnprovidedServicesStopTheImageWithTheirName) {
  using service::Table;
  struct Case {
    unsigned service;
    std::string message;
  };
  // The message names the service by its table and slot. The last case uses service::Count, a
  // number that belongs to no table, so the message can only give the number itself.
  const Case cases[] = {
      {service::Number({Table::Boot, 4}),
       "image called boot service GetMemoryMap, which the board does not provide"},
      {service::Number({Table::Boot, 7}),
       "image called boot service CreateEvent, which the board does not provide"},
      {service::Number({Table::Boot, 25}),
       "image called boot service UnloadImage, which the board does not provide"},
      {service::Number({Table::Boot, 43}),
       "image called boot service CreateEventEx, which the board does not provide"},
      {service::Number({Table::Runtime, 0}),
       "image called runtime service GetTime, which the board does not provide"},
      {service::Number({Table::Runtime, 10}),
       "image called runtime service ResetSystem, which the board does not provide"},
      {service::Number({Table::Cpu, 5}),
       "image called CPU architectural protocol member RegisterInterruptHandler, which the board "
       "does not provide"},
      {service::Number({Table::Dxe, 0}),
       "image called DXE service AddMemorySpace, which the board does not provide"},
      {service::Count,
       Str("image called service %u, which the board does not provide", service::Count)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    try {
      // The stop is thrown out of the call, so control never comes back to the image. Reaching the
      // next line is the failure, recorded without ending the test so the remaining cases still
      // run.
      engine.Service(c.service, {});
      ADD_FAILURE() << "the call returned";
    } catch (const ImageStop& stop) {
      EXPECT_EQ(stop.kind, ImageStop::Kind::Fault);
      EXPECT_EQ(stop.what(), c.message);
    }
  }
}

TEST_P(Tables, SetMemoryAttributesIsRecordedWithTheInjectedStatus) {
  const Addr cpu = core.CpuArchProtocol();
  // Member 7 is the last of the eight CPU protocol functions. Base, length and attributes go as
  // 64-bit values even when pointers are 4 bytes, and CanonicalStatus lets both sizes compare with
  // the same status constants.
  auto call = [&] {
    return engine.CanonicalStatus(engine.CallMember(
        cpu, 7, {W(cpu), Q(0x81000000), Q(1280 * 4096), Q(1 /* EFI_MEMORY_UC */)}));
  };
  EXPECT_EQ(call(), status::Success);
  // The injected status changes only the answer. The failed call is recorded as well, with the
  // status it was given, so two entries are expected.
  core.faults().setMemoryAttributesStatus = status::Unsupported;
  EXPECT_EQ(call(), status::Unsupported);
  const auto& calls = core.MemoryAttributeCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].base, 0x81000000u);
  // 1280 pages of 4096 bytes are 0x500000, so the range ends just below 0x81500000.
  EXPECT_EQ(calls[0].length, 1280u * 4096);
  EXPECT_EQ(calls[0].attributes, 1u);
  EXPECT_EQ(calls[0].status, status::Success);
  EXPECT_EQ(calls[1].status, status::Unsupported);
}

// Runs each test above once for 4-byte and once for 8-byte pointers, which is why offsets are
// written in terms of Ptr() and St().
INSTANTIATE_BOTH_POINTER_SIZES(Tables);

} // namespace
} // namespace vb::test

// The library constructors and the pool and device-path helpers, over a hand-built system table
// whose boot services record what they are asked.
#include "Kit/KitTest.h"

#include <Protocol/Cpu.h>

#include <cstdlib>
#include <set>

namespace kit {
namespace {

// Stands in for the firmware's system table so that library constructors, pool calls and device
// nodes can run on the host. The static callbacks reach the one live instance through a shared
// pointer, record each request and return the status the test has arranged. The fixture clears the
// library globals before every test, so a test that uses pool or protocol lookup without running
// the boot services constructor sets gBS itself. Failures are read back as console reports through
// the base fixture.
class FakeFirmware {
public:
  EFI_BOOT_SERVICES bootServices{};
  EFI_RUNTIME_SERVICES runtimeServices{};
  EFI_SYSTEM_TABLE systemTable{};
  EFI_CPU_ARCH_PROTOCOL cpu{};
  std::vector<EFI_CONFIGURATION_TABLE> configuration;

  bool cpuInstalled = true;
  unsigned locateCalls = 0;
  bool failPool = false;
  std::vector<std::pair<EFI_MEMORY_TYPE, UINTN>> poolRequests;
  // Blocks handed out and not yet freed. Free refuses a pointer that is not in here, and the
  // destructor releases what a test leaves behind.
  std::set<VOID*> live;
  std::vector<VOID*> freed;

  FakeFirmware() {
    // The firmware callbacks have no context argument, so they find their object through this
    // pointer. Only one instance may exist at a time.
    current = this;
    bootServices.LocateProtocol = &Locate;
    bootServices.AllocatePool = &Allocate;
    bootServices.FreePool = &Free;
    systemTable.BootServices = &bootServices;
    systemTable.RuntimeServices = &runtimeServices;
    cpu.DmaBufferAlignment = 32;
  }
  ~FakeFirmware() {
    for (VOID* p : live)
      std::free(p);
    current = nullptr;
  }
  EFI_SYSTEM_TABLE* Table() {
    // Count and pointer are taken afresh on each call, because changing the vector can move its
    // storage. Call Table() again after editing configuration.
    systemTable.NumberOfTableEntries = configuration.size();
    systemTable.ConfigurationTable = configuration.empty() ? nullptr : configuration.data();
    return &systemTable;
  }

private:
  static EFI_STATUS EFIAPI Locate(IN EFI_GUID* Protocol, IN VOID* Registration,
                                  OUT VOID** Interface) {
    ++current->locateCalls;
    // Lookup by registration key is not supported here, so a non-null key is rejected as a bad
    // argument.
    if (Registration != nullptr || Interface == nullptr)
      return EFI_INVALID_PARAMETER;
    if (!current->cpuInstalled || !CompareGuid(Protocol, &gEfiCpuArchProtocolGuid))
      return EFI_NOT_FOUND;
    *Interface = &current->cpu;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Allocate(IN EFI_MEMORY_TYPE Type, IN UINTN Size, OUT VOID** Buffer) {
    // Recorded before the failure check, so a refused request still counts. Tests compare this
    // count to see whether an allocation was attempted.
    current->poolRequests.push_back({Type, Size});
    if (current->failPool)
      return EFI_OUT_OF_RESOURCES;
    *Buffer = std::malloc(Size == 0 ? 1 : Size);
    std::memset(*Buffer, 0xCC, Size); // pool is not zeroed by the firmware
    current->live.insert(*Buffer);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Free(IN VOID* Buffer) {
    // Erasing first makes a second free of the same block, or a free of foreign memory, return an
    // error and never reach std::free.
    if (current->live.erase(Buffer) == 0)
      return EFI_INVALID_PARAMETER;
    current->freed.push_back(Buffer);
    std::free(Buffer);
    return EFI_SUCCESS;
  }
  static inline FakeFirmware* current = nullptr;
};

constexpr char kBootTable[] =
    "KitPkg/Library/UefiBootServicesTableLib/UefiBootServicesTableLib.cpp";
constexpr char kRuntimeTable[] =
    "KitPkg/Library/UefiRuntimeServicesTableLib/UefiRuntimeServicesTableLib.cpp";
constexpr char kDxeTable[] = "KitPkg/Library/DxeServicesTableLib/DxeServicesTableLib.cpp";

class ConstructorsTest : public KitTest {
protected:
  void SetUp() override {
    // The base fixture attaches the bus first. The globals below outlive a test, so they are reset
    // to keep one test's constructor from satisfying the next.
    KitTest::SetUp();
    gImageHandle = nullptr;
    gST = nullptr;
    gBS = nullptr;
    gRT = nullptr;
    gDS = nullptr;
    ReturningDS = nullptr;
    gDmaBufferAlignment = 0;
  }
  // The address of a private member serves as a handle that is non-null and distinct; the tests
  // compare it and do not read through it.
  EFI_HANDLE Handle() { return reinterpret_cast<EFI_HANDLE>(&handle_); }
  FakeFirmware firmware;

private:
  int handle_ = 0;
};

// The first line of an ASSERT_EFI_ERROR report carries the status.
const std::string kNotFoundLine = "\r\nASSERT_EFI_ERROR (Status = Not Found)\r\n";

TEST_F(ConstructorsTest, DebugLibConstructorInitialisesTheConsole) {
  EXPECT_EQ(DebugLibConstructor(Handle(), firmware.Table()), EFI_SUCCESS);
  // The whole initialisation is 12 bus accesses, and the last one must be the mode write.
  ASSERT_EQ(bus().trace.size(), 12u);
  EXPECT_EQ(bus().trace.back(),
            W(kUart3 + vb::test::ConsoleUart::Mdr1, 4, vb::test::ConsoleUart::Mdr1Uart16x));
}

TEST_F(ConstructorsTest, BootServicesTableStoresTheEntryArguments) {
  EFI_SYSTEM_TABLE* table = firmware.Table();
  EXPECT_EQ(UefiBootServicesTableLibConstructor(Handle(), table), EFI_SUCCESS);
  EXPECT_EQ(gImageHandle, Handle());
  EXPECT_EQ(gST, table);
  EXPECT_EQ(gBS, &firmware.bootServices);
  EXPECT_EQ(Console(), "");
  EXPECT_TRUE(bus().trace.empty());
}

TEST_F(ConstructorsTest, BootServicesTableAssertsEachPointer) {
  struct Case {
    const char* expression;
    bool nullHandle, nullTable, nullBootServices;
  };
  // Each case makes exactly one pointer null and leaves the others valid, so the report can only
  // come from the check named beside it.
  const Case cases[] = {
      {"gImageHandle != ((void *) 0)", true, false, false},
      {"gST != ((void *) 0)", false, true, false},
      {"gBS != ((void *) 0)", false, false, true},
  };
  for (const Case& c : cases) {
    bus().transmitted.clear();
    // Set on every pass, so the null left by one case does not carry over to the next.
    firmware.systemTable.BootServices = c.nullBootServices ? nullptr : &firmware.bootServices;
    EXPECT_THROW(UefiBootServicesTableLibConstructor(c.nullHandle ? nullptr : Handle(),
                                                     c.nullTable ? nullptr : firmware.Table()),
                 Halted)
        << c.expression;
    EXPECT_TRUE(IsReport(Console(), kBootTable, c.expression));
  }
}

TEST_F(ConstructorsTest, RuntimeServicesTable) {
  EXPECT_EQ(UefiRuntimeServicesTableLibConstructor(Handle(), firmware.Table()), EFI_SUCCESS);
  EXPECT_EQ(gRT, &firmware.runtimeServices);
  // The second call must notice the null even though gRT still holds a good pointer from the
  // first.
  firmware.systemTable.RuntimeServices = nullptr;
  EXPECT_THROW(UefiRuntimeServicesTableLibConstructor(Handle(), firmware.Table()), Halted);
  EXPECT_TRUE(IsReport(Console(), kRuntimeTable, "gRT != ((void *) 0)"));
}

TEST_F(ConstructorsTest, UefiLibConstructorDoesNothing) {
  EXPECT_EQ(UefiLibConstructor(Handle(), firmware.Table()), EFI_SUCCESS);
  EXPECT_TRUE(bus().trace.empty());
  EXPECT_EQ(firmware.locateCalls, 0u);
}

TEST_F(ConstructorsTest, DxeServicesTableIsFoundAmongTheConfigurationEntries) {
  int dxeServices = 0, other = 0;
  // The wanted entry comes second, so the search has to step past one that does not match.
  firmware.configuration = {
      {{0x12345678, 0x1, 0x2, {0, 1, 2, 3, 4, 5, 6, 7}}, &other},
      {gEfiDxeServicesTableGuid, &dxeServices},
  };
  EXPECT_EQ(DxeServicesTableLibConstructor(Handle(), firmware.Table()), EFI_SUCCESS);
  EXPECT_EQ(static_cast<VOID*>(gDS), &dxeServices);
  EXPECT_EQ(Console(), "");
}

TEST_F(ConstructorsTest, MissingDxeServicesTableHalts) {
  int other = 0;
  // One foreign entry is present, so the search has to reject it and then run out of entries.
  firmware.configuration = {{{0x05AD34BA, 0x6F02, 0x4214, {0, 0, 0, 0, 0, 0, 0, 0}}, &other}};
  EXPECT_THROW(DxeServicesTableLibConstructor(Handle(), firmware.Table()), Halted);
  // The status line comes first on the console, and the ordinary report follows it. The text is
  // cut at the known length so that IsReport sees a single report.
  ASSERT_EQ(Console().substr(0, kNotFoundLine.size()), kNotFoundLine);
  EXPECT_TRUE(IsReport(Console().substr(kNotFoundLine.size()), kDxeTable, "!EFI_ERROR (Status)"));
}

TEST_F(ConstructorsTest, MissingDxeServicesTableReturnsNotFoundWhenTheReportReturns) {
  firmware.configuration.clear();
  // This build carries on after a report, so the status reaches the caller. Its pointer is
  // ReturningDS, separate from the gDS of the halting build.
  EXPECT_EQ(ReturningDxeServicesTableLibConstructor(Handle(), firmware.Table()), EFI_NOT_FOUND);
  EXPECT_EQ(ReturningDS, nullptr);
  // Both checks report: the lookup status, then the pointer.
  const std::string console = Console();
  ASSERT_EQ(console.substr(0, kNotFoundLine.size()), kNotFoundLine);
  const std::string reports = console.substr(kNotFoundLine.size());
  // The first line break ends the first report; adding 2 steps over the carriage return and line
  // feed, so the second report starts at split.
  const size_t split = reports.find("\r\n") + 2;
  EXPECT_TRUE(IsReport(reports.substr(0, split), kDxeTable, "!EFI_ERROR (Status)"));
  EXPECT_TRUE(IsReport(reports.substr(split), kDxeTable, "gDS != ((void *) 0)"));
}

TEST_F(ConstructorsTest, CpuProtocolConstructorsLocateItAndTakeTheDmaAlignment) {
  // Set by hand because the boot services constructor does not run in this test and the fixture
  // has cleared the pointer.
  gBS = &firmware.bootServices;
  // Differs from the fake's default of 32, so the 64 checked below must have come from the
  // protocol.
  firmware.cpu.DmaBufferAlignment = 64;
  EXPECT_EQ(UncachedMemoryAllocationLibConstructor(Handle(), firmware.Table()), EFI_SUCCESS);
  EXPECT_EQ(DmaLibConstructor(Handle(), firmware.Table()), EFI_SUCCESS);
  // One lookup for each of the two constructors.
  EXPECT_EQ(firmware.locateCalls, 2u);
  EXPECT_EQ(gDmaBufferAlignment, 64u);
  EXPECT_EQ(Console(), "");
}

TEST_F(ConstructorsTest, CpuProtocolConstructorsHaltWithoutIt) {
  gBS = &firmware.bootServices;
  firmware.cpuInstalled = false;
  for (auto constructor : {&UncachedMemoryAllocationLibConstructor, &DmaLibConstructor}) {
    bus().transmitted.clear();
    EXPECT_THROW(constructor(Handle(), firmware.Table()), Halted);
    ASSERT_EQ(Console().substr(0, kNotFoundLine.size()), kNotFoundLine);
    // The two constructors live in different source files, so only the end of the report is
    // compared, not its path.
    EXPECT_NE(Console().find("): !EFI_ERROR (Status)\r\n"), std::string::npos);
  }
  // Neither failed constructor may touch the alignment, which stays at the 0 given by the fixture.
  EXPECT_EQ(gDmaBufferAlignment, 0u);
}

TEST_F(ConstructorsTest, PoolIsBootServicesDataAndNullOnExhaustion) {
  gBS = &firmware.bootServices;
  VOID* plain = AllocatePool(24);
  ASSERT_NE(plain, nullptr);
  auto* zeroed = static_cast<uint8_t*>(AllocateZeroPool(40));
  ASSERT_NE(zeroed, nullptr);
  // The fake fills new blocks with 0xCC, so 40 zero bytes prove that the library cleared them.
  EXPECT_EQ(std::vector<uint8_t>(zeroed, zeroed + 40), std::vector<uint8_t>(40, 0));
  const char text[] = "copied";
  auto* copy = static_cast<char*>(AllocateCopyPool(sizeof text, text));
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, text);
  for (auto [type, size] : firmware.poolRequests)
    EXPECT_EQ(type, EfiBootServicesData);
  // Each of the three helpers makes exactly one pool request.
  EXPECT_EQ(firmware.poolRequests.size(), 3u);

  FreePool(plain);
  FreePool(zeroed);
  FreePool(copy);
  EXPECT_EQ(firmware.freed, (std::vector<VOID*>{plain, zeroed, copy}));

  // From here the fake refuses every request without writing the output pointer. The helpers must
  // return null and print nothing.
  firmware.failPool = true;
  EXPECT_EQ(AllocatePool(8), nullptr);
  EXPECT_EQ(AllocateZeroPool(8), nullptr);
  EXPECT_EQ(AllocateCopyPool(sizeof text, text), nullptr);
  EXPECT_EQ(Console(), "");
}

TEST_F(ConstructorsTest, FreeingWhatThePoolRefusesIsAnAssertion) {
  gBS = &firmware.bootServices;
  // A local variable's address was never handed out by the fake, so its Free answers with an
  // invalid parameter status.
  int notPool = 0;
  EXPECT_THROW(FreePool(&notPool), Halted);
  const std::string line = "\r\nASSERT_EFI_ERROR (Status = Invalid Parameter)\r\n";
  EXPECT_EQ(Console().substr(0, line.size()), line);
}

TEST_F(ConstructorsTest, DeviceNodeIsZeroFilledWithItsHeaderSet) {
  gBS = &firmware.bootServices;
  auto* node = CreateDeviceNode(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH));
  ASSERT_NE(node, nullptr);
  const auto* bytes = reinterpret_cast<const uint8_t*>(node);
  // Type 0x01, subtype 0x04, then the length 20 as low byte and high byte. The other 16 bytes must
  // be zero although the pool supplied 0xCC.
  const std::vector<uint8_t> expected = {0x01, 0x04, 20, 0, 0, 0, 0, 0, 0, 0,
                                         0,    0,    0,  0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 20), expected);

  // A length with two different bytes shows the order: 0x34 is stored first, then 0x12.
  auto* big = CreateDeviceNode(0x7F, 0xFF, 0x1234);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->Length[0], 0x34);
  EXPECT_EQ(big->Length[1], 0x12);
  FreePool(node);
  FreePool(big);

  const size_t requests = firmware.poolRequests.size();
  // A node starts with a 4-byte header, so 3 is too short and 4, tried below, is the smallest
  // length accepted.
  EXPECT_EQ(CreateDeviceNode(0x01, 0x04, 3), nullptr);
  EXPECT_EQ(firmware.poolRequests.size(), requests); // refused before any allocation
  EXPECT_NE(CreateDeviceNode(0x7F, 0xFF, 4), nullptr);
  firmware.failPool = true;
  EXPECT_EQ(CreateDeviceNode(0x01, 0x04, 20), nullptr);
}

} // namespace
} // namespace kit

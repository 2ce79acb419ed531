// The tables an image is handed or finds: the system table, the boot, runtime and DXE services
// tables, the configuration table, and the platform's CPU and hardware-interrupt protocols. Each
// member slot leads to the service the service-number map gives it.
#include <algorithm>
#include <array>
#include <vector>

#include "Base/Util.h"
#include "Base/ServiceMap.h"
#include "Core/Core.h"
#include "Core/Region.h"

namespace vb {

namespace {

constexpr uint64_t kSystemTableSignature = 0x5453595320494249;     // "IBI SYST"
constexpr uint64_t kBootServicesSignature = 0x56524553544F4F42;    // "BOOTSERV"
constexpr uint64_t kRuntimeServicesSignature = 0x56524553544E5552; // "RUNTSERV"
constexpr uint64_t kDxeServicesSignature = 0x565245535F455844;     // "DXE_SERV"
constexpr uint32_t kUefiRevision = (2u << 16) | 70u;

// Offsets of a structure laid out as the target's compiler lays it out: each member at its
// natural alignment, the whole rounded up to the largest.
class Layout {
public:
  explicit Layout(unsigned pointerSize) : ptr_(pointerSize) {}
  uint32_t Field(uint32_t size, uint32_t align) {
    size_ = (size_ + align - 1) / align * align;
    uint32_t at = size_;
    size_ += size;
    align_ = std::max(align_, align);
    return at;
  }
  uint32_t U32() { return Field(4, 4); }
  uint32_t U64() { return Field(8, 8); }
  uint32_t Ptr() { return Field(ptr_, ptr_); }
  uint32_t Guid() { return Field(16, 4); }
  // EFI_TABLE_HEADER: Signature, Revision, HeaderSize, CRC32, Reserved.
  uint32_t Header() {
    uint32_t at = U64();
    U32();
    U32();
    U32();
    U32();
    return at;
  }
  // One pointer for each member of a table of the service-number map.
  std::vector<uint32_t> Members(service::Table table) {
    std::vector<uint32_t> slots(service::Members(table));
    for (auto& slot : slots)
      slot = Ptr();
    return slots;
  }
  uint32_t Size() const { return (size_ + align_ - 1) / align_ * align_; }

private:
  uint32_t ptr_;
  uint32_t size_ = 0, align_ = 1;
};

} // namespace

Addr Core::NewTable(uint32_t bytes) {
  const Addr at = *tables_->Allocate(bytes, 16);
  std::vector<uint8_t> zero(bytes, 0);
  engine_->Write(at, zero);
  return at;
}

void Core::WriteHeader(Addr table, uint64_t signature, uint32_t bytes) {
  engine_->WriteValue<uint64_t>(table, signature);
  engine_->WriteValue<uint32_t>(table + 8, kUefiRevision);
  engine_->WriteValue<uint32_t>(table + 12, bytes);
}

void Core::PointMembersAt(Addr table, service::Table which, std::span<const uint32_t> slots) {
  for (unsigned i = 0; i < slots.size(); ++i)
    engine_->WritePointer(table + slots[i], engine_->ServiceEntry(service::Number({which, i})));
}

Addr Core::BuildServicesTable(service::Table which, uint64_t signature) {
  Layout layout(engine_->PointerSize());
  layout.Header();
  const std::vector<uint32_t> slots = layout.Members(which);
  const Addr table = NewTable(layout.Size());
  WriteHeader(table, signature, layout.Size());
  PointMembersAt(table, which, slots);
  SealTable(table, layout.Size());
  return table;
}

void Core::BuildTables() {
  const unsigned ptr = engine_->PointerSize();
  bootServices_ = BuildServicesTable(service::Table::Boot, kBootServicesSignature);
  runtimeServices_ = BuildServicesTable(service::Table::Runtime, kRuntimeServicesSignature);
  dxeServices_ = BuildServicesTable(service::Table::Dxe, kDxeServicesSignature);

  // One configuration table entry: EFI_GUID VendorGuid, VOID* VendorTable.
  Layout ct(ptr);
  const uint32_t ctGuid = ct.Guid(), ctTable = ct.Ptr();
  configurationTable_ = NewTable(ct.Size());
  engine_->Write(configurationTable_ + ctGuid, guids::DxeServicesTable.bytes);
  engine_->WritePointer(configurationTable_ + ctTable, dxeServices_);

  static constexpr char16_t kVendor[] = u"Virtual Board";
  const Addr vendor = NewTable(sizeof kVendor);
  engine_->Write(vendor, std::span(reinterpret_cast<const uint8_t*>(kVendor), sizeof kVendor));

  Layout st(ptr);
  st.Header();
  const uint32_t stVendor = st.Ptr(), stRevision = st.U32();
  st.Ptr(); // ConsoleInHandle
  st.Ptr(); // ConIn
  st.Ptr(); // ConsoleOutHandle
  st.Ptr(); // ConOut
  st.Ptr(); // StandardErrorHandle
  st.Ptr(); // StdErr
  const uint32_t stRuntime = st.Ptr(), stBoot = st.Ptr();
  numberOfTableEntriesOffset_ = st.Ptr();
  const uint32_t stConfig = st.Ptr();
  systemTableSize_ = st.Size();
  systemTable_ = NewTable(systemTableSize_);
  WriteHeader(systemTable_, kSystemTableSignature, systemTableSize_);
  engine_->WritePointer(systemTable_ + stVendor, vendor);
  engine_->WriteValue<uint32_t>(systemTable_ + stRevision, 0x00010000);
  engine_->WritePointer(systemTable_ + stRuntime, runtimeServices_);
  engine_->WritePointer(systemTable_ + stBoot, bootServices_);
  engine_->WritePointer(systemTable_ + stConfig, configurationTable_);
  UpdateConfigurationTable();

  // EFI_LOADED_IMAGE_PROTOCOL, placed on every image handle at Start.
  Layout li(ptr);
  loadedImage_.revision = li.U32();
  li.Ptr(); // ParentHandle
  loadedImage_.systemTable = li.Ptr();
  li.Ptr(); // DeviceHandle
  li.Ptr(); // FilePath
  li.Ptr(); // Reserved
  li.U32(); // LoadOptionsSize
  li.Ptr(); // LoadOptions
  loadedImage_.imageBase = li.Ptr();
  loadedImage_.imageSize = li.U64();
  loadedImage_.codeType = li.U32();
  loadedImage_.dataType = li.U32();
  loadedImage_.unload = li.Ptr();
  loadedImage_.size = li.Size();

  // The platform's CPU driver: its members, NumberOfTimers, DmaBufferAlignment.
  Layout cpu(ptr);
  const std::vector<uint32_t> cpuSlots = cpu.Members(service::Table::Cpu);
  const uint32_t cpuTimers = cpu.U32(), cpuAlignment = cpu.U32();
  cpuArch_ = NewTable(cpu.Size());
  PointMembersAt(cpuArch_, service::Table::Cpu, cpuSlots);
  engine_->WriteValue<uint32_t>(cpuArch_ + cpuTimers, 0);
  engine_->WriteValue<uint32_t>(cpuArch_ + cpuAlignment, 32);

  // The platform's interrupt-controller driver.
  Layout irq(ptr);
  const std::vector<uint32_t> irqSlots = irq.Members(service::Table::Interrupt);
  hwInterrupt_ = NewTable(irq.Size());
  PointMembersAt(hwInterrupt_, service::Table::Interrupt, irqSlots);
}

void Core::SealTable(Addr table, uint32_t size) {
  engine_->WriteValue<uint32_t>(table + 16, 0);
  std::vector<uint8_t> bytes(size);
  engine_->Read(table, bytes);
  engine_->WriteValue<uint32_t>(table + 16, Crc32(bytes));
}

void Core::UpdateConfigurationTable() {
  engine_->WritePointer(systemTable_ + numberOfTableEntriesOffset_,
                        faults_.noDxeServicesTable ? 0 : 1);
  SealTable(systemTable_, systemTableSize_);
}

} // namespace vb

// The handle database: handles and the protocols installed on them, in installation order, and
// the boot services that install and find them.
#include <array>
#include <vector>

#include "Base/Util.h"
#include "Core/Core.h"
#include "Core/Region.h"

namespace vb {

namespace {
// InstallMultipleProtocolInterfaces reads pairs until a null GUID pointer; an image that forgot
// it would have the core read on through its stack.
constexpr uint32_t kMaxInstallPairs = 64;
} // namespace

// Copies the 16 bytes as they lie in target memory; Guid uses the same order, so nothing is
// swapped.
Guid Core::ReadGuid(Addr address) {
  Guid g;
  engine_->Read(address, g.bytes);
  return g;
}

// Start sets currentImage_ around an entry point and clears it afterwards, so an installation made
// by a running image is credited to that image.
std::string Core::Owner() const {
  return currentImage_.empty() ? "unknown" : currentImage_;
}

// Adds the entry at the end of handles_, which Install relies on when it takes the last one as its
// new handle.
Addr Core::NewHandle(std::string owner) {
  // A handle is an address no one else holds; give it a little memory of its own.
  const Addr at = *tables_->Allocate(16, 16);
  engine_->WriteValue<uint32_t>(at, 0x6C646E68); // "hndl"
  handles_.push_back(HandleEntry{at, std::move(owner), {}});
  return at;
}

// Compares addresses only and never reads target memory at handle, so an arbitrary value from an
// image can be looked up. An unknown one gives null.
const HandleEntry* Core::FindHandle(Addr handle) const {
  for (const auto& h : handles_)
    if (h.handle == handle)
      return &h;
  return nullptr;
}

// The cast removes only the const that FindHandle adds; this method is not const, so the entry may
// be changed.
HandleEntry* Core::MutableHandle(Addr handle) {
  return const_cast<HandleEntry*>(FindHandle(handle));
}

// The test that Dispatch gives to dependency expressions. It does not consult locateFails, so an
// image can be started on the strength of a protocol that LocateProtocolCall then denies it.
bool Core::Installed(const Guid& guid) const {
  return Locate(guid).has_value();
}

// When several handles carry the protocol, the earliest installation wins.
std::optional<Addr> Core::Locate(const Guid& protocol) const {
  for (const auto& i : installOrder_)
    if (i.guid == protocol)
      return i.interface;
  return std::nullopt;
}

std::vector<Addr> Core::HandlesWith(const Guid& protocol) const {
  std::vector<Addr> out;
  for (const auto& h : handles_)
    for (const auto& p : h.protocols)
      if (p.guid == protocol) {
        out.push_back(h.handle);
        break;
      }
  return out;
}

// Records the protocol twice: on the handle for lookups by handle, and in installOrder_ for
// Locate. It does not look for duplicates, so callers must first make sure that the handle lacks
// this GUID.
void Core::InstallOn(HandleEntry& entry, const Guid& guid, Addr interface) {
  entry.protocols.push_back({guid, interface});
  installOrder_.push_back({guid, entry.handle, interface});
}

// A zero handle asks for a new one, which is stored back through the reference; any other must
// already exist. The owner matters only for a new handle. Errors are returned before anything is
// changed.
uint32_t Core::Install(Addr& handle, const Guid& protocol, Addr interface, std::string owner) {
  if (handle) {
    HandleEntry* entry = MutableHandle(handle);
    if (!entry)
      return status::InvalidParameter;
    // A handle holds one interface for each protocol. HandleProtocolCall stops at the first match,
    // so a second one would never be found.
    for (const auto& p : entry->protocols)
      if (p.guid == protocol)
        return status::InvalidParameter;
    InstallOn(*entry, protocol, interface);
    return status::Success;
  }
  handle = NewHandle(std::move(owner));
  InstallOn(handles_.back(), protocol, interface);
  return status::Success;
}

uint32_t Core::InstallCall(Addr handleVariable, Addr protocol, uint64_t interfaceType,
                           Addr interface) {
  constexpr uint64_t NativeInterface = 0;
  if (!handleVariable || !protocol || interfaceType != NativeInterface)
    return status::InvalidParameter;
  Addr handle = engine_->ReadPointer(handleVariable);
  const Guid guid = ReadGuid(protocol);
  // A configured failure is returned before the handle is checked, so it also hides an unknown
  // handle.
  if (auto fail = faults_.installFails.find(guid); fail != faults_.installFails.end())
    return fail->second;
  const uint32_t s = Install(handle, guid, interface, Owner());
  // Written back on success only, so a failed call leaves the image's handle variable as it was.
  if (s == status::Success)
    engine_->WritePointer(handleVariable, handle);
  return s;
}

// Works in three stages: read the whole argument list, check all of it, then install. Nothing is
// recorded until the last check has passed, which is what lets a failure leave the database
// untouched.
uint32_t Core::InstallMultipleCall(ArgReader& args) {
  const Addr handleVariable = args.Word();
  std::vector<std::pair<Guid, Addr>> pairs;
  for (;;) {
    const Addr guid = args.Word();
    if (!guid)
      break;
    // Tested after the null check, so a list of exactly 64 pairs with its terminator is accepted,
    // and a 65th GUID pointer is not.
    if (pairs.size() == kMaxInstallPairs)
      Refuse(Str("InstallMultipleProtocolInterfaces: no null GUID pointer ends the list within "
                 "%u pairs",
                 kMaxInstallPairs));
    const Addr interface = args.Word();
    pairs.emplace_back(ReadGuid(guid), interface);
  }
  if (!handleVariable)
    return status::InvalidParameter;
  Addr handle = engine_->ReadPointer(handleVariable);
  const HandleEntry* existing = nullptr;
  // A zero handle leaves existing null, which below means that there are no installed protocols to
  // compare with.
  if (handle && !(existing = FindHandle(handle)))
    return status::InvalidParameter;
  // All or nothing: refuse before installing anything.
  for (const auto& [guid, interface] : pairs)
    if (auto fail = faults_.installFails.find(guid); fail != faults_.installFails.end())
      return fail->second;
  // Each GUID is compared with those before it in the list and with those already on the handle,
  // because InstallOn would accept a duplicate.
  for (size_t i = 0; i < pairs.size(); ++i) {
    for (size_t j = 0; j < i; ++j)
      if (pairs[j].first == pairs[i].first)
        return status::InvalidParameter;
    if (existing)
      for (const auto& p : existing->protocols)
        if (p.guid == pairs[i].first)
          return status::InvalidParameter;
  }
  // An empty list succeeds without creating a handle or writing the variable, but only after the
  // handle itself has been checked.
  if (pairs.empty())
    return status::Success;
  if (!handle)
    handle = NewHandle(Owner());
  // Looked up after NewHandle has added its entry. The handle was either found above or just
  // created, so the lookup cannot give null.
  HandleEntry& entry = *MutableHandle(handle);
  for (const auto& [guid, interface] : pairs)
    InstallOn(entry, guid, interface);
  engine_->WritePointer(handleVariable, handle);
  return status::Success;
}

uint32_t Core::ReinstallCall(Addr handle, Addr protocol, Addr oldInterface, Addr newInterface) {
  if (!handle || !protocol)
    return status::InvalidParameter;
  HandleEntry* entry = MutableHandle(handle);
  if (!entry)
    return status::InvalidParameter;
  const Guid guid = ReadGuid(protocol);
  // Both the GUID and the old interface must match; a stale oldInterface changes nothing and ends
  // in NotFound.
  for (auto& p : entry->protocols)
    if (p.guid == guid && p.interface == oldInterface) {
      p.interface = newInterface;
      ++reinstalls_;
      return status::Success;
    }
  return status::NotFound;
}

// A bad argument or unknown handle leaves the image's interface variable alone, while a known
// handle without the protocol sets it to null and returns Unsupported.
uint32_t Core::HandleProtocolCall(Addr handle, Addr protocol, Addr interface) {
  if (!handle || !protocol || !interface)
    return status::InvalidParameter;
  const HandleEntry* entry = FindHandle(handle);
  if (!entry)
    return status::InvalidParameter;
  const Guid guid = ReadGuid(protocol);
  for (const auto& p : entry->protocols)
    if (p.guid == guid) {
      engine_->WritePointer(interface, p.interface);
      return status::Success;
    }
  engine_->WritePointer(interface, 0);
  return status::Unsupported;
}

uint32_t Core::LocateProtocolCall(Addr protocol, Addr registration, Addr interface) {
  // No notify registration is ever handed out, so no key can be valid.
  if (!protocol || !interface || registration)
    return status::InvalidParameter;
  const Guid guid = ReadGuid(protocol);
  std::optional<Addr> found;
  // A protocol named in locateFails is reported as absent even when it is installed, and the image
  // gets a null interface as for one that is really missing.
  if (!faults_.locateFails.count(guid))
    found = Locate(guid);
  engine_->WritePointer(interface, found.value_or(0));
  return found ? status::Success : status::NotFound;
}

// The table is built on the first call and kept. A GUID outside it is shown in its text form, so
// messages can name any protocol.
std::string Core::ProtocolName(const Guid& guid) {
  static const std::array<std::pair<Guid, const char*>, 12> names = {{
      {guids::EmbeddedGpio, "EMBEDDED_GPIO"},
      {guids::TimerArch, "EFI_TIMER_ARCH_PROTOCOL"},
      {guids::SmbusHc, "EFI_SMBUS_HC_PROTOCOL"},
      {guids::EmbeddedExternalDevice, "EMBEDDED_EXTERNAL_DEVICE"},
      {guids::MmcHost, "EFI_MMC_HOST_PROTOCOL"},
      {guids::CpuArch, "EFI_CPU_ARCH_PROTOCOL"},
      {guids::HardwareInterrupt, "EFI_HARDWARE_INTERRUPT_PROTOCOL"},
      {guids::GraphicsOutput, "EFI_GRAPHICS_OUTPUT_PROTOCOL"},
      {guids::DxeServicesTable, "EFI_DXE_SERVICES_TABLE"},
      {guids::LoadedImage, "EFI_LOADED_IMAGE_PROTOCOL"},
      {guids::SerialIo, "EFI_SERIAL_IO_PROTOCOL"},
      {guids::DevicePath, "EFI_DEVICE_PATH_PROTOCOL"},
  }};
  for (const auto& [g, name] : names)
    if (g == guid)
      return name;
  return guid.ToString();
}

} // namespace vb

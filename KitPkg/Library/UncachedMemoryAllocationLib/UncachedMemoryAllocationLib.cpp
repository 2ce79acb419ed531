// Only the constructor of this library runs in our images: it makes sure the CPU architectural
// protocol is there before anything could ask for uncached memory.
#include <Library/DebugLib.h>
#include <Library/KitConstructors.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Cpu.h>

namespace {

EFI_CPU_ARCH_PROTOCOL* mUncachedCpu = nullptr;

} // namespace

extern "C" {

EFI_STATUS EFIAPI UncachedMemoryAllocationLibConstructor(IN EFI_HANDLE ImageHandle,
                                                         IN EFI_SYSTEM_TABLE* SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  EFI_STATUS Status = gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiCpuArchProtocolGuid), nullptr,
                                          reinterpret_cast<VOID**>(&mUncachedCpu));
  ASSERT_EFI_ERROR(Status);
  return Status;
}

} // extern "C"

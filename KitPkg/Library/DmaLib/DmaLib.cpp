// Only the constructor of this library runs in our images: it keeps the CPU architectural
// protocol and the alignment that DMA buffers need.
#include <Library/DebugLib.h>
#include <Library/DmaLib.h>
#include <Library/KitConstructors.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Cpu.h>

namespace {

EFI_CPU_ARCH_PROTOCOL* mDmaCpu = nullptr;

} // namespace

extern "C" {

UINTN gDmaBufferAlignment = 0;

EFI_STATUS EFIAPI DmaLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  EFI_STATUS Status = gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiCpuArchProtocolGuid), nullptr,
                                          reinterpret_cast<VOID**>(&mDmaCpu));
  ASSERT_EFI_ERROR(Status);
  if (!EFI_ERROR(Status) && mDmaCpu != nullptr) {
    gDmaBufferAlignment = mDmaCpu->DmaBufferAlignment;
  }
  return Status;
}

} // extern "C"

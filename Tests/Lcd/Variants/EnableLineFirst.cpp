// A PanelGop built for tests only, never shipped: it drives the panel's enable line (GPIO bank 6
// pin 10) high as soon as it is loaded, before anything has switched the panel's supplies on,
// and is otherwise the shipped driver. The board has to name the order.
#include <Uefi.h>

#include <Library/IoLib.h>
#include <Library/OmapLib.h>

extern "C" {

EFI_STATUS EFIAPI LcdGraphicsOutputDxeEntry(IN EFI_HANDLE ImageHandle,
                                            IN EFI_SYSTEM_TABLE* SystemTable);

EFI_STATUS EFIAPI LcdEnableLineFirstEntry(IN EFI_HANDLE ImageHandle,
                                          IN EFI_SYSTEM_TABLE* SystemTable) {
  constexpr UINT32 kPanelEnable = 1u << 10;
  MmioAnd32(OMAP_GPIO6_BASE + 0x34, ~kPanelEnable); // an output
  MmioOr32(OMAP_GPIO6_BASE + 0x94, kPanelEnable);   // driven high
  return LcdGraphicsOutputDxeEntry(ImageHandle, SystemTable);
}

} // extern "C"

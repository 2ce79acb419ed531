// The seam between a host-built image and the board it runs on. Only the host build of the kit
// uses it: register accesses and the halt after an assertion go through these operations.
#pragma once

#include <Uefi/UefiBaseType.h>

struct KIT_HOST_OPS {
  UINT32 (*MmioRead)(UINTN Address, UINT32 Width);
  VOID (*MmioWrite)(UINTN Address, UINT32 Width, UINT32 Value);
  // Does not return: the board ends the image's run (CpuDeadLoop spins should it ever return).
  VOID (*Halt)(VOID);
  VOID (*Breakpoint)(VOID);
};

extern "C" {
// Exported by every host-built image; the board calls it before the entry point.
VOID KitHostAttach(CONST KIT_HOST_OPS* Ops);
// The operations of the board this image runs on; null until KitHostAttach.
extern CONST KIT_HOST_OPS* gKitHostOps;
}

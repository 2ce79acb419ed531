#pragma once

#include <Uefi/UefiBaseType.h>

extern "C" {
// The processor's data-cache line length, which DMA buffers are aligned to; set by the DMA
// library's constructor, 0 before it runs.
extern UINTN gDmaBufferAlignment;
}

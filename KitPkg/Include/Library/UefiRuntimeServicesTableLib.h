/*
 * The runtime-services global, set by UefiRuntimeServicesTableLibConstructor before the entry
 * point.
 */
#pragma once

#include <Uefi.h>

extern "C" {
extern EFI_RUNTIME_SERVICES* gRT;
}

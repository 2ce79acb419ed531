// Everything a driver needs from the UEFI specification.
#pragma once

#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiTables.h>

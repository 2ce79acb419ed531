// Reading a firmware volume as the DXE core's dispatcher does: the volume header, the files of
// its firmware file system, and the sections of each DXE driver. Everything is checked before
// anything is taken, so a volume is either read whole or refused with the first reason found.
//
// ReadFirmwareVolume takes any bytes (it is a fuzz target): it never reads outside them, never
// throws on their account and allocates no more than they hold.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Core/Guid.h"

namespace vb {

struct VolumeDriver {
  Guid file;        // the file's name
  std::string name; // its user-interface section; the file's GUID when it has none
  std::vector<uint8_t> pe32;
  std::vector<uint8_t> depex;
  bool hasDepex = false;
  uint64_t offset = 0; // of the file in the volume
};

struct VolumeContents {
  std::string error; // empty: the volume is sound
  bool ffs3 = false;
  bool erasePolarity = false;
  uint64_t length = 0;
  std::vector<VolumeDriver> drivers; // in volume order
  size_t otherFiles = 0;             // files of other types, which the DXE core does not start
};

VolumeContents ReadFirmwareVolume(std::span<const uint8_t> bytes);

} // namespace vb

// Targets for what reads a file a user hands over: PE images, dependency expressions, linker
// maps, firmware volumes, host shared objects, the partition table of a card image and waveform
// captures. A refusal is
// an answer; only a crash, a sanitizer report or a hang is a finding.
#include <sstream>
#include <string>
#include <stdexcept>

#include "Base/Wave.h"
#include "Clients/Partitions.h"
#include "Core/Depex.h"
#include "Core/FirmwareVolume.h"
#include "Engines/Arm/PeImage.h"
#include "Engines/Native/SharedObject.h"
#include "Fuzz/Targets.h"

namespace vb::fuzz {
namespace {

void PeLoader(std::span<const uint8_t> data) {
  try {
    PeLayout layout = LoadPe32(data, 0x80100000, 0x1000);
    (void)layout.SectionAt(layout.entryRva);
  } catch (const ImageFormatError&) {
  }
}

void Depex(std::span<const uint8_t> data) {
  // Half the protocols are installed, by a bit of their GUID.
  auto installed = [](const Guid& g) { return (g.bytes[0] & 1) != 0; };
  (void)EvaluateDepex(data, installed);
}

void FirmwareVolume(std::span<const uint8_t> data) {
  const VolumeContents volume = ReadFirmwareVolume(data);
  // What a sound volume hands on is read as the dispatcher would read it.
  for (const VolumeDriver& driver : volume.drivers) {
    try {
      (void)LoadPe32(driver.pe32, 0x80100000, 0x1000);
    } catch (const ImageFormatError&) {
    }
    (void)EvaluateDepex(driver.depex, [](const Guid&) { return true; });
  }
}

void LinkerMap(std::span<const uint8_t> data) {
  (void)ParseLinkerMap(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

void SharedObjectExports(std::span<const uint8_t> data) {
  try {
    (void)ExportedFunctions(data);
  } catch (const SharedObjectError&) {
  }
}

// The input is the card's first blocks; the rest of a card of the size the input's first
// bytes give reads as zeros, and a block past the input's end fails now and then.
void PartitionTable(std::span<const uint8_t> data) {
  Input in(data);
  const uint64_t cardBlocks = in.Take<uint32_t>();
  const std::span<const uint8_t> blocks = in.Rest();
  std::ostringstream out;
  std::string error;
  DescribePartitions(
      [&](uint64_t lba, std::span<uint8_t> block, std::string& why) {
        if (lba >= cardBlocks || (lba * 512 >= blocks.size() && lba % 3 == 0)) {
          why = "beyond the card";
          return false;
        }
        for (size_t i = 0; i < block.size(); ++i) {
          const uint64_t at = lba * 512 + i;
          block[i] = at < blocks.size() ? blocks[at] : 0;
        }
        return true;
      },
      cardBlocks, out, error);
}

void WaveSummary(std::span<const uint8_t> data) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data.data()), data.size()));
  std::string error;
  (void)SummarizeWave(in, error);
}

} // namespace

void AddParserTargets(std::vector<Target>& targets) {
  targets.push_back({"pe_loader", PeLoader});
  targets.push_back({"depex", Depex});
  targets.push_back({"linker_map", LinkerMap});
  targets.push_back({"firmware_volume", FirmwareVolume});
  targets.push_back({"shared_object", SharedObjectExports});
  targets.push_back({"partition_table", PartitionTable});
  targets.push_back({"wave_summary", WaveSummary});
}

} // namespace vb::fuzz

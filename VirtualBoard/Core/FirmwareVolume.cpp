/*
 * Parses a firmware volume held in memory into its DXE drivers, checking each layer before relying
 * on it. ReadFirmwareVolume validates the volume header and block map, then steps from file to
 * file by their sizes and passes the data of each valid driver file to ReadSections, which copies
 * out the PE32 image, the dependency expression and the name. Numbers are read through Get, which
 * does no bounds check, so the length tests must stay ahead of the reads they cover. The first
 * fault ends the walk with an error text and no drivers.
 */
#include "Core/FirmwareVolume.h"

#include <set>

#include "Base/Util.h"

namespace vb {

namespace {

constexpr Guid kFfs2 =
    Guid::From(0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3});
constexpr Guid kFfs3 =
    Guid::From(0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A});
constexpr uint32_t kSignature = 0x4856465F; // "_FVH"
constexpr uint8_t kRevision = 2;
constexpr uint32_t kAttribErasePolarity = 0x00000800;
constexpr size_t kVolumeHeader = 56, kBlockMapEntry = 8;
constexpr size_t kExtHeaderMin = 20; // volume name GUID and the extended header's size
constexpr size_t kFileAlignment = 8, kSectionAlignment = 4;

constexpr size_t kFileHeader = 24, kLargeFileHeader = 32;
constexpr uint8_t kAttribLargeFile = 0x01, kAttribChecksum = 0x40;
constexpr uint8_t kNoDataChecksum = 0xAA;
// File states as set bits under erase polarity 0; the highest one set is the file's state.
constexpr uint8_t kStateHeaderValid = 0x02, kStateDataValid = 0x04, kStateMarkedForUpdate = 0x08,
                  kStateHeaderInvalid = 0x20;

constexpr uint8_t kFileDriver = 0x07, kFilePad = 0xF0;
bool KnownFileType(uint8_t type) {
  // Raw to standalone MM core; OEM and debug ranges; the pad file.
  return (type >= 0x01 && type <= 0x0F) || (type >= 0xC0 && type <= 0xEF) || type == kFilePad;
}

constexpr uint8_t kSectionCompression = 0x01, kSectionGuidDefined = 0x02, kSectionDisposable = 0x03,
                  kSectionPe32 = 0x10, kSectionDxeDepex = 0x13, kSectionUserInterface = 0x15;
bool KnownLeafSection(uint8_t type) {
  // PE32, PIC, TE, DXE dependency, version, user interface, compatibility16, volume image,
  // freeform subtype, raw, PEI dependency, MM dependency.
  return (type >= 0x10 && type <= 0x19) || type == 0x1B || type == 0x1C;
}

// Builds a little-endian number byte by byte, so neither alignment nor the host's byte order
// matters: bytes 34 12 with size 2 give 0x1234. The caller must know that offset + size lies
// within bytes, and size must not exceed 8, the width of the result.
uint64_t Get(std::span<const uint8_t> bytes, size_t offset, unsigned size) {
  uint64_t value = 0;
  for (unsigned i = 0; i < size; ++i)
    value |= uint64_t{bytes[offset + i]} << (8 * i);
  return value;
}

// The sum modulo 256. A range that includes its own correct checksum byte comes to 0.
uint8_t Sum8(std::span<const uint8_t> bytes) {
  unsigned sum = 0;
  for (uint8_t b : bytes)
    sum += b;
  return static_cast<uint8_t>(sum);
}

// Rounds up to a multiple: 13 with alignment 8 gives 20 / 8 * 8 = 16, and 16 stays 16. The
// addition could wrap near the top of 64 bits, so callers pass offsets already bounded by the size
// of the data.
uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

Guid GuidAt(std::span<const uint8_t> bytes, size_t offset) {
  Guid guid;
  for (size_t i = 0; i < guid.bytes.size(); ++i)
    guid.bytes[i] = bytes[offset + i];
  return guid;
}

std::string Hex(uint64_t value) {
  return Str("0x%llX", static_cast<unsigned long long>(value));
}

const char* SectionName(uint8_t type) {
  switch (type) {
  case kSectionCompression:
    return "compression";
  case kSectionGuidDefined:
    return "GUID-defined";
  case kSectionDisposable:
    return "disposable";
  case kSectionPe32:
    return "PE32";
  case kSectionDxeDepex:
    return "DXE dependency";
  case kSectionUserInterface:
    return "user interface";
  }
  return "other";
}

// The sections of one DXE driver file, whose data (after the file header) is `data`, starting at
// volume offset `base`. Returns the reason when they do not add up.
std::string ReadSections(std::span<const uint8_t> data, uint64_t base, const std::string& file,
                         VolumeDriver& driver) {
  // The flags are needed because the driver's own fields cannot tell: a PE32 section may have an
  // empty body, and driver.name already holds the GUID text when this is called.
  bool havePe32 = false, haveName = false;
  // Sections start at multiples of 4 from the start of the data. A 13-byte section at 0 puts the
  // next at 16; if that passes the end, the loop is over. Empty data skips the loop and is refused
  // below for want of a PE32 section.
  for (uint64_t at = 0; at < data.size(); at = AlignUp(at, kSectionAlignment)) {
    const uint64_t left = data.size() - at;
    const std::string where = Str("%s: section at %s", file.c_str(), Hex(base + at).c_str());
    if (left < 4)
      return where + ": its header runs past the file";
    uint64_t size = Get(data, at, 3);
    const uint8_t type = data[at + 3];
    uint64_t header = 4;
    // All ones in the 24-bit size means that the real size follows as a 32-bit number, which makes
    // the header 8 bytes long.
    if (size == 0xFFFFFF) {
      if (left < 8)
        return where + ": its header runs past the file";
      size = Get(data, at + 4, 4);
      header = 8;
    }
    // This also keeps the walk moving, since a size of 0 would leave it at the same section
    // forever, and it keeps size - header below from wrapping.
    if (size < header)
      return where +
             Str(": size %llu is smaller than its header", static_cast<unsigned long long>(size));
    if (size > left)
      return Str("%s (%s, %llu bytes) runs past its file, which has %llu bytes left", where.c_str(),
                 SectionName(type), static_cast<unsigned long long>(size),
                 static_cast<unsigned long long>(left));
    const auto body = data.subspan(at + header, size - header);
    // Sections that wrap other sections are refused instead of skipped, because a PE32 image or
    // dependency expression inside them would go unnoticed.
    if (type == kSectionCompression || type == kSectionGuidDefined || type == kSectionDisposable)
      return where + Str(": a %s section, which this board does not open", SectionName(type));
    if (!KnownLeafSection(type))
      return where + Str(": unknown section type 0x%02X", type);
    if (type == kSectionPe32) {
      if (havePe32)
        return where + ": a second PE32 section";
      driver.pe32.assign(body.begin(), body.end());
      havePe32 = true;
    } else if (type == kSectionDxeDepex) {
      // hasDepex doubles as the flag for a section already seen, so the caller must pass a fresh
      // driver.
      if (driver.hasDepex)
        return where + ": a second DXE dependency section";
      driver.depex.assign(body.begin(), body.end());
      driver.hasDepex = true;
    } else if (type == kSectionUserInterface && !haveName) {
      // UCS-2 up to its terminator; the board names images in ASCII.
      std::string name;
      // The bound i + 1 drops an odd last byte instead of reading past the body. Bytes 41 00 42 00
      // 00 00 give "AB"; a character outside printable ASCII becomes a question mark.
      for (size_t i = 0; i + 1 < body.size(); i += 2) {
        const unsigned c = body[i] | (body[i + 1] << 8);
        if (c == 0)
          break;
        name += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
      }
      // An empty name leaves the GUID text set by the caller. Even so the section counts as the
      // name, and later user interface sections are ignored.
      if (!name.empty())
        driver.name = name;
      haveName = true;
    }
    at += size;
  }
  if (!havePe32)
    return file + ": a DXE driver without a PE32 section";
  return "";
}

} // namespace

VolumeContents ReadFirmwareVolume(std::span<const uint8_t> bytes) {
  VolumeContents out;
  // Returns a copy of out without drivers. Fields filled in before the fault, such as ffs3 or
  // otherFiles, keep their values, so callers must look at error first.
  auto fail = [&out](std::string why) {
    out.error = std::move(why);
    out.drivers.clear();
    return out;
  };
  // The fixed offsets read from the volume header all lie below 56, so this one test covers them.
  if (bytes.size() < kVolumeHeader + kBlockMapEntry)
    return fail(Str("%zu bytes are too few for a firmware volume header", bytes.size()));
  if (Get(bytes, 40, 4) != kSignature)
    return fail("no firmware volume signature \"_FVH\" at offset 40");
  const Guid fileSystem = GuidAt(bytes, 16);
  if (fileSystem == kFfs3)
    out.ffs3 = true;
  else if (fileSystem != kFfs2)
    return fail("file system " + fileSystem.ToString() +
                " is not the firmware file system (FFS2 or FFS3)");
  if (bytes[55] != kRevision)
    return fail(Str("volume header revision %u, not %u", bytes[55], kRevision));
  const uint64_t length = Get(bytes, 32, 8);
  const uint64_t headerLength = Get(bytes, 48, 2);
  // The length must be even because the checksum loop reads 16-bit words up to it, and within the
  // bytes given because that loop and the block map read as far as it says.
  if (headerLength < kVolumeHeader + kBlockMapEntry || headerLength % 2 != 0 ||
      headerLength > bytes.size())
    return fail(Str("header length %llu is not an even number from %zu to the %zu bytes given",
                    static_cast<unsigned long long>(headerLength), kVolumeHeader + kBlockMapEntry,
                    bytes.size()));
  // The volume may be shorter than the bytes given; what follows its length is ignored.
  if (length > bytes.size() || length < headerLength)
    return fail("the volume's length " + Hex(length) + " runs past the " + Hex(bytes.size()) +
                " bytes given or ends inside its header");
  // headerLength comes from 16 bits, so at most 32767 words are added and the total fits 32 bits.
  // Only the low 16 bits have to be zero.
  unsigned sum = 0;
  for (size_t i = 0; i < headerLength; i += 2)
    sum += static_cast<unsigned>(Get(bytes, i, 2));
  if ((sum & 0xFFFF) != 0)
    return fail(
        Str("bad volume header checksum (its 16-bit words sum to 0x%04X, not 0)", sum & 0xFFFF));
  // Adds up the space that the block map describes, which must equal the volume's length. For a
  // volume of 0x10000 bytes, an entry of 16 blocks of 0x1000 followed by a 0, 0 entry fits
  // exactly. mapped never exceeds length inside the loop, so length - mapped cannot wrap.
  uint64_t mapped = 0;
  bool mapEnds = false;
  for (size_t at = kVolumeHeader; at + kBlockMapEntry <= headerLength && !mapEnds;
       at += kBlockMapEntry) {
    const uint64_t blocks = Get(bytes, at, 4), blockLength = Get(bytes, at + 4, 4);
    mapEnds = blocks == 0 && blockLength == 0;
    if (!mapEnds && (blocks == 0 || blockLength == 0))
      return fail(Str("block map entry at offset %zu has a zero count or length", at));
    // Each product fits 64 bits; the sum is kept from overflowing by stopping past the length.
    if (blocks * blockLength > length - mapped) {
      // One past the length stands for too much, whatever the true sum. It also steers past the
      // complaint about a missing end entry to the one about size.
      mapped = length + 1;
      break;
    }
    mapped += blocks * blockLength;
  }
  if (!mapEnds && mapped <= length)
    return fail("the block map has no end entry within the header");
  if (mapped != length)
    return fail(mapped > length
                    ? "the block map covers more than the volume's " + Hex(length) + " bytes"
                    : "the block map covers " + Hex(mapped) + " bytes, the volume " + Hex(length));
  out.length = length;
  out.erasePolarity = (Get(bytes, 44, 4) & kAttribErasePolarity) != 0;
  // The value of an erased byte, which marks free space in the file walk.
  const uint8_t erased = out.erasePolarity ? 0xFF : 0x00;

  uint64_t start = headerLength;
  // An offset of 0 means that there is no extended header, and the files then begin right after
  // the volume header.
  if (const uint64_t ext = Get(bytes, 52, 2); ext != 0) {
    if (ext < headerLength || ext + kExtHeaderMin > length)
      return fail("the extended header at " + Hex(ext) + " lies outside the volume's files");
    const uint64_t extSize = Get(bytes, ext + 16, 4);
    // The test above has shown that ext is below length, so the subtraction cannot wrap, and start
    // ends up no greater than length.
    if (extSize < kExtHeaderMin || extSize > length - ext)
      return fail("the extended header at " + Hex(ext) + " runs past the volume");
    start = ext + extSize;
  }

  // Names of the valid files met so far, pad files excepted.
  std::set<Guid> names;
  // Each pass either ends the walk or moves on by at least one file header, because smaller sizes
  // are refused, so the loop terminates for all input.
  for (uint64_t at = AlignUp(start, kFileAlignment); at < length;) {
    const uint64_t left = length - at;
    // Near the end fewer than 24 bytes may remain. They are still compared with the erased value,
    // as a short tail can be free space though not a file.
    const auto header = bytes.subspan(at, std::min<uint64_t>(left, kFileHeader));
    bool blank = true;
    for (uint8_t b : header)
      blank = blank && b == erased;
    if (blank) {
      // Free space: erased to the end.
      for (uint64_t i = at; i < length; ++i)
        if (bytes[i] != erased)
          return fail("byte " + Hex(i) + " in the free space from " + Hex(at) + " is not erased");
      break;
    }
    if (left < kFileHeader)
      return fail("the " + std::to_string(left) + " bytes at " + Hex(at) +
                  " are neither erased nor a file header");
    const Guid name = GuidAt(bytes, at);
    const std::string file = "file " + name.ToString() + " at " + Hex(at);
    const uint8_t type = bytes[at + 18], attributes = bytes[at + 19];
    uint64_t size = Get(bytes, at + 20, 3);
    uint64_t headerSize = kFileHeader;
    // A large file keeps its size in 64 bits after the normal header, and the 24-bit size is then
    // ignored.
    if ((attributes & kAttribLargeFile) != 0) {
      if (!out.ffs3)
        return fail(file + ": a large file, which an FFS2 volume cannot hold");
      if (left < kLargeFileHeader)
        return fail(file + ": its header runs past the volume");
      size = Get(bytes, at + 24, 8);
      headerSize = kLargeFileHeader;
    }
    if (size < headerSize)
      return fail(file + Str(": size %llu is smaller than its header",
                             static_cast<unsigned long long>(size)));
    // Compared with the bytes left, not as at + size, which could wrap for a 64-bit size taken
    // from the volume.
    if (size > left)
      return fail(file + Str(" (%llu bytes) runs past the volume, which ends at %s",
                             static_cast<unsigned long long>(size), Hex(length).c_str()));

    // Under erase polarity 1 a state bit is set by clearing it, so the byte is inverted first. A
    // stored 0xF8 becomes 0x07, whose highest bit is 0x04: the data is valid.
    const uint8_t state =
        out.erasePolarity ? static_cast<uint8_t>(~bytes[at + 23]) : bytes[at + 23];
    uint8_t highest = 0;
    // Scans down from 0x20, so bits 0x40 and 0x80 play no part in the state.
    for (uint8_t bit = kStateHeaderInvalid; bit != 0 && highest == 0; bit >>= 1)
      if ((state & bit) != 0)
        highest = bit;
    // The second test catches state 0 and state 0x01, where the header was never completed and its
    // size cannot be relied on to find the next file.
    if (highest == kStateHeaderInvalid || highest < kStateHeaderValid)
      return fail(file + Str(": its header is incomplete or marked invalid (state 0x%02X)",
                             bytes[at + 23]));
    // The header sums to zero with its data checksum and its state counted as zero.
    const uint8_t headerSum =
        static_cast<uint8_t>(Sum8(bytes.subspan(at, headerSize)) - bytes[at + 17] - bytes[at + 23]);
    if (headerSum != 0)
      return fail(file + ": bad header checksum");
    const uint64_t next = at + size;
    // Content is read in these two states only. In the others that get this far, 0x02 and 0x10,
    // the file is stepped over without a look at its type, name or data checksum.
    if (highest == kStateDataValid || highest == kStateMarkedForUpdate) {
      const auto data = bytes.subspan(at + headerSize, size - headerSize);
      if ((attributes & kAttribChecksum) != 0) {
        // Data and checksum byte together must sum to 0 modulo 256: data 10 20 needs 0xD0, as 0x30
        // + 0xD0 = 0x100.
        if (static_cast<uint8_t>(Sum8(data) + bytes[at + 17]) != 0)
          return fail(file + ": bad data checksum");
      } else if (bytes[at + 17] != kNoDataChecksum) {
        return fail(file + Str(": data checksum 0x%02X where a file without one holds 0x%02X",
                               bytes[at + 17], kNoDataChecksum));
      }
      if (!KnownFileType(type))
        return fail(file + Str(": unknown file type 0x%02X", type));
      // insert both records the name and tells whether it was new. Pad files are exempt because
      // they only fill space and may share a name.
      if (type != kFilePad && !names.insert(name).second)
        return fail(file + ": a second file of that name");
      if (type == kFileDriver) {
        VolumeDriver driver;
        driver.file = name;
        // The GUID text is the fallback name, which ReadSections replaces when it finds a usable
        // one.
        driver.name = name.ToString();
        driver.offset = at;
        if (std::string why = ReadSections(data, at + headerSize, file, driver); !why.empty())
          return fail(why);
        out.drivers.push_back(std::move(driver));
      } else if (type != kFilePad) {
        ++out.otherFiles;
      }
    }
    // Deleted files and files whose data never became valid keep their place.
    at = AlignUp(next, kFileAlignment);
  }
  return out;
}

} // namespace vb

/*
 * Converts between in-memory RGB pictures and PNG data through libpng's simplified API. WritePng
 * encodes by way of EncodePng and only then touches the disk, while ReadPng decodes straight from
 * the file. Failures come back as text, with libpng's own message where libpng refused.
 */
#include "Tool/Png.h"

#include <png.h>

#include <cstring>
#include <vector>

#include "Base/Files.h"
#include "Base/Util.h"

namespace vb {

namespace {

// png_image owns libpng's state between begin and finish; this gives it back on every path.
struct ImageGuard {
  png_image image;
  ImageGuard() {
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
  }
  ~ImageGuard() { png_image_free(&image); }
  ImageGuard(const ImageGuard&) = delete;
  ImageGuard& operator=(const ImageGuard&) = delete;
};

} // namespace

std::optional<std::vector<uint8_t>> EncodePng(const Picture& picture, std::string& error) {
  // The product is taken in size_t: 40000 x 40000 x 3 is 4,800,000,000 bytes, which a 32-bit
  // product would wrap.
  if (picture.width == 0 || picture.height == 0 ||
      picture.rgb.size() != size_t{picture.width} * picture.height * 3) {
    error = Str("the picture is %u x %u with %zu bytes", picture.width, picture.height,
                picture.rgb.size());
    return std::nullopt;
  }
  ImageGuard guard;
  guard.image.width = picture.width;
  guard.image.height = picture.height;
  guard.image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // A null buffer asks only for the encoded size; the second call does the writing. The row stride
  // of 0 means rows packed without padding.
  if (!png_image_write_to_memory(&guard.image, nullptr, &size, 0, picture.rgb.data(), 0, nullptr)) {
    error = guard.image.message;
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(size);
  if (!png_image_write_to_memory(&guard.image, bytes.data(), &size, 0, picture.rgb.data(), 0,
                                 nullptr)) {
    error = guard.image.message;
    return std::nullopt;
  }
  bytes.resize(size);
  return bytes;
}

std::optional<std::string> WritePng(const std::filesystem::path& file, const Picture& picture) {
  std::string error;
  // Encoded in memory first, so that the file is written whole or not at all.
  const auto bytes = EncodePng(picture, error);
  if (!bytes)
    return Str("cannot write %s: %s", file.c_str(), error.c_str());
  try {
    OutputFile out(file);
    out.Write(*bytes);
    out.Commit();
  } catch (const FileError& e) {
    return e.what();
  }
  return std::nullopt;
}

std::optional<Picture> ReadPng(const std::filesystem::path& file, std::string& error) {
  ImageGuard guard;
  if (!png_image_begin_read_from_file(&guard.image, file.c_str())) {
    error = Str("cannot read %s: %s", file.c_str(), guard.image.message);
    return std::nullopt;
  }
  // The format must be set before PNG_IMAGE_SIZE, which depends on it: 2 x 2 in RGB gives 12
  // bytes. libpng converts other pixel layouts to it while reading.
  guard.image.format = PNG_FORMAT_RGB;
  Picture picture;
  picture.width = guard.image.width;
  picture.height = guard.image.height;
  picture.rgb.resize(PNG_IMAGE_SIZE(guard.image));
  if (!png_image_finish_read(&guard.image, nullptr, picture.rgb.data(), 0, nullptr)) {
    error = Str("cannot read %s: %s", file.c_str(), guard.image.message);
    return std::nullopt;
  }
  return picture;
}

} // namespace vb

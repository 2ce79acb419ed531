// Pictures to and from PNG files (libpng), 8-bit RGB.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Soc/Dss.h"

namespace vb {

// Returns an error sentence, or nullopt once the file is written.
std::optional<std::string> WritePng(const std::filesystem::path& file, const Picture& picture);
// The picture, or an error sentence in `error`.
std::optional<Picture> ReadPng(const std::filesystem::path& file, std::string& error);

} // namespace vb

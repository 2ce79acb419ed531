// Pictures to and from PNG files (libpng), 8-bit RGB.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Soc/Dss.h"

namespace vb {

// The PNG file's bytes, or nullopt with the reason in `error`.
std::optional<std::vector<uint8_t>> EncodePng(const Picture& picture, std::string& error);
// Returns an error sentence, or nullopt once the file is written.
std::optional<std::string> WritePng(const std::filesystem::path& file, const Picture& picture);
// The picture, or an error sentence in `error`.
std::optional<Picture> ReadPng(const std::filesystem::path& file, std::string& error);

} // namespace vb

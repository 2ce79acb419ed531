// What the native engine reads from a host build before it hands it to the dynamic loader: the
// functions it exports, from its dynamic symbol table, with every offset and size checked
// against the file.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vb {

// A shared object the engine refuses, with the reason.
class SharedObjectError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Longest symbol name taken; the images' names are short, and a longer one is not theirs.
inline constexpr size_t kMaxSymbolName = 256;

// The defined functions in the dynamic symbol tables of a 64-bit ELF shared object for this
// host. Throws SharedObjectError naming the first thing that does not fit the file.
std::vector<std::string> ExportedFunctions(std::span<const uint8_t> file);

} // namespace vb

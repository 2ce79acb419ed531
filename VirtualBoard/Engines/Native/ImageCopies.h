// The host builds this process has loaded, each lent to one native engine at a time. The
// dynamic loader never unloads them: an engine that ends gives its copies back, and the next
// engine that loads the same file gets one of them with its writable data as it was right after
// loading, which is all the state such an image has (no heap, no constructors with effects). A
// board's images are thus as fresh as newly loaded ones, without the cost of loading, and code
// coverage counters inside them stay mapped for a fuzzer that watches them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vb {

struct ImageCopy {
  std::string name;
  std::vector<uint8_t> file;         // what it was loaded from
  std::vector<std::string> exported; // its exported functions
  void* handle = nullptr;            // from dlopen
  uint64_t base = 0;                 // load address
  int fd = -1;                       // the memory file it was loaded from, kept open
  std::vector<std::pair<uint8_t*, std::vector<uint8_t>>> pristine; // writable data after loading
  bool lent = false;
};

// A copy of the shared object whose file holds `file`, for image `name`. Throws
// SharedObjectError when the file is not a shared object the engine can use, std::runtime_error
// when the dynamic loader refuses it.
ImageCopy& BorrowImageCopy(const std::string& name, std::span<const uint8_t> file);
void ReturnImageCopy(ImageCopy& copy);

} // namespace vb

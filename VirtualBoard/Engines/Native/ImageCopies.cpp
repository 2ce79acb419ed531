#include "Engines/Native/ImageCopies.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "Engines/Native/SharedObject.h"
#include "Base/Util.h"

namespace vb {
namespace {

std::mutex gMutex;
std::vector<std::unique_ptr<ImageCopy>>& Copies() {
  static std::vector<std::unique_ptr<ImageCopy>> copies;
  return copies;
}

// Byte copies that the sanitizers do not check: an instrumented image keeps poisoned red zones
// between its globals, and these copies take the whole writable area, red zones included.
[[gnu::no_sanitize_address]] void RawCopy(uint8_t* to, const uint8_t* from, size_t size) {
  volatile uint8_t* out = to;
  for (size_t i = 0; i < size; ++i)
    out[i] = from[i];
}
[[gnu::no_sanitize_address]] std::vector<uint8_t> RawRead(const uint8_t* from, size_t size) {
  std::vector<uint8_t> bytes(size);
  const volatile uint8_t* in = from;
  for (size_t i = 0; i < size; ++i)
    bytes[i] = in[i];
  return bytes;
}

struct Search {
  uint64_t base;
  std::vector<std::pair<uint64_t, uint64_t>> writable; // [start, end)
  bool found = false;
};

// The writable parts of the loaded object: its writable segments without the part the loader
// made read-only after relocation.
int CollectWritable(dl_phdr_info* info, size_t, void* data) {
  auto& search = *static_cast<Search*>(data);
  if (info->dlpi_addr != search.base)
    return 0;
  search.found = true;
  uint64_t relroStart = 0, relroEnd = 0;
  for (unsigned i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_GNU_RELRO) {
      relroStart = info->dlpi_addr + ph.p_vaddr;
      relroEnd = relroStart + ph.p_memsz;
    }
  }
  for (unsigned i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_W))
      continue;
    uint64_t start = info->dlpi_addr + ph.p_vaddr, end = start + ph.p_memsz;
    if (relroStart < relroEnd && relroStart <= start && relroEnd > start)
      start = std::min(relroEnd, end);
    if (start < end)
      search.writable.emplace_back(start, end);
  }
  return 1;
}

std::unique_ptr<ImageCopy> LoadCopy(const std::string& name, std::span<const uint8_t> file) {
  auto copy = std::make_unique<ImageCopy>();
  copy->name = name;
  copy->file.assign(file.begin(), file.end());
  // Read before the dynamic loader sees the file, which trusts what it is given.
  copy->exported = ExportedFunctions(file);

  auto fail = [&](const char* what) {
    return std::runtime_error(
        Str("native engine: cannot load %s: %s: %s", name.c_str(), what, std::strerror(errno)));
  };
  // An anonymous memory file: no name in any folder, so nothing is left behind however the
  // process ends, and an object of its own for the dynamic loader, so that two boards running
  // the same image have globals of their own. It stays open, under the name the loader knows
  // it by, so that a symbolizer can read it for a report.
  const int fd = memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0)
    throw fail("no memory file");
  for (size_t done = 0; done < file.size();) {
    const ssize_t n = write(fd, file.data() + done, file.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      const auto error = fail("cannot fill the memory file");
      close(fd);
      throw error;
    }
    done += static_cast<size_t>(n);
  }
  const std::string path = Str("/proc/%d/fd/%d", static_cast<int>(getpid()), fd);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const std::string why = dlerror();
    close(fd);
    throw std::runtime_error(Str("native engine: cannot load %s: %s", name.c_str(), why.c_str()));
  }
  copy->handle = handle;
  copy->fd = fd;
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map)
    copy->base = map->l_addr;
  Search search{copy->base, {}};
  dl_iterate_phdr(&CollectWritable, &search);
  if (!search.found)
    throw std::runtime_error(Str("native engine: %s is loaded but not listed", name.c_str()));
  for (const auto& [start, end] : search.writable) {
    auto* at = reinterpret_cast<uint8_t*>(start);
    copy->pristine.emplace_back(at, RawRead(at, end - start));
  }
  return copy;
}

} // namespace

ImageCopy& BorrowImageCopy(const std::string& name, std::span<const uint8_t> file) {
  std::lock_guard lock(gMutex);
  for (auto& copy : Copies()) {
    if (copy->lent || copy->name != name || copy->file.size() != file.size() ||
        !std::equal(file.begin(), file.end(), copy->file.begin()))
      continue;
    for (const auto& [at, bytes] : copy->pristine)
      RawCopy(at, bytes.data(), bytes.size());
    copy->lent = true;
    return *copy;
  }
  Copies().push_back(LoadCopy(name, file));
  Copies().back()->lent = true;
  return *Copies().back();
}

void ReturnImageCopy(ImageCopy& copy) {
  std::lock_guard lock(gMutex);
  copy.lent = false;
}

} // namespace vb

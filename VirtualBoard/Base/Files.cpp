#include "Base/Files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <iterator>
#include <utility>

#include "Base/Util.h"

namespace vb {
namespace {

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode))
    return "a directory";
  if (S_ISCHR(mode))
    return "a character device";
  if (S_ISBLK(mode))
    return "a block device";
  if (S_ISFIFO(mode))
    return "a pipe";
  if (S_ISSOCK(mode))
    return "a socket";
  return "not a plain file";
}

std::string Shown(const std::filesystem::path& path) {
  return path.string();
}

[[noreturn]] void CannotRead(const std::filesystem::path& path, int error) {
  throw FileError(Str("cannot read %s: %s", Shown(path).c_str(), std::strerror(error)));
}

class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0)
      close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

// Opened without blocking, so that a pipe or a device named by mistake is refused, not waited on.
uint64_t OpenRegular(const std::filesystem::path& path, int fd) {
  if (fd < 0)
    CannotRead(path, errno);
  struct stat st;
  if (fstat(fd, &st) != 0)
    CannotRead(path, errno);
  if (!S_ISREG(st.st_mode))
    throw FileError(Str("%s: not a regular file (%s)", Shown(path).c_str(), KindOf(st.st_mode)));
  return static_cast<uint64_t>(st.st_size);
}

} // namespace

uint64_t RegularFileSize(const std::filesystem::path& path) {
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  return OpenRegular(path, fd.get());
}

std::vector<uint8_t> ReadRegularFile(const std::filesystem::path& path, uint64_t limit) {
  std::vector<uint8_t> bytes;
  ReadRegularFile(path, limit, bytes);
  return bytes;
}

void ReadRegularFile(const std::filesystem::path& path, uint64_t limit,
                     std::vector<uint8_t>& bytes) {
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  const uint64_t size = OpenRegular(path, fd.get());
  auto tooLarge = [&](uint64_t bytes) {
    return FileError(Str("%s: %llu bytes, more than the %llu bytes allowed", Shown(path).c_str(),
                         static_cast<unsigned long long>(bytes),
                         static_cast<unsigned long long>(limit)));
  };
  if (size > limit)
    throw tooLarge(size);
  // One byte more than the file has, so that the read which finds its end needs no larger
  // buffer. The file may grow while it is read: read to its end, but never past the limit.
  bytes.resize(static_cast<size_t>(std::min(limit, size + 1)));
  size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      if (bytes.size() >= limit) {
        uint8_t probe;
        const ssize_t n = read(fd.get(), &probe, 1);
        if (n > 0)
          throw tooLarge(limit + 1);
        if (n < 0 && errno == EINTR)
          continue;
        if (n < 0)
          CannotRead(path, errno);
        break;
      }
      bytes.resize(std::min<uint64_t>(limit, bytes.size() + 65536));
    }
    const ssize_t n = read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      CannotRead(path, errno);
    if (n == 0)
      break;
    have += static_cast<size_t>(n);
  }
  bytes.resize(have);
}

std::optional<FileIdentity> IdentityOf(const std::filesystem::path& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

std::filesystem::path ResolvedPath(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path at = std::filesystem::absolute(path, ec).lexically_normal();
  // A chain of links is followed as the kernel follows it, at most 40 deep.
  for (int hop = 0; hop < 40; ++hop) {
    const std::filesystem::path folder = std::filesystem::weakly_canonical(at.parent_path(), ec);
    at = (ec ? at.parent_path() : folder) / at.filename();
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
      break;
    std::string target(4096, '\0');
    const ssize_t n = readlink(at.c_str(), target.data(), target.size());
    if (n <= 0)
      break;
    target.resize(static_cast<size_t>(n));
    at = (at.parent_path() / target).lexically_normal();
  }
  return at;
}

std::optional<int> DescriptorAlias(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path at = std::filesystem::absolute(path, ec).lexically_normal();
  const std::string self = Str("/proc/%d/", static_cast<int>(getpid()));
  for (int hop = 0; hop < 40; ++hop) {
    // The folder with its links resolved (/dev/fd is /proc/self/fd, which is /proc/PID/fd);
    // the last name is not, since resolving it would lead to the file behind the descriptor.
    const std::filesystem::path folder = std::filesystem::weakly_canonical(at.parent_path(), ec);
    if (ec)
      return std::nullopt;
    const std::string name = at.filename().string();
    const std::string dir = folder.string() + "/";
    const bool descriptors =
        dir.starts_with(self) &&
        (dir == self + "fd/" || (dir.starts_with(self + "task/") && dir.ends_with("/fd/")));
    if (descriptors && !name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
        name.size() < 10)
      return std::stoi(name);
    at = folder / name;
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
      return std::nullopt;
    std::string target(4096, '\0');
    const ssize_t n = readlink(at.c_str(), target.data(), target.size());
    if (n <= 0)
      return std::nullopt;
    target.resize(static_cast<size_t>(n));
    at = (folder / target).lexically_normal();
  }
  return std::nullopt;
}

namespace {

constexpr std::string_view kTemporaryMark = ".board-";

// The temporary files a signal handler removes: a slot is claimed (1) while its path is
// written and ready (2) once it can be read, so the handler reads no half-written path.
struct TemporarySlot {
  std::atomic<int> state{0};
  char path[4096];
};
TemporarySlot gTemporaries[64];

int Remember(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.size() >= sizeof gTemporaries[0].path)
    return -1;
  for (int i = 0; i < static_cast<int>(std::size(gTemporaries)); ++i) {
    int expected = 0;
    if (!gTemporaries[i].state.compare_exchange_strong(expected, 1))
      continue;
    std::memcpy(gTemporaries[i].path, text.c_str(), text.size() + 1);
    gTemporaries[i].state.store(2);
    return i;
  }
  return -1; // more outputs than slots: those are left to the next run
}

void Forget(int slot) {
  if (slot >= 0)
    gTemporaries[slot].state.store(0);
}

extern "C" void RemoveTemporariesAndEnd(int signal) {
  for (auto& slot : gTemporaries)
    if (slot.state.load() == 2)
      unlink(slot.path);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Temporary files of earlier runs for the same target whose process is gone (killed while it
// wrote): ".NAME.board-PID-N.tmp" with no process PID.
void RemoveLeftovers(const std::filesystem::path& folder, const std::string& name) {
  const std::string prefix = "." + name + std::string(kTemporaryMark);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!file.starts_with(prefix) || !file.ends_with(".tmp"))
      continue;
    const std::string_view rest = std::string_view(file).substr(prefix.size());
    int pid = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (error != std::errc() || end == rest.data() || *end != '-' || pid <= 0)
      continue;
    if (pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH)
      unlink(it->path().c_str());
  }
}

} // namespace

void RemoveTemporariesOnSignals() {
  // A signal the process was started ignoring stays ignored (a shell's background job ignores
  // SIGINT, so that Ctrl-C reaches only the foreground: ./x debug's lldb).
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction now {};
    if (sigaction(signal, nullptr, &now) == 0 && now.sa_handler != SIG_IGN)
      std::signal(signal, RemoveTemporariesAndEnd);
  }
}

OutputFile::OutputFile(std::filesystem::path target) : target_(std::move(target)) {
  auto cannot = [&](int error) {
    return FileError(Str("cannot write %s: %s", Shown(target_).c_str(), std::strerror(error)));
  };
  if (target_.empty())
    throw FileError("cannot write a file with an empty name");
  if (const auto descriptor = DescriptorAlias(target_)) {
    // The descriptor itself: reopening the file behind it would start at offset 0 and lose
    // O_APPEND, and renaming over it would replace what the shell opened.
    fd_ = fcntl(*descriptor, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0)
      throw cannot(errno);
    inPlace_ = true;
    return;
  }
  struct stat st;
  bool exists = stat(target_.c_str(), &st) == 0;
  if (!exists && errno != ENOENT)
    throw cannot(errno);
  if (exists && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
    // Without blocking: a pipe with no reader would hold the run at its end.
    fd_ = open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0 && errno == ENXIO)
      throw FileError(
          Str("cannot write %s: it is a pipe that no process reads", Shown(target_).c_str()));
    if (fd_ < 0)
      throw cannot(errno);
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    inPlace_ = true;
    return;
  }
  if (exists && !S_ISREG(st.st_mode))
    throw FileError(Str("cannot write %s: it is %s, not a regular file", Shown(target_).c_str(),
                        KindOf(st.st_mode)));
  // Through symbolic links to the file they name, a dangling link's too, so that the link stays
  // a link.
  replaced_ = ResolvedPath(target_);
  const std::filesystem::path folder = replaced_.parent_path();
  const std::string name = replaced_.filename().string();
  RemoveLeftovers(folder, name);
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; fd_ < 0; ++attempt) {
    temporary_ = folder / Str(".%s%s%d-%u.tmp", name.c_str(), std::string(kTemporaryMark).c_str(),
                              static_cast<int>(getpid()), counter++);
    fd_ = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && (errno != EEXIST || attempt > 100)) {
      const int error = errno;
      temporary_.clear();
      throw cannot(error);
    }
  }
  slot_ = Remember(temporary_);
  // The replacement keeps the permissions of the file it replaces.
  if (exists)
    fchmod(fd_, st.st_mode & 07777);
}

OutputFile::~OutputFile() {
  if (!committed_)
    Abandon();
}

void OutputFile::Abandon() {
  if (fd_ >= 0)
    close(fd_);
  fd_ = -1;
  if (!temporary_.empty())
    unlink(temporary_.c_str());
  temporary_.clear();
  Forget(std::exchange(slot_, -1));
}

void OutputFile::Fail(int error) {
  Abandon();
  throw FileError(Str("cannot write %s: %s", Shown(target_).c_str(), std::strerror(error)));
}

void OutputFile::Write(std::span<const uint8_t> bytes) {
  if (fd_ < 0)
    throw FileError(Str("cannot write %s: abandoned after an error", Shown(target_).c_str()));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      Fail(errno);
    if (n == 0)
      Fail(EIO);
    done += static_cast<size_t>(n);
  }
}

void OutputFile::Write(std::string_view text) {
  Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void OutputFile::Commit() {
  if (fd_ < 0)
    throw FileError(Str("cannot write %s: abandoned after an error", Shown(target_).c_str()));
  const int fd = fd_;
  fd_ = -1;
  // A full or failing disk may report only here; the rename must not replace a good file by
  // one that never reached it.
  if (!temporary_.empty() && fdatasync(fd) != 0) {
    const int error = errno;
    close(fd);
    Abandon();
    throw FileError(Str("cannot write %s: %s", Shown(target_).c_str(), std::strerror(error)));
  }
  if (close(fd) != 0) {
    const int error = errno;
    Abandon();
    throw FileError(Str("cannot write %s: %s", Shown(target_).c_str(), std::strerror(error)));
  }
  if (!temporary_.empty() && rename(temporary_.c_str(), replaced_.c_str()) != 0) {
    const int error = errno;
    Abandon();
    throw FileError(Str("cannot write %s: %s", Shown(target_).c_str(), std::strerror(error)));
  }
  temporary_.clear();
  Forget(std::exchange(slot_, -1));
  committed_ = true;
}

} // namespace vb

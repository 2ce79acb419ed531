// Files the user hands over or asks for: read only when they are regular files of a sane size,
// written so that a failure never leaves a half-written file where the old one was.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vb {

// A file that cannot be used, in words for the user: the message names the path.
class FileError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Reads a whole regular file of at most `limit` bytes. Throws FileError: "PATH: not a regular
// file", "PATH: N bytes, more than the LIMIT bytes allowed", "cannot read PATH: REASON".
std::vector<uint8_t> ReadRegularFile(const std::filesystem::path& path, uint64_t limit);
// The same into `bytes`, whose storage is reused: a file read again and again costs no fresh
// pages each time.
void ReadRegularFile(const std::filesystem::path& path, uint64_t limit,
                     std::vector<uint8_t>& bytes);

// A regular file's size, or FileError as ReadRegularFile gives it.
uint64_t RegularFileSize(const std::filesystem::path& path);

// What a path leads to, through symbolic links: device and inode. Two paths with the same
// identity are one file, whatever their names (hard links, symbolic links, "./x" and "x").
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> IdentityOf(const std::filesystem::path& path);

// The file a path names once every symbolic link on the way is followed, the last one too even
// when what it names does not exist yet: absolute, without "." or "..".
std::filesystem::path ResolvedPath(const std::filesystem::path& path);

// The descriptor of this process that a path names by another name (/dev/stdout, /dev/fd/2,
// /proc/self/fd/5), or nullopt.
std::optional<int> DescriptorAlias(const std::filesystem::path& path);

// One file that the command writes, named as the user named it, opened when the object is made
// (so that a target that cannot be written is known before anything runs):
// - a descriptor of this process by another name (/dev/stdout, /dev/stderr, /dev/fd/N,
//   /proc/self/fd/N) is written through that very descriptor, at its offset and with its flags
//   (">> log" appends), never reopened from the file behind it;
// - a character device (a terminal, /dev/null) or a pipe is written in place; a pipe that no
//   one reads is refused at once rather than waited on;
// - anything else, a regular file or a new name (through symbolic links, a dangling one
//   included, to the file they name, so that a link stays a link), is replaced whole when Commit
//   succeeds: the bytes go to a temporary file in the same folder, ".NAME.board-PID-N.tmp",
//   which is renamed over the target only after a checked flush and close. Destroyed without a
//   successful Commit, the temporary file is removed and the target is as it was; one left by a
//   process that was killed is removed by the next OutputFile for the same target;
// - a folder, a socket or a block device is refused.
// For a program's main: on SIGINT, SIGTERM, SIGHUP or SIGPIPE the temporary file of every
// OutputFile not yet committed is removed, then the process ends as the signal would end it.
// (A process killed outright leaves them to the next OutputFile for the same target.)
void RemoveTemporariesOnSignals();

class OutputFile {
public:
  // Throws FileError when the target cannot be written at all.
  explicit OutputFile(std::filesystem::path target);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Throw FileError ("cannot write PATH: REASON"); after a failure the file is abandoned.
  void Write(std::span<const uint8_t> bytes);
  void Write(std::string_view text);
  void Commit();

  const std::filesystem::path& Target() const { return target_; }
  // Written in place (a descriptor, a device, a pipe) rather than aside and renamed.
  bool InPlace() const { return inPlace_; }

private:
  void Fail(int error);
  void Abandon();

  std::filesystem::path target_;    // as the user named it, for messages
  std::filesystem::path replaced_;  // the file the rename replaces (links followed)
  std::filesystem::path temporary_; // empty when writing in place
  int slot_ = -1;                   // where a signal finds temporary_
  int fd_ = -1;
  bool committed_ = false;
  bool inPlace_ = false;
};

} // namespace vb

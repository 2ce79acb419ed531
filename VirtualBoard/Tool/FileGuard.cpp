#include "Tool/FileGuard.h"

#include <sys/stat.h>

#include "Base/Util.h"
#include "Tool/Tool.h"

namespace vb::tool {
namespace {

// What names a file for the comparison: its device and inode, or for a file not made yet (or
// not reachable) its path with every link followed.
struct FileKey {
  std::optional<FileIdentity> identity;
  std::filesystem::path path;
  bool comparable = true; // not a character device or a pipe, which many may share
  bool Same(const FileKey& other) const {
    if (!comparable || !other.comparable)
      return false;
    if (identity || other.identity)
      return identity == other.identity;
    return path == other.path;
  }
};

FileKey KeyOf(const std::filesystem::path& path) {
  FileKey key;
  key.identity = IdentityOf(path);
  key.path = ResolvedPath(path);
  struct stat st;
  key.comparable = !(stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)));
  return key;
}

} // namespace

void FileGuard::Read(std::string option, std::filesystem::path path) {
  if (!path.empty())
    entries_.push_back({std::move(option), std::move(path), Entry::Use::Read, {}});
}

void FileGuard::Change(std::string option, std::filesystem::path path) {
  if (!path.empty())
    entries_.push_back({std::move(option), std::move(path), Entry::Use::Change, {}});
}

void FileGuard::Write(std::string option, std::filesystem::path path) {
  if (!path.empty())
    entries_.push_back({std::move(option), std::move(path), Entry::Use::Write, {}});
}

std::optional<int> FileGuard::Open(const Command& command) {
  std::vector<FileKey> keys;
  for (const Entry& entry : entries_)
    keys.push_back(KeyOf(entry.path));
  // Each file the run changes or makes against every file before it, and against the inputs
  // after it: the message names the output first.
  for (size_t o = 0; o < entries_.size(); ++o) {
    if (entries_[o].use == Entry::Use::Read)
      continue;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (i == o || (i > o && entries_[i].use != Entry::Use::Read) || !keys[o].Same(keys[i]))
        continue;
      return UsageError(command, Str("%s %s is the same file as %s %s; nothing was written",
                                     entries_[o].option.c_str(), entries_[o].path.c_str(),
                                     entries_[i].option.c_str(), entries_[i].path.c_str()));
    }
  }
  for (Entry& entry : entries_) {
    if (entry.use != Entry::Use::Write)
      continue;
    try {
      entry.file = std::make_unique<OutputFile>(entry.path);
    } catch (const FileError& error) {
      // Those opened so far go with the guard, their targets untouched.
      return UsageError(command,
                        Str("%s: %s; nothing was run", entry.option.c_str(), error.what()));
    }
  }
  return std::nullopt;
}

OutputFile* FileGuard::Output(std::string_view option) {
  for (Entry& entry : entries_)
    if (entry.use == Entry::Use::Write && entry.option == option)
      return entry.file.get();
  return nullptr;
}

} // namespace vb::tool

// Every file one run reads or writes, named by the option that gave it, checked together before
// anything runs: no output may be the same file as another file of the run, and every output is
// opened (aside, or in place for a terminal, a pipe or a descriptor) before the first image
// starts, so that a run that cannot keep what it makes does not start, and a run that starts
// changes no file but its outputs and the card it was asked to write.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Base/Files.h"

namespace vb::tool {

struct Command;

class FileGuard {
public:
  // A file the run reads (an image, its map or twin, a volume, --in). Empty paths are left out.
  void Read(std::string option, std::filesystem::path path);
  // A file the run changes where it is (the card a write goes to): it may be no other file of
  // the run.
  void Change(std::string option, std::filesystem::path path);
  // A file the run makes: opened by Open, replaced when the run commits it.
  void Write(std::string option, std::filesystem::path path);

  // Refuses an output that is the same file as any other file of the run ("--out card.img is
  // the same file as --card card.img; nothing was written"), then opens every output. Returns
  // kExitUsage after the message on stderr, or nullopt.
  std::optional<int> Open(const Command& command);

  // The output opened for `option`; null when none was given. What is written to it replaces
  // the target at its Commit; one never committed leaves the target as it was.
  OutputFile* Output(std::string_view option);

  struct Entry {
    std::string option;
    std::filesystem::path path;
    enum class Use { Read, Change, Write } use;
    std::unique_ptr<OutputFile> file; // Write, once opened
  };
  std::span<const Entry> Entries() const { return entries_; }

private:
  std::vector<Entry> entries_;
};

} // namespace vb::tool

// board coverage: what the ARM engine recorded of the shipped images (VB_ARM_COVERAGE_DIR), as
// lcov tracefiles through the debug twins' line tables, and a summary per driver file beside the
// native engine's gcov figures.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "Base/Files.h"
#include "Base/Util.h"
#include "Engines/Arm/PeImage.h"
#include "Tool/Tool.h"

namespace vb::tool {
namespace {

namespace fs = std::filesystem;

// A record of one process, a linker map or a native tracefile larger than this is not one of
// ours.
constexpr uint64_t kMaxHitsSize = 256u << 20;
constexpr uint64_t kMaxMapSize = 64u << 20;
constexpr uint64_t kMaxTracefileSize = 1u << 30;

int RunCoverage(std::span<const std::string> args);

} // namespace

Command CoverageCommand() {
  return {
      "coverage",
      "turn the ARM engine's record of executed instructions into lcov tracefiles",
      {},
      "Reads what the ARM engine recorded while VB_ARM_COVERAGE_DIR named a folder (how often\n"
      "each instruction of each image ran, and each jump within it), maps it to source lines\n"
      "and branches through the debug twins' line tables and disassembly, and writes one lcov\n"
      "tracefile per image, <Name>.info, into the --out folder. Then prints, per driver file,\n"
      "the lines and branches the shipped images executed, beside the native engine's lines\n"
      "from --native (an lcov tracefile of the host builds), and names the driver functions\n"
      "and lines no run reached.",
      RunCoverage,
  };
}

namespace {

// What the recorded runs executed of one image, by offset from its base.
struct Hits {
  std::map<uint32_t, uint64_t> instructions;
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> jumps;
};

struct LineCount {
  uint64_t count = 0;
  bool found = false;
};
struct Branch {
  unsigned line;
  uint32_t address;
  bool executed;
  uint64_t taken, notTaken;
};
struct FileCoverage {
  std::map<unsigned, uint64_t> lines; // every line with code: how often it ran
  std::vector<Branch> branches;
  std::map<std::string, std::pair<unsigned, uint64_t>> functions; // name: first line, entries
};
using ImageCoverage = std::map<std::string, FileCoverage>; // by path in the repository

std::optional<std::string> Output(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return std::nullopt;
  std::string text;
  char buffer[65536];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    text.append(buffer, n);
  return pclose(pipe) == 0 ? std::optional(text) : std::nullopt;
}

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// "./BoardPkg/X.cpp" or "/abs/tree/BoardPkg/X.cpp" -> "BoardPkg/X.cpp"; other absolute paths
// stay as they are (and are left out as not the tree's).
std::string TreePath(std::string file) {
  if (file.starts_with("./"))
    file.erase(0, 2);
  const std::string root = fs::path(VB_SOURCE_DIR).string() + "/";
  if (file.starts_with(root))
    file.erase(0, root.size());
  return file;
}

// The numbers in "(0x00001160)" or "(360)".
std::optional<uint64_t> Parenthesised(std::string_view body) {
  const size_t open = body.find('(');
  if (open == std::string_view::npos)
    return std::nullopt;
  return std::strtoull(std::string(body.substr(open + 1)).c_str(), nullptr, 0);
}

// What every process recorded into the folder, summed per debug twin. A record that cannot be
// read is named on stderr and makes the result incomplete.
std::map<fs::path, Hits> ReadHits(const fs::path& dir, bool& complete) {
  std::map<fs::path, Hits> all;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() != ".hits")
      continue;
    std::vector<uint8_t> bytes;
    try {
      bytes = ReadRegularFile(it->path(), kMaxHitsSize);
    } catch (const FileError& error) {
      std::cerr << "board coverage: " << error.what() << '\n';
      complete = false;
      continue;
    }
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string word, twin;
    in >> word >> twin;
    if (word != "twin")
      continue;
    Hits& hits = all[fs::path(twin).filename()];
    std::string kind;
    while (in >> kind) {
      uint64_t a = 0, b = 0, count = 0;
      if (kind == "i" && (in >> std::hex >> a >> std::dec >> count))
        hits.instructions[static_cast<uint32_t>(a)] += count;
      else if (kind == "j" && (in >> std::hex >> a >> b >> std::dec >> count))
        hits.jumps[{static_cast<uint32_t>(a), static_cast<uint32_t>(b)}] += count;
      else
        break;
    }
  }
  if (ec) {
    std::cerr << Str("board coverage: cannot read the folder %s: %s\n", dir.c_str(),
                     ec.message().c_str());
    complete = false;
  }
  return all;
}

// The line table of a debug twin, from llvm-dwarfdump: for each address range with a source
// line of the repository, the file and the line.
struct Row {
  uint32_t begin, end;
  std::string file;
  unsigned line;
};
// The text between the first pair of double quotes in `line`.
std::string InQuotes(std::string_view line) {
  const size_t open = line.find('"'), close = line.rfind('"');
  return open == std::string_view::npos || close <= open
             ? std::string()
             : std::string(line.substr(open + 1, close - open - 1));
}

// The number in brackets: "file_names[  3]:" -> 3.
unsigned Index(std::string_view line) {
  const size_t open = line.find('[');
  return open == std::string_view::npos ? 0
                                        : static_cast<unsigned>(std::atoi(line.data() + open + 1));
}

std::optional<std::vector<Row>> LineTable(const fs::path& twin) {
  auto text = Output(
      Str("%s --debug-line %s 2>/dev/null", VB_LLVM_DWARFDUMP, Quoted(twin.string()).c_str()));
  if (!text)
    return std::nullopt;
  std::vector<Row> rows;
  std::map<unsigned, std::string> dirs, files;
  std::istringstream lines(*text);
  unsigned currentFile = 0;
  std::string currentName;
  std::optional<Row> open;
  for (std::string line; std::getline(lines, line);) {
    const size_t indent = line.find_first_not_of(' ');
    const std::string_view body =
        indent == std::string::npos ? std::string_view() : std::string_view(line).substr(indent);
    if (body.starts_with("debug_line[")) {
      dirs.clear();
      files.clear();
      open.reset();
    } else if (body.starts_with("include_directories[")) {
      dirs[Index(body)] = InQuotes(body);
    } else if (body.starts_with("file_names[")) {
      currentFile = Index(body);
    } else if (body.starts_with("name: \"")) {
      currentName = InQuotes(body);
    } else if (body.starts_with("dir_index: ")) {
      const unsigned d = static_cast<unsigned>(std::atoi(body.data() + 11));
      files[currentFile] =
          TreePath(d == 0 || !dirs.count(d) ? currentName : dirs[d] + "/" + currentName);
    } else if (line.starts_with("0x")) {
      // Address, line, column, file, ...
      unsigned long long address = 0;
      unsigned number = 0, column = 0, file = 0;
      if (std::sscanf(line.c_str(), "%llx %u %u %u", &address, &number, &column, &file) != 4)
        continue;
      if (open && address > open->begin) {
        open->end = static_cast<uint32_t>(address);
        rows.push_back(*open);
      }
      open.reset();
      const std::string& name = files[file];
      if (line.find("end_sequence") == std::string::npos && number != 0 && !name.empty() &&
          name[0] != '/')
        open = Row{static_cast<uint32_t>(address), static_cast<uint32_t>(address), name, number};
    }
  }
  return rows;
}

struct ConditionalBranch {
  uint32_t address, target;
};

// "bne", "bne.w", "cbz", ...: the branches that may or may not be taken.
bool Conditional(std::string_view mnemonic) {
  if (mnemonic == "cbz" || mnemonic == "cbnz")
    return true;
  if (mnemonic.ends_with(".w") || mnemonic.ends_with(".n"))
    mnemonic.remove_suffix(2);
  if (mnemonic.size() != 3 || mnemonic[0] != 'b')
    return false;
  static constexpr std::string_view kConditions[] = {"eq", "ne", "hs", "cs", "lo", "cc",
                                                     "mi", "pl", "vs", "vc", "hi", "ls",
                                                     "ge", "lt", "gt", "le"};
  for (std::string_view c : kConditions)
    if (mnemonic.substr(1) == c)
      return true;
  return false;
}

// From the disassembly: "    101e:      \tbne\t0x103e <SmbusExecute+0x3e> @ imm = #28".
std::vector<ConditionalBranch> ConditionalBranches(const fs::path& twin) {
  std::vector<ConditionalBranch> out;
  auto text = Output(
      Str("%s -d --no-show-raw-insn %s 2>/dev/null", VB_OBJDUMP, Quoted(twin.string()).c_str()));
  if (!text)
    return out;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(':'), tab = line.find('\t');
    if (colon == std::string::npos || tab == std::string::npos || tab < colon)
      continue;
    const size_t operands = line.find('\t', tab + 1);
    if (operands == std::string::npos ||
        !Conditional(std::string_view(line).substr(tab + 1, operands - tab - 1)))
      continue;
    const size_t target = line.find("0x", operands);
    if (target == std::string::npos)
      continue;
    out.push_back({static_cast<uint32_t>(std::strtoul(line.c_str(), nullptr, 16)),
                   static_cast<uint32_t>(std::strtoul(line.c_str() + target, nullptr, 16))});
  }
  return out;
}

// A file-local function's name as the map has it, decorated ("?FillLine@?A0x...@@YAX...Z"):
// the name itself.
// A template's instance keeps its argument's code: "??$PrintText@_S@..." -> "PrintText<_S>".
std::string FunctionName(const std::string& symbol) {
  if (symbol.starts_with("??$")) {
    const size_t at = symbol.find('@', 3), end = symbol.find('@', at + 1);
    if (at != std::string::npos && end != std::string::npos)
      return symbol.substr(3, at - 3) + "<" + symbol.substr(at + 1, end - at - 1) + ">";
  }
  if (!symbol.starts_with('?'))
    return symbol;
  return symbol.substr(1, symbol.find('@') - 1);
}

// A function, or one inlined copy of a function, from the debug information: where its code
// lies, what it is nested in, and for a copy the line that called it.
struct Scope {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  int parent = -1;
  unsigned depth = 0;
  std::string callFile;
  unsigned callLine = 0;
  bool Contains(uint32_t address) const {
    for (const auto& [begin, end] : ranges)
      if (address >= begin && address < end)
        return true;
    return false;
  }
  uint32_t Entry() const {
    uint32_t lowest = UINT32_MAX;
    for (const auto& range : ranges)
      lowest = std::min(lowest, range.first);
    return lowest;
  }
};

// Every function and inlined copy that the link kept, from llvm-dwarfdump's DIE tree; one the
// link dropped is at address 0 (the image header, where no code lies) and is left out.
std::optional<std::vector<Scope>> Scopes(const fs::path& twin) {
  auto text = Output(
      Str("%s --debug-info %s 2>/dev/null", VB_LLVM_DWARFDUMP, Quoted(twin.string()).c_str()));
  if (!text)
    return std::nullopt;
  std::vector<Scope> scopes;
  // The DIEs open above the current one: indentation, and the scope index or -1.
  std::vector<std::pair<unsigned, int>> open;
  int current = -1; // the scope whose attributes follow
  bool inRanges = false;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    const size_t indent = line.find_first_not_of(' ');
    const std::string_view body =
        indent == std::string::npos ? std::string_view() : std::string_view(line).substr(indent);
    if (line.starts_with("0x")) {
      inRanges = false;
      current = -1;
      const size_t colon = line.find(':');
      const size_t tag = line.find("DW_TAG_");
      if (colon == std::string::npos || tag == std::string::npos)
        continue;
      const unsigned depth = static_cast<unsigned>(tag - colon);
      while (!open.empty() && open.back().first >= depth)
        open.pop_back();
      const std::string_view name = std::string_view(line).substr(tag + 7);
      int index = -1;
      if (name.starts_with("subprogram") || name.starts_with("inlined_subroutine")) {
        index = static_cast<int>(scopes.size());
        Scope scope;
        scope.depth = depth;
        for (auto it = open.rbegin(); it != open.rend(); ++it)
          if (it->second >= 0) {
            scope.parent = it->second;
            break;
          }
        scopes.push_back(scope);
        current = index;
      }
      open.emplace_back(depth, index);
      continue;
    }
    if (current < 0)
      continue;
    Scope& scope = scopes[static_cast<size_t>(current)];
    if (inRanges || body.starts_with("DW_AT_ranges")) {
      inRanges = body.find("))") == std::string_view::npos;
      const size_t open = body.find('[');
      if (open == std::string_view::npos)
        continue;
      unsigned long long begin = 0, end = 0;
      if (std::sscanf(std::string(body.substr(open)).c_str(), "[%llx, %llx)", &begin, &end) == 2 &&
          begin != 0 && end > begin)
        scope.ranges.emplace_back(static_cast<uint32_t>(begin), static_cast<uint32_t>(end));
    } else if (body.starts_with("DW_AT_low_pc")) {
      const uint64_t low = Parenthesised(body).value_or(0);
      if (scope.ranges.empty())
        scope.ranges.emplace_back(static_cast<uint32_t>(low), static_cast<uint32_t>(low));
      else
        scope.ranges[0].first = static_cast<uint32_t>(low);
    } else if (body.starts_with("DW_AT_high_pc") && scope.ranges.size() == 1) {
      scope.ranges[0].second = static_cast<uint32_t>(Parenthesised(body).value_or(0));
      if (scope.ranges[0].first == 0 || scope.ranges[0].second <= scope.ranges[0].first)
        scope.ranges.clear();
    } else if (body.starts_with("DW_AT_call_file")) {
      scope.callFile = TreePath(InQuotes(body));
    } else if (body.starts_with("DW_AT_call_line")) {
      scope.callLine = static_cast<unsigned>(Parenthesised(body).value_or(0));
    }
  }
  // A scope left without code (dropped by the link, or a declaration) contains nothing, and
  // neither do the copies inlined into one the link dropped (their addresses are offsets from
  // 0). A parent comes before its children.
  for (Scope& scope : scopes)
    if (!scope.ranges.empty() &&
        (scope.ranges[0].second <= scope.ranges[0].first ||
         (scope.parent >= 0 && scopes[static_cast<size_t>(scope.parent)].ranges.empty())))
      scope.ranges.clear();
  return scopes;
}

std::optional<ImageCoverage> Cover(const fs::path& twin, const fs::path& map, const Hits& hits) {
  auto rows = LineTable(twin);
  auto scopes = Scopes(twin);
  if (!rows || !scopes)
    return std::nullopt;
  ImageCoverage image;
  auto executed = [&](uint32_t begin, uint32_t end) {
    uint64_t most = 0;
    for (auto it = hits.instructions.lower_bound(begin);
         it != hits.instructions.end() && it->first < end; ++it)
      most = std::max(most, it->second);
    return most;
  };
  auto at = [&](uint32_t address) {
    const auto it = hits.instructions.find(address);
    return it == hits.instructions.end() ? uint64_t{0} : it->second;
  };
  // The innermost function or inlined copy an address lies in; -1 for code of no function the
  // link kept.
  auto scopeAt = [&](uint32_t address) {
    int innermost = -1;
    for (size_t i = 0; i < scopes->size(); ++i)
      if ((*scopes)[i].Contains(address) &&
          (innermost < 0 || (*scopes)[i].depth > (*scopes)[static_cast<size_t>(innermost)].depth))
        innermost = static_cast<int>(i);
    return innermost;
  };
  auto rowAt = [&](uint32_t address) -> const Row* {
    for (const Row& row : *rows)
      if (address >= row.begin && address < row.end)
        return &row;
    return nullptr;
  };
  // A line runs as often as the most-run of its pieces within one copy of its function (a loop
  // test and its back edge are one line), and the copies add up: a line inlined in two places
  // ran as often as both together. A line whose code became that of a function inlined there
  // (a call, nothing else) ran as often as that copy was entered.
  std::map<std::tuple<std::string, unsigned, int>, uint64_t> perCopy;
  for (const Row& row : *rows) {
    const int scope = scopeAt(row.begin);
    if (scope < 0)
      continue;
    uint64_t& count = perCopy[{row.file, row.line, scope}];
    count = std::max(count, executed(row.begin, row.end));
  }
  for (const Scope& scope : *scopes) {
    if (scope.ranges.empty() || scope.callLine == 0 || scope.parent < 0 || scope.callFile.empty() ||
        scope.callFile[0] == '/' || (*scopes)[static_cast<size_t>(scope.parent)].ranges.empty())
      continue;
    uint64_t& count = perCopy[{scope.callFile, scope.callLine, scope.parent}];
    count = std::max(count, at(scope.Entry()));
  }
  for (const auto& [key, count] : perCopy)
    image[std::get<0>(key)].lines[std::get<1>(key)] += count;
  for (const auto& b : ConditionalBranches(twin)) {
    const Row* row = rowAt(b.address);
    if (!row || scopeAt(b.address) < 0)
      continue;
    const uint64_t count = at(b.address);
    const auto jump = hits.jumps.find({b.address, b.target});
    const uint64_t taken = jump == hits.jumps.end() ? 0 : jump->second;
    image[row->file].branches.push_back(
        {row->line, b.address, count != 0, taken, count > taken ? count - taken : 0});
  }
  std::vector<uint8_t> text;
  try {
    text = ReadRegularFile(map, kMaxMapSize);
  } catch (const FileError& error) {
    std::cerr << "board coverage: " << error.what() << " (functions are not named)\n";
  }
  for (const auto& symbol :
       ParseLinkerMap(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()))) {
    const Row* row = rowAt(symbol.rva);
    if (!row || row->begin != symbol.rva)
      continue;
    image[row->file].functions[FunctionName(symbol.name)] = {row->line, at(symbol.rva)};
  }
  return image;
}

// The file as lcov and genhtml name it: relative to the tree (they run there), the build's
// generated entry glue too ("build/Gpio/AutoGen.cpp").
std::string SourcePath(const std::string& file, const fs::path& build) {
  std::error_code ec;
  if (fs::exists(fs::path(VB_SOURCE_DIR) / file, ec))
    return file;
  return (build / file).lexically_relative(VB_SOURCE_DIR).string();
}

// The glue the build writes for each image (its entry point and constructor calls), which is in
// no source folder of the tree.
bool Generated(const std::string& file) {
  std::error_code ec;
  return !fs::exists(fs::path(VB_SOURCE_DIR) / file, ec);
}

std::string Tracefile(const std::string& name, const ImageCoverage& image, const fs::path& build) {
  std::ostringstream out;
  out << "TN:" << name << '\n';
  for (const auto& [file, c] : image) {
    out << "SF:" << SourcePath(file, build) << '\n';
    for (const auto& [function, at] : c.functions)
      out << "FN:" << at.first << ',' << function << '\n';
    unsigned hitFunctions = 0;
    for (const auto& [function, at] : c.functions) {
      out << "FNDA:" << at.second << ',' << function << '\n';
      hitFunctions += at.second != 0;
    }
    out << "FNF:" << c.functions.size() << "\nFNH:" << hitFunctions << '\n';
    unsigned block = 0, taken = 0;
    for (const auto& b : c.branches) {
      for (unsigned side = 0; side < 2; ++side) {
        const uint64_t n = side == 0 ? b.taken : b.notTaken;
        out << Str("BRDA:%u,%u,%u,", b.line, block, side)
            << (b.executed ? std::to_string(n) : std::string("-")) << '\n';
        taken += b.executed && n != 0;
      }
      ++block;
    }
    out << "BRF:" << c.branches.size() * 2 << "\nBRH:" << taken << '\n';
    unsigned hit = 0;
    for (const auto& [line, count] : c.lines) {
      out << "DA:" << line << ',' << count << '\n';
      hit += count != 0;
    }
    out << "LF:" << c.lines.size() << "\nLH:" << hit << "\nend_of_record\n";
  }
  return out.str();
}

// Lines of each file with code, and whether they ran, from an lcov tracefile (the native
// engine's), by path in the repository.
std::map<std::string, std::map<unsigned, bool>> ReadTracefileLines(const std::string& text) {
  std::map<std::string, std::map<unsigned, bool>> out;
  std::istringstream in(text);
  std::map<unsigned, bool>* file = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SF:")) {
      file = &out[TreePath(line.substr(3))];
    } else if (line.starts_with("DA:") && file) {
      const size_t comma = line.find(',');
      if (comma == std::string::npos)
        continue;
      const unsigned number = static_cast<unsigned>(std::strtoul(line.c_str() + 3, nullptr, 10));
      const bool ran = line.compare(comma + 1, std::string::npos, "0") != 0;
      (*file)[number] = (*file)[number] || ran;
    }
  }
  return out;
}

std::string Ratio(size_t hit, size_t found) {
  if (found == 0)
    return "      -       ";
  return Str("%4zu/%-4zu %5.1f%%", hit, found, 100.0 * static_cast<double>(hit) / found);
}

// "140-141, 150"
std::string Ranges(const std::vector<unsigned>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size();) {
    size_t j = i;
    while (j + 1 < lines.size() && lines[j + 1] == lines[j] + 1)
      ++j;
    text += (text.empty() ? "" : ", ") +
            (i == j ? std::to_string(lines[i]) : Str("%u-%u", lines[i], lines[j]));
    i = j + 1;
  }
  return text;
}

int RunCoverage(std::span<const std::string> args) {
  const Command& command = *Registry::Find("coverage");
  std::string hitsDir, outDir, native, imageDir = VB_IMAGE_DIR;
  Options options(command);
  options.Text("--hits", "DIR", "the folder VB_ARM_COVERAGE_DIR named during the runs", hitsDir)
      .Required()
      .Text("--out", "DIR", "where to write one lcov tracefile per image", outDir)
      .Required()
      .Text("--native", "FILE", "the native engine's lcov tracefile, for the summary", native)
      .Text("--images", "DIR", "the images and their debug twins (default: the build's)", imageDir);
  if (auto exit = options.Parse(args))
    return *exit;
  std::error_code ec;
  if (!fs::is_directory(hitsDir, ec))
    return UsageError(command, Str("no folder %s", hitsDir.c_str()));
  fs::create_directories(outDir, ec);
  if (ec)
    return UsageError(command, Str("cannot make %s: %s", outDir.c_str(), ec.message().c_str()));
  std::string nativeText;
  if (!native.empty()) {
    try {
      const std::vector<uint8_t> bytes = ReadRegularFile(native, kMaxTracefileSize);
      nativeText.assign(bytes.begin(), bytes.end());
    } catch (const FileError& error) {
      return UsageError(command, Str("--native %s", error.what()));
    }
  }

  // Every tracefile is opened before any is written, and each replaces its old one whole.
  const std::vector<std::string> images =
      Board(BoardOptions{EngineKind::Arm, imageDir}).BuiltImages();
  FileGuard files;
  files.Read("--native", native);
  for (const std::string& name : images) {
    files.Read("image " + name + ",", fs::path(imageDir) / (name + ".debug.efi"));
    files.Read("image " + name + ",", fs::path(imageDir) / (name + ".map"));
  }
  for (const std::string& name : images)
    files.Write(name + ".info", fs::path(outDir) / (name + ".info"));
  if (auto refused = files.Open(command))
    return *refused;

  bool complete = true;
  const std::map<fs::path, Hits> hits = ReadHits(hitsDir, complete);
  // Per driver file over every image: lines with code (ran or not), branches, functions.
  std::map<std::string, std::map<unsigned, bool>> armLines;
  std::map<std::string, std::pair<size_t, size_t>> armBranches;
  std::map<std::string, std::map<std::string, bool>> armFunctions;
  const fs::path build = fs::path(imageDir).parent_path();
  std::vector<std::string> written;
  int exit = kExitOk;
  for (const std::string& name : images) {
    const fs::path twin = fs::path(imageDir) / (name + ".debug.efi");
    const auto found = hits.find(twin.filename());
    const Hits none;
    auto image = Cover(twin, fs::path(imageDir) / (name + ".map"),
                       found == hits.end() ? none : found->second);
    if (!image) {
      std::cerr << Str("board coverage: cannot read the debug information of %s\n", twin.c_str());
      exit = kExitUsage;
      continue;
    }
    try {
      OutputFile& file = *files.Output(name + ".info");
      file.Write(Tracefile(name, *image, build));
      file.Commit();
    } catch (const FileError& error) {
      exit = UsageError(command, error.what());
      continue;
    }
    written.push_back(name);
    for (const auto& [file, c] : *image) {
      for (const auto& [line, count] : c.lines)
        armLines[file][line] = armLines[file][line] || count != 0;
      for (const auto& b : c.branches) {
        armBranches[file].second += 2;
        armBranches[file].first += (b.taken != 0) + (b.notTaken != 0);
      }
      for (const auto& [function, at] : c.functions)
        armFunctions[file][function] = armFunctions[file][function] || at.second != 0;
    }
  }
  const auto nativeLines = ReadTracefileLines(nativeText);

  std::cout << Str("Tracefiles: %zu images in %s\n\n", written.size(), outDir.c_str());
  std::cout << Str("%-56s %-16s %-16s %-16s\n", "driver file", "ARM lines", "ARM branches",
                   native.empty() ? "" : "native lines");
  auto count = [](const std::map<unsigned, bool>& lines) {
    size_t hit = 0;
    for (const auto& [line, ran] : lines)
      hit += ran;
    return hit;
  };
  std::vector<std::string> unreached, generated;
  for (const auto& [file, lines] : armLines) {
    if (Generated(file))
      generated.push_back(Str("  %-54s %s", SourcePath(file, build).c_str(),
                              Ratio(count(lines), lines.size()).c_str()));
    if (!file.starts_with("BoardPkg/"))
      continue;
    const auto n = nativeLines.find(file);
    std::cout << Str("%-56s %-16s %-16s %-16s\n", file.c_str(),
                     Ratio(count(lines), lines.size()).c_str(),
                     Ratio(armBranches[file].first, armBranches[file].second).c_str(),
                     n == nativeLines.end() ? (native.empty() ? "" : "      -")
                                            : Ratio(count(n->second), n->second.size()).c_str());
    std::vector<std::string> functions;
    for (const auto& [function, ran] : armFunctions[file])
      if (!ran)
        functions.push_back(function);
    std::vector<unsigned> missed;
    for (const auto& [line, ran] : lines)
      if (!ran && (n == nativeLines.end() || !n->second.count(line) || !n->second.at(line)))
        missed.push_back(line);
    if (functions.empty() && missed.empty())
      continue;
    std::string text = "  " + file + ":";
    for (const auto& f : functions)
      text += " " + f + "()";
    if (!missed.empty())
      text += (functions.empty() ? " lines " : "; lines ") + Ranges(missed);
    unreached.push_back(text);
  }
  std::cout << "\nDriver code no suite reaches (functions never entered on the ARM engine; lines\n"
               "run on neither engine):\n";
  for (const auto& line : unreached)
    std::cout << line << '\n';
  if (unreached.empty())
    std::cout << "  none\n";
  if (!generated.empty()) {
    std::cout
        << "\nGenerated by the build, not in the tree (each image's entry glue), ARM lines:\n";
    for (const auto& line : generated)
      std::cout << line << '\n';
  }
  if (!complete) {
    std::cerr << "board coverage: some records could not be read; the counts are incomplete\n";
    exit = kExitUsage;
  }
  return exit;
}

} // namespace
} // namespace vb::tool

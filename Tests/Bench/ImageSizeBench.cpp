// Image sizes: one benchmark per built image, whose counters are its file size and the size of
// each section, then a plain table. An image over its size limit fails the run.
//
// This file also holds BoardBench's main(): the other benchmark files only register theirs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Limits a firmware build relies on, in bytes.
const std::map<std::string, uint64_t> kSizeLimits = {{"Gpio", 8 * 1024}};

struct ImageSize {
  std::string name;
  uint64_t file = 0;
  std::map<std::string, uint64_t> sections; // bytes each section holds (its virtual size)
  // Empty for an image that kSizeLimits does not name; the benchmark and the table then both leave
  // out the check.
  std::optional<uint64_t> limit;
};

// Section sizes from the PE section table; empty when the file is no PE image.
std::map<std::string, uint64_t> Sections(const std::vector<uint8_t>& b) {
  // Reads n bytes at offset o, lowest byte first, so the bytes 4D 5A at 0 give 0x5A4D. Bytes past
  // the end count as zero, which keeps a truncated file from being read out of bounds.
  auto at = [&](size_t o, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n && o + i < b.size(); ++i)
      v |= uint64_t{b[o + i]} << (8 * i);
    return v;
  };
  std::map<std::string, uint64_t> sections;
  // 0x40 bytes are the least that hold the whole four-byte field at 0x3C, which locates the PE
  // header.
  if (b.size() < 0x40 || at(0, 2) != 0x5A4D)
    return sections;
  const size_t pe = at(0x3C, 4);
  if (pe + 24 > b.size() || at(pe, 4) != 0x4550)
    return sections;
  // The 24 bytes are the signature (4) and the COFF header (20), and the optional header's length
  // is read from pe + 20. With pe at 0x80 and an optional header of 0xE0 bytes, the table starts
  // at 0x178.
  const size_t table = pe + 24 + at(pe + 20, 2);
  // Stops at the first 40-byte entry that does not fit whole in the file, so the eight name bytes
  // taken below are in range whatever count the header gives.
  for (unsigned i = 0; i < at(pe + 6, 2) && table + (i + 1) * 40 <= b.size(); ++i) {
    const size_t s = table + i * 40;
    std::string name(reinterpret_cast<const char*>(&b[s]), 8);
    // A name of eight characters has no terminator; a shorter one is cut at its first NUL, so
    // ".text" keeps five characters.
    name.resize(name.find('\0') == std::string::npos ? 8 : name.find('\0'));
    sections[name] = at(s + 8, 4);
  }
  return sections;
}

ImageSize Measure(const fs::path& efi) {
  ImageSize size;
  size.name = efi.stem().string();
  std::ifstream in(efi, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  size.file = bytes.size();
  size.sections = Sections(bytes);
  if (auto it = kSizeLimits.find(size.name); it != kSizeLimits.end())
    size.limit = it->second;
  return size;
}

std::vector<fs::path> BuiltImages() {
  std::vector<fs::path> images;
  std::error_code error;
  // With the error code, a directory that cannot be opened gives an empty list instead of an
  // exception, and main() turns that into a failure. For "X.debug.efi" the stem is "X.debug",
  // whose own extension excludes it.
  for (const auto& entry : fs::directory_iterator(VB_IMAGE_DIR, error))
    if (entry.path().extension() == ".efi" && entry.path().stem().extension() != ".debug")
      images.push_back(entry.path());
  // Directory order is unspecified; sorting keeps the benchmarks and table rows in the same order
  // from run to run.
  std::sort(images.begin(), images.end());
  return images;
}

void ImageSizeBenchmark(benchmark::State& state, const fs::path& efi) {
  ImageSize size;
  for (auto _ : state) {
    size = Measure(efi);
    benchmark::DoNotOptimize(size.file);
  }
  state.counters["bytes"] = static_cast<double>(size.file);
  for (const auto& [name, bytes] : size.sections)
    state.counters[name] = static_cast<double>(bytes);
  if (size.limit) {
    state.counters["limit"] = static_cast<double>(*size.limit);
    if (size.file > *size.limit)
      state.SkipWithError(("over its size limit of " + std::to_string(*size.limit)).c_str());
  }
}

} // namespace

int main(int argc, char** argv) {
  const auto images = BuiltImages();
  for (const auto& efi : images)
    benchmark::RegisterBenchmark(("ImageSize/" + efi.stem().string()).c_str(), ImageSizeBenchmark,
                                 efi)
        ->Iterations(1);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The exit status comes from measuring every image again here, so a benchmark filter on the
  // command line cannot hide an image over its limit. A size equal to the limit passes: 8192 does
  // for Gpio, 8193 does not.
  int exit = 0;
  std::printf("\nImage sizes in %s (bytes):\n", VB_IMAGE_DIR);
  std::printf("  %-18s %8s %8s %8s %8s %8s %8s\n", "image", "file", ".text", ".rdata", ".data",
              ".reloc", "limit");
  for (const auto& efi : images) {
    const ImageSize size = Measure(efi);
    auto section = [&](const char* name) {
      auto it = size.sections.find(name);
      return it == size.sections.end() ? uint64_t{0} : it->second;
    };
    const bool over = size.limit && size.file > *size.limit;
    // The limit's temporary string lives until the end of this full expression, so its c_str() is
    // valid for the whole call.
    std::printf("  %-18s %8llu %8llu %8llu %8llu %8llu %8s%s\n", size.name.c_str(),
                static_cast<unsigned long long>(size.file),
                static_cast<unsigned long long>(section(".text")),
                static_cast<unsigned long long>(section(".rdata")),
                static_cast<unsigned long long>(section(".data")),
                static_cast<unsigned long long>(section(".reloc")),
                size.limit ? std::to_string(*size.limit).c_str() : "-", over ? "  OVER" : "");
    if (over)
      exit = 1;
  }
  if (images.empty()) {
    std::printf("  (no image built)\n");
    exit = 1;
  }
  return exit;
}

/*
 * Takes a command's run of firmware images from its options to its exit status. The option
 * functions bind the command line to a BootOptions, which a Run then reads by reference for its
 * whole life. Start and Prepare both pass through Checked, which opens the files, and Ready, which
 * sets up the board; Finish prints and writes what the board recorded. The table in RunOutputs
 * drives the declaring, opening, preparing and writing of each output, so these steps agree on the
 * options. Every part reports trouble through Fail, which settles the one status that Finish
 * returns.
 */
#include "Tool/Run.h"

#include <algorithm>
#include <iostream>
#include <ostream>
#include <stdexcept>

#include "Base/Files.h"
#include "Base/Util.h"
#include "Engines/Arm/ArmEngine.h"
#include "Engines/Symbolizer.h"
#include "Soc/Uart.h"
#include "Tool/Tool.h"

namespace vb::tool {
namespace {

// A firmware volume larger than this is not one of ours (the flash it would sit in is smaller).
constexpr uint64_t kMaxVolumeSize = 64u << 20;

// The separator goes in only once the text has something in it, so {"A", "B"} gives "A, B" and an
// empty list gives an empty string.
std::string Join(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names)
    text += (text.empty() ? "" : ", ") + name;
  return text;
}

// A file every run can write, from what the board recorded.
struct RunOutput {
  const char* option;
  const char* help;
  // Set up on the board before the images start, when the option was given, with the file
  // already open (an output written as the run goes); may be empty.
  std::function<void(Board&, OutputFile&, const BootOptions&)> prepare;
  // Writes the file (throwing FileError as OutputFile does) and returns the line that says so.
  std::function<std::string(Board&, OutputFile&, const std::string& path)> write;
};

// The table is built once and lives until the program ends. The option handlers keep references to
// its entries, so it must not be rebuilt or resized after options have been declared.
const std::vector<RunOutput>& RunOutputs() {
  static const std::vector<RunOutput> outputs = {
      {"--console",
       "write the console transcript to FILE instead of the screen",
       {},
       [](Board& board, OutputFile& file, const std::string& path) {
         const std::string console = board.Console();
         file.Write(console);
         return Str("Console: %zu bytes written to %s\n", console.size(), path.c_str());
       }},
      {"--trace", "write every register access to FILE, one per line",
       [](Board& board, OutputFile&, const BootOptions&) { board.bus().SetTracing(true); },
       [](Board& board, OutputFile& file, const std::string& path) {
         // Lines are gathered into pieces of about 64 KiB, so that a long trace is never held a
         // second time as one text. The write after the loop takes the remainder, together with
         // the note on accesses that were not recorded.
         const auto& trace = board.bus().Trace();
         std::string text;
         for (const auto& access : trace) {
           text += board.bus().Describe(access);
           text += '\n';
           if (text.size() >= 65536) {
             file.Write(text);
             text.clear();
           }
         }
         if (board.bus().TraceDropped() != 0)
           text += Str("... %llu later accesses not recorded\n",
                       static_cast<unsigned long long>(board.bus().TraceDropped()));
         file.Write(text);
         // A fast-forwarded poll is one line for all its reads.
         uint64_t accesses = 0;
         // The count in the summary is of accesses, not lines: three lines with repeats of 1, 500
         // and 1 count as 502.
         for (const auto& access : trace)
           accesses += access.repeat;
         return Str("Trace: %llu accesses written to %s\n",
                    static_cast<unsigned long long>(accesses), path.c_str());
       }},
      {"--wave",
       "write the pins as a waveform to FILE (VCD, 1 ns steps) as the run goes; board wave FILE "
       "sums it up",
       [](Board& board, OutputFile& file, const BootOptions& boot) {
         // The callback holds a reference to the output file and writes during the run, so the
         // file has to stay open until the capture has been finished.
         board.CaptureWaves(boot.waves, [&file](std::string_view text) { file.Write(text); });
       },
       [](Board& board, OutputFile&, const std::string& path) {
         // The capture is expected to exist because Ready called the prepare hook of this same
         // entry. An error from Finish is turned into a FileError, so that Run::Finish reports it
         // like a failed write and does not commit the file.
         WaveCapture& waves = *board.waves();
         if (const std::string error = waves.Finish(); !error.empty())
           throw FileError(error);
         return Str("Wave: %llu changes written to %s\n",
                    static_cast<unsigned long long>(waves.ChangesWritten()), path.c_str());
       }},
  };
  return outputs;
}

// One slot for the whole process, created on first use. SetBoardPreparation fills it and Ready
// reads it for each run, so a function left there also applies to later runs.
std::function<void(Board&)>& BoardPreparation() {
  static std::function<void(Board&)> prepare;
  return prepare;
}

void AddEngine(Options& options, BootOptions& boot) {
  options.Value("--engine", "arm|native",
                "run the PE32 images on the ARM engine (default) or their host builds on the "
                "native engine",
                [&boot](std::string_view text) -> std::optional<std::string> {
                  auto kind = ParseEngine(text);
                  if (!kind)
                    return Str("'%.*s' is not an engine (arm or native)",
                               static_cast<int>(text.size()), text.data());
                  boot.engine = *kind;
                  return std::nullopt;
                });
}

void AddImages(Options& options, BootOptions& boot, const std::string& defaultImages) {
  options
      .Value("--images", "A,B,C", "the images to start (default: " + defaultImages + ")",
             [&boot](std::string_view text) -> std::optional<std::string> {
               // A new list replaces what boot.images held instead of adding to it.
               boot.images.clear();
               size_t start = 0;
               // The test is <= so that a trailing comma is noticed: for "A," the second pass
               // starts at 2, the length of the text, finds an empty name and refuses it. For
               // "A,B" the start moves to 4, past the length of 3, and the loop ends. An empty
               // text is refused in the first pass.
               while (start <= text.size()) {
                 size_t comma = text.find(',', start);
                 if (comma == std::string_view::npos)
                   comma = text.size();
                 if (comma == start)
                   return std::string("needs a comma-separated list of image names");
                 boot.images.emplace_back(text.substr(start, comma - start));
                 start = comma + 1;
               }
               return std::nullopt;
             })
      .Flag("--in-order",
            "start them in the order given instead of the order their dependencies need",
            boot.inOrder);
}

void AddOutputsAndRest(Options& options, BootOptions& boot) {
  // The handlers keep references to boot and to the table entry, so boot must outlive the parsing
  // of the options.
  for (const RunOutput& output : RunOutputs())
    options.Value(output.option, "FILE", output.help,
                  [&boot, &output](std::string_view text) -> std::optional<std::string> {
                    // BootOptions::Output returns an empty string for an option that was not
                    // given, so an empty path could not be told from that and is refused here.
                    if (text.empty())
                      return std::string("needs a value");
                    boot.outputs[output.option] = std::string(text);
                    return std::nullopt;
                  });
  options
      .Value("--wave-signals", "LIST",
             "the groups --wave captures: i2c1 (scl, sda), mmc1 (clk, cmd, dat0-3), uart3 (tx, "
             "rx), lcd (hsync, vsync, de, pclk of one frame), gpio (the panel's enable line, or "
             "the pins named as gpioB.P); default all but lcd",
             [&boot](std::string_view text) -> std::optional<std::string> {
               std::string error;
               if (!ParseWaveSignals(text, boot.waves, error))
                 return error;
               return std::nullopt;
             })
      .Value("--wave-window", "FROM,TO",
             "capture only this stretch of board time, in ns (or with a unit: 2ms,3ms)",
             [&boot](std::string_view text) -> std::optional<std::string> {
               std::string error;
               const auto window = ParseWaveWindow(text, error);
               if (!window)
                 return error;
               boot.waves.fromNs = window->first;
               boot.waves.toNs = window->second;
               return std::nullopt;
             })
      .Flag("--no-fast-forward",
            "make every register access of a poll and wait out every idle loop, instead of "
            "jumping to the next event (the results are the same; the trace then has one line "
            "per access)",
            boot.noFastForward)
      .Number("--debug", "PORT",
              "ARM engine: wait for a debugger (GDB remote protocol, e.g. lldb-14's gdb-remote) "
              "on 127.0.0.1:PORT before the first image starts; 0 picks a free port",
              boot.debug, Range{0, 65535})
      .Value("--fault", "SPEC",
             "arm a fault by name, NAME@N for the N-th time or NAME for every time; "
             "repeatable (board faults lists them)",
             [&boot](std::string_view text) -> std::optional<std::string> {
               std::string error;
               auto fault = ParseFault(text, error);
               if (!fault)
                 return error;
               boot.faults.push_back(*fault);
               return std::nullopt;
             });
}

// The drivers of the --fv volume, those named by --images among them; nullopt after the
// message.
std::optional<std::vector<ImageFiles>> VolumeImages(const Command& command, Board& board,
                                                    const BootOptions& boot) {
  // The checks go from cheap to costly, and each failure prints its own message. The caller
  // therefore only has to set the status when it gets nullopt.
  if (boot.engine != EngineKind::Arm) {
    UsageError(command, "--fv: a firmware volume holds the ARM images; boot it on the arm engine");
    return std::nullopt;
  }
  std::vector<uint8_t> bytes;
  try {
    bytes = ReadRegularFile(boot.volume, kMaxVolumeSize);
  } catch (const FileError& error) {
    UsageError(command, Str("--fv: %s", error.what()));
    return std::nullopt;
  }
  const VolumeContents volume = ReadFirmwareVolume(bytes);
  if (!volume.error.empty()) {
    UsageError(command, Str("--fv: %s is refused: %s", boot.volume.c_str(), volume.error.c_str()));
    return std::nullopt;
  }
  std::vector<ImageFiles> all = board.VolumeImages(volume, boot.volume);
  if (all.empty()) {
    UsageError(command, Str("--fv: %s holds no DXE driver", boot.volume.c_str()));
    return std::nullopt;
  }
  // Without --images the whole volume is started. The list is read from the options alone, so the
  // images a command passes to Start play no part with a volume.
  if (boot.images.empty())
    return all;
  std::vector<ImageFiles> chosen;
  std::vector<std::string> held;
  for (const auto& files : all)
    held.push_back(files.name);
  // The result follows the order of --images, not that of the volume, which matters when
  // --in-order is given. A name listed twice is chosen twice.
  for (const auto& name : boot.images) {
    const auto it = std::find_if(all.begin(), all.end(),
                                 [&](const ImageFiles& files) { return files.name == name; });
    if (it == all.end()) {
      UsageError(command, Str("--fv: %s holds no driver '%s' (it holds %s)", boot.volume.c_str(),
                              name.c_str(), Join(held).c_str()));
      return std::nullopt;
    }
    chosen.push_back(*it);
  }
  return chosen;
}

// Every file an image's run may read: the image, its map, dependency expression, host build
// and debug twin.
void ReadImageFiles(FileGuard& files, const ImageFiles& image, const std::string& given) {
  // The option text is the label under which the guard knows these files, so it names the image as
  // the user gave it.
  const std::string option = "image " + given + ",";
  files.Read(option, image.efi);
  files.Read(option, image.map);
  files.Read(option, image.depex);
  files.Read(option, image.hostLib);
  // For "out/Smbus.efi" the twin is "out/Smbus.debug.efi". Without the test, an image with no efi
  // path would add a stray ".debug.efi" in the current directory.
  if (!image.efi.empty())
    files.Read(option, image.efi.parent_path() / (image.efi.stem().string() + ".debug.efi"));
}

} // namespace

void AddRunOptions(Options& options, BootOptions& boot) {
  options.RunOptions(true);
  AddEngine(options, boot);
  AddOutputsAndRest(options, boot);
  options.RunOptions(false);
}

// The image options are declared between two RunOptions sections, not inside one: they belong to
// the booting commands, while the options around them are shared with AddRunOptions. The split
// also sets the order of declaration, with --engine first.
void AddBootOptions(Options& options, BootOptions& boot, const std::string& defaultImages) {
  options.RunOptions(true);
  AddEngine(options, boot);
  options.RunOptions(false);
  AddImages(options, boot, defaultImages);
  options.RunOptions(true);
  AddOutputsAndRest(options, boot);
  options.RunOptions(false);
}

std::optional<EngineKind> ParseEngine(std::string_view text) {
  if (text == "arm")
    return EngineKind::Arm;
  if (text == "native")
    return EngineKind::Native;
  return std::nullopt;
}

const char* EngineName(EngineKind kind) {
  return kind == EngineKind::Arm ? "arm" : "native";
}

void SetBoardPreparation(std::function<void(Board&)> prepare) {
  BoardPreparation() = std::move(prepare);
}

// Both arguments are kept by reference and must outlive the run. The options have to be parsed
// before this point, since the engine and the fast-forward setting are fixed when the board is
// built. BoardOptions is filled by position, so the default image directory is passed on
// explicitly to reach the third field.
Run::Run(const Command& command, const BootOptions& boot)
    : command_(command), boot_(boot),
      board_(BoardOptions{boot.engine, BoardOptions{}.imageDir, !boot.noFastForward}) {
  // The trace is kept only for --trace: a long run would hold hundreds of megabytes of it.
  board_.bus().SetTracing(false);
}

Run::~Run() = default;

// The lowest non-zero status wins, whatever the order of the calls: 4 and then 3 gives 3, and a
// later 4 leaves it at 3. Passing kExitOk changes nothing, so callers can hand over a result
// without testing it.
void Run::Fail(int status) {
  if (status != kExitOk && (status_ == kExitOk || status < status_))
    status_ = status;
}

// The order matters: the images are chosen, their files declared to the guard, the guard opened,
// the builds looked for, the board made ready, and only then is anything started. A refusal on the
// way sets the status and returns false before any image has run.
bool Run::Start(std::vector<std::string> images) {
  // --images takes precedence over the command's own list; a list still empty further down becomes
  // every built image.
  if (!boot_.images.empty())
    images = boot_.images;
  std::vector<ImageFiles> volumeImages;
  std::vector<std::string> given;
  if (!boot_.volume.empty()) {
    files_.Read("--fv", boot_.volume);
    const auto chosen = VolumeImages(command_, board_, boot_);
    if (!chosen) {
      Fail(kExitUsage);
      return false;
    }
    volumeImages = *chosen;
    // The build's image and map of the same name are read to name functions in reports.
    for (const auto& image : volumeImages) {
      // The volume supplies the drivers themselves, so only the image and map of the build are
      // declared. That puts them under the same check against the run's outputs as any other
      // input.
      const ImageFiles built = board_.Image(image.name);
      ReadImageFiles(files_, {image.name, built.efi, built.map, {}, {}, {}}, image.name);
    }
  } else {
    if (images.empty())
      images = board_.BuiltImages();
    if (images.empty()) {
      Fail(UsageError(command_, "no image has been built (run ./x build)"));
      return false;
    }
    for (const auto& name : images)
      ReadImageFiles(files_, board_.Image(name), name);
  }
  if (!Checked())
    return false;
  for (const auto& name : images) {
    if (!boot_.volume.empty())
      break;
    const ImageFiles files = board_.Image(name);
    // Each engine runs a different file: the ARM engine the PE32 image, the native engine the host
    // library. An image built for only one of them is refused on the other.
    const auto& needed = boot_.engine == EngineKind::Arm ? files.efi : files.hostLib;
    // With the error code overload, a path that cannot be examined counts as missing instead of
    // throwing out of Start.
    std::error_code ec;
    if (!std::filesystem::exists(needed, ec)) {
      const auto built = board_.BuiltImages();
      Fail(UsageError(command_, Str("no image '%s' for the %s engine (%s missing; built: %s)",
                                    name.c_str(), EngineName(boot_.engine), needed.string().c_str(),
                                    built.empty() ? "none" : Join(built).c_str())));
      return false;
    }
  }
  if (!Ready())
    return false;
  if (!boot_.volume.empty()) {
    // Here `given` stays empty, so ReportStarts shows volume drivers by their own names alone.
    results_ = board_.core().Dispatch(volumeImages, boot_.inOrder);
  } else {
    results_ = board_.Boot(images, boot_.inOrder);
    given = images;
  }
  const int started = ReportStarts(given);
  // A kExitOk passed here is ignored by Fail, so a good start cannot hide a status set earlier.
  Fail(started);
  return started == kExitOk;
}

// Comes after all reads have been declared, as Open checks them against the outputs. Each output
// of the table is declared even when it was not given, then with an empty path; Finish later finds
// no file for it.
bool Run::Checked() {
  for (const RunOutput& output : RunOutputs())
    files_.Write(output.option, boot_.Output(output.option));
  if (auto refused = files_.Open(command_)) {
    Fail(*refused);
    return false;
  }
  return true;
}

bool Run::Ready() {
  // The optional tells a missing --debug from port 0, which asks for a free port. The option's
  // range of 0 to 65535 makes the cast to 16 bits lossless.
  if (boot_.debug) {
    if (board_.arm() == nullptr) {
      Fail(UsageError(command_, "--debug needs the ARM engine"));
      return false;
    }
    try {
      StartDebugger(board_, static_cast<uint16_t>(*boot_.debug));
    } catch (const std::runtime_error& error) {
      Fail(UsageError(command_, error.what()));
      return false;
    }
  }
  // Tracing and wave capture are switched on before the faults are armed, and the preparation
  // function comes last, so it sees the board as the images will find it.
  for (const RunOutput& output : RunOutputs())
    if (output.prepare && !boot_.Output(output.option).empty())
      output.prepare(board_, *files_.Output(output.option), boot_);
  for (const FaultSpec& fault : boot_.faults)
    ArmFault(board_, fault);
  if (BoardPreparation())
    BoardPreparation()(board_);
  // Set only when nothing can refuse the run any more. Finish relies on it to decide whether there
  // is a board run to report.
  ran_ = true;
  return true;
}

bool Run::Prepare() {
  // When the files are refused, Ready is not reached, so no debugger is started and no output is
  // prepared.
  return Checked() && Ready();
}

// Prints one line per result and returns the status for the starts as a whole. An image that was
// entered or is still waiting leaves it at kExitOk, whatever status its entry point returned.
int Run::ReportStarts(std::span<const std::string> given) {
  int exit = kExitOk;
  for (size_t i = 0; i < results_.size(); ++i) {
    ImageResult shown = results_[i];
    // An image given by path is shown with it.
    if (i < given.size() && given[i] != shown.name)
      shown.name += " (" + given[i] + ")";
    const ImageResult& result = shown;
    switch (result.state) {
    case ImageResult::State::Started:
    case ImageResult::State::Failed:
      std::cout << result.name << ": entered, " << status::Name(result.status) << '\n';
      break;
    case ImageResult::State::NotStarted: {
      // A report from the core takes precedence; the list of awaited protocols is only built when
      // there is none.
      std::string why = result.report;
      if (why.empty() && !result.waitingFor.empty()) {
        std::vector<std::string> protocols;
        for (const auto& guid : result.waitingFor)
          protocols.push_back(Core::ProtocolName(guid));
        why = "waiting for " + Join(protocols);
      }
      std::cout << result.name << ": not started" << (why.empty() ? "" : ", ") << why << '\n';
      break;
    }
    case ImageResult::State::NotLoaded:
      std::cout << result.name << ": not loaded: " << result.report << '\n';
      // A halt or fault outranks an image that was not loaded, in either order: this line does not
      // overwrite an earlier kExitHalted, and a later halt overwrites kExitUsage.
      if (exit == kExitOk)
        exit = kExitUsage;
      break;
    case ImageResult::State::Halted:
    case ImageResult::State::Faulted:
      std::cout << result.name << ": " << StateName(result.state) << '\n';
      exit = kExitHalted;
      break;
    }
  }
  return exit;
}

// The two kinds of stop are caught here so that the command can still go on to Finish. Other
// exceptions pass through to the caller.
void Run::Call(std::string_view what, const std::function<void()>& calls) {
  try {
    calls();
  } catch (const ImageStop& stop) {
    std::cout << what << ": " << stop.what() << '\n';
    PrintBacktrace(stop.backtrace, std::cout);
    Fail(kExitHalted);
  } catch (const BusFault& fault) {
    std::cout << what << ": " << fault.what() << '\n';
    Fail(kExitHalted);
  }
}

bool Run::Produce(std::string_view option, std::span<const uint8_t> bytes) {
  OutputFile* file = files_.Output(option);
  // A missing file here is a mistake in the command, not in its use: the option was not declared
  // through files() or was not given. Callers must therefore ask for the output only when the user
  // named it.
  if (file == nullptr)
    throw std::logic_error("board " + command_.name + ": no output " + std::string(option));
  std::cout.flush();
  try {
    file->Write(bytes);
    file->Commit();
  } catch (const FileError& error) {
    Fail(UsageError(command_,
                    Str("%.*s: %s", static_cast<int>(option.size()), option.data(), error.what())));
    return false;
  }
  return true;
}

int Run::Finish() {
  // A refused run has no console or results to show; its message is already out, so only the
  // status is handed back.
  if (!ran_)
    return status_;
  // What the console UART still holds goes out on its line, as it would with time running on.
  board_.uart().Drain();
  // The UART is drained before this loop so that the last characters reach the console transcript,
  // and the register trace and waveform are complete as well.
  for (const RunOutput& output : RunOutputs()) {
    const std::string path = boot_.Output(output.option);
    OutputFile* file = files_.Output(output.option);
    if (file == nullptr) {
      // The console is the one output with a place to go when no file was named; the others are
      // passed over.
      if (std::string_view(output.option) == "--console") {
        const std::string console = board_.Console();
        std::cout << "Console:\n" << (console.empty() ? "(nothing written)\n" : console);
        if (!console.empty() && console.back() != '\n')
          std::cout << '\n';
      }
      continue;
    }
    std::cout.flush();
    try {
      // The summary line is held back until the commit has succeeded, so it is not printed for a
      // file that failed. The catch sits inside the loop, so one failed output does not keep the
      // next from being written.
      const std::string line = output.write(board_, *file, path);
      file->Commit();
      std::cout << line;
    } catch (const FileError& error) {
      Fail(UsageError(command_, Str("%s: %s", output.option, error.what())));
    }
  }
  for (const std::string& note : board_.Notes())
    std::cout << "Note: " << note << '\n';
  // The board's verdict: what the models saw the images do that the devices would not take.
  if (const std::vector<std::string> problems = board_.Problems(); !problems.empty()) {
    std::cout << "Problems the models named:\n";
    for (const std::string& problem : problems)
      std::cout << "  " << problem << '\n';
    // This does not displace a lower status: a command that already gave 3 still ends with 3.
    Fail(kExitProblems);
  }
  // ReportStarts named the state of these images only; their full reports come last, after the
  // other output.
  for (const auto& result : results_) {
    if (result.state != ImageResult::State::Halted && result.state != ImageResult::State::Faulted)
      continue;
    std::cout << '\n' << result.name << " " << StateName(result.state) << ":\n" << result.report;
    if (!result.report.empty() && result.report.back() != '\n')
      std::cout << '\n';
    PrintBacktrace(result.backtrace, std::cout);
  }
  return status_;
}

// A handle that matches an image's result is shown under that image's name instead of the owner
// the core recorded. Results with an image handle of 0 are left out of the match, as they have no
// handle to compare.
void PrintHandles(Board& board, std::ostream& out, std::span<const ImageResult> results) {
  out << "Handles:\n";
  for (const auto& handle : board.core().Handles()) {
    std::string owner = handle.owner;
    for (const auto& result : results)
      if (result.imageHandle != 0 && result.imageHandle == handle.handle)
        owner = result.name + " image";
    std::string protocols;
    for (const auto& protocol : handle.protocols)
      protocols += (protocols.empty() ? "" : ", ") + Core::ProtocolName(protocol.guid);
    out << Str("  0x%08llX  %-16s %s\n", static_cast<unsigned long long>(handle.handle),
               owner.c_str(), protocols.empty() ? "(no protocol)" : protocols.c_str());
  }
}

void PrintBacktrace(std::span<const StackFrame> frames, std::ostream& out) {
  // Returning early keeps the heading from standing above nothing.
  if (frames.empty())
    return;
  out << "Backtrace:\n" << FormatBacktrace(Symbolize(frames));
}

} // namespace vb::tool

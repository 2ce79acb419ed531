// One run of images, from the parsed options to the exit status. Every command that runs images
// goes through it, so that what a run checks, prints and returns is the same for all of them:
//
//   BootOptions boot;
//   Options options(command);
//   AddRunOptions(options, boot);  // or AddBootOptions: also --images and --in-order
//   if (auto exit = options.Parse(args))
//     return *exit;
//   Run run(command, boot);
//   run.files().Read("--in", in);  // the command's own files, beside the images, console, trace
//   if (run.Start({"Smbus", "PowerChip"}))  // false: nothing ran, or an image did not start
//     run.Call("pmic: the access stopped the image", [&] { ... run.Fail(3); ... });
//   return run.Finish();
//
// Start checks every file of the run (FileGuard) and opens the outputs, starts the debugger,
// arms the faults and starts the images, printing each one's outcome. Call runs the command's
// own calls into the images: a halt, a bus fault or an exhausted budget there is reported with
// its backtrace. Finish prints the console (or writes it to --console), writes the trace and the
// other outputs, reports every image that halted or faulted with its backtrace, and decides the
// exit status.
//
// Adding to every command that runs images:
// - an output file (a waveform, say): one entry in RunOutputs() in Run.cpp (its option, what to
//   set up on the board before the images start, how to write the file); the option, its usage
//   line, the same-file check, opening before the run and the summary line follow from it;
// - a reason for the exit status: Fail(status) from anywhere in the run; Finish is the one place
//   the status is decided (the lowest non-zero one given). A model that found a problem with
//   what the images did gives kExitProblems, as board display does for the display controller.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Board.h"
#include "Faults.h"
#include "Tool/FileGuard.h"
#include "Tool/Options.h"

namespace vb::tool {

// A model found a problem with what the images did (status 4).
inline constexpr int kExitProblems = 4;

// The options of every command that runs images.
struct BootOptions {
  EngineKind engine = EngineKind::Arm;
  std::vector<std::string> images; // empty: the command's own, or every built deliverable
  bool inOrder = false;            // start exactly in the given order, not by dependencies
  std::string volume;              // start the drivers of this firmware volume (board boot --fv)
  std::optional<uint64_t> debug;   // wait for a debugger on this port of 127.0.0.1
  std::vector<FaultSpec> faults;   // --fault, armed just before the images start
  bool noFastForward = false;      // every poll read by read, every wait waited out
  WaveSettings waves;              // what --wave captures: --wave-signals, --wave-window
  // The run's outputs (RunOutputs) that were given, by option: "--console", "--trace", ...
  std::map<std::string, std::string, std::less<>> outputs;
  std::string Output(std::string_view option) const {
    const auto it = outputs.find(option);
    return it == outputs.end() ? std::string() : it->second;
  }
};

// --engine arm|native, the run's outputs (--console FILE, --trace FILE, --wave FILE with
// --wave-signals LIST and --wave-window FROM,TO), --debug PORT, --fault SPEC: every command that
// runs images.
void AddRunOptions(Options& options, BootOptions& boot);
// The same with --images A,B,C and --in-order after --engine.
// `defaultImages`: what the command starts without --images, for its usage.
void AddBootOptions(Options& options, BootOptions& boot,
                    const std::string& defaultImages = "every built image");

std::optional<EngineKind> ParseEngine(std::string_view text);
const char* EngineName(EngineKind kind);

// For tests that run a command in-process: called on every board a command boots, before its
// images start (to arm a model's faults, say); an empty function for none.
void SetBoardPreparation(std::function<void(Board&)> prepare);

class Run {
public:
  Run(const Command& command, const BootOptions& boot);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  Board& board() { return board_; }
  // The command's own files, declared before Start.
  FileGuard& files() { return files_; }

  // Starts `images` (or those of --images, or of --fv), each file of the run checked first, and
  // prints each image's outcome. True when every image started with EFI_SUCCESS or waits for
  // what never came, so that the command goes on with its calls; false when the run was
  // refused or an image halted, faulted or could not be loaded.
  bool Start(std::vector<std::string> images = {});
  // Everything Start does before the images start (the files checked and opened, the debugger,
  // the faults), for a run whose images another firmware core starts. False when refused.
  bool Prepare();
  // Whether Start started anything at all (false: it refused the run before any image ran).
  bool Ran() const { return ran_; }
  const std::vector<ImageResult>& Results() const { return results_; }

  // Runs `calls`; a halt, bus fault or exhausted budget in them is reported as "WHAT: reason"
  // with its backtrace, and the run's status becomes kExitHalted.
  void Call(std::string_view what, const std::function<void()>& calls);
  // The command's own verdict (3: the call it made failed, ...). The run ends with the lowest
  // non-zero status any part of it gave.
  void Fail(int status);
  // The bytes of one of the command's outputs (--out, --png), written aside now and put in
  // place by Finish. False after the message, with the status kExitUsage.
  bool Produce(std::string_view option, std::span<const uint8_t> bytes);

  // The console, the trace and the other outputs, the report of every image that stopped, and
  // the exit status.
  int Finish();

private:
  int ReportStarts(std::span<const std::string> given);
  bool Checked();
  bool Ready();

  const Command& command_;
  const BootOptions& boot_;
  Board board_;
  FileGuard files_;
  std::vector<ImageResult> results_;
  bool ran_ = false;
  int status_ = kExitOk;
};

// The handle database: one line per handle with its owner and protocols; the image handles
// among `results` are named after their image.
void PrintHandles(Board& board, std::ostream& out, std::span<const ImageResult> results = {});
// Where a stopped image was, one frame a line with function, file and line where the debug
// information has them; nothing when the engine could not tell.
void PrintBacktrace(std::span<const StackFrame> frames, std::ostream& out);

} // namespace vb::tool

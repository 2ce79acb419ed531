// Our images in the reference UEFI firmware: qemu's 32-bit ARM virtual machine with that firmware,
// a small FAT folder holding the images, the volume and the test application, a Shell script, and
// what the serial console shows, read back into facts and checked.
//
// Three boots, run side by side, since no driver can be started twice in one boot (a second
// TickTimer finds its interrupt taken and halts):
//   volume   the application hands BoardPkg.fv to ProcessFirmwareVolume and Dispatch, then
//            calls through the protocols
//   nosmbus  the same with a volume without Smbus
//   shell    the Shell loads each .efi in dependency order and lists the handles of the protocol
//            it installs before and after; last the application asks MMC for its hardware
//            initialization, which halts (the run must notice by its time limit and name it)
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace realfw {

namespace fs = std::filesystem;

struct Firmware {
  fs::path code;       // the firmware's code flash image
  fs::path variables;  // the template of its variable store
  fs::path descriptor; // qemu's firmware descriptor that named them
};
// The reference UEFI firmware for qemu's 32-bit ARM "virt" machine, from the descriptors in
// `descriptors` (qemu's /usr/share/qemu/firmware); nullopt with the reason otherwise.
std::optional<Firmware> FindFirmware(const fs::path& descriptors, std::string& why);

struct Limits {
  // From start until the Shell runs the script.
  std::chrono::milliseconds boot{60000};
  // Once the script runs, this long without a byte on the console makes the runner look where
  // the processor is: in the dead loop an assertion ends in, the image has halted. A look that
  // finds it elsewhere costs a monitor command and is made again after as long.
  std::chrono::milliseconds probe{100};
  // How long the monitor may take to answer a look.
  std::chrono::milliseconds answer{1000};
  // This long without a byte, and not in a dead loop, is a stall. Above the longest bound a
  // driver gives a device (3 s), with room for a loaded machine.
  std::chrono::milliseconds quiet{15000};
  // Everything, per boot.
  std::chrono::milliseconds total{120000};
};

// What the runner knows of each of our images from the build: the offset of its dead loop (the
// end of an assertion report) and its size in memory.
struct ImageLayout {
  uint32_t deadLoop = 0;
  uint32_t size = 0;
};
using Layouts = std::map<std::string, ImageLayout>;
// From <Name>.map and <Name>.efi in `images`; images whose files do not tell are left out.
Layouts ReadLayouts(const fs::path& images, const std::vector<std::string>& names);

struct BootPlan {
  std::string name;                // "volume", "shell"
  fs::path dir;                    // work folder; fat/ inside it is the machine's disk
  std::vector<fs::path> files;     // copied into fat/
  std::vector<std::string> script; // startup.nsh, one command a line
  // Above 0: the machine's clock runs with its instructions, 2^shift ns each (qemu -icount);
  // otherwise with the wall clock.
  int instructionShift = 0;
};

struct BootOutcome {
  // Halted: the processor sits in an image's dead loop; Stalled: silent too long elsewhere.
  enum class End { ShutDown, Halted, Stalled, TimedOut, Failed };
  std::string name;
  End end = End::Failed;
  std::string transcript; // the console, escape sequences and carriage returns removed
  // Halted, Stalled: what was announced last before the console fell silent, as "IMAGE WHAT",
  // and where the processor was when last looked at ("MMC+0x1F66, its dead loop").
  std::string haltedIn;
  std::string haltedImage; // the image whose code the processor was in; empty: none of ours
  std::string stoppedAt;
  bool ran = false;         // false: the run was not asked for this boot
  std::string problem;      // Failed, TimedOut: why
  double seconds = 0;       // qemu's whole run
  double scriptSeconds = 0; // until the Shell began the script
};
const char* EndName(BootOutcome::End end);

// Runs the plans side by side, each in its own qemu, and kills every qemu before returning.
std::vector<BootOutcome> RunBoots(const Firmware& firmware, const std::vector<BootPlan>& plans,
                                  const Limits& limits, const Layouts& layouts);

// Follows a console transcript as it arrives and names what ran when it fell silent: the last
// call or image start the application announced and that has not come back, or the Shell
// command in progress.
class Announcements {
public:
  void Line(const std::string& line);
  std::string Pending() const { return pending_; }

private:
  std::string pending_;
};

// ---- What the console says ----

struct Installed {
  std::string image, protocol;
  bool onImageHandle = false;
};
struct Call {
  std::string image, what, result; // result empty: never returned
};
struct Dispatched {
  std::string volume;
  std::string processStatus, dispatchStatus;
  std::vector<std::string> loaded, started, failed, notStarted;
  std::vector<Installed> installed;
};
struct ShellLoad {
  std::string image;
  std::string status;              // "Success", "Not Found", ...; empty: no result line
  std::vector<std::string> before; // handles of the image's protocol before the load
  std::vector<std::string> after;
};
struct Report {
  std::vector<Dispatched> dispatches;
  std::vector<Call> calls;
  std::vector<ShellLoad> loads;
  std::vector<std::string> errors; // "realfw: error ..." lines
};
// `protocolOf` names, per image, the protocol GUID whose handles the Shell script lists around
// the image's load.
Report Parse(const std::string& transcript,
             const std::map<std::string, std::string>& protocolOf = {});

// Everything the boots that ran must show, one check a fact; boots and reports by BootIndex.
struct Check {
  bool ok;
  std::string text;
};
enum BootIndex : size_t { kVolumeBoot, kWithoutSmbusBoot, kShellBoot, kBoots };
std::vector<Check> Evaluate(const std::vector<BootOutcome>& boots,
                            const std::vector<Report>& reports,
                            const std::vector<std::string>& deliverables);

// ---- The whole run ----

struct Options {
  fs::path images;      // build/images: <Name>.efi and BoardPkg.fv
  fs::path application; // the test application
  fs::path volumeWithoutSmbus;
  fs::path work; // where each boot gets its folder and logs
  fs::path descriptors = "/usr/share/qemu/firmware";
  std::vector<std::string> deliverables; // in the build's order
  Limits limits;
  // The volume boot's calls with the firmware's own Stall, each driver waiting out its bound
  // (8 s of the machine's time for the MMC host's); otherwise Stall returns at once. The
  // machines' time runs with their instructions either way, so that no wait of the machine's
  // (the bounds, the Shell's countdown) takes wall time.
  bool fullBounds = false;
  // The boots to run, by BootIndex; the others are left out of the outcome's checks.
  std::vector<size_t> boots = {kVolumeBoot, kWithoutSmbusBoot, kShellBoot};
};

struct Outcome {
  std::string problem; // set when nothing could run (no firmware, missing files)
  Firmware firmware;
  std::vector<BootOutcome> boots; // by BootIndex
  std::vector<Report> reports;
  std::vector<Check> checks;
  bool Passed() const;
};

// The order the Shell loads `images` in, from their dependency expressions (DIR/<Name>.depex):
// each once what it waits for is the platform's or installed by one before it. Empty, with
// `problem` set, when an expression cannot be read or never holds.
std::vector<std::string> LoadOrder(const std::vector<std::string>& images, const fs::path& dir,
                                   std::string& problem);

// The build's files (images, application, test volume) and its list of deliverables.
Options BuildOptions();
Outcome Run(const Options& options);
// The readable account of an outcome, as ./x realfw prints it.
std::string Describe(const Outcome& outcome);

} // namespace realfw

// `board firmware`: the reference firmware's own DXE core on the board, dispatching our volume,
// up to its Shell, which runs a script's lines or what the user types.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "Base/Files.h"
#include "Base/Util.h"
#include "Platform/Firmware.h"
#include "Soc/Dss.h"
#include "Soc/SdCard.h"
#include "Tool/Png.h"
#include "Tool/Run.h"
#include "Tool/Tool.h"

namespace vb::tool {

namespace {
// Boots the firmware on the board with either a script or the user's terminal as its console.
// RunFirmware collects the script lines and budget in a plan, registers the files with the Run,
// prepares it, attaches the card and hands everything to BootFirmware. RawTerminal changes the
// terminal's settings for the length of that call and supplies the function that reads the keys.
// Afterwards the result is printed, the panel is scanned out if asked for, and failures are
// recorded in the Run, whose Finish gives the exit status.
int RunFirmware(std::span<const std::string> args);
} // namespace

Command FirmwareCommand();

namespace {

// The user's terminal, raw while the Shell reads it: keys go to the firmware as typed, and the
// Shell echoes them.
class RawTerminal {
public:
  // When standard input is not a terminal, such as a pipe, tcgetattr fails and active_ stays
  // false. Nothing is changed or restored then, and Read works on the input as it is.
  RawTerminal() {
    if (tcgetattr(STDIN_FILENO, &saved_) != 0)
      return;
    termios raw = saved_;
    // Without ICANON keys arrive before Enter is pressed, and without ECHO they do not show twice.
    // ISIG is left alone, so Ctrl-C keeps its usual effect.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // With ICRNL cleared, Enter reaches the firmware as a carriage return instead of a newline.
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    // With both at zero a terminal read returns at once with whatever is there; the waiting is
    // left to poll in Read.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (active_)
      tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  // A copy would restore the saved settings a second time, possibly while the other object still
  // needs raw mode.
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  // Ctrl-D on an empty line ends the session.
  static bool Read(std::string& typed, int waitMs) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    // A timeout or a poll error counts as nothing typed, and the session goes on.
    if (poll(&fd, 1, waitMs) <= 0)
      return true;
    char buffer[256];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    // Poll reported the input ready, so zero bytes means it has ended, as when a pipe is closed.
    if (n <= 0)
      return false;
    // Bytes in front of a Ctrl-D stay in typed and those after it are dropped: "ab", Ctrl-D, "c"
    // appends "ab" and returns false.
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == 0x04)
        return false;
      typed.push_back(buffer[i]);
    }
    return true;
  }

private:
  // Holds settings worth restoring only while active_ is true.
  termios saved_{};
  bool active_ = false;
};

int RunFirmware(std::span<const std::string> args) {
  const Command& command = *Registry::Find("firmware");
  Options options(command);
  BootOptions boot;
  std::string card, script, png, volume;
  std::optional<uint64_t> budget;
  options
      .Text("--card", "FILE", "the SD card image (default: the build's card.img, read-only)", card)
      .Text("--script", "FILE",
            "type each line of FILE at a Shell prompt; without it the terminal is the console",
            script)
      .Text("--png", "FILE", "write the picture the panel shows at the end to FILE", png)
      .Text("--volume", "FILE", "dispatch this firmware volume instead of the build's BoardPkg.fv",
            volume)
      .Number("--budget", "N", "instructions the whole run may execute (default 3000000000)",
              budget, {1, UINT64_MAX});
  AddRunOptions(options, boot);
  if (auto status = options.Parse(args))
    return *status;
  if (boot.engine != EngineKind::Arm)
    return UsageError(command, "the reference firmware runs on the ARM engine only");

  firmware::FirmwareFiles files = firmware::FirmwareFiles::Built();
  if (!volume.empty())
    files.boardVolume = volume;
  // Decides two things below: a card given by the user is attached writable and registered as
  // changed, while the build's default card is only read.
  const bool ownCard = !card.empty();
  if (!ownCard)
    card = (BoardOptions{}.imageDir / "card.img").string();

  firmware::FirmwareRun plan;
  if (budget)
    plan.budget = *budget;
  if (!script.empty()) {
    std::vector<uint8_t> bytes;
    try {
      // At most 1 MiB is accepted. The script is read before the Run exists, so a bad path is
      // refused before a board is prepared.
      bytes = ReadRegularFile(script, 1u << 20);
    } catch (const FileError& error) {
      return UsageError(command, Str("--script %s", error.what()));
    }
    std::istringstream lines(std::string(bytes.begin(), bytes.end()));
    for (std::string line; std::getline(lines, line);) {
      // getline removes only the newline, so a line ending in CR LF would otherwise be typed with
      // a stray carriage return.
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      // Empty lines are kept and go into the plan like the others.
      plan.lines.push_back(line);
    }
  }

  Run run(command, boot);
  if (ownCard)
    run.files().Change("--card", card);
  else
    run.files().Read("--card", card);
  run.files().Read("--script", script);
  run.files().Read("--volume", volume);
  run.files().Write("--png", png);
  if (!run.Prepare())
    return run.Finish();
  Board& board = run.board();
  try {
    board.card().Attach(card, {}, ownCard);
  } catch (const std::runtime_error& error) {
    run.Fail(UsageError(command, error.what()));
    return run.Finish();
  }

  // Stays empty with a script, which leaves the terminal's settings alone. Should BootFirmware
  // throw, the destructor still restores them.
  std::optional<RawTerminal> terminal;
  if (script.empty()) {
    terminal.emplace();
    plan.terminal = &RawTerminal::Read;
    // Flushed every time, because a prompt ends without a newline and could otherwise sit in the
    // buffer.
    plan.echo = [](std::string_view bytes) {
      std::cout << bytes;
      std::cout.flush();
    };
  }
  const firmware::FirmwareResult result = firmware::BootFirmware(board, files, plan);
  // Restored before the report is printed, so the user has normal echo and line input again
  // whatever follows.
  terminal.reset();
  // Nothing ran in this case, so there is no report, only the reason.
  if (result.end == firmware::FirmwareResult::End::NotBooted) {
    run.Fail(UsageError(command, result.reason));
    return run.Finish();
  }

  std::ostream& out = std::cout;
  out << "\nfirmware: " << firmware::EndName(result.end) << ": " << result.reason << '\n';
  out << "images loaded, in order:";
  for (const auto& name : result.loaded)
    out << ' ' << name;
  out << '\n';
  if (!result.notLoaded.empty()) {
    out << "never started by the dispatcher:";
    for (const auto& name : result.notLoaded)
      out << ' ' << name;
    out << '\n';
  }
  out << Str("card: %s; panel: %s, %llu Blt calls\n",
             result.blockDevice ? "a block device" : "not published",
             result.display ? "a graphics output" : "not published",
             static_cast<unsigned long long>(result.bltCalls));
  if (result.prompts)
    out << Str("first prompt after %llu instructions, %.2f s; %u prompts\n",
               static_cast<unsigned long long>(result.promptInstructions), result.promptSeconds,
               result.prompts);
  out << Str("instructions: %llu; board time: %.3f s\n",
             static_cast<unsigned long long>(result.instructions), result.boardNs / 1e9);
  PrintBacktrace(result.backtrace, out);

  if (!png.empty()) {
    std::string why;
    // One of three outcomes follows: no picture, which is not recorded as a failure, an encoding
    // error, or a written file. why carries the reason for the first two.
    const std::optional<Picture> picture = board.dss().ScanOut(&why);
    if (!picture) {
      out << "picture: none (" << why << ")\n";
    } else if (const auto bytes = EncodePng(*picture, why); !bytes) {
      run.Fail(UsageError(command, Str("--png: cannot write %s: %s", png.c_str(), why.c_str())));
    } else if (run.Produce("--png", *bytes)) {
      out << Str("picture: %u x %u written to %s\n", picture->width, picture->height, png.c_str());
    }
  }
  // Only Done counts as success. The check comes last so that the report and picture are produced
  // for a halted run too.
  if (result.end != firmware::FirmwareResult::End::Done)
    run.Fail(kExitHalted);
  return run.Finish();
}

} // namespace

Command FirmwareCommand() {
  return {
      "firmware",
      "boot the reference firmware's DXE core and Shell with our drivers on the board",
      {},
      "Hands off to the reference firmware's own DXE core (taken from Debian's qemu-efi-arm at "
      "build time) with a volume of its generic drivers and BoardPkg.fv (or --volume FILE). Its "
      "dispatcher starts our drivers by their dependencies; the board supplies the platform's "
      "protocols, publishes the card as a block device and the panel as a graphics output, and "
      "starts the Shell. With --script each line is typed at a prompt and the run ends at the "
      "prompt after the last; otherwise the terminal is the Shell's console (Ctrl-D ends it).\n\n"
      "Exit status: 0 when the script ran to its end, 1 for bad arguments or missing files, 2 "
      "when an image halted or faulted, the Shell exited, the system was reset or the "
      "instruction budget ran out (a Shell that never prompts).",
      RunFirmware,
  };
}

} // namespace vb::tool

/*
 * Boots a UEFI firmware in several qemu processes at once, lets startup scripts exercise the
 * images there, and judges the result from the serial console. Run finds the firmware, checks the
 * needed files and plans the boots; RunBoots drives one Machine per chosen plan from a single poll
 * loop until qemu ends or a limit passes. Parse turns a console text into a Report, Evaluate
 * compares the reports with the table of promises, and Describe prints the findings. The outcome's
 * boots and reports are both indexed by BootIndex, so they keep kBoots entries even when fewer
 * boots ran.
 */
#include "RealFirmware.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

namespace realfw {

namespace {

using Clock = std::chrono::steady_clock;

// What each image installs when it starts, and on which handle, as the drivers promise it.
struct Promise {
  const char* image;
  const char* protocol; // empty: installs nothing
  const char* guid;     // the protocol's GUID, or one it must not install
  bool onImageHandle;
};
// Run, Evaluate and LoadOrder all look images up here, so a new deliverable needs a row or its
// checks fail. The GUIDs are in upper case because they are compared as text with those LoadOrder
// prints from the dependency expressions. PanelGop's empty protocol means its GUID is only
// watched: the handles that carry it must be the same before and after the load.
constexpr Promise kPromises[] = {
    {"Gpio", "EMBEDDED_GPIO", "17A0A3D7-C0A5-4635-BBD5-072187DFE2EE", true},
    {"TickTimer", "EFI_TIMER_ARCH_PROTOCOL", "26BACCB3-6F42-11D4-BCE7-0080C73C8881", false},
    {"Smbus", "EFI_SMBUS_HC_PROTOCOL", "E49D33ED-513D-4634-B698-6F55AA751C1B", false},
    {"PowerChip", "EMBEDDED_EXTERNAL_DEVICE", "735F8C64-D696-44D0-BDF2-447FD05A5406", true},
    {"MMC", "EFI_MMC_HOST_PROTOCOL", "3E591C00-9E4A-11DF-9244-0002A5D5C51B", false},
    {"PanelGop", "", "9042A9DE-23DC-4A38-96FB-7ADED080516A", false},
    {"UartSerial", "EFI_SERIAL_IO_PROTOCOL", "BB25CF6F-F1D4-11D2-9A0C-0090273FC1FD", false},
};
// Returns a pointer into the constant table, which stays valid for the whole run, or nullptr for
// an image without a row; callers have to test for that.
const Promise* PromiseOf(const std::string& image) {
  for (const auto& p : kPromises)
    if (image == p.image)
      return &p;
  return nullptr;
}

// Must match, character for character, the text Announcements::Line builds from the application's
// call line: image, one space, then the call as a single word.
constexpr const char* kHaltCall = "MMC NotifyState(MmcHwInitializationState)";

// A file that cannot be opened reads as an empty string, the same as an empty file. Callers depend
// on that: ReadLayouts then finds no layout, and FindFirmware finds no match and goes on.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits at runs of white space, so leading blanks and column padding leave no empty words; an
// empty line gives an empty vector, which is why callers test the size before they index.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;)
    words.push_back(word);
  return words;
}

// qemu's option syntax doubles a comma inside a value.
std::string OptionValue(const std::string& text) {
  // "a,b" becomes "a,,b"; with a single comma qemu would take "b" for the next option.
  std::string escaped;
  for (char c : text) {
    escaped += c;
    if (c == ',')
      escaped += ',';
  }
  return escaped;
}

// The console with terminal control sequences and carriage returns taken out.
std::string Plain(const std::string& raw) {
  std::string text;
  // A control sequence runs from ESC [ to its first byte in the range 0x40 to 0x7E. For ESC [ 2 J
  // the scan passes '2' (0x32) and stops at 'J' (0x4A), and the outer loop then steps over the
  // 'J'. A sequence cut off by the end of the text takes the rest with it, so callers should pass
  // whole lines where they can.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
      size_t j = i + 2;
      while (j < raw.size() && (static_cast<unsigned char>(raw[j]) < 0x40 ||
                                static_cast<unsigned char>(raw[j]) > 0x7E))
        ++j;
      i = j;
      continue;
    }
    if (raw[i] != '\r')
      text += raw[i];
  }
  return text;
}

// The Shell's prompt and the command after it, as the console echoes them.
std::optional<std::string> ShellCommand(const std::string& line) {
  // "FS0:\> load Gpio.efi" gives "load Gpio.efi". The whole line has to match, so program output
  // that merely mentions a prompt further along is not taken for a command.
  static const std::regex prompt(R"(^(?:Shell|FS[0-9]+:\\)> (.*)$)");
  std::smatch m;
  if (std::regex_match(line, m, prompt))
    return m[1].str();
  return std::nullopt;
}

// "load Gpio.efi" -> "Gpio"
std::optional<std::string> LoadedByShell(const std::string& command) {
  // The image name is accepted with or without a volume in front, and trailing blanks are allowed;
  // a load with further arguments does not match and is handled as an ordinary command.
  static const std::regex load(R"(^load (?:FS[0-9]+:\\)?(\w+)\.efi\s*$)");
  std::smatch m;
  if (std::regex_match(command, m, load))
    return m[1].str();
  return std::nullopt;
}

// ---- One qemu ----

// Where images were loaded, as the console tells: the Shell's "Image 'FS0:\MMC.efi' loaded at
// 7F89B000 - Success" and the application's "realfw: loaded MMC <GUID> 0x7F89B000".
std::optional<std::pair<std::string, uint64_t>> LoadedAt(const std::string& line) {
  static const std::regex shell(R"(^Image '(?:FS[0-9]+:)?\\?(\w+)\.efi' loaded at ([0-9A-Fa-f]+))");
  static const std::regex application(R"(^realfw: loaded (\w+) \S+ 0x([0-9A-Fa-f]+))");
  std::smatch m;
  // The second pattern is tried only when the first fails, so the groups in m belong to the one
  // that matched. Both put the name in group 1 and the hexadecimal base in group 2, with any 0x
  // left outside the group.
  if (std::regex_search(line, m, shell) || std::regex_search(line, m, application))
    return std::pair{m[1].str(), std::stoull(m[2].str(), nullptr, 16)};
  return std::nullopt;
}

// qemu's human monitor on a socket of the abstract namespace (no path to clean up or to outgrow
// the socket's name limit): the processor's registers on request.
class Monitor {
public:
  // Nothing connects here. The socket is opened at the first request, by which time qemu has had
  // time to create its end, and is then kept for later requests.
  explicit Monitor(std::string name) : name_(std::move(name)) {}
  ~Monitor() {
    if (fd_ >= 0)
      close(fd_);
  }
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  const std::string& Name() const { return name_; }

  // The program counter, or nullopt when the monitor does not answer within `limit`.
  std::optional<uint32_t> ProgramCounter(std::chrono::milliseconds limit) {
    if (fd_ < 0 && !Connect())
      return std::nullopt;
    const std::string request = "info registers\n";
    if (write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      return std::nullopt;
    // The answer arrives in pieces, so the pattern is tried again on everything gathered so far.
    // Eight digits are required, which keeps a half-received value from matching.
    static const std::regex pc(R"(R15=([0-9a-fA-F]{8}))");
    const auto end = Clock::now() + limit;
    std::string answer;
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // The short wait of 50 ms lets the loop look at the clock again, so a silent monitor costs
      // the caller about `limit` and little more.
      if (poll(&p, 1, 50) > 0) {
        char buffer[4096];
        const ssize_t n = read(fd_, buffer, sizeof(buffer));
        if (n <= 0)
          return std::nullopt;
        answer.append(buffer, static_cast<size_t>(n));
      }
      std::smatch m;
      // The prompt after the registers ends the answer.
      if (std::regex_search(answer, m, pc) &&
          answer.find("(qemu)", static_cast<size_t>(m.position(0))) != std::string::npos)
        return static_cast<uint32_t>(std::stoul(m[1].str(), nullptr, 16));
    }
    return std::nullopt;
  }

private:
  // Leaves fd_ either connected or at -1, so a failed attempt is simply repeated at the next
  // request.
  bool Connect() {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = std::min(name_.size(), sizeof(address.sun_path) - 1);
    // An abstract name begins with a zero byte, which the cleared structure already holds; the
    // name itself goes in from the second byte. Such a name ends where the address length says,
    // not at a terminator, so the length passed to connect counts exactly the zero byte and the
    // copied characters.
    std::memcpy(address.sun_path + 1, name_.data(), length);
    if (fd_ < 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&address),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length)) != 0) {
      if (fd_ >= 0)
        close(fd_);
      fd_ = -1;
      return false;
    }
    return true;
  }

  std::string name_;
  int fd_ = -1;
};

// One qemu process from its folder to its outcome. The constructor prepares the folder and starts
// the process, Step is called repeatedly until Done, and Outcome then collects the result. A
// failure during preparation is stored in the outcome and sets done_, so such a machine is never
// polled but still reports its problem. The object owns the process and both pipe ends, hence no
// copies.
class Machine {
public:
  Machine(const Firmware& firmware, const BootPlan& plan, const Layouts& layouts)
      : plan_(plan), layouts_(layouts),
        monitor_("vb-realfw-" + std::to_string(getpid()) + "-" + plan.name) {
    outcome_.name = plan.name;
    std::error_code ec;
    // The folder becomes the guest's disk, so files left from an earlier run would be visible to
    // the Shell; it is emptied before the new ones are copied in.
    fs::remove_all(plan.dir / "fat", ec);
    fs::create_directories(plan.dir / "fat", ec);
    if (ec) {
      Fail("cannot make " + (plan.dir / "fat").string() + ": " + ec.message());
      return;
    }
    for (const auto& file : plan.files) {
      fs::copy_file(file, plan.dir / "fat" / file.filename(), fs::copy_options::overwrite_existing,
                    ec);
      if (ec) {
        Fail("cannot copy " + file.string() + ": " + ec.message());
        return;
      }
    }
    {
      // The block closes the stream, and so flushes it to disk, before qemu is started on the
      // folder.
      std::ofstream script(plan.dir / "fat" / "startup.nsh", std::ios::binary | std::ios::trunc);
      for (const auto& line : plan.script)
        script << line << "\r\n";
      if (!script) {
        Fail("cannot write startup.nsh");
        return;
      }
    }
    // The variable store is written by the firmware: a copy of the template, per boot.
    fs::copy_file(firmware.variables, plan.dir / "variables.fd",
                  fs::copy_options::overwrite_existing, ec);
    if (ec) {
      Fail("cannot copy the variable store template: " + ec.message());
      return;
    }
    Start(firmware);
  }
  ~Machine() { Kill(); }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  bool Done() const { return done_; }
  int Fd() const { return out_; }

  // Reads what is there, then applies the limits.
  void Step(bool readable, const Limits& limits) {
    if (done_)
      return;
    // One reading of the clock serves the whole step. When bytes arrive, lastByte_ becomes this
    // same time, so the probe and the silence limit below cannot fire in that step.
    const auto now = Clock::now();
    if (readable) {
      char buffer[4096];
      const ssize_t n = read(out_, buffer, sizeof(buffer));
      if (n > 0) {
        // A read of 0 means that qemu's end of the pipe is closed. An interrupted read or one
        // without data is no end: the step goes on to the limits and the next poll tries again.
        lastByte_ = now;
        Take(std::string(buffer, static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        Finish();
        return;
      }
    }
    // The processor is looked at only after the console has been quiet for the probe interval, and
    // then at most once per interval. If it sits in an image's dead loop, the boot ends at once as
    // halted instead of waiting for the longer silence limit. Any other position is just noted by
    // Locate, and serves as the place of the stall if the silence goes on.
    if (scriptRunning_ && now - lastByte_ > limits.probe && now - lastProbe_ > limits.probe) {
      lastProbe_ = now;
      if (const auto pc = monitor_.ProgramCounter(limits.answer); pc && Locate(*pc)) {
        outcome_.end = BootOutcome::End::Halted;
        outcome_.haltedIn = announcements_.Pending();
        Stop();
        return;
      }
    }
    // Until the script runs, the boot limit applies, since the firmware may be silent for long
    // stretches; afterwards the time since the last byte counts. The total limit comes last and
    // catches a boot that keeps printing without ending.
    if (!scriptRunning_ && now - start_ > limits.boot) {
      TimeOut("the Shell did not start the script within " + Seconds(limits.boot));
    } else if (scriptRunning_ && now - lastByte_ > limits.quiet) {
      outcome_.end = BootOutcome::End::Stalled;
      outcome_.haltedIn = announcements_.Pending();
      Stop();
    } else if (now - start_ > limits.total) {
      TimeOut("the boot did not end within " + Seconds(limits.total));
    }
  }

  // Kills a process that is still running, for instance when the poll loop broke off, before the
  // logs are written. serial.log gets the bytes as they came, console.log the completed lines with
  // their times, and the transcript for Parse is the cleaned text.
  BootOutcome Outcome() {
    Kill();
    std::ofstream(plan_.dir / "serial.log", std::ios::binary | std::ios::trunc) << raw_;
    std::ofstream(plan_.dir / "console.log", std::ios::binary | std::ios::trunc) << timed_;
    outcome_.transcript = Plain(raw_);
    return outcome_;
  }

private:
  static std::string Seconds(std::chrono::milliseconds limit) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.0f s", limit.count() / 1000.0);
    return text;
  }

  // Notes where the processor is, as the image and the offset in it; true when that is the
  // image's dead loop.
  bool Locate(uint32_t pc) {
    // The default answer is written first and replaced when a loaded image contains the address.
    // An image without an entry in the layouts is passed over, because neither its size nor its
    // dead loop is known.
    char text[64];
    std::snprintf(text, sizeof(text), "0x%08X, in no image of ours", pc);
    outcome_.stoppedAt = text;
    outcome_.haltedImage.clear();
    for (const auto& [name, base] : bases_) {
      const auto layout = layouts_.find(name);
      // The test pc < base has to come before the subtraction, which is unsigned and would wrap to
      // a huge offset.
      if (layout == layouts_.end() || pc < base || pc - base >= layout->second.size)
        continue;
      const uint64_t offset = pc - base;
      // The loop is taken as the four bytes from the symbol on. With MMC at 0x7F89B000 and its
      // dead loop at 0x1F66, a program counter of 0x7F89CF68 gives offset 0x1F68, which lies in
      // 0x1F66 to 0x1F69 and counts as halted.
      const bool halted = offset >= layout->second.deadLoop && offset < layout->second.deadLoop + 4;
      std::snprintf(text, sizeof(text), "%s+0x%llX%s", name.c_str(),
                    static_cast<unsigned long long>(offset), halted ? ", its dead loop" : "");
      outcome_.stoppedAt = text;
      outcome_.haltedImage = name;
      return halted;
    }
    return false;
  }

  void Start(const Firmware& firmware) {
    // variables.fd and the fat folder are named relative to the boot's folder, which the child
    // enters before it runs qemu. -no-reboot makes a guest reset end the process instead of
    // starting the firmware again, and the serial port on stdio is what the two pipes carry.
    std::vector<std::string> args = {
        "qemu-system-arm", "-M", "virt", "-m", "1024", "-smp", "1", "-display", "none", "-chardev",
        "socket,id=monitor,server=on,wait=off,abstract=on,path=" + monitor_.Name(), "-mon",
        "chardev=monitor,mode=readline", "-serial", "stdio", "-no-reboot", "-nic", "none",
        // No wait in the boot manager for a key that opens its menu.
        "-boot", "menu=on,splash-time=0", "-drive",
        "if=pflash,format=raw,readonly=on,file=" + OptionValue(firmware.code.string()), "-drive",
        "if=pflash,format=raw,file=variables.fd", "-drive",
        "file=fat:fat,format=raw,if=virtio,readonly=on"};
    // The machine's time counted in instructions and never slept: a wait of seconds in the
    // firmware's time is over as soon as its instructions have run.
    if (plan_.instructionShift > 0)
      args.insert(args.end(),
                  {"-icount", "shift=" + std::to_string(plan_.instructionShift) + ",sleep=off"});
    int in[2], out[2];
    // Close-on-exec keeps these ends out of the qemu processes of the other boots. If one of those
    // held a copy of this boot's write end, the end of this qemu would not show up as an end of
    // file.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      Fail(std::string("cannot make pipes: ") + std::strerror(errno));
      return;
    }
    const std::string errors = (plan_.dir / "qemu.log").string();
    std::vector<char*> argv;
    // The pointers refer to the strings inside args, so args must not change between here and
    // execvp.
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    start_ = lastByte_ = Clock::now();
    pid_ = fork();
    if (pid_ == 0) {
      // Whatever ends this process, qemu goes with it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent ended between fork and prctl, the death signal would never come; the changed
      // parent id reveals that case and the child leaves at once.
      if (getppid() != parent)
        _exit(127);
      // The log is opened before chdir, because its path may be relative to the folder the parent
      // runs in. dup2 clears close-on-exec on descriptors 0, 1 and 2, so these three survive into
      // qemu. Status 127 stands for a child that did not get as far as running it.
      const int log = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (log < 0 || dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(log, 2) < 0 ||
          chdir(plan_.dir.c_str()) != 0)
        _exit(127);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    // The parent gives up the child's ends. As long as it kept out[1] open itself, reading out_
    // would never report that qemu had ended.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (pid_ < 0) {
      Fail(std::string("cannot start qemu: ") + std::strerror(errno));
      return;
    }
  }

  void Take(const std::string& bytes) {
    raw_ += bytes;
    // Bytes come in arbitrary pieces, so they wait in partial_ until a newline completes the line.
    // Cleaning whole lines keeps a control sequence that was split between two reads from being
    // left half in the text.
    partial_ += bytes;
    for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      const std::string line = Plain(partial_.substr(0, end));
      partial_.erase(0, end + 1);
      char stamp[32];
      std::snprintf(stamp, sizeof(stamp), "[%7.3f] ",
                    std::chrono::duration<double>(Clock::now() - start_).count());
      timed_ += stamp + line + '\n';
      announcements_.Line(line);
      // A later load of the same image replaces its base, so Locate works with the most recent
      // address.
      if (const auto loaded = LoadedAt(line))
        bases_[loaded->first] = loaded->second;
      // Covers a Shell that starts the script without a countdown: the first echoed command shows
      // that it is running.
      if (!scriptRunning_ && ShellCommand(line))
        scriptRunning_ = true;
    }
    // The Shell counts down before it runs startup.nsh; any key starts it at once.
    if (!keySent_ && Plain(partial_).find("startup.nsh") != std::string::npos) {
      keySent_ = true;
      scriptRunning_ = true;
      lastByte_ = Clock::now();
      outcome_.scriptSeconds = std::chrono::duration<double>(lastByte_ - start_).count();
      const char key = '\r';
      if (write(in_, &key, 1) != 1) {
        // qemu is gone; its end is read next.
      }
    }
  }

  // Called once the console pipe has closed; waitpid then waits for the process itself. Only exit
  // status 0 after the script began counts as a shutdown, so a qemu that leaves cleanly before the
  // Shell got that far is still a failure.
  void Finish() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
      pid_ = -1;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && scriptRunning_) {
        outcome_.end = BootOutcome::End::ShutDown;
      } else {
        outcome_.end = BootOutcome::End::Failed;
        outcome_.problem = "qemu ended " +
                           (WIFEXITED(status) ? "with status " + std::to_string(WEXITSTATUS(status))
                                              : "by signal " + std::to_string(WTERMSIG(status)));
        // What qemu wrote to stderr usually names the cause, so up to 2000 characters of it are
        // added to the problem.
        const std::string log = ReadText(plan_.dir / "qemu.log");
        if (!log.empty())
          outcome_.problem += ": " + log.substr(0, 2000);
      }
    }
    done_ = true;
    outcome_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  }

  void TimeOut(std::string why) {
    outcome_.end = BootOutcome::End::TimedOut;
    outcome_.problem = std::move(why);
    Stop();
  }
  // For failures before a process is under way: nothing is killed and the outcome's times keep
  // their initial values.
  void Fail(std::string why) {
    outcome_.end = BootOutcome::End::Failed;
    outcome_.problem = std::move(why);
    done_ = true;
  }
  void Stop() {
    // The time is taken before the kill, so the wait for the process to go is not counted.
    outcome_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    Kill();
    done_ = true;
  }
  void Kill() {
    // The test matters because kill with -1 would signal every process this user may signal, and
    // -1 is both the initial value and what a failed fork returns. Resetting pid_ and the
    // descriptors makes a second call harmless, as happens when Stop, Outcome and the destructor
    // follow one another.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    for (int* fd : {&in_, &out_})
      if (*fd >= 0) {
        close(*fd);
        *fd = -1;
      }
  }

  BootPlan plan_;
  // A reference, so the caller's map must outlive the machine. Run passes a temporary, which lives
  // until its call of RunBoots has returned.
  const Layouts& layouts_;
  Monitor monitor_;
  std::map<std::string, uint64_t> bases_; // where each image was loaded, by name
  Clock::time_point lastProbe_;
  BootOutcome outcome_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  // start_ is the zero point of the stamps in console.log and of the reported seconds; lastByte_
  // is what the probe and the silence limit measure from.
  Clock::time_point start_, lastByte_;
  std::string raw_, partial_, timed_; // timed_: each line with the seconds since the start
  // scriptRunning_ does more than record progress: it switches Step from the boot limit to the
  // silence limit and lets an exit status of 0 count as a shutdown.
  bool keySent_ = false, scriptRunning_ = false, done_ = false;
  Announcements announcements_;
};

bool IsError(const std::string& status) {
  // The application prints a status by name or as a number. "EFI_TIMEOUT" and "0x80000007" are
  // errors, the latter because the top bit of a 32-bit status marks one; "EFI_SUCCESS", "FALSE"
  // and the empty result of a call that did not return are not.
  return status.rfind("EFI_", 0) == 0 ? status != "EFI_SUCCESS" : status.rfind("0x8", 0) == 0;
}

std::string Join(const std::vector<std::string>& items, const char* separator = ", ") {
  std::string text;
  for (const auto& item : items)
    text += (text.empty() ? "" : separator) + item;
  return text.empty() ? "none" : text;
}

// The -1 for a missing item sorts before every real position, which Evaluate uses when it compares
// the places of two drivers.
long IndexOf(const std::vector<std::string>& items, const std::string& item) {
  const auto it = std::find(items.begin(), items.end(), item);
  return it == items.end() ? -1 : it - items.begin();
}

} // namespace

const char* EndName(BootOutcome::End end) {
  switch (end) {
  case BootOutcome::End::ShutDown:
    return "shut down";
  case BootOutcome::End::Halted:
    return "halted after an assertion";
  case BootOutcome::End::Stalled:
    return "fell silent";
  case BootOutcome::End::TimedOut:
    return "timed out";
  case BootOutcome::End::Failed:
    // Leaves the switch for the common return, so a value outside the enumeration also gets a
    // text.
    break;
  }
  return "failed";
}

std::optional<Firmware> FindFirmware(const fs::path& descriptors, std::string& why) {
  std::error_code ec;
  std::vector<fs::path> files;
  // With an error code the iterator does not throw when the folder cannot be opened: the loop runs
  // zero times and ec is examined after it.
  for (const auto& entry : fs::directory_iterator(descriptors, ec))
    if (entry.path().extension() == ".json")
      files.push_back(entry.path());
  if (ec) {
    why = "cannot read qemu's firmware descriptors in " + descriptors.string() + ": " +
          ec.message() + " (Debian package qemu-efi-arm)";
    return std::nullopt;
  }
  // qemu's own order: by file name, the number in front is the priority.
  std::sort(files.begin(), files.end());
  // The descriptors are JSON but are matched as text. The target pattern cannot cross a brace, so
  // the architecture and the machine names come from the same innermost object; the closing quote
  // after arm keeps longer names from matching. The raw strings carry the delimiter re because the
  // patterns themselves contain a parenthesis followed by a quote.
  const std::regex uefi(R"re("interface-types"\s*:\s*\[[^\]]*"uefi")re");
  const std::regex flash(R"re("device"\s*:\s*"flash")re");
  const std::regex target(R"re(\{[^{}]*"architecture"\s*:\s*"arm"[^{}]*\})re");
  const std::regex code(R"re("executable"\s*:\s*\{[^}]*"filename"\s*:\s*"([^"]+)")re");
  const std::regex variables(R"re("nvram-template"\s*:\s*\{[^}]*"filename"\s*:\s*"([^"]+)")re");
  for (const auto& file : files) {
    const std::string text = ReadText(file);
    std::smatch t, c, v;
    if (!std::regex_search(text, uefi) || !std::regex_search(text, flash) ||
        !std::regex_search(text, t, target) || t.str().find("\"virt") == std::string::npos ||
        !std::regex_search(text, c, code) || !std::regex_search(text, v, variables))
      continue;
    Firmware firmware{c[1].str(), v[1].str(), file};
    // A descriptor can name files that are not installed, so the first one whose code and variable
    // template both exist is taken.
    if (fs::is_regular_file(firmware.code) && fs::is_regular_file(firmware.variables))
      return firmware;
  }
  why = "no UEFI firmware for qemu's 32-bit ARM virt machine is described in " +
        descriptors.string() + " (Debian package qemu-efi-arm)";
  return std::nullopt;
}

std::vector<BootOutcome> RunBoots(const Firmware& firmware, const std::vector<BootPlan>& plans,
                                  const Limits& limits, const Layouts& layouts) {
  // A qemu that ends while its key is written must not end this process.
  signal(SIGPIPE, SIG_IGN);
  // Creating the machines starts their processes, so the boots run side by side. They are held by
  // pointer because a Machine can be neither copied nor moved.
  std::vector<std::unique_ptr<Machine>> machines;
  for (const auto& plan : plans)
    machines.push_back(std::make_unique<Machine>(firmware, plan, layouts));
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Machine*> polled;
    // Finished machines drop out of the list, and the loop ends when none is left. polled has the
    // same order as fds, which is how an event finds its machine.
    for (auto& m : machines)
      if (!m->Done()) {
        fds.push_back({m->Fd(), POLLIN, 0});
        polled.push_back(m.get());
      }
    if (fds.empty())
      break;
    // The limit of 100 ms makes Step run even when no console says anything; without it a silent
    // machine would never reach its time limits. An error other than an interruption leaves the
    // loop, and Outcome then kills whatever still runs.
    if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR)
      break;
    for (size_t i = 0; i < fds.size(); ++i)
      polled[i]->Step((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0, limits);
  }
  // The outcomes follow the order of the plans; Run relies on that to put them back at their
  // boot's index.
  std::vector<BootOutcome> outcomes;
  for (auto& m : machines)
    outcomes.push_back(m->Outcome());
  return outcomes;
}

// Keeps the name of the step in progress, so that when the console stops, the pending text says
// what did not come back. "realfw: call MMC NotifyState(MmcTransferState)" sets "MMC
// NotifyState(MmcTransferState)", and the returned line clears it. A loaded line stands for the
// image's entry point until the next announcement, and other lines of the application leave the
// text as it is.
void Announcements::Line(const std::string& line) {
  const auto words = Words(line);
  if (words.size() >= 2 && words[0] == "realfw:") {
    if (words[1] == "call" && words.size() >= 4)
      pending_ = words[2] + " " + words[3];
    else if (words[1] == "loaded" && words.size() >= 3)
      pending_ = words[2] + " entry point";
    else if (words[1] == "returned" || words[1] == "dispatch" || words[1] == "end")
      pending_.clear();
    return;
  }
  if (const auto command = ShellCommand(line)) {
    if (const auto image = LoadedByShell(*command))
      pending_ = *image + " entry point (Shell load)";
    else
      pending_ = "Shell '" + *command + "'";
    return;
  }
  // The Shell prints this line once the load is over, whether it succeeded or not, so the entry
  // point is no longer pending.
  if (line.rfind("Image '", 0) == 0)
    pending_.clear();
}

// Reads the transcript line by line, in three kinds: the application's own lines, Shell commands,
// and the output of the latest command. The handles pointer tells where listed handles belong, and
// both an application line and a new command reset it. That reset also has to happen before a load
// is added, since growing report.loads can move the vector it points into.
Report Parse(const std::string& transcript, const std::map<std::string, std::string>& protocolOf) {
  Report report;
  std::istringstream in(transcript);
  static const std::regex handle(R"(^\s*([0-9A-F]+): )");
  static const std::regex loadResult(R"(^Image '.*\\(\w+)\.efi' (.*)$)");
  std::vector<std::string>* handles = nullptr;            // where dh's handles go now
  std::map<std::string, std::vector<std::string>> before; // GUID -> handles, for the next load
  for (std::string line; std::getline(in, line);) {
    const auto words = Words(line);
    if (words.size() >= 2 && words[0] == "realfw:") {
      handles = nullptr;
      const std::string& what = words[1];
      Dispatched* d = report.dispatches.empty() ? nullptr : &report.dispatches.back();
      if (what == "begin" && words.size() >= 3 && words[2] == "dispatch") {
        report.dispatches.emplace_back();
      } else if (what == "error") {
        report.errors.push_back(line.substr(line.find("error")));
      } else if (what == "call" && words.size() >= 4) {
        report.calls.push_back({words[2], words[3], ""});
      } else if (what == "returned" && words.size() >= 5) {
        // Searches from the newest call back for one with the same image and name that has no
        // result yet, so repeated calls are paired correctly. A call without a returned line keeps
        // its empty result, which later reads as not having returned.
        for (auto it = report.calls.rbegin(); it != report.calls.rend(); ++it)
          if (it->image == words[2] && it->what == words[3] && it->result.empty()) {
            it->result = words[4];
            break;
          }
      } else if (d != nullptr) {
        if (what == "volume" && words.size() >= 3)
          d->volume = words[2];
        else if (what == "process-firmware-volume" && words.size() >= 3)
          d->processStatus = words[2];
        else if (what == "dispatch" && words.size() >= 3)
          d->dispatchStatus = words[2];
        else if (what == "loaded" && words.size() >= 3)
          d->loaded.push_back(words[2]);
        else if (what == "installed" && words.size() >= 5)
          d->installed.push_back({words[2], words[3], words[4] == "image-handle"});
        else if (what == "started" && words.size() >= 4)
          d->started.push_back(words[3]);
        else if (what == "failed" && words.size() >= 3)
          d->failed.push_back(words[2]);
        else if (what == "not-started" && words.size() >= 3)
          d->notStarted.push_back(words[2]);
      }
      continue;
    }
    if (const auto command = ShellCommand(line)) {
      handles = nullptr;
      const auto cw = Words(*command);
      if (const auto image = LoadedByShell(*command)) {
        ShellLoad load{*image, "", {}, {}};
        // Takes the list that the dh command before this load left for the same GUID; without one
        // the list is empty.
        if (const auto p = protocolOf.find(*image); p != protocolOf.end())
          load.before = before[p->second];
        report.loads.push_back(load);
      } else if (cw.size() == 3 && cw[0] == "dh" && cw[1] == "-p") {
        // Listed right after a load of the image that installs it: the handles after; otherwise
        // the handles before the next load.
        ShellLoad* last = report.loads.empty() ? nullptr : &report.loads.back();
        const auto p = last ? protocolOf.find(last->image) : protocolOf.end();
        // Run's script lists a GUID, loads the image, then lists the GUID again. The second
        // listing belongs to the load only if the GUID is that image's own, a result line was seen
        // and nothing has been stored as after yet. Otherwise it starts a fresh list for the load
        // to come.
        if (last && p != protocolOf.end() && p->second == cw[2] && last->after.empty() &&
            !last->status.empty()) {
          handles = &last->after;
        } else {
          before[cw[2]].clear();
          handles = &before[cw[2]];
        }
      }
      continue;
    }
    std::smatch m;
    if (std::regex_match(line, m, loadResult) && !report.loads.empty() &&
        report.loads.back().image == m[1].str()) {
      const std::string rest = m[2];
      // "loaded at 7F89B000 - Success" becomes "Success"; a result without the dash is kept whole,
      // so that a failed check can show it.
      const size_t dash = rest.rfind(" - ");
      report.loads.back().status = dash == std::string::npos ? rest : rest.substr(dash + 3);
      continue;
    }
    if (handles != nullptr && std::regex_search(line, m, handle))
      handles->push_back(m[1]);
  }
  return report;
}

// Every fact becomes a Check whose text includes what was observed, so a failure can be understood
// without the logs. Boots that did not run add no checks. Vectors of the wrong size, or no boot at
// all, give one failed check instead of an empty list that says nothing.
std::vector<Check> Evaluate(const std::vector<BootOutcome>& boots,
                            const std::vector<Report>& reports,
                            const std::vector<std::string>& deliverables) {
  std::vector<Check> checks;
  auto check = [&](bool ok, std::string text) { checks.push_back({ok, std::move(text)}); };
  if (boots.size() != kBoots || reports.size() != kBoots ||
      std::none_of(boots.begin(), boots.end(), [](const BootOutcome& b) { return b.ran; })) {
    check(false, "the boots ran");
    return checks;
  }
  auto ran = [&](BootIndex index, BootOutcome::End end, const std::string& what) {
    const BootOutcome& boot = boots[index];
    const bool stopped =
        boot.end == BootOutcome::End::Halted || boot.end == BootOutcome::End::Stalled;
    check(boot.end == end,
          boot.name + " boot: " + what + ": " + EndName(boot.end) +
              (stopped ? " in " + boot.haltedIn + " at " + boot.stoppedAt : " " + boot.problem));
  };
  // Returns nullptr unless there was exactly one dispatch, and the caller then skips the checks
  // that need its lists; the failed check is already recorded. With a bad status it still returns
  // the dispatch, so the drivers are checked as well.
  auto oneDispatch = [&](BootIndex index) -> const Dispatched* {
    const Report& r = reports[index];
    const Dispatched* d = r.dispatches.size() == 1 ? &r.dispatches[0] : nullptr;
    check(d != nullptr && d->processStatus == "EFI_SUCCESS" && d->dispatchStatus == "EFI_SUCCESS",
          boots[index].name + " boot: one ProcessFirmwareVolume and Dispatch, both EFI_SUCCESS (" +
              (d ? d->processStatus + ", " + d->dispatchStatus
                 : std::to_string(r.dispatches.size()) + " dispatches") +
              ")");
    return d;
  };
  auto noErrors = [&](BootIndex index) {
    check(reports[index].errors.empty(), boots[index].name +
                                             " boot: the application reported no error (" +
                                             Join(reports[index].errors, "; ") + ")");
  };

  // ---- BoardPkg.fv through the firmware's own dispatcher, then calls through the protocols ----
  if (boots[kVolumeBoot].ran) {
    ran(kVolumeBoot, BootOutcome::End::ShutDown, "runs its script to the end");
    if (const Dispatched* d = oneDispatch(kVolumeBoot)) {
      // Both lists are sorted copies, so this asks which drivers started, not in what order; a
      // driver that started twice also makes the lists differ.
      std::vector<std::string> started = d->started, expected = deliverables;
      std::sort(started.begin(), started.end());
      std::sort(expected.begin(), expected.end());
      check(started == expected && d->failed.empty() && d->notStarted.empty(),
            "volume boot: every driver of BoardPkg.fv started (" + Join(d->started) + "; failed " +
                Join(d->failed) + "; not started " + Join(d->notStarted) + ")");
      const long smbus = IndexOf(d->started, "Smbus"), pmic = IndexOf(d->started, "PowerChip"),
                 mmc = IndexOf(d->started, "MMC");
      // Testing smbus alone for -1 is enough: once it is 0 or more, a missing PowerChip or MMC at
      // -1 fails the comparison after it.
      check(smbus >= 0 && smbus < pmic && pmic < mmc,
            "volume boot: PowerChip started after Smbus, MMC after PowerChip");
      for (const auto& image : deliverables) {
        const Promise* promise = PromiseOf(image);
        std::vector<std::string> got, want;
        for (const auto& i : d->installed)
          if (i.image == image)
            got.push_back(i.protocol +
                          (i.onImageHandle ? " on its image handle" : " on a new handle"));
        if (promise != nullptr && *promise->protocol != '\0')
          want.push_back(std::string(promise->protocol) +
                         (promise->onImageHandle ? " on its image handle" : " on a new handle"));
        // The lists must be equal, so an extra protocol fails the check just as a missing one
        // does. For PanelGop the expected list is empty and any installation counts against it.
        check(promise != nullptr && got == want, "volume boot: " + image + " installed " +
                                                     Join(got) + " (expected " + Join(want) + ")");
      }
    }
    const Report& volume = reports[kVolumeBoot];
    auto call = [&](const char* image, const char* what) -> const Call* {
      for (const auto& c : volume.calls)
        if (c.image == image && c.what == what)
          return &c;
      return nullptr;
    };
    // Keeps apart the two ways a result can be missing: the call was never announced, or it was
    // announced and did not return.
    auto result = [](const Call* c) {
      return c == nullptr ? std::string("not made") : c->result.empty() ? "no return" : c->result;
    };
    for (const auto& [image, what] : {std::pair{"Smbus", "Execute"}, std::pair{"PowerChip", "Read"},
                                      std::pair{"MMC", "SendCommand(CMD0)"}}) {
      const Call* c = call(image, what);
      check(c != nullptr && IsError(c->result), std::string("volume boot: ") + image + " " + what +
                                                    " returns an error status: " + result(c));
    }
    for (const auto& [what, expected] :
         {std::pair{"SetAttributes", "EFI_SUCCESS"}, std::pair{"GetControl", "EFI_SUCCESS"},
          std::pair{"Write", "EFI_SUCCESS"}, std::pair{"Read", "EFI_TIMEOUT"}}) {
      const Call* c = call("UartSerial", what);
      check(c != nullptr && c->result == expected, std::string("volume boot: UartSerial ") + what +
                                                       " returns " + expected + ": " + result(c));
    }
    const Call* present = call("MMC", "IsCardPresent");
    check(present != nullptr && present->result == "FALSE",
          "volume boot: MMC IsCardPresent returns FALSE: " + result(present));
    const Call* transfer = call("MMC", "NotifyState(MmcTransferState)");
    check(transfer != nullptr && !transfer->result.empty(),
          "volume boot: MMC NotifyState(MmcTransferState) returns (its failed bus-width switch is "
          "retried at the next notification): " +
              result(transfer));
    noErrors(kVolumeBoot);
  }

  // ---- A volume without Smbus ----
  if (boots[kWithoutSmbusBoot].ran) {
    ran(kWithoutSmbusBoot, BootOutcome::End::ShutDown, "runs its script to the end");
    if (const Dispatched* n = oneDispatch(kWithoutSmbusBoot)) {
      std::vector<std::string> waiting = n->notStarted, expectedStarted;
      std::sort(waiting.begin(), waiting.end());
      for (const auto& image : deliverables)
        if (image != "Smbus" && image != "PowerChip" && image != "MMC")
          expectedStarted.push_back(image);
      check(waiting == std::vector<std::string>{"MMC", "PowerChip"} && n->failed.empty(),
            "nosmbus boot: neither PowerChip nor MMC starts (not started: " + Join(n->notStarted) +
                ")");
      // Compared without sorting: the drivers that do not wait must start in the order in which
      // the deliverables are listed.
      check(n->started == expectedStarted,
            "nosmbus boot: the others start (" + Join(n->started) + ")");
    }
    noErrors(kWithoutSmbusBoot);
  }

  // ---- The Shell's loads, then a call that never returns ----
  if (boots[kShellBoot].ran) {
    for (const auto& image : deliverables) {
      const ShellLoad* load = nullptr;
      for (const auto& l : reports[kShellBoot].loads)
        if (l.image == image)
          load = &l;
      const Promise* promise = PromiseOf(image);
      if (load == nullptr || promise == nullptr) {
        check(false, "shell boot: load " + image + ".efi: not seen");
        continue;
      }
      const bool installs = *promise->protocol != '\0';
      const std::set<std::string> before(load->before.begin(), load->before.end()),
          after(load->after.begin(), load->after.end());
      // An image that installs a protocol must add exactly one handle and keep the old ones, for
      // example from {A1} to {A1, B2}; one that installs nothing must leave the set unchanged. The
      // sizes alone would not show a handle that was replaced, hence std::includes, which needs
      // the sorted order a std::set gives.
      const bool grew = after.size() == before.size() + (installs ? 1 : 0) &&
                        std::includes(after.begin(), after.end(), before.begin(), before.end());
      check(load->status == "Success" && grew,
            "shell boot: load " + image +
                ".efi: " + (load->status.empty() ? "no result" : load->status) + ", " +
                (installs ? promise->protocol : "graphics output") + " handles " +
                Join(load->before, " ") + " -> " + Join(load->after, " "));
    }
    ran(kShellBoot, BootOutcome::End::Halted,
        std::string("ends in ") + kHaltCall +
            ", which never returns (the PMIC does not answer; the driver's assertion halts it)");
    const BootOutcome& shellBoot = boots[kShellBoot];
    // Two independent sources have to agree: the image comes from the program counter and the load
    // address, the call from the last announcement on the console.
    check(shellBoot.haltedImage == "MMC" && shellBoot.haltedIn == kHaltCall,
          "shell boot: the halt is named after the image the processor is in and the call that did "
          "not return: " +
              (shellBoot.haltedImage.empty() ? std::string("no image") : shellBoot.haltedImage) +
              ", " + (shellBoot.haltedIn.empty() ? std::string("nothing") : shellBoot.haltedIn));
    noErrors(kShellBoot);
  }
  return checks;
}

bool Outcome::Passed() const {
  // An empty list of checks is no pass, so a run that examined nothing cannot look successful.
  return problem.empty() && !checks.empty() &&
         std::all_of(checks.begin(), checks.end(), [](const Check& c) { return c.ok; });
}

// An image gets an entry only when both its dead loop and its size were found. Without one, Locate
// cannot place the processor in that image, and a halt there ends as a stall instead.
Layouts ReadLayouts(const fs::path& images, const std::vector<std::string>& names) {
  Layouts layouts;
  for (const auto& name : names) {
    // "  0001:00000f66       CpuDeadLoop                0000000000001f66     BaseLib.cpp.obj":
    // the third column is the address at image base 0, the offset in the loaded image.
    std::istringstream map(ReadText(images / (name + ".map")));
    std::optional<uint32_t> deadLoop;
    for (std::string line; std::getline(map, line);) {
      const auto words = Words(line);
      if (words.size() >= 3 && words[1] == "CpuDeadLoop")
        deadLoop = static_cast<uint32_t>(std::stoul(words[2], nullptr, 16));
    }
    // SizeOfImage in the PE32 optional header.
    const std::string efi = ReadText(images / (name + ".efi"));
    // Assembles a little-endian value byte by byte, independent of alignment, and gives nullopt
    // where the file is too short, so an empty or truncated image needs no special case.
    auto get = [&efi](size_t at) -> std::optional<uint32_t> {
      if (at + 4 > efi.size())
        return std::nullopt;
      uint32_t value = 0;
      for (size_t i = 0; i < 4; ++i)
        value |= uint32_t{static_cast<uint8_t>(efi[at + i])} << (8 * i);
      return value;
    };
    // The word at 0x3C holds the offset of the PE signature. Behind it come 4 bytes of signature
    // and 20 of file header, and the size lies 56 bytes into the optional header: with the
    // signature at 0x80 it is read at 0x80 + 24 + 56 = 0xD0.
    const auto pe = get(0x3C);
    const auto size = pe ? get(*pe + 24 + 56) : std::nullopt;
    if (deadLoop && size)
      layouts[name] = {*deadLoop, *size};
  }
  return layouts;
}

Options BuildOptions() {
  Options options;
  options.images = REALFW_IMAGE_DIR;
  options.application = REALFW_APPLICATION;
  options.volumeWithoutSmbus = REALFW_VOLUME_WITHOUT_SMBUS;
  options.work = REALFW_WORK_DIR;
  // The order of this comma-separated list is kept and has meaning: it decides between images that
  // are ready together in LoadOrder, and it is the start order expected in the nosmbus boot.
  std::stringstream list(REALFW_DELIVERABLES);
  for (std::string name; std::getline(list, name, ',');)
    options.deliverables.push_back(name);
  return options;
}

Outcome Run(const Options& options) {
  Outcome outcome;
  std::string why;
  const auto firmware = FindFirmware(options.descriptors, why);
  if (!firmware) {
    outcome.problem = why;
    return outcome;
  }
  outcome.firmware = *firmware;

  std::vector<fs::path> images;
  for (const auto& name : options.deliverables)
    images.push_back(options.images / (name + ".efi"));
  // Everything the boots need is tested before the first qemu starts, so a missing build product
  // is reported by its path and not as a boot that went wrong.
  std::vector<fs::path> needed = images;
  needed.insert(needed.end(),
                {options.images / "BoardPkg.fv", options.application, options.volumeWithoutSmbus});
  for (const auto& file : needed)
    if (!fs::is_regular_file(file)) {
      outcome.problem = "missing " + file.string() + " (run ./x build)";
      return outcome;
    }

  const std::string app = options.application.filename().string();
  std::vector<BootPlan> plans(kBoots);
  // "reset -s" shuts the machine down, which ends qemu with status 0 and gives the boot its
  // ShutDown end. The file names in the script have no folder because the files are copied side by
  // side to the root of the guest's disk.
  plans[kVolumeBoot] = {"volume",
                        options.work / "volume",
                        {options.application, options.images / "BoardPkg.fv"},
                        {"fs0:", app + " dispatch BoardPkg.fv",
                         app + (options.fullBounds ? " calls-bound" : " calls"), "reset -s"}};
  const std::string withoutSmbus = options.volumeWithoutSmbus.filename().string();
  plans[kWithoutSmbusBoot] = {"nosmbus",
                              options.work / "nosmbus",
                              {options.application, options.volumeWithoutSmbus},
                              {"fs0:", app + " dispatch " + withoutSmbus, "reset -s"}};
  BootPlan& shell = plans[kShellBoot];
  shell = {"shell", options.work / "shell", images, {"fs0:", app + " console"}};
  shell.files.push_back(options.application);
  std::map<std::string, std::string> protocolOf;
  std::string problem;
  // Worked out even when the Shell boot is not among the chosen ones, so an unreadable dependency
  // expression stops any run.
  const std::vector<std::string> order = LoadOrder(options.deliverables, options.images, problem);
  if (order.empty()) {
    outcome.problem = problem;
    return outcome;
  }
  for (const auto& name : order) {
    const Promise* promise = PromiseOf(name);
    if (promise != nullptr) {
      protocolOf[name] = promise->guid;
      // The same listing goes in front of the load and behind it; Parse turns the pair into the
      // handles before and after.
      shell.script.push_back(std::string("dh -p ") + promise->guid);
    }
    shell.script.push_back("load " + name + ".efi");
    if (promise != nullptr)
      shell.script.push_back(std::string("dh -p ") + promise->guid);
  }
  // The halt call comes last because nothing after it is expected to run. Should it return, the
  // reset ends the boot as a shutdown, and the check that expects a halt fails instead of the run
  // waiting for a limit.
  shell.script.insert(shell.script.end(), {app + " halt", "reset -s"});
  std::vector<BootPlan> chosen;
  for (const size_t index : options.boots) {
    // Tested before the index is used on plans, and before any process has been started.
    if (index >= kBoots) {
      outcome.problem = "no boot " + std::to_string(index);
      return outcome;
    }
    chosen.push_back(plans[index]);
    // 128 ns an instruction; the whole bounds' 16 s of Stall at 512 ns are 31 M instructions
    // instead of 125 M (the boots without them run faster at 128 ns: fewer timer ticks).
    chosen.back().instructionShift = options.fullBounds && index == kVolumeBoot ? 9 : 7;
  }

  const std::vector<BootOutcome> ran = RunBoots(*firmware, chosen, options.limits,
                                                ReadLayouts(options.images, options.deliverables));
  // All entries exist and have names even if only some boots were chosen, since Evaluate indexes
  // them directly. Assigning a result replaces the whole entry, so ran is set after it.
  outcome.boots.resize(kBoots);
  for (size_t b = 0; b < kBoots; ++b)
    outcome.boots[b].name = plans[b].name;
  for (size_t i = 0; i < ran.size(); ++i) {
    outcome.boots[options.boots[i]] = ran[i];
    outcome.boots[options.boots[i]].ran = true;
  }
  // A boot that did not run has an empty transcript and gives an empty report, which keeps reports
  // the same length as boots.
  for (const auto& boot : outcome.boots)
    outcome.reports.push_back(Parse(boot.transcript, protocolOf));
  outcome.checks = Evaluate(outcome.boots, outcome.reports, options.deliverables);
  return outcome;
}

std::string Describe(const Outcome& outcome) {
  std::ostringstream out;
  // With a problem there are no results worth listing, so its text is all that is printed.
  if (!outcome.problem.empty()) {
    out << "realfw: " << outcome.problem << '\n';
    return out.str();
  }
  out << "The reference UEFI firmware: " << outcome.firmware.code.string() << "\n  (from "
      << outcome.firmware.descriptor.string() << ")\n";
  for (size_t b = 0; b < outcome.boots.size() && b < outcome.reports.size(); ++b) {
    const BootOutcome& boot = outcome.boots[b];
    if (!boot.ran)
      continue;
    char seconds[32];
    std::snprintf(seconds, sizeof(seconds), "%.1f", boot.seconds);
    char script[32];
    std::snprintf(script, sizeof(script), "%.1f", boot.scriptSeconds);
    // For a halt or a stall the pending call and the processor's position are the useful facts;
    // for the other ends they would be empty or out of date and are left out.
    const bool stopped =
        boot.end == BootOutcome::End::Halted || boot.end == BootOutcome::End::Stalled;
    out << "\nBoot '" << boot.name << "': " << EndName(boot.end)
        << (stopped ? " in " + boot.haltedIn + " at " + boot.stoppedAt : "") << " after " << seconds
        << " s (script from " << script << " s)"
        << (boot.problem.empty() ? "" : ": " + boot.problem) << '\n';
    const Report& r = outcome.reports[b];
    for (const auto& d : r.dispatches) {
      out << "  " << d.volume << ": ProcessFirmwareVolume " << d.processStatus << ", Dispatch "
          << d.dispatchStatus << '\n'
          << "    started in order: " << Join(d.started) << '\n';
      if (!d.failed.empty())
        out << "    failed: " << Join(d.failed) << '\n';
      if (!d.notStarted.empty())
        out << "    not started: " << Join(d.notStarted) << '\n';
      for (const auto& i : d.installed)
        out << "    " << i.image << " installed " << i.protocol
            << (i.onImageHandle ? " on its image handle" : " on a new handle") << '\n';
    }
    for (const auto& c : r.calls)
      out << "  " << c.image << ' ' << c.what << ": "
          << (c.result.empty() ? "did not return" : c.result) << '\n';
    for (const auto& l : r.loads)
      out << "  Shell: load " << l.image << ".efi: " << (l.status.empty() ? "?" : l.status)
          << "; handles " << Join(l.before, " ") << " -> " << Join(l.after, " ") << '\n';
  }
  out << "\nChecks:\n";
  size_t failed = 0;
  for (const auto& c : outcome.checks) {
    out << (c.ok ? "  ok    " : "  FAIL  ") << c.text << '\n';
    failed += c.ok ? 0 : 1;
  }
  out << '\n'
      << (failed == 0 ? "realfw: every check passed"
                      : "realfw: " + std::to_string(failed) + " of " +
                            std::to_string(outcome.checks.size()) + " checks failed")
      << '\n';
  return out.str();
}

// An image goes once every protocol it waits for is the platform's (none of our images installs
// it) or installed by an image before it; among those ready, the listed order decides.
std::vector<std::string> LoadOrder(const std::vector<std::string>& images, const fs::path& dir,
                                   std::string& problem) {
  // With just these operations an expression is a plain conjunction: it holds exactly when every
  // pushed GUID is installed. AND and TRUE can therefore be skipped, and the list of GUIDs is all
  // that is kept.
  constexpr uint8_t kPush = 0x02, kAnd = 0x03, kTrue = 0x06, kEnd = 0x08;
  std::map<std::string, std::vector<std::string>> waits; // image -> GUIDs, as promises spell them
  for (const std::string& image : images) {
    std::ifstream in(dir / (image + ".depex"), std::ios::binary);
    const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    for (size_t i = 0; i < bytes.size();) {
      const uint8_t op = bytes[i++];
      if (op == kPush && i + 16 <= bytes.size()) {
        char text[40];
        const uint8_t* g = &bytes[i];
        // The first three fields of a GUID are stored little-endian and the last eight bytes in
        // order. D7 A3 A0 17 A5 C0 35 46 BB D5 and so on becomes 17A0A3D7-C0A5-4635-BBD5-..., the
        // spelling of the promises. The text takes 36 characters and a terminator, which fits into
        // 40.
        std::snprintf(text, sizeof(text),
                      "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3],
                      g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12],
                      g[13], g[14], g[15]);
        waits[image].push_back(text);
        i += 16;
      } else if (op == kEnd && i == bytes.size()) {
        break;
      } else if (op != kAnd && op != kTrue) {
        problem = image + ".depex: not an expression of PUSH, AND, TRUE and END";
        return {};
      }
    }
    // A missing file reads as no bytes and is reported here, so an image without an expression is
    // refused and not treated as ready.
    if (bytes.empty() || bytes.back() != kEnd) {
      problem = "cannot read " + (dir / (image + ".depex")).string();
      return {};
    }
  }
  // A protocol one of our images installs is never the platform's.
  auto promised = [&](const std::string& guid) {
    for (const Promise& p : kPromises)
      if (*p.protocol && guid == p.guid)
        return true;
    return false;
  };
  std::vector<std::string> order;
  std::set<std::string> installed;
  // Each pass places one image and starts again from the front, so an image listed early goes as
  // soon as it can. If MMC waits for PowerChip and PowerChip for Smbus, the list MMC, PowerChip,
  // Smbus gives Smbus, then PowerChip, then MMC.
  while (order.size() < images.size()) {
    bool placed = false;
    for (const std::string& image : images) {
      if (std::find(order.begin(), order.end(), image) != order.end())
        continue;
      bool ready = true;
      for (const std::string& guid : waits[image])
        ready &= !promised(guid) || installed.count(guid);
      if (!ready)
        continue;
      order.push_back(image);
      if (const Promise* p = PromiseOf(image); p && *p->protocol)
        installed.insert(p->guid);
      placed = true;
      break;
    }
    // A pass that places nothing would repeat forever, so it ends the search. This covers a cycle,
    // a missing installer, and a name listed twice, since the second one can never be placed.
    if (!placed) {
      problem = "the images' dependency expressions never all hold";
      return {};
    }
  }
  return order;
}

} // namespace realfw

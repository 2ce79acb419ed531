// A debugger stub for the ARM engine: the GDB remote serial protocol on a TCP port of the loopback
// interface, as LLDB and gdb speak it. The engine asks it before every instruction whether to
// stop (breakpoints, single steps, an interrupt from the debugger), before every data access
// while watchpoints are set, and tells it when a run ends early (a halt after an assertion, a
// bus fault, an exhausted budget); while stopped, the debugger reads and writes registers and
// memory through the engine. One debugger, one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vb::arm {

// What the stub needs of the engine while the processor is stopped.
class DebugTarget {
public:
  virtual ~DebugTarget() = default;
  // 0-15: r0-r15, 16: cpsr.
  virtual uint32_t Register(unsigned number) = 0;
  virtual void SetRegister(unsigned number, uint32_t value) = 0;
  // How many bytes from the start could be read: memory as it is; peripheral registers through
  // the bus, each at a width its block takes, with whatever the block does on a read.
  virtual size_t ReadMemory(uint32_t address, std::span<uint8_t> out) = 0;
  // All of it or nothing written (to a peripheral, register by register as a whole).
  virtual bool WriteMemory(uint32_t address, std::span<const uint8_t> in) = 0;
  // The address space, by address: what is where, and which ranges are peripheral registers.
  struct Region {
    uint32_t start, size;
    std::string permissions; // "rx", "rw", ...
    std::string name;
    bool registers = false; // a peripheral block, not memory
  };
  virtual std::vector<Region> Regions() = 0;
  // A monitor command (qRcmd) other than reset: the text to show.
  virtual std::string Monitor(std::string_view command) = 0;
  // The first watchpoint was set or the last one removed: from now on the engine reports every
  // data access to Access(), or stops doing so.
  virtual void Watching(bool on) = 0;
};

class GdbStub {
public:
  enum class Event { Attach, Load, Breakpoint, Step, Interrupt, Watch, Halt, Fault, Budget };
  // Reset: the debugger asked for the run to start again from the first image (monitor reset),
  // which the process does once this run has ended (ResetRequested).
  enum class Resume { Run, Kill, Reset };
  enum class Watch : uint8_t { Write = 2, Read = 3, Access = 4 }; // as Z2, Z3, Z4 number them

  // Listens on 127.0.0.1:port at once (port 0: a free one, see Port()); throws
  // std::runtime_error when it cannot. Messages for the person at the debugger go to `log`.
  GdbStub(DebugTarget& target, uint16_t port, std::ostream& log);
  // Tells an attached debugger that the run is over.
  ~GdbStub();
  GdbStub(const GdbStub&) = delete;
  GdbStub& operator=(const GdbStub&) = delete;

  uint16_t Port() const { return port_; }
  // Still of use: not yet attached, or attached and not detached.
  bool Active() const { return listener_ >= 0 || connection_ >= 0; }

  // Before each instruction: the first one waits for the debugger; then breakpoints, steps and
  // interrupts stop here until the debugger resumes.
  Resume BeforeInstruction(uint32_t pc);
  // A data access the processor is about to make, while watchpoints are set (see
  // DebugTarget::Watching): one that touches a watched range stops here, before the access, as
  // the processor's own watchpoints do (LLDB's, at the next instruction).
  Resume Access(uint32_t address, unsigned size, bool write);
  // A run ending early: the debugger is told why and may look around first.
  Resume Stopped(Event event, const std::string& description);

  // An image loaded at `base`, with its debug information in `symbols` (the PE twin; the ELF
  // twin beside it): the debugger finds it in the list of loaded images (qXfer:libraries), the
  // person at the debugger is told on `log`, and the processor stops at `entry`, telling the
  // debugger that the list changed, so that breakpoints in the image are set before it runs.
  void Loaded(const std::string& name, const std::filesystem::path& symbols, uint32_t base,
              uint32_t entry);
  // The exit status the debugger is given when the run is over.
  void SetExitStatus(int status) { exitStatus_ = status; }

  // The board tool's process ends some time after the engine: from KeepForProcess() on, a stub
  // outlives its engine (Open hands out the one kept, Unbind lets go of the engine), and the
  // debugger hears of the end only at EndOfProcess, with the status the process exits with.
  static std::shared_ptr<GdbStub> Open(DebugTarget& target, uint16_t port, std::ostream& log);
  void Unbind() { target_ = nullptr; }
  static void KeepForProcess();
  // True when the debugger (gdb's extended-remote) asks for the command to run again once it
  // ended: the next Open hands the stub to that run, whose first stop answers the request.
  static bool EndOfProcess(int status);
  // A kept stub whose debugger asked for a reset: the next Open hands it to the new run, which
  // stops at its first instruction.
  static bool ResetRequested();

private:
  enum class Outcome { Continue, Step, Detach, Kill, Reset };

  Resume Stop(Event event, const std::string& description);
  Outcome Serve();
  std::string Handle(const std::string& packet, std::optional<Outcome>& outcome);
  std::string StopReply() const;
  std::string ReadRegisters();
  std::string Transfer(const std::string& object, const std::string& range);

  void Accept();
  // Closes the connection; `why` and what becomes of the run go to the log.
  void Disconnect(const char* why, bool runGoesOn = true);
  bool Fill(int timeoutMs); // false when the debugger went away
  std::optional<std::string> NextPacket();
  void Send(const std::string& payload);
  void SendRaw(const std::string& bytes);
  bool InterruptPending();

  struct Library {
    std::filesystem::path elf;
    uint32_t base;
    unsigned sections; // the ELF twin's loaded ones
  };
  std::string LibraryList() const;
  std::string MemoryMap();
  std::string RegionInfo(uint32_t address);
  std::string Command(const std::string& command);
  bool AwaitRun();

  struct Watchpoint {
    uint32_t address, length;
    Watch kind;
    bool operator==(const Watchpoint&) const = default;
  };
  std::string SetWatchpoint(bool insert, Watch kind, std::string_view range);

  DebugTarget* target_;
  std::ostream& log_;
  int listener_ = -1, connection_ = -1;
  uint16_t port_ = 0;
  bool ack_ = true, noAckNext_ = false;
  std::string input_, lastSent_;
  size_t scanned_ = 0;    // of the packet at the start of input_, the bytes already searched
  bool overlong_ = false; // that packet is longer than a packet may be: its bytes are dropped
  std::vector<Watchpoint> watchpoints_;
  std::optional<Watchpoint> watchHit_; // what the last watch stop was, at which address
  uint32_t watchAddress_ = 0;
  bool watchHeld_ = false; // stopped at a watchpoint within the instruction now running
  // LLDB hears of a watchpoint once the access is done, at the next instruction: its own step
  // over an access it is told of before corrupts lldb-14's heap now and then.
  bool watchAfter_ = false;
  std::set<uint32_t> breakpoints_;
  std::set<uint32_t> entries_; // of the images not yet entered
  std::vector<Library> libraries_;
  bool librariesChanged_ = false; // since the debugger last heard of them
  bool lldb_ = false;             // the debugger asked what LLDB asks
  bool resetPending_ = false;     // monitor reset: the run ends at the next resume
  bool extended_ = false;         // gdb's extended-remote: the process may run again
  bool runPending_ = false;       // vRun after the process ended
  bool restarted_ = false;        // a new run after a reset, not yet stopped in
  bool stepping_ = false;
  bool attached_ = false;
  unsigned sincePoll_ = 0;
  Event event_ = Event::Attach;
  std::string description_;
  int exitStatus_ = 0;
};

} // namespace vb::arm

#include "Engines/Arm/GdbStub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "Base/Util.h"

namespace vb::arm {
namespace {

constexpr unsigned kRegisters = 17; // r0-r15, cpsr
constexpr unsigned kPc = 15;
// Instructions between two looks for an interrupt from the debugger.
constexpr unsigned kPollInterval = 1u << 14;
constexpr size_t kMaxMemory = 0x10000; // one memory packet
// The longest packet taken from the debugger, as qSupported's PacketSize tells it.
constexpr size_t kMaxPacket = 0x4000;
// Watchpoints: as many as a debugger may want at once, each up to one memory packet long.
constexpr size_t kMaxWatchpoints = 64;

// Signal numbers in the stop replies, as the protocol numbers them.
constexpr unsigned kSigInt = 2, kSigTrap = 5, kSigAbrt = 6, kSigSegv = 11, kSigXcpu = 24;

const char* const kTargetXml = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <osabi>none</osabi>
  <feature name="org.gnu.gdb.arm.core">
    <reg name="r0" bitsize="32" type="uint32" regnum="0" generic="arg1"/>
    <reg name="r1" bitsize="32" type="uint32" regnum="1" generic="arg2"/>
    <reg name="r2" bitsize="32" type="uint32" regnum="2" generic="arg3"/>
    <reg name="r3" bitsize="32" type="uint32" regnum="3" generic="arg4"/>
    <reg name="r4" bitsize="32" type="uint32" regnum="4"/>
    <reg name="r5" bitsize="32" type="uint32" regnum="5"/>
    <reg name="r6" bitsize="32" type="uint32" regnum="6"/>
    <reg name="r7" bitsize="32" type="uint32" regnum="7"/>
    <reg name="r8" bitsize="32" type="uint32" regnum="8"/>
    <reg name="r9" bitsize="32" type="uint32" regnum="9"/>
    <reg name="r10" bitsize="32" type="uint32" regnum="10"/>
    <reg name="r11" bitsize="32" type="uint32" regnum="11" generic="fp"/>
    <reg name="r12" bitsize="32" type="uint32" regnum="12"/>
    <reg name="sp" altname="r13" bitsize="32" type="data_ptr" regnum="13" generic="sp"/>
    <reg name="lr" altname="r14" bitsize="32" type="code_ptr" regnum="14" generic="ra"/>
    <reg name="pc" altname="r15" bitsize="32" type="code_ptr" regnum="15" generic="pc"/>
    <reg name="cpsr" bitsize="32" type="uint32" regnum="16" generic="flags"/>
  </feature>
</target>
)";

std::string Hex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}
std::string Hex(const std::string& text) {
  return Hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
std::string HexWord(uint32_t v) { // target byte order
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  return Hex(b);
}
int Digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}
std::optional<std::vector<uint8_t>> Unhex(std::string_view text) {
  if (text.size() % 2)
    return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = Digit(text[i]), lo = Digit(text[i + 1]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}
std::optional<uint32_t> UnhexWord(std::string_view text) { // target byte order
  auto bytes = Unhex(text);
  if (!bytes || bytes->size() != 4)
    return std::nullopt;
  return uint32_t{(*bytes)[0]} | uint32_t{(*bytes)[1]} << 8 | uint32_t{(*bytes)[2]} << 16 |
         uint32_t{(*bytes)[3]} << 24;
}
// A hexadecimal number as the protocol writes addresses and lengths (most significant first).
std::optional<uint64_t> Number(std::string_view text) {
  if (text.empty() || text.size() > 16)
    return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    const int d = Digit(c);
    if (d < 0)
      return std::nullopt;
    v = v << 4 | static_cast<unsigned>(d);
  }
  return v;
}
// "ADDR,LEN" with an optional ":rest" behind it.
bool AddressAndLength(std::string_view text, uint64_t& address, uint64_t& length) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos)
    return false;
  auto a = Number(text.substr(0, comma)), l = Number(text.substr(comma + 1));
  if (!a || !l)
    return false;
  address = *a;
  length = *l;
  return true;
}

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      out += '}';
      out += static_cast<char>(c ^ 0x20);
    } else {
      out += c;
    }
  }
  return out;
}

// The sections of an ELF file that are loaded, as gdb counts them to place each; 0 when the file
// is not a 32-bit ELF file.
unsigned LoadedSections(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  uint8_t header[52] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header) || std::memcmp(header,
                                                                              "\x7F"
                                                                              "ELF\x01\x01",
                                                                              6) != 0)
    return 0;
  auto get = [](const uint8_t* b, unsigned size) {
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i)
      v |= uint32_t{b[i]} << (8 * i);
    return v;
  };
  const uint32_t table = get(header + 32, 4), entry = get(header + 46, 2),
                 count = get(header + 48, 2);
  if (entry < 40 || count > 1000)
    return 0;
  unsigned loaded = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t section[40];
    in.seekg(table + i * entry);
    if (!in.read(reinterpret_cast<char*>(section), sizeof section))
      return 0;
    if (get(section + 8, 4) & 2) // SHF_ALLOC
      ++loaded;
  }
  return loaded;
}

std::string XmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

} // namespace

GdbStub::GdbStub(DebugTarget& target, uint16_t port, std::ostream& log)
    : target_(&target), log_(log) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0)
    throw std::runtime_error(Str("debugger port: cannot open a socket: %s", std::strerror(errno)));
  const int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // this machine only
  socklen_t size = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 1) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    const std::string why = std::strerror(errno);
    close(listener_);
    listener_ = -1;
    throw std::runtime_error(Str("cannot listen on 127.0.0.1:%u for a debugger: %s",
                                 static_cast<unsigned>(port), why.c_str()));
  }
  port_ = ntohs(address.sin_port);
  log_ << Str("debug: waiting for a debugger on 127.0.0.1:%u before the first image starts "
              "(lldb-14: gdb-remote 127.0.0.1:%u)\n",
              static_cast<unsigned>(port_), static_cast<unsigned>(port_))
       << std::flush;
}

GdbStub::~GdbStub() {
  if (connection_ >= 0) {
    // The debugger last heard that the processor runs: now the process is gone.
    Send(Str("W%02x", static_cast<unsigned>(exitStatus_) & 0xFF));
    shutdown(connection_, SHUT_WR);
    // Let it read the news before the connection closes; no long wait for a silent one.
    for (int i = 0; i < 20 && Fill(50);) {
      if (input_.find('+') != std::string::npos || input_.find('$') != std::string::npos)
        break;
    }
    close(connection_);
  }
  if (listener_ >= 0)
    close(listener_);
}

namespace {
bool gKeep = false;
std::shared_ptr<GdbStub> gKept;
} // namespace

std::shared_ptr<GdbStub> GdbStub::Open(DebugTarget& target, uint16_t port, std::ostream& log) {
  if (gKept && (gKept->resetPending_ || gKept->runPending_)) {
    // The same debugger, breakpoints and watchpoints, on the run that starts again.
    GdbStub& stub = *gKept;
    stub.target_ = &target;
    stub.resetPending_ = false;
    stub.runPending_ = false;
    stub.restarted_ = true;
    stub.entries_.clear();
    stub.libraries_.clear();
    stub.stepping_ = false;
    if (!stub.watchpoints_.empty())
      target.Watching(true);
    return gKept;
  }
  auto stub = std::make_shared<GdbStub>(target, port, log);
  if (gKeep)
    gKept = stub;
  return stub;
}

void GdbStub::KeepForProcess() {
  gKeep = true;
}

bool GdbStub::ResetRequested() {
  return gKept && gKept->resetPending_ && gKept->connection_ >= 0;
}

bool GdbStub::EndOfProcess(int status) {
  if (!gKept)
    return false;
  gKept->SetExitStatus(status);
  if (gKept->extended_ && gKept->connection_ >= 0 && gKept->AwaitRun())
    return true;
  gKept.reset();
  return false;
}

// The process is over and the debugger (gdb's extended-remote) may start it again: the exit
// status, then what it asks until `vRun` (true: run again) or it goes.
bool GdbStub::AwaitRun() {
  const std::string exited = Str("W%02x", static_cast<unsigned>(exitStatus_) & 0xFF);
  Send(exited);
  libraries_.clear();
  for (;;) {
    const std::optional<std::string> packet = NextPacket();
    if (!packet)
      break;
    const std::string& p = *packet;
    std::string reply = "E01";
    if (p.rfind("vRun", 0) == 0) {
      runPending_ = true; // answered by the new run's first stop
      log_ << "debug: the debugger runs the command again\n" << std::flush;
      return true;
    }
    if (p == "?")
      reply = exited;
    else if (p.rfind("qSupported", 0) == 0 || p.rfind("qXfer:", 0) == 0 || p == "!" ||
             p[0] == 'H' || p == "vMustReplyEmpty" || p.rfind("qAttached", 0) == 0 ||
             p == "qfThreadInfo" || p == "qsThreadInfo" || p == "qC" || p == "QStartNoAckMode")
      reply = p == "qfThreadInfo" || p == "qsThreadInfo" ? "l" : p == "!" ? "OK" : "";
    else if (p[0] == 'D' || p[0] == 'k' || p.rfind("vKill", 0) == 0) {
      Send("OK");
      break;
    }
    Send(reply);
  }
  close(connection_);
  connection_ = -1;
  return false;
}

void GdbStub::Loaded(const std::string& name, const std::filesystem::path& symbols, uint32_t base,
                     uint32_t entry) {
  entries_.insert(entry & ~1u);
  std::filesystem::path elf = symbols;
  elf.replace_extension(".elf");
  if (const unsigned sections = symbols.empty() ? 0 : LoadedSections(elf); sections != 0) {
    libraries_.push_back({elf, base, sections});
    librariesChanged_ = true;
  }
  if (symbols.empty()) {
    log_ << Str("debug: %s loaded at 0x%08X, stops at its entry; it is not the build's image, "
                "so there are no symbols for it\n",
                name.c_str(), base)
         << std::flush;
    return;
  }
  if (libraries_.empty() || libraries_.back().elf != elf)
    log_ << Str("debug: %s loaded at 0x%08X, stops at its entry; it has no debug twin at %s "
                "(rebuild the images)\n",
                name.c_str(), base, elf.c_str());
  else
    log_ << Str("debug: %s loaded at 0x%08X, stops at its entry; its symbols: %s\n", name.c_str(),
                base, elf.c_str());
  log_ << std::flush;
}

GdbStub::Resume GdbStub::BeforeInstruction(uint32_t pc) {
  if (!attached_) {
    if (listener_ < 0)
      return Resume::Run;
    Accept();
    if (connection_ < 0)
      return Resume::Run;
    entries_.erase(pc);
    const Resume resume = Stop(Event::Attach, "");
    // gdb reads the list of images only at a library stop, not at the first stop (LLDB, which
    // asks qHostInfo, does): a stop of its own, before the first instruction runs.
    if (resume == Resume::Run && connection_ >= 0 && !lldb_ && librariesChanged_ && !stepping_)
      return Stop(Event::Load, "");
    return resume;
  }
  if (connection_ < 0)
    return Resume::Run;
  if (resetPending_)
    return Resume::Reset; // whatever the run still tries ends at once
  if (std::exchange(restarted_, false)) {
    // The debugger resumed before the reset: it hears of the new run's first stop.
    entries_.erase(pc);
    librariesChanged_ = true;
    watchAfter_ = false;
    return Stop(Event::Load, "");
  }
  watchHeld_ = false;
  if (std::exchange(watchAfter_, false)) {
    stepping_ = false; // a step that made the access ends at the watchpoint
    return Stop(Event::Watch, "");
  }
  if (stepping_) {
    stepping_ = false;
    return Stop(Event::Step, "");
  }
  if (breakpoints_.count(pc))
    return Stop(Event::Breakpoint, "");
  if (auto entry = entries_.find(pc); entry != entries_.end()) {
    // The log says which image; LLDB would take a stop with a description for a crash.
    entries_.erase(entry);
    return Stop(Event::Load, "");
  }
  if (++sincePoll_ >= kPollInterval) {
    sincePoll_ = 0;
    if (InterruptPending())
      return Stop(Event::Interrupt, "");
  }
  return Resume::Run;
}

GdbStub::Resume GdbStub::Access(uint32_t address, unsigned size, bool write) {
  if (connection_ < 0 || watchHeld_)
    return Resume::Run;
  if (resetPending_)
    return Resume::Reset;
  for (const Watchpoint& w : watchpoints_) {
    if (w.kind != Watch::Access && (w.kind == Watch::Write) != write)
      continue;
    if (uint64_t{address} < uint64_t{w.address} + w.length &&
        uint64_t{w.address} < uint64_t{address} + size) {
      watchHit_ = w;
      watchAddress_ = std::max(address, w.address);
      // An instruction that makes several accesses in the range stops once.
      watchHeld_ = true;
      if (lldb_) {
        watchAfter_ = true;
        return Resume::Run;
      }
      return Stop(Event::Watch, "");
    }
  }
  return Resume::Run;
}

GdbStub::Resume GdbStub::Stopped(Event event, const std::string& description) {
  exitStatus_ = 2; // as the board tool ends after a halt or a fault
  if (connection_ < 0)
    return Resume::Run;
  if (resetPending_)
    return Resume::Reset;
  return Stop(event, description);
}

GdbStub::Resume GdbStub::Stop(Event event, const std::string& description) {
  event_ = event;
  description_ = description;
  if (event != Event::Attach) {
    Send(StopReply()); // the debugger waits for it since it last resumed
    if (event == Event::Load)
      librariesChanged_ = false;
  }
  switch (Serve()) {
  case Outcome::Step:
    stepping_ = true;
    return Resume::Run;
  case Outcome::Continue:
  case Outcome::Detach:
    return Resume::Run;
  case Outcome::Reset:
    return Resume::Reset;
  case Outcome::Kill:
    break;
  }
  return Resume::Kill;
}

void GdbStub::Accept() {
  for (;;) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      connection_ = fd;
      break;
    }
    if (errno != EINTR) {
      log_ << Str("debug: no debugger: %s\n", std::strerror(errno)) << std::flush;
      break;
    }
  }
  close(listener_);
  listener_ = -1;
  attached_ = true;
  if (connection_ >= 0) {
    const int one = 1;
    setsockopt(connection_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    log_ << "debug: debugger attached\n" << std::flush;
  }
}

void GdbStub::Disconnect(const char* why, bool runGoesOn) {
  if (connection_ >= 0) {
    close(connection_);
    connection_ = -1;
    log_ << "debug: " << why << (runGoesOn ? "; the run goes on without it\n" : "\n") << std::flush;
  }
  breakpoints_.clear();
  if (!watchpoints_.empty() && target_)
    target_->Watching(false);
  watchpoints_.clear();
  stepping_ = false;
}

GdbStub::Outcome GdbStub::Serve() {
  for (;;) {
    std::optional<std::string> packet = NextPacket();
    if (!packet) {
      Disconnect("the debugger went away");
      return Outcome::Detach;
    }
    std::optional<Outcome> outcome;
    const std::string reply = Handle(*packet, outcome);
    if (!outcome || *outcome == Outcome::Detach || *outcome == Outcome::Kill)
      Send(reply);
    if (noAckNext_) {
      noAckNext_ = false;
      ack_ = false;
    }
    if (!outcome)
      continue;
    if (resetPending_ && (*outcome == Outcome::Continue || *outcome == Outcome::Step)) {
      log_ << "debug: the debugger reset the board: the run starts again from the first image\n"
           << std::flush;
      return Outcome::Reset;
    }
    if (*outcome == Outcome::Detach)
      Disconnect("the debugger detached");
    if (*outcome == Outcome::Kill)
      Disconnect("the debugger ended the run", false);
    return *outcome;
  }
}

std::string GdbStub::StopReply() const {
  unsigned signal = kSigTrap;
  std::string reason;
  switch (event_) {
  case Event::Attach:
    break;
  case Event::Load:
    // Not a signal: LLDB would take the stop for a crash and end a batch run.
    reason = "trace";
    break;
  case Event::Breakpoint:
    reason = "breakpoint";
    break;
  case Event::Step:
    reason = "trace";
    break;
  case Event::Interrupt:
    signal = kSigInt;
    break;
  case Event::Watch:
    break; // the address below says which
  case Event::Halt:
    signal = kSigAbrt;
    reason = "exception";
    break;
  case Event::Fault:
    signal = kSigSegv;
    reason = "exception";
    break;
  case Event::Budget:
    signal = kSigXcpu;
    reason = "exception";
    break;
  }
  std::string reply = Str("T%02xthread:1;", signal);
  for (unsigned r : {11u, 13u, 14u, 15u, 16u})
    reply += Str("%02x:", r) + HexWord(target_->Register(r)) + ";";
  if (event_ == Event::Watch && watchHit_) {
    const char* key = watchHit_->kind == Watch::Write  ? "watch"
                      : watchHit_->kind == Watch::Read ? "rwatch"
                                                       : "awatch";
    reply += Str("%s:%08x;", key, watchAddress_);
  }
  if (event_ == Event::Breakpoint)
    reply += "swbreak:;";
  if (librariesChanged_ && (event_ == Event::Attach || event_ == Event::Load))
    reply += "library:;";
  if (!reason.empty())
    reply += "reason:" + reason + ";";
  if (!description_.empty())
    reply += "description:" + Hex(description_) + ";";
  return reply;
}

std::string GdbStub::ReadRegisters() {
  std::string out;
  for (unsigned r = 0; r < kRegisters; ++r)
    out += HexWord(target_->Register(r));
  return out;
}

// qXfer reads: "m" and a part, or "l" and the last part.
std::string GdbStub::Transfer(const std::string& object, const std::string& range) {
  uint64_t offset = 0, length = 0;
  if (!AddressAndLength(range, offset, length))
    return "E00";
  std::string document;
  if (object == "features:read:target.xml") {
    document = kTargetXml;
  } else if (object == "libraries:read:") {
    document = LibraryList();
  } else if (object == "memory-map:read:") {
    document = MemoryMap();
  } else {
    return "";
  }
  if (offset >= document.size())
    return "l";
  const std::string part = document.substr(offset, length);
  return (offset + part.size() >= document.size() ? "l" : "m") + part;
}

// Each loaded image's ELF twin and where it lies: every loaded section at the image's base,
// which gdb takes as each section's offset from its link address (0) and LLDB as the image's
// load address.
std::string GdbStub::LibraryList() const {
  std::string list = "<library-list>\n";
  for (const Library& library : libraries_) {
    list += "  <library name=\"" + XmlEscaped(library.elf.string()) + "\">";
    for (unsigned i = 0; i < library.sections; ++i)
      list += Str("<section address=\"0x%x\"/>", library.base);
    list += "</library>\n";
  }
  return list + "</library-list>\n";
}

// The memory map gdb keeps to: memory as RAM (the service entries as ROM), and each
// peripheral block as RAM as well, which is the nearest gdb has; a region's name is in a comment.
std::string GdbStub::MemoryMap() {
  std::string map = "<?xml version=\"1.0\"?>\n<!DOCTYPE memory-map PUBLIC \"+//IDN "
                    "gnu.org//DTD GDB Memory Map V1.0//EN\" \"http://sourceware.org/gdb/"
                    "gdb-memory-map.dtd\">\n<memory-map>\n";
  for (const auto& r : target_->Regions())
    map += Str("  <memory type=\"%s\" start=\"0x%x\" length=\"0x%x\"/> <!-- %s -->\n",
               r.permissions.find('w') == std::string::npos ? "rom" : "ram", r.start, r.size,
               XmlEscaped(r.name + (r.registers ? " (peripheral registers)" : "")).c_str());
  return map + "</memory-map>\n";
}

// qMemoryRegionInfo, as LLDB asks it: the region an address lies in, or the hole around it
// (no permissions: nothing there).
std::string GdbStub::RegionInfo(uint32_t address) {
  uint64_t holeStart = 0, holeEnd = 0x100000000ull;
  for (const auto& r : target_->Regions()) {
    const uint64_t end = uint64_t{r.start} + r.size;
    if (address >= r.start && address < end)
      return Str("start:%x;size:%x;permissions:%s;name:%s;", r.start, r.size, r.permissions.c_str(),
                 Hex(r.name + (r.registers ? " (peripheral registers)" : "")).c_str());
    if (end <= address)
      holeStart = std::max(holeStart, end);
    if (r.start > address)
      holeEnd = std::min<uint64_t>(holeEnd, r.start);
  }
  return Str("start:%llx;size:%llx;", static_cast<unsigned long long>(holeStart),
             static_cast<unsigned long long>(holeEnd - holeStart));
}

// A monitor command: reset here, the rest by the board.
std::string GdbStub::Command(const std::string& command) {
  const size_t first = command.find_first_not_of(" \t"), last = command.find_last_not_of(" \t");
  const std::string line =
      first == std::string::npos ? "" : command.substr(first, last - first + 1);
  if (line == "reset") {
    resetPending_ = true;
    return "reset: the run starts again from the first image when the debugger resumes\n";
  }
  return target_->Monitor(line);
}

std::string GdbStub::Handle(const std::string& packet, std::optional<Outcome>& outcome) {
  if (packet.empty())
    return "";
  const char kind = packet[0];
  const std::string_view rest = std::string_view(packet).substr(1);
  auto starts = [&](const char* prefix) { return packet.rfind(prefix, 0) == 0; };

  if (starts("qSupported"))
    return "PacketSize=4000;qXfer:features:read+;qXfer:libraries:read+;"
           "qXfer:memory-map:read+;QStartNoAckMode+;swbreak+;hwbreak+;vContSupported+";
  // LLDB: Thumb breakpoints need an ARM architecture (no platform knows "thumb"); the code's
  // Thumb state comes from the twins' symbols. Watchpoints stop after the access (gdb's, which
  // steps over an access itself, before it).
  if (packet == "qHostInfo" && (lldb_ = true))
    return "triple:" + Hex(std::string("armv7-unknown-unknown")) +
           ";ptrsize:4;endian:little;watchpoint_exceptions_received:after;";
  if (packet == "!") {
    extended_ = true; // gdb's extended-remote: the process may be run again after it ends
    return "OK";
  }
  if (packet == "QStartNoAckMode") {
    noAckNext_ = true; // from the packet after this answer on
    return "OK";
  }
  if (starts("qXfer:")) {
    const size_t last = packet.rfind(':');
    return Transfer(packet.substr(6, last - 6), packet.substr(last + 1));
  }
  if (packet == "qAttached" || starts("qAttached:"))
    return "1";
  if (packet == "qC")
    return "QC1";
  if (packet == "qfThreadInfo")
    return "m1";
  if (packet == "qsThreadInfo")
    return "l";
  if (starts("qThreadStopInfo") || packet == "?")
    return StopReply();
  if (packet == "qSymbol::")
    return "OK";
  if (starts("qMemoryRegionInfo:")) {
    auto address = Number(rest.substr(std::string_view("MemoryRegionInfo:").size()));
    if (!address || *address > 0xFFFFFFFFu)
      return "E01";
    return RegionInfo(static_cast<uint32_t>(*address));
  }
  if (starts("qRcmd,")) {
    auto text = Unhex(rest.substr(5));
    if (!text)
      return "E01";
    const std::string output = Command(std::string(text->begin(), text->end()));
    if (!output.empty())
      Send("O" + Hex(output)); // shown as it is, before the command's "OK"
    return "OK";
  }
  if (kind == 'H' || kind == 'T')
    return "OK";

  if (kind == 'g')
    return ReadRegisters();
  if (kind == 'G') {
    if (rest.size() < kRegisters * 8)
      return "E01";
    for (unsigned r = 0; r < kRegisters; ++r) {
      auto v = UnhexWord(rest.substr(r * 8, 8));
      if (!v)
        return "E01";
      target_->SetRegister(r, *v);
    }
    return "OK";
  }
  if (kind == 'p') {
    auto r = Number(rest.substr(0, rest.find(';')));
    if (!r || *r >= kRegisters)
      return "E01";
    return HexWord(target_->Register(static_cast<unsigned>(*r)));
  }
  if (kind == 'P') {
    const size_t equals = rest.find('=');
    auto r = Number(rest.substr(0, equals));
    auto v = equals == std::string_view::npos
                 ? std::nullopt
                 : UnhexWord(rest.substr(equals + 1, rest.find(';') - equals - 1));
    if (!r || *r >= kRegisters || !v)
      return "E01";
    target_->SetRegister(static_cast<unsigned>(*r), *v);
    return "OK";
  }
  if (kind == 'm') {
    uint64_t address = 0, length = 0;
    if (!AddressAndLength(rest, address, length) || length > kMaxMemory ||
        address + length > 0x100000000ull)
      return "E01";
    std::vector<uint8_t> bytes(length);
    // What can be read, up to the first unreadable byte; nothing readable is an error.
    const size_t got = length == 0 ? 0 : target_->ReadMemory(static_cast<uint32_t>(address), bytes);
    return got == 0 && length != 0 ? "E14" : Hex(std::span(bytes.data(), got));
  }
  if (kind == 'M') {
    uint64_t address = 0, length = 0;
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos ||
        !AddressAndLength(rest.substr(0, colon), address, length))
      return "E01";
    auto bytes = Unhex(rest.substr(colon + 1));
    if (!bytes || bytes->size() != length || address + length > 0x100000000ull)
      return "E01";
    return target_->WriteMemory(static_cast<uint32_t>(address), *bytes) ? "OK" : "E14";
  }
  if ((kind == 'Z' || kind == 'z') && rest.size() > 2 && rest[0] >= '2' && rest[0] <= '4' &&
      rest[1] == ',')
    return SetWatchpoint(kind == 'Z', static_cast<Watch>(rest[0] - '0'), rest.substr(2));
  if (packet == "qWatchpointSupportInfo" || starts("qWatchpointSupportInfo:"))
    return Str("num:%zu;", kMaxWatchpoints);
  if ((kind == 'Z' || kind == 'z') && rest.size() > 2 && (rest[0] == '0' || rest[0] == '1') &&
      rest[1] == ',') {
    // Software and hardware breakpoints are the same to the engine: it looks at every pc.
    uint64_t address = 0, size = 0;
    if (!AddressAndLength(rest.substr(2), address, size) || address > 0xFFFFFFFFu)
      return "E01";
    const uint32_t at = static_cast<uint32_t>(address) & ~1u; // Thumb: the halfword
    if (kind == 'Z')
      breakpoints_.insert(at);
    else
      breakpoints_.erase(at);
    return "OK";
  }

  // Resuming. The thread is always 1; a signal to deliver means nothing here.
  auto resume = [&](char action) {
    outcome = (action == 's' || action == 'S') ? Outcome::Step : Outcome::Continue;
  };
  if (kind == 'c' || kind == 's') {
    if (!rest.empty()) {
      auto address = Number(rest);
      if (!address)
        return "E01";
      target_->SetRegister(kPc, static_cast<uint32_t>(*address) & ~1u);
    }
    resume(kind);
    return "";
  }
  if (kind == 'C' || kind == 'S') {
    resume(kind);
    return "";
  }
  if (packet == "vCont?")
    return "vCont;c;C;s;S";
  if (starts("vCont;")) {
    std::string_view actions = std::string_view(packet).substr(6);
    while (!actions.empty()) {
      const size_t semicolon = actions.find(';');
      const std::string_view action = actions.substr(0, semicolon);
      const size_t colon = action.find(':');
      const std::string_view thread =
          colon == std::string_view::npos ? "" : action.substr(colon + 1);
      // The one thread, however the debugger writes its number ("1", "0001", "-1": all).
      const auto number = Number(thread);
      if (!action.empty() && (thread.empty() || thread == "-1" || (number && *number == 1)) &&
          std::string_view("cCsS").find(action[0]) != std::string_view::npos) {
        resume(action[0]);
        return "";
      }
      actions = semicolon == std::string_view::npos ? "" : actions.substr(semicolon + 1);
    }
    return "E01";
  }
  if (kind == 'D') {
    outcome = Outcome::Detach;
    return "OK";
  }
  if (kind == 'k' || starts("vKill")) {
    outcome = Outcome::Kill;
    return kind == 'k' ? "X09" : "OK";
  }
  return ""; // not supported: the debugger does without
}

// "ADDR,LENGTH" of a Z2, Z3 or Z4 packet (or z: its removal).
std::string GdbStub::SetWatchpoint(bool insert, Watch kind, std::string_view range) {
  uint64_t address = 0, length = 0;
  if (!AddressAndLength(range.substr(0, range.find(';')), address, length) || length == 0 ||
      length > kMaxMemory || address + length > 0x100000000ull)
    return "E01";
  const Watchpoint w{static_cast<uint32_t>(address), static_cast<uint32_t>(length), kind};
  const bool before = !watchpoints_.empty();
  const auto found = std::find(watchpoints_.begin(), watchpoints_.end(), w);
  if (insert && found == watchpoints_.end()) {
    if (watchpoints_.size() >= kMaxWatchpoints)
      return "E01";
    watchpoints_.push_back(w);
  } else if (!insert && found != watchpoints_.end()) {
    watchpoints_.erase(found);
  }
  if (before != !watchpoints_.empty())
    target_->Watching(!watchpoints_.empty());
  return "OK";
}

bool GdbStub::Fill(int timeoutMs) {
  if (connection_ < 0)
    return false;
  pollfd p{connection_, POLLIN, 0};
  const int ready = poll(&p, 1, timeoutMs);
  if (ready < 0)
    return errno == EINTR;
  if (ready == 0)
    return timeoutMs >= 0;
  char buffer[4096];
  const ssize_t n = recv(connection_, buffer, sizeof buffer, 0);
  if (n <= 0)
    return false;
  input_.append(buffer, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> GdbStub::NextPacket() {
  for (;;) {
    if (scanned_ == 0) {
      // Acknowledgements and stray interrupts before a packet: a '-' asks for the last again.
      size_t start = 0;
      while (start < input_.size() && input_[start] != '$') {
        if (input_[start] == '-' && !lastSent_.empty())
          SendRaw(lastSent_);
        ++start;
      }
      input_.erase(0, start);
      if (!input_.empty())
        scanned_ = 1;
    }
    if (scanned_ != 0) {
      // Each byte is searched once, however the packet arrives.
      const size_t hash = input_.find('#', scanned_);
      if (hash != std::string::npos && hash + 2 < input_.size()) {
        const std::string body = overlong_ ? "" : input_.substr(1, hash - 1);
        const int hi = Digit(input_[hash + 1]), lo = Digit(input_[hash + 2]);
        input_.erase(0, hash + 3);
        scanned_ = 0;
        if (std::exchange(overlong_, false)) {
          // Its checksum cannot be checked and asking again would bring the same: refused.
          if (ack_)
            SendRaw("+");
          log_ << Str("debug: the debugger sent a packet longer than %zu bytes; it is refused\n",
                      kMaxPacket)
               << std::flush;
          Send("E01");
          continue;
        }
        unsigned sum = 0;
        for (unsigned char c : body)
          sum += c;
        if (ack_) {
          if (hi < 0 || lo < 0 || static_cast<unsigned>(hi << 4 | lo) != (sum & 0xFF)) {
            SendRaw("-");
            continue;
          }
          SendRaw("+");
        }
        // Binary data ("}" escapes) only comes with packets this stub does not take.
        return body;
      }
      scanned_ = hash != std::string::npos ? hash : input_.size();
      if (scanned_ > kMaxPacket + 1) {
        // Keep the '$' and whatever follows the search; drop the body between.
        overlong_ = true;
        input_.erase(1, scanned_ - 1);
        scanned_ = 1;
      }
    }
    if (!Fill(-1))
      return std::nullopt;
  }
}

void GdbStub::Send(const std::string& payload) {
  const std::string body = Escape(payload);
  unsigned sum = 0;
  for (unsigned char c : body)
    sum += c;
  lastSent_ = "$" + body + Str("#%02x", sum & 0xFF);
  SendRaw(lastSent_);
}

void GdbStub::SendRaw(const std::string& bytes) {
  for (size_t sent = 0; connection_ >= 0 && sent < bytes.size();) {
    const ssize_t n = send(connection_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      Disconnect("the connection to the debugger broke");
      return;
    }
    sent += static_cast<size_t>(n);
  }
}

bool GdbStub::InterruptPending() {
  if (!Fill(0)) {
    Disconnect("the debugger went away");
    return false;
  }
  const size_t at = input_.find('\x03');
  if (at == std::string::npos)
    return false;
  input_.erase(at, 1);
  return true;
}

} // namespace vb::arm

/*
 * Turns edges that models give out of order into a time-ordered value change dump, and reads such
 * dumps back into a summary. Change and Clock queue edges and bursts; AdvanceTo finds how far the
 * output may go and calls Flush, which merges the two by time and hands each edge to Apply. Apply
 * tracks the levels, opens the time window and adds text to a buffer that Drain passes to the
 * sink. Signals must be declared before the header goes out, and Finish must run to write the rest
 * and commit it.
 */
#include "Base/Wave.h"

#include <algorithm>
#include <charconv>
#include <istream>
#include <map>
#include <stdexcept>

#include "Base/Util.h"

namespace vb {

namespace {

// The buffered text goes to the sink in pieces of about this size.
constexpr size_t kChunk = 1 << 16;

// Writes the index in base 94, lowest digit first: 0 gives '!', 93 gives '~', 94 gives two
// characters. The last digit of a longer identifier is never '!', so no two indexes share one.
std::string Identifier(size_t index) {
  // VCD identifiers: printable characters from '!' to '~'.
  std::string id;
  do {
    id += static_cast<char>('!' + index % 94);
    index /= 94;
  } while (index != 0);
  return id;
}

// Reads a whole number with an optional unit into ns: "3us" gives 3000. Fractions, signs, blanks
// and a missing number give nullopt, and so does a result too large for 64 bits.
std::optional<uint64_t> ParseTime(std::string_view text) {
  struct Unit {
    std::string_view suffix;
    uint64_t ns;
  };
  // The bare "s" has to stay last: the other suffixes end in it too, and "5ms" would be cut to
  // "5m" and refused.
  static constexpr Unit kUnits[] = {
      {"ns", 1}, {"us", 1'000}, {"ms", 1'000'000}, {"s", 1'000'000'000}};
  uint64_t scale = 1;
  for (const Unit& unit : kUnits)
    if (text.ends_with(unit.suffix)) {
      text.remove_suffix(unit.suffix.size());
      scale = unit.ns;
      break;
    }
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value > UINT64_MAX / scale)
    return std::nullopt;
  return value * scale;
}

} // namespace

// An empty name, from empty text or a stray comma, is an error. `settings` is written after the
// whole list has been accepted, so a failure leaves it as it was.
bool ParseWaveSignals(std::string_view text, WaveSettings& settings, std::string& error) {
  uint32_t groups = 0;
  std::vector<std::pair<unsigned, unsigned>> pins;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view name = text.substr(start, comma - start);
    start = comma + 1;
    const auto it = std::find(kWaveGroupNames.begin(), kWaveGroupNames.end(), name);
    if (it != kWaveGroupNames.end()) {
      groups |= 1u << (it - kWaveGroupNames.begin());
      continue;
    }
    // gpioB.P: bank 1 to 6, pin 0 to 31.
    unsigned bank = 0, pin = 0;
    const char* end = name.data() + name.size();
    if (name.starts_with("gpio") && name.size() > 4) {
      const auto [dot, e1] = std::from_chars(name.data() + 4, end, bank);
      if (e1 == std::errc() && dot < end && *dot == '.') {
        const auto [stop, e2] = std::from_chars(dot + 1, end, pin);
        if (e2 == std::errc() && stop == end && dot + 1 < end && bank >= 1 && bank <= 6 &&
            pin <= 31) {
          groups |= WaveGroupBit(WaveGroup::Gpio);
          pins.emplace_back(bank, pin);
          continue;
        }
      }
    }
    std::string known;
    for (const char* group : kWaveGroupNames)
      known += (known.empty() ? "" : ", ") + std::string(group);
    error = Str("'%.*s' is not a list of signal groups (%s, or gpioB.P for pin P of bank B)",
                static_cast<int>(text.size()), text.data(), known.c_str());
    return false;
  }
  // The list replaces the default groups. A bare "gpio" keeps the pins already set, while named
  // pins replace them: "gpio,gpio1.5" leaves pin 5 of bank 1 alone in the group.
  settings.groups = groups;
  if (!pins.empty())
    settings.gpioPins = std::move(pins);
  return true;
}

// A missing comma leaves both ends unset and ends in the same error as a bad number. FROM equal to
// TO is accepted.
std::optional<std::pair<uint64_t, uint64_t>> ParseWaveWindow(std::string_view text,
                                                             std::string& error) {
  const size_t comma = text.find(',');
  std::optional<uint64_t> from, to;
  if (comma != std::string_view::npos) {
    from = ParseTime(text.substr(0, comma));
    to = ParseTime(text.substr(comma + 1));
  }
  if (!from || !to || *from > *to) {
    error = Str("'%.*s' is not a window FROM,TO of board time (ns, or with us, ms or s; FROM "
                "not after TO)",
                static_cast<int>(text.size()), text.data());
    return std::nullopt;
  }
  return std::pair{*from, *to};
}

// Inside a section, words are gathered until $end and then acted on; outside one they are times or
// values. Keywords without a branch of their own, such as $comment, are skipped with their
// contents.
std::optional<WaveSummary> SummarizeWave(std::istream& in, std::string& error) {
  WaveSummary summary;
  std::vector<std::string> scopes;
  std::map<std::string, size_t, std::less<>> ids; // identifier: signal
  std::vector<std::string> last;                  // each signal's value
  bool definitions = true, dumping = false;
  uint64_t lineNumber = 0;
  auto fail = [&](const std::string& what) {
    error = Str("line %llu: %s", static_cast<unsigned long long>(lineNumber), what.c_str());
    return std::nullopt;
  };
  // Header sections run from a $keyword to its $end, over one line or several.
  std::vector<std::string> section;
  for (std::string line; std::getline(in, line);) {
    ++lineNumber;
    // The line's words, split at blanks (a capture runs to millions of lines: no stream per
    // line).
    size_t at = 0;
    auto next = [&](std::string& word) {
      at = line.find_first_not_of(" \t\r", at);
      if (at == std::string::npos)
        return false;
      const size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
      word.assign(line, at, end - at);
      at = end;
      return true;
    };
    for (std::string word; next(word);) {
      if (!section.empty()) {
        if (word != "$end") {
          section.push_back(word);
          continue;
        }
        const std::string keyword = section[0];
        if (keyword == "$scope") {
          if (section.size() != 3)
            return fail("a $scope needs a kind and a name");
          if (definitions)
            scopes.push_back(section[2]);
        } else if (keyword == "$upscope") {
          if (scopes.empty())
            return fail("$upscope outside any scope");
          scopes.pop_back();
        } else if (keyword == "$var") {
          if (section.size() < 5)
            return fail("a $var needs a kind, a width, an identifier and a name");
          unsigned width = 0;
          const std::string& w = section[2];
          if (std::from_chars(w.data(), w.data() + w.size(), width).ec != std::errc() || width == 0)
            return fail("'" + w + "' is not a width");
          // The outermost scope is left out: under scopes board and i2c1, a $var named scl becomes
          // "i2c1.scl".
          std::string name;
          for (size_t i = 1; i < scopes.size(); ++i)
            name += scopes[i] + ".";
          name += section[4];
          ids.emplace(section[3], summary.signals.size());
          summary.signals.push_back({name, width, 0});
          last.emplace_back();
        } else if (keyword == "$timescale") {
          // Joining the words lets "1 ns" and "1ns" read alike. A unit finer than a ns is refused:
          // "100ps" loses its "s" and parsing stops at the 'p'.
          std::string text;
          for (size_t i = 1; i < section.size(); ++i)
            text += section[i];
          const auto unit = ParseTime(text);
          if (!unit || *unit == 0)
            return fail("timescale '" + text + "' is not a whole number of ns");
          summary.unitNs = *unit;
        } else if (keyword == "$enddefinitions") {
          definitions = false;
        }
        section.clear();
        continue;
      }
      if (word.starts_with('$')) {
        // These keywords open no section: the values up to their $end are read like others, but
        // `dumping` keeps them from counting as edges.
        if (word == "$dumpvars" || word == "$dumpall" || word == "$dumpon" || word == "$dumpoff") {
          dumping = true;
        } else if (word == "$end" && dumping) {
          dumping = false;
        } else {
          section.push_back(word);
        }
        continue;
      }
      if (definitions)
        return fail("'" + word + "' before $enddefinitions");
      if (word.starts_with('#')) {
        uint64_t t = 0;
        if (std::from_chars(word.data() + 1, word.data() + word.size(), t).ec != std::errc())
          return fail("'" + word + "' is not a time");
        t *= summary.unitNs;
        if (summary.anyTime && t < summary.lastNs)
          return fail("time " + word + " goes back");
        if (!summary.anyTime)
          summary.firstNs = t;
        summary.anyTime = true;
        summary.lastNs = t;
        continue;
      }
      // A vector or real value and its identifier are two words ("b0101 !"), a one-bit value and
      // its identifier are one ("1!").
      std::string value, id;
      if (word[0] == 'b' || word[0] == 'B' || word[0] == 'r' || word[0] == 'R') {
        value = word.substr(1);
        if (!next(id))
          return fail("a vector value without an identifier");
      } else {
        value = word.substr(0, 1);
        id = word.substr(1);
      }
      const auto it = ids.find(id);
      if (it == ids.end())
        return fail("'" + id + "' is not a declared identifier");
      std::string& previous = last[it->second];
      // The first value sets a signal's level without being an edge. Dumped values are stored too,
      // so the next change is measured from them.
      if (previous != value) {
        if (!previous.empty() && !dumping)
          ++summary.signals[it->second].edges;
        previous = value;
      }
    }
  }
  if (definitions) {
    error = "no $enddefinitions: not a value change dump";
    return std::nullopt;
  }
  return summary;
}

// Each start is rounded from k itself, not summed from a rounded period, so errors do not build
// up. With num 1000 and den 48, cycles 1 and 2 start 21 and 42 ns after `start`, and cycle 1 rises
// at 31.
uint64_t WaveCapture::Burst::NextNs() const {
  // Cycle k starts low at ceil(k * num / den) and rises halfway to the next cycle's start.
  auto edge = [this](uint64_t k) { return start + (k * num + den - 1) / den; };
  if (!high)
    return edge(cycle);
  const uint64_t begin = edge(cycle), end = edge(cycle + 1);
  return begin + (end - begin) / 2;
}

WaveCapture::WaveCapture(VirtualClock& clock, WaveSettings settings, Sink sink, Commit commit)
    : clock_(clock), settings_(settings), sink_(std::move(sink)), commit_(std::move(commit)) {
  clock_.Follow(*this);
}

// Nothing is flushed here: without an earlier Finish, buffered text is dropped and the commit does
// not run.
WaveCapture::~WaveCapture() = default;

// Returns the signal's index in vars_, from which its identifier is also made. The header lists
// the signals once, so a late declaration throws.
WaveCapture::Signal WaveCapture::Declare(WaveGroup group, std::string name, unsigned width,
                                         uint32_t initial, uint32_t floating) {
  if (headerDone_)
    throw std::logic_error("wave: signal " + name + " declared after the first edge was written");
  vars_.push_back({std::move(name), Identifier(vars_.size()), group, width, initial, floating});
  return static_cast<Signal>(vars_.size() - 1);
}

// order_ keeps edges for the same time in the order of the calls, which the heap alone does not
// promise.
void WaveCapture::Change(Signal signal, uint64_t atNs, uint32_t value, uint32_t floating) {
  if (finished_)
    return;
  // An edge for a time already written out (a model that tells of it late) goes at the first
  // time still open: the dump's times never go back.
  atNs = std::max(atNs, flushedTo_);
  pending_.push({atNs, order_++, signal, value, floating});
  peakPending_ = std::max(peakPending_, pending_.size());
}

void WaveCapture::Clock(Signal signal, uint64_t startNs, uint64_t num, uint64_t den,
                        uint64_t cycles) {
  if (finished_ || cycles == 0 || den == 0 || num == 0)
    return;
  startNs = std::max(startNs, flushedTo_); // as Change does with a late edge
  // A burst that would still run when this one starts ends where this one starts.
  for (Burst& b : bursts_)
    if (b.signal == signal && !b.done && startNs >= b.start) {
      // Whole cycles that fit before the new start: at 10 ns a cycle, a start 35 ns in leaves 3,
      // and the line falls at 30. A cycle whose low half is already written still runs to its end.
      const uint64_t fits = (startNs - b.start) * b.den / b.num;
      b.cycles = std::min(b.cycles, std::max(fits, b.cycle + (b.high ? 1 : 0)));
    }
  bursts_.push_back({signal, startNs, num, den, cycles});
}

unsigned WaveCapture::AddSource() {
  holds_.push_back(UINT64_MAX);
  return static_cast<unsigned>(holds_.size() - 1);
}

void WaveCapture::Hold(unsigned source, uint64_t fromNs) {
  holds_.at(source) = fromNs;
}

void WaveCapture::Release(unsigned source) {
  holds_.at(source) = UINT64_MAX;
}

// Flush stops short of the limit it is given, so an edge at exactly nowNs waits: another for the
// same instant may still come.
void WaveCapture::AdvanceTo(uint64_t nowNs) {
  if (finished_)
    return;
  uint64_t safe = nowNs;
  for (uint64_t hold : holds_)
    safe = std::min(safe, hold);
  Flush(safe);
}

// A second call returns the first one's result. Holds no longer count here, as Flush gets no
// limit. The commit is skipped after a sink error, so an incomplete dump is not made final.
std::string WaveCapture::Finish() {
  if (finished_)
    return error_;
  const uint64_t end = std::min(clock_.NowNs(), settings_.toNs);
  Flush(UINT64_MAX);
  if (!dumped_) {
    // Nothing changed inside the window: the levels as they stood at its start.
    lastStamp_ = std::max(settings_.fromNs, std::min(end, settings_.toNs));
    WriteHeader();
    Emit(Str("#%llu\n$dumpvars\n", static_cast<unsigned long long>(lastStamp_)));
    for (const Var& var : vars_)
      WriteValue(var);
    Emit("$end\n");
    dumped_ = true;
  }
  // The closing stamp carries the dump on to the end of the capture. It is left out where it would
  // repeat the last stamp or go back.
  if (lastStamp_ == UINT64_MAX || end > lastStamp_)
    Emit(Str("#%llu\n", static_cast<unsigned long long>(end)));
  finished_ = true;
  Drain();
  if (error_.empty() && commit_) {
    try {
      commit_();
    } catch (const std::exception& error) {
      error_ = error.what();
    }
  }
  return error_;
}

// The first exception stays in error_ and turns off further output. The buffer is emptied either
// way, so a failed sink does not make it grow.
void WaveCapture::Drain() {
  if (error_.empty() && !buffer_.empty()) {
    try {
      sink_(buffer_);
    } catch (const std::exception& error) {
      // A model's call is no place to stop the run: the capture stops, the run goes on.
      error_ = error.what();
    }
  }
  buffer_.clear();
}

// At equal times a pending edge goes before a clock's, because a burst must be strictly earlier to
// be chosen. Finished bursts are erased after the loop, which keeps `burst` valid inside it.
void WaveCapture::Flush(uint64_t beforeNs) {
  for (;;) {
    // The earliest of the pending edges and the clocks' next edges.
    Burst* burst = nullptr;
    uint64_t next = pending_.empty() ? UINT64_MAX : pending_.top().at;
    for (Burst& b : bursts_)
      if (!b.done && b.NextNs() < next) {
        next = b.NextNs();
        burst = &b;
      }
    if (next == UINT64_MAX || next >= beforeNs)
      break;
    // `high` says which edge is due. One cycle of 10 ns from 0 goes low at 0 and high at 5; the
    // count then reaches 1 and a last low is queued for 10.
    if (burst != nullptr) {
      Apply(next, burst->signal, burst->high ? 1 : 0, 0);
      if (burst->high)
        ++burst->cycle;
      burst->high = !burst->high;
      if (burst->cycle >= burst->cycles) {
        // Back low when the last cycle ends.
        Change(burst->signal, burst->NextNs(), 0);
        burst->done = true;
      }
    } else {
      const Pending p = pending_.top();
      pending_.pop();
      Apply(p.at, p.signal, p.value, p.floating);
    }
  }
  std::erase_if(bursts_, [](const Burst& b) { return b.done; });
  flushedTo_ = std::max(flushedTo_, beforeNs);
  if (buffer_.size() >= kChunk)
    Drain();
}

// Edges before the window update the levels silently. With fromNs 1000 and changes at 900 and
// 1200, the first writes nothing; the second writes #1000 with the level from 900, then #1200 with
// its own.
void WaveCapture::Apply(uint64_t at, Signal signal, uint32_t value, uint32_t floating) {
  Var& var = vars_.at(signal);
  // Shifting a 32-bit value by 32 is undefined, hence the special case. Floating bits are cleared
  // in `value`, so states that differ only there compare equal.
  const uint32_t mask = var.width >= 32 ? ~0u : (1u << var.width) - 1;
  value &= mask & ~floating;
  floating &= mask;
  if (at > settings_.toNs)
    return;
  if (at >= settings_.fromNs && !dumped_) {
    // The window opens: every level as it stands, then the changes.
    WriteHeader();
    lastStamp_ = settings_.fromNs;
    Emit(Str("#%llu\n$dumpvars\n", static_cast<unsigned long long>(lastStamp_)));
    for (const Var& v : vars_)
      WriteValue(v);
    Emit("$end\n");
    dumped_ = true;
  }
  if (var.value == value && var.floating == floating)
    return;
  var.value = value;
  var.floating = floating;
  if (!dumped_)
    return;
  if (at != lastStamp_) {
    // Most of a capture is time stamps: made without a format string.
    char stamp[24] = "#";
    // A 64-bit time has at most 20 digits, so '#', digits and newline fit in the array.
    char* end = std::to_chars(stamp + 1, stamp + sizeof stamp - 1, at).ptr;
    *end++ = '\n';
    Emit(std::string_view(stamp, static_cast<size_t>(end - stamp)));
    lastStamp_ = at;
  }
  WriteValue(var);
  ++written_;
}

// Group numbers index kWaveGroupNames, so that array has to keep the order of WaveGroup. Groups
// without signals get no scope.
void WaveCapture::WriteHeader() {
  if (headerDone_)
    return;
  headerDone_ = true;
  Emit("$version board wave $end\n$timescale 1 ns $end\n$scope module board $end\n");
  for (size_t g = 0; g < kWaveGroupNames.size(); ++g) {
    bool any = false;
    for (const Var& var : vars_)
      if (static_cast<size_t>(var.group) == g) {
        if (!any)
          Emit(Str("$scope module %s $end\n", kWaveGroupNames[g]));
        any = true;
        Emit(Str("$var wire %u %s %s $end\n", var.width, var.id.c_str(), var.name.c_str()));
      }
    if (any)
      Emit("$upscope $end\n");
  }
  Emit("$upscope $end\n$enddefinitions $end\n");
}

// Bits go out from the highest down, and floating wins over the value: width 4, value 5 and
// floating 2 give "b01z1". The one-bit form bypasses Emit and so checks error_ itself.
void WaveCapture::WriteValue(const Var& var) {
  if (var.width == 1) {
    if (!error_.empty())
      return;
    buffer_ += (var.floating & 1) ? 'z' : (var.value & 1) ? '1' : '0';
    buffer_ += var.id;
    buffer_ += '\n';
    return;
  }
  std::string bits = "b";
  for (unsigned i = var.width; i-- > 0;)
    bits += ((var.floating >> i) & 1) ? 'z' : ((var.value >> i) & 1) ? '1' : '0';
  Emit(bits + " " + var.id + "\n");
}

void WaveCapture::Emit(std::string_view text) {
  if (error_.empty())
    buffer_.append(text);
}

} // namespace vb

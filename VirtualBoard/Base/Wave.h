// The board's pins as a Value Change Dump (IEEE 1364 VCD, 1 ns timescale), written as the run
// goes. Models put their edges here at the times their own bus timing gives; the capture orders
// them and writes out what can no longer change, so a long run never holds its waveform in
// memory.
//
// Edges may be given out of order, within limits: an edge at or after the board time the models
// have reached, or after a time a source holds (Hold) because it will describe a stretch of the
// wires only once that stretch has ended (a byte whose acknowledge the slave gives at its end).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

#include "Base/Clock.h"

namespace vb {

// The groups of pins a capture can hold.
enum class WaveGroup : uint8_t { I2c1, Mmc1, Uart3, Lcd, Gpio };
inline constexpr std::array<const char*, 5> kWaveGroupNames = {"i2c1", "mmc1", "uart3", "lcd",
                                                               "gpio"};
inline constexpr uint32_t kAllWaveGroups = (1u << kWaveGroupNames.size()) - 1;
constexpr uint32_t WaveGroupBit(WaveGroup group) {
  return 1u << static_cast<unsigned>(group);
}

struct WaveSettings {
  // Every group but the display's: its pixel clock alone makes some 25 MB a frame.
  uint32_t groups = kAllWaveGroups & ~WaveGroupBit(WaveGroup::Lcd);
  // The stretch of board time written, both ends included.
  uint64_t fromNs = 0, toNs = UINT64_MAX;
  // The GPIO pins of the gpio group, as (bank, pin): the one a driver drives, the panel's
  // enable line, unless others are named.
  std::vector<std::pair<unsigned, unsigned>> gpioPins = {{6, 10}};
};

// "i2c1,uart3,gpio1.5": the groups (a gpioB.P names a pin of its own and brings the group), into
// `settings`; false with `error` saying what is wrong.
bool ParseWaveSignals(std::string_view text, WaveSettings& settings, std::string& error);
// "FROM,TO" in board time: numbers of ns, each optionally with a unit (ns, us, ms, s).
std::optional<std::pair<uint64_t, uint64_t>> ParseWaveWindow(std::string_view text,
                                                             std::string& error);

// What a value change dump holds, read as a stream (a capture of a whole card runs to hundreds
// of megabytes): its signals, the board time it spans and the edges of each signal.
struct WaveSummary {
  struct Signal {
    std::string name; // with its scopes below the top one: "i2c1.scl"
    unsigned width = 1;
    uint64_t edges = 0; // changes of value after the first
  };
  std::vector<Signal> signals;
  uint64_t unitNs = 1; // the timescale; times below are in ns
  uint64_t firstNs = 0, lastNs = 0;
  bool anyTime = false;
};
// Reads a dump; nullopt with `error` naming the line that is not one ("line 7: ...").
std::optional<WaveSummary> SummarizeWave(std::istream& in, std::string& error);

class WaveCapture final : public TimedDevice {
public:
  // Where the text goes, and what makes it final once all of it has gone. Either may throw a
  // std::exception; the run goes on, nothing more is written, and Finish reports it.
  using Sink = std::function<void(std::string_view)>;
  using Commit = std::function<void()>;
  using Signal = uint16_t;

  // Follows `clock`: it sees each move of board time after every model due has run.
  WaveCapture(VirtualClock& clock, WaveSettings settings, Sink sink, Commit commit = {});
  ~WaveCapture() override;
  WaveCapture(const WaveCapture&) = delete;
  WaveCapture& operator=(const WaveCapture&) = delete;

  uint64_t NowNs() const { return clock_.NowNs(); }
  bool Has(WaveGroup group) const { return (settings_.groups & WaveGroupBit(group)) != 0; }
  const WaveSettings& Settings() const { return settings_; }

  // Declared before the first edge. `initial` is the level at time 0; bits of `floating` are
  // not driven (z).
  Signal Declare(WaveGroup group, std::string name, unsigned width, uint32_t initial,
                 uint32_t floating = 0);

  void Change(Signal signal, uint64_t atNs, uint32_t value, uint32_t floating = 0);
  // A clock that runs `cycles` cycles from `startNs`, cycle k from start + ceil(k * num / den)
  // ns: low in its first half, high in its second, and low after the last. Its edges are made as
  // they are written, so a long burst costs no memory.
  void Clock(Signal signal, uint64_t startNs, uint64_t num, uint64_t den, uint64_t cycles);

  // A source that describes a stretch of the wires once it is over: nothing from `fromNs` on is
  // written until it lets go.
  unsigned AddSource();
  void Hold(unsigned source, uint64_t fromNs);
  void Release(unsigned source);

  // TimedDevice, following every move of board time: writes what no model can change any more.
  uint64_t NextEventNs(uint64_t) const override { return UINT64_MAX; }
  void AdvanceTo(uint64_t nowNs) override;

  // Writes everything up to the board time reached (or the window's end) and commits it.
  // Afterwards nothing more is taken. Returns why the capture could not be written, or "".
  std::string Finish();

  uint64_t ChangesWritten() const { return written_; }
  // The most edges waiting to be written at any one time (how far the capture ran behind).
  size_t PeakPending() const { return peakPending_; }

private:
  struct Pending {
    uint64_t at;
    uint64_t order;
    Signal signal;
    uint32_t value, floating;
    bool operator>(const Pending& other) const {
      return at != other.at ? at > other.at : order > other.order;
    }
  };
  struct Burst {
    Signal signal;
    uint64_t start, num, den, cycles;
    uint64_t cycle = 0;
    bool high = false; // the next edge rises
    bool done = false;
    uint64_t NextNs() const;
  };
  struct Var {
    std::string name, id;
    WaveGroup group;
    unsigned width;
    uint32_t value, floating;
  };

  void Flush(uint64_t beforeNs);
  void Apply(uint64_t at, Signal signal, uint32_t value, uint32_t floating);
  void WriteHeader();
  void WriteValue(const Var& var);
  void Emit(std::string_view text);
  void Drain();

  VirtualClock& clock_;
  WaveSettings settings_;
  Sink sink_;
  Commit commit_;
  std::string error_;
  std::vector<Var> vars_;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending_;
  std::vector<Burst> bursts_;
  std::vector<uint64_t> holds_;
  uint64_t order_ = 0;
  uint64_t flushedTo_ = 0; // everything before this is written
  bool headerDone_ = false, dumped_ = false, finished_ = false;
  uint64_t lastStamp_ = UINT64_MAX;
  uint64_t written_ = 0;
  size_t peakPending_ = 0;
  std::string buffer_;
};

} // namespace vb

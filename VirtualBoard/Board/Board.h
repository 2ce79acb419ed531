// The virtual board: bus, firmware core, one engine, and a list of peripheral models wired to
// them. Tests, clients and the board tool reach a model by its class (model<Mmchs>()) and its
// faults by their struct (FaultsOf<MmchsFaults>()); Board.cpp makes the models, one line each.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Base/Bus.h"
#include "Base/Engine.h"
#include "Base/Wave.h"
#include "Core/Core.h"
#include "Core/FirmwareVolume.h"

namespace vb {

class ArmEngine;
class Uart;
class ControlModule;
class ClockControl;
class GpioBanks;
class GpTimers;
class I2cController;
class Pmic;
class Mmchs;
class SdCard;
class Dss;
class I2cWave;
class SdWave;
class UartWave;
class LcdWave;
class GpioWave;

enum class EngineKind { Arm, Native };

struct BoardOptions {
  EngineKind engine = EngineKind::Arm;
  std::filesystem::path imageDir = VB_IMAGE_DIR;
  // Polls answered without asking the block again and polling loops jumped over to the next
  // event (Bus::SetFastForward); what the images see is the same either way.
  bool fastForward = false;
};

class Board {
public:
  // Board time one register access takes: a read or write from the processor across the
  // interconnect to a peripheral block and back.
  static constexpr uint64_t AccessNs = 250;

  explicit Board(BoardOptions options = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  Bus& bus() { return bus_; }
  // Board time.
  VirtualClock& clock() { return clock_; }
  Core& core() { return *core_; }
  Engine& engine() { return *engine_; }
  // The ARM engine's own settings; null on a board that runs the native engine.
  ArmEngine* arm() { return arm_; }

  // The board's model of class M (one of each class is made).
  template <class M> M& model() const {
    for (const Model& m : models_)
      if (m.key == Key<M>())
        return *static_cast<M*>(m.object.get());
    throw std::logic_error("the board has no such model");
  }

  Uart& uart() { return model<Uart>(); }
  ControlModule& control() { return model<ControlModule>(); }
  // The clock-control module (CM): module clocks; board time is clock().
  ClockControl& clockControl() { return model<ClockControl>(); }
  GpioBanks& gpio() { return model<GpioBanks>(); }
  // The twelve general-purpose timers; timer 3 gives the system tick.
  GpTimers& timers() { return model<GpTimers>(); }
  // The first I2C controller and the PMIC on its bus.
  I2cController& i2c() { return model<I2cController>(); }
  Pmic& pmic() { return model<Pmic>(); }
  // The first MMC/SD host controller and the card in its slot.
  Mmchs& mmchs() { return model<Mmchs>(); }
  SdCard& card() { return model<SdCard>(); }
  // The display clocks, subsystem and controller, which scan the frame buffer out.
  Dss& dss() { return model<Dss>(); }

  // One part's fault hooks: a model's <Model>Faults, or the core's.
  struct FaultSet {
    std::string part; // the bus's name for the model ("MMCHS 1", "GP timer 3"), or "core"
    const void* key;  // which struct
    void* faults;
    std::function<void()> reset; // faults() = {}
  };
  const std::vector<FaultSet>& FaultSets() const { return faults_; }
  // The faults of type F; `part` chooses among several of one type (the timers).
  template <class F> F& FaultsOf(std::string_view part = {}) const {
    F* found = nullptr;
    for (const FaultSet& set : faults_)
      if (set.key == Key<F>() && (part.empty() || set.part == part)) {
        if (found)
          throw std::logic_error("several parts have these faults: name one");
        found = static_cast<F*>(set.faults);
      }
    if (!found)
      throw std::logic_error("no part has these faults");
    return *found;
  }

  // The built files of a deliverable ("Gpio", "TickTimer", ...). A name with a slash is a path
  // from the current folder without the extension: P.efi, P.map, P.depex and (native) P.so.
  ImageFiles Image(const std::string& name) const;
  // Every deliverable that has been built, in the order the build declares them.
  std::vector<std::string> BuiltImages() const;
  // The DXE drivers of a firmware volume as images to start, in volume order; each named by its
  // user-interface section.
  std::vector<ImageFiles> VolumeImages(const VolumeContents& volume,
                                       const std::filesystem::path& source) const;

  // Starts the named images (dependency order unless inOrder).
  std::vector<ImageResult> Boot(const std::vector<std::string>& names, bool inOrder = false);
  // Starts one image and expects it to succeed; throws std::runtime_error with the console
  // transcript otherwise.
  ImageResult Load(const std::string& name);

  std::string Console() const; // the UART 3 transcript
  // Every protocol violation a model named in this run, "<part>: <what>", in order per part.
  std::vector<std::string> Problems() const;
  // What the models noted that is no problem ("<part>: <what>").
  std::vector<std::string> Notes() const;

  // Captures the pins of the chosen groups as a waveform from now on, written to `sink` as the
  // run goes; Finish it at the end. One capture per board.
  WaveCapture& CaptureWaves(WaveSettings settings, WaveCapture::Sink sink,
                            WaveCapture::Commit commit = {});
  WaveCapture* waves() { return waves_.get(); }

  // Every model's and the core's faults back to none.
  void ResetFaults();

private:
  // A key per class that needs no complete type (accessors are declared with the classes
  // forward only).
  template <class T> static const void* Key() {
    static const char key = 0;
    return &key;
  }
  struct Model {
    const void* key;
    std::shared_ptr<void> object;
  };
  // Makes model M and adds it to the list: mapped on the bus under `name` (by its MapOn, or at
  // its Base and Size), its faults() listed under `name`.
  template <class M, class... Args> M& Add(const std::string& name, Args&&... args);
  template <class F> void AddFaults(const std::string& part, F& faults);

  BoardOptions options_;
  Bus bus_;
  VirtualClock clock_;
  std::unique_ptr<Core> core_;
  std::unique_ptr<Engine> engine_;
  ArmEngine* arm_ = nullptr;
  // In the order they are made; destroyed in the reverse order.
  std::vector<Model> models_;
  std::vector<FaultSet> faults_;
  // The capture and the buses' probes into it, when there is one.
  std::unique_ptr<WaveCapture> waves_;
  std::unique_ptr<I2cWave> i2cWave_;
  std::unique_ptr<SdWave> sdWave_;
  std::unique_ptr<UartWave> uartWave_;
  std::unique_ptr<LcdWave> lcdWave_;
  std::unique_ptr<GpioWave> gpioWave_;
};

} // namespace vb

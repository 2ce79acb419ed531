// The virtual board: bus, peripheral models, firmware core and one engine, wired together.
// Each feature's models hang off here, so that tests, clients and the board tool reach them
// by name.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Base/Bus.h"
#include "Base/Engine.h"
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

enum class EngineKind { Arm, Native };

struct BoardOptions {
  EngineKind engine = EngineKind::Arm;
  std::filesystem::path imageDir = VB_IMAGE_DIR;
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
  VirtualClock& clock() { return clock_; }
  Core& core() { return *core_; }
  Engine& engine() { return *engine_; }
  // The ARM engine's own settings; null on a board that runs the native engine.
  ArmEngine* arm() { return arm_; }

  Uart& uart() { return *uart_; }
  ControlModule& control() { return *control_; }
  ClockControl& clocks() { return *clocks_; }
  GpioBanks& gpio() { return *gpio_; }
  // The twelve general-purpose timers; timer 3 gives the system tick.
  GpTimers& timers() { return *timers_; }
  // The first I2C controller and the PMIC on its bus.
  I2cController& i2c() { return *i2c_; }
  Pmic& pmic() { return *pmic_; }
  // The first MMC/SD host controller and the card in its slot.
  Mmchs& mmchs() { return *mmchs_; }
  SdCard& card() { return *card_; }
  // The display clocks, subsystem and controller, which scan the frame buffer out.
  Dss& dss() { return *dss_; }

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

  // Every model's and the core's faults back to none (each is its faults() = {}).
  void ResetFaults();

private:
  BoardOptions options_;
  Bus bus_;
  VirtualClock clock_;
  std::unique_ptr<Core> core_;
  std::unique_ptr<Engine> engine_;
  ArmEngine* arm_ = nullptr;
  std::unique_ptr<Uart> uart_;
  std::unique_ptr<ControlModule> control_;
  std::unique_ptr<ClockControl> clocks_;
  std::unique_ptr<GpioBanks> gpio_;
  std::unique_ptr<GpTimers> timers_;
  std::unique_ptr<I2cController> i2c_;
  std::unique_ptr<Pmic> pmic_;
  std::unique_ptr<SdCard> card_;
  std::unique_ptr<Mmchs> mmchs_;
  std::unique_ptr<Dss> dss_;
};

} // namespace vb

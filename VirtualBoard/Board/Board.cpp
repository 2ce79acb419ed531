/*
 * Builds the simulated board and wires its parts together, then offers the calls that find, start
 * and observe driver images on it. The constructor makes the bus, core and engine, adds each
 * peripheral model through Add, and links them with callbacks for supplies, interrupts, pins and
 * clock gating. Boot and Load turn names into file sets with Image and leave the running to the
 * core. Faults, problems, notes and the console text are gathered from the models, and
 * CaptureWaves connects them to a waveform capture. Models are added in order of dependence and
 * destroyed in reverse.
 */
#include "Board.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "Base/Util.h"
#include "Engines/Arm/ArmEngine.h"
#include "Engines/Native/NativeEngine.h"
#include "Soc/ClockControl.h"
#include "Soc/ControlModule.h"
#include "Soc/Dss.h"
#include "Soc/GpTimer.h"
#include "Soc/GpioBanks.h"
#include "Soc/I2c.h"
#include "Soc/Mmchs.h"
#include "Soc/Pmic.h"
#include "Soc/SdCard.h"
#include "Soc/Uart.h"
#include "Soc/Waves.h"

namespace vb {

namespace {
// The deliverables, in the order the build declares them: "Gpio,TickTimer,...".
std::vector<std::string> Deliverables() {
  std::vector<std::string> names;
  std::string_view list = VB_DELIVERABLES;
  while (!list.empty()) {
    const size_t comma = std::min(list.find(','), list.size());
    names.emplace_back(list.substr(0, comma));
    // The last name has no comma after it, so the step is clamped to what is left and the loop
    // ends on an empty list.
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return names;
}
} // namespace

// The entry keeps the address of the part's own fault settings, and its reset assigns them their
// defaults. The part must therefore stay at the same address for as long as the entry is used.
template <class F> void Board::AddFaults(const std::string& part, F& faults) {
  faults_.push_back({part, Key<F>(), &faults, [&faults] { faults = {}; }});
}

// Makes a model, stores it under its type's key and puts it on the bus: through its own MapOn if
// it has one, else at its Base and Size, else not at all. The model lives on the heap, so the
// returned reference and its fault entry stay valid while models_ grows.
template <class M, class... Args> M& Board::Add(const std::string& name, Args&&... args) {
  auto made = std::make_shared<M>(std::forward<Args>(args)...);
  M& m = *made;
  models_.push_back({Key<M>(), std::move(made)});
  if constexpr (requires { m.MapOn(bus_); })
    m.MapOn(bus_);
  else if constexpr (requires {
                       M::Base;
                       M::Size;
                     })
    bus_.Map(name, M::Base, M::Size, m);
  if constexpr (requires { m.faults(); })
    AddFaults(name, m.faults());
  return m;
}

// The order matters: the engine is built on the core, and later models take earlier ones as
// arguments. The callbacks below capture local references, which name the models themselves, so
// they stay usable after the constructor returns.
Board::Board(BoardOptions options) : options_(std::move(options)) {
  bus_.SetClock(&clock_, AccessNs);
  bus_.SetFastForward(options_.fastForward);
  core_ = std::make_unique<Core>(bus_, clock_);
  if (options_.engine == EngineKind::Arm) {
    std::unique_ptr<ArmEngine> arm = MakeArmEngine(bus_, *core_);
    arm_ = arm.get();
    engine_ = std::move(arm);
  } else {
    engine_ = MakeNativeEngine(bus_, *core_);
  }
  AddFaults("core", core_->faults());

  Uart& uart = Add<Uart>("UART 3", &clock_);
  ControlModule& control = Add<ControlModule>("control module");
  ClockControl& clocks = Add<ClockControl>("clock control", clock_);
  // The console's line leaves the processor through its pads, and the UART runs on its module
  // clock.
  uart.SetLinePath([&clocks, &control]() -> std::string {
    // The first obstacle found is returned as the reason the console is cut off; an empty string
    // means that the line is connected.
    if (!clocks.IsFunctional(Module::Uart3))
      return "UART 3's module clock is off (CM_L4PER_UART3_CLKCTRL)";
    if (!control.ConsolePadsMuxed())
      return "the console pads are not in UART 3's mode";
    return "";
  });
  GpioBanks& gpio = Add<GpioBanks>("GPIO");
  // The timers drive their interrupt lines into the core's interrupt controller.
  GpTimers& timers = Add<GpTimers>("GP timers", clock_, [this](unsigned line, bool level) {
    core_->SetInterruptLine(line, level);
  });
  // Timers are numbered from 1, and each gets a fault entry of its own beside the one model that
  // holds them all.
  for (unsigned t = 1; t <= GpTimers::Count; ++t)
    AddFaults(Str("GP timer %u", t), timers.Timer(t).faults());
  I2cController& i2c = Add<I2cController>("I2C controller 1", clock_);
  Pmic& pmic = Add<Pmic>("PMIC");
  pmic.SetTplSource([this] { return core_->Tpl(); });
  i2c.Attach(pmic);
  SdCard& card = Add<SdCard>("SD card");
  // The card runs on the PMIC's slot supply at 3.0 V, its signals pass the slot's powered I/O
  // cells; the PMIC's card-detect bit follows the slot.
  pmic.SetClock(&clock_);
  card.SetClock(&clock_);
  control.SetSlotSupply(&clock_, [&pmic] { return pmic.SlotSupplyAt3V0(); });
  pmic.SetSlotSupplyListener([&card](bool on, uint64_t switchedNs, uint64_t levelNs) {
    card.SupplyChanged(on, switchedNs, levelNs);
  });
  card.SetSignalPath([&control] { return control.MmcIoCellsPowered(); });
  card.SetPresenceListener([&pmic](bool present) { pmic.SetCardInserted(present); });
  Add<Mmchs>("MMCHS 1", clock_, card);
  // The display scans its frame buffer out of the engine's memory; the core's page allocations
  // tell it how much frame buffer there is.
  Dss& dss = Add<Dss>("display subsystem", gpio, pmic, &clock_);
  gpio.SetPinListener([&dss] { dss.PanelLineChanged(); });
  dss.SetMemoryReader(
      [this](uint64_t address, std::span<uint8_t> out) { engine_->Read(address, out); });
  dss.SetFrameBufferExtent([this](uint64_t address) -> uint64_t {
    // Gives the bytes from `address` to the end of the allocation that holds it, or 0 if none
    // does. In an allocation of 2 pages, an address 4096 bytes in gives 4096.
    constexpr uint64_t kPageBytes = 4096;
    for (const auto& [base, pages] : core_->Pages())
      if (address >= base && address - base < pages * kPageBytes)
        return base + pages * kPageBytes - address;
    return 0;
  });

  // Each block answers only while its module clock is functional.
  clocks.Gate(Module::Uart3, bus_, Uart::Base);
  // Counts on the GPIO modules' enumerators following each other from Gpio1. Bases starts at index
  // 0, so bank n is at n - 1.
  for (unsigned n = 1; n <= 6; ++n)
    clocks.Gate(static_cast<Module>(static_cast<unsigned>(Module::Gpio1) + n - 1), bus_,
                GpioBanks::Bases[n - 1]);
  // Index 2 is timer 3, again counted from 0.
  clocks.Gate(Module::Timer3, bus_, GpTimers::Bases[2]);
  clocks.Gate(Module::I2c1, bus_, I2cController::Base);
  clocks.Gate(Module::Mmc1, bus_, Mmchs::Base);

  core_->SetConsoleSource([&uart] { return uart.Transcript(); });
  // Engine and core need each other: the engine was made with the core, and the core learns of the
  // engine here, once the models are wired.
  core_->AttachEngine(*engine_);
}

Board::~Board() {
  // Later models may hold on to earlier ones (the host controller to its card).
  while (!models_.empty())
    models_.pop_back();
}

ImageFiles Board::Image(const std::string& name) const {
  ImageFiles files;
  if (name.find('/') != std::string::npos) {
    // An image of one's own, beside its map and dependency expression.
    const std::filesystem::path path(name);
    // The suffixes are appended, not swapped in: "out/Foo.v2" looks for "out/Foo.v2.efi" and keeps
    // "Foo.v2" as its name. Whether the files exist is not checked here.
    files.name = path.filename().string();
    files.efi = path.string() + ".efi";
    files.map = path.string() + ".map";
    files.depex = path.string() + ".depex";
    files.hostLib = path.string() + ".so";
    return files;
  }
  files.name = name;
  files.efi = options_.imageDir / (name + ".efi");
  files.map = options_.imageDir / (name + ".map");
  files.depex = options_.imageDir / (name + ".depex");
  files.hostLib = options_.imageDir / "native" / (name + ".so");
  return files;
}

// Which file counts depends on the engine: the .efi for the Arm engine, the host library for the
// native one. The names keep the build's order.
std::vector<std::string> Board::BuiltImages() const {
  std::vector<std::string> names;
  for (const std::string& name : Deliverables()) {
    ImageFiles files = Image(name);
    if (std::filesystem::exists(options_.engine == EngineKind::Arm ? files.efi : files.hostLib))
      names.emplace_back(name);
  }
  return names;
}

// These images carry their bytes in memory, shared through `volume`; `efi` is then a label saying
// where the driver came from, not a path to open.
std::vector<ImageFiles> Board::VolumeImages(const VolumeContents& volume,
                                            const std::filesystem::path& source) const {
  std::vector<ImageFiles> images;
  for (const auto& driver : volume.drivers) {
    ImageFiles files;
    files.name = driver.name;
    files.efi = Str("%s, file %s", source.string().c_str(), driver.file.ToString().c_str());
    auto data = std::make_shared<ImageFiles::FromVolume>();
    data->efi = driver.pe32;
    if (driver.hasDepex)
      data->depex = driver.depex;
    // The build's linker map describes the build's image only: used when the volume holds that
    // very image (it names functions in reports and shows where an image halts).
    const ImageFiles built = Image(driver.name);
    std::ifstream in(built.efi, std::ios::binary);
    // The built file must match byte for byte. If it is missing or differs, `map` stays empty,
    // since its addresses would name the wrong functions.
    if (in && std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}) == driver.pe32)
      files.map = built.map;
    files.volume = std::move(data);
    images.push_back(std::move(files));
  }
  return images;
}

// Results come from the core's dispatcher, which gets all the images at once; Load below starts a
// single one and throws if that fails.
std::vector<ImageResult> Board::Boot(const std::vector<std::string>& names, bool inOrder) {
  std::vector<ImageFiles> images;
  images.reserve(names.size());
  for (const auto& name : names)
    images.push_back(Image(name));
  return core_->Dispatch(images, inOrder);
}

// Returns only for an image that started and reported success. Otherwise it throws with the state,
// a status where the image got far enough to have one, the report unless the image halted, and the
// console text so far.
ImageResult Board::Load(const std::string& name) {
  ImageResult result = core_->Start(Image(name));
  if (result.state != ImageResult::State::Started || result.status != status::Success) {
    std::string what = Str("%s did not start: %s", name.c_str(), StateName(result.state));
    if (result.state == ImageResult::State::Started || result.state == ImageResult::State::Failed)
      what += Str(" with %s", status::Name(result.status).c_str());
    if (!result.report.empty() && result.state != ImageResult::State::Halted)
      what += "\n" + result.report;
    what += "\n--- console ---\n" + Console();
    throw std::runtime_error(what);
  }
  return result;
}

void Board::ResetFaults() {
  for (const FaultSet& set : faults_)
    set.reset();
}

// The board holds one capture at a time, and a second request throws. The capture has to exist
// before the probes, which are built on it.
WaveCapture& Board::CaptureWaves(WaveSettings settings, WaveCapture::Sink sink,
                                 WaveCapture::Commit commit) {
  if (waves_)
    throw std::logic_error("board: a waveform capture is already running");
  waves_ = std::make_unique<WaveCapture>(clock_, settings, std::move(sink), std::move(commit));
  // A probe for each group asked for, handed to the model that drives those pins.
  auto probe = [this](WaveGroup group, auto& slot, auto& model) {
    // The slot's own type decides which probe is made, so one lambda serves every group. The
    // board's slot owns the probe and the model gets a plain pointer; a group not asked for leaves
    // its model untouched.
    if (waves_->Has(group)) {
      slot =
          std::make_unique<typename std::remove_reference_t<decltype(slot)>::element_type>(*waves_);
      model.SetWave(slot.get());
    }
  };
  probe(WaveGroup::I2c1, i2cWave_, i2c());
  probe(WaveGroup::Mmc1, sdWave_, mmchs());
  probe(WaveGroup::Uart3, uartWave_, uart());
  probe(WaveGroup::Lcd, lcdWave_, dss());
  probe(WaveGroup::Gpio, gpioWave_, gpio());
  return *waves_;
}

// Entries are grouped by part in the fixed order below, not by when they happened, and each is
// prefixed with its part's name. Banks and timers keep separate logs, hence the loops.
std::vector<std::string> Board::Problems() const {
  std::vector<std::string> all;
  const auto add = [&all](const std::string& part, const ProblemLog& log) {
    for (const std::string& problem : log.Problems())
      all.push_back(part + ": " + problem);
  };
  add("control module", model<ControlModule>());
  add("clock control", model<ClockControl>());
  add("wake-up clock control", model<ClockControl>().Wakeup());
  for (unsigned n = 1; n <= 6; ++n)
    add(Str("GPIO bank %u", n), model<GpioBanks>().Bank(n));
  for (unsigned n = 1; n <= GpTimers::Count; ++n)
    add(Str("GP timer %u", n), model<GpTimers>().Timer(n));
  add("I2C controller 1", model<I2cController>());
  add("MMCHS 1", model<Mmchs>());
  add("SD card", model<SdCard>());
  add("UART 3", model<Uart>());
  return all;
}

std::vector<std::string> Board::Notes() const {
  std::vector<std::string> all;
  for (const std::string& note : model<I2cController>().Notes())
    all.push_back("I2C controller 1: " + note);
  return all;
}

std::string Board::Console() const {
  return model<Uart>().Transcript();
}

} // namespace vb

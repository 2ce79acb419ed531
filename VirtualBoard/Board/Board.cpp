#include "Board.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "Base/Util.h"
#include "Engines/Arm/ArmEngine.h"
#include "Engines/Native/NativeEngine.h"
#include "Soc/ControlModule.h"
#include "Soc/Dss.h"
#include "Soc/GpTimer.h"
#include "Soc/GpioBanks.h"
#include "Soc/I2c.h"
#include "Soc/Mmchs.h"
#include "Soc/Pmic.h"
#include "Soc/SdCard.h"
#include "Soc/Uart.h"

namespace vb {

namespace {
// The deliverables, in the order the build declares them: "Gpio,TickTimer,...".
std::vector<std::string> Deliverables() {
  std::vector<std::string> names;
  std::string_view list = VB_DELIVERABLES;
  while (!list.empty()) {
    const size_t comma = std::min(list.find(','), list.size());
    names.emplace_back(list.substr(0, comma));
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return names;
}
} // namespace

Board::Board(BoardOptions options) : options_(std::move(options)) {
  bus_.SetClock(&clock_, AccessNs);
  core_ = std::make_unique<Core>(bus_, clock_);
  if (options_.engine == EngineKind::Arm) {
    std::unique_ptr<ArmEngine> arm = MakeArmEngine(bus_, *core_);
    arm_ = arm.get();
    engine_ = std::move(arm);
  } else {
    engine_ = MakeNativeEngine(bus_, *core_);
  }

  uart_ = std::make_unique<Uart>();
  bus_.Map("UART 3", Uart::Base, Uart::Size, *uart_);
  control_ = std::make_unique<ControlModule>();
  bus_.Map("control module", ControlModule::Base, ControlModule::Size, *control_);
  clocks_ = std::make_unique<ClockControl>();
  bus_.Map("clock control", ClockControl::Base, ClockControl::Size, *clocks_);
  // The console's line leaves the processor through its pads, and the UART runs on its module
  // clock.
  uart_->SetLinePath([this]() -> std::string {
    if (!clocks_->Uart3Clocked())
      return "UART 3's module clock is off (CM_L4PER_UART3_CLKCTRL)";
    if (!control_->ConsolePadsMuxed())
      return "the console pads are not in UART 3's mode";
    return "";
  });
  gpio_ = std::make_unique<GpioBanks>();
  gpio_->MapOn(bus_);
  // The timers drive their interrupt lines into the core's interrupt controller.
  timers_ = std::make_unique<GpTimers>(
      clock_, [this](unsigned line, bool level) { core_->SetInterruptLine(line, level); });
  timers_->MapOn(bus_);
  i2c_ = std::make_unique<I2cController>(clock_);
  i2c_->MapOn(bus_);
  pmic_ = std::make_unique<Pmic>();
  pmic_->SetTplSource([this] { return core_->Tpl(); });
  i2c_->Attach(*pmic_);
  card_ = std::make_unique<SdCard>();
  // The card runs on the PMIC's slot supply at 3.0 V through powered I/O cells; the PMIC's
  // card-detect bit follows the slot.
  card_->SetSupply([this] { return pmic_->SlotSupplyOn3V0() && control_->MmcIoCellsPowered(); });
  card_->SetPresenceListener([this](bool present) { pmic_->SetCardInserted(present); });
  mmchs_ = std::make_unique<Mmchs>(clock_, *card_);
  bus_.Map("MMCHS 1", Mmchs::Base, Mmchs::Size, *mmchs_);
  // The display scans its frame buffer out of the engine's memory; the core's page allocations
  // tell it how much frame buffer there is.
  dss_ = std::make_unique<Dss>(*gpio_, *pmic_, &clock_);
  dss_->MapOn(bus_);
  dss_->SetMemoryReader(
      [this](uint64_t address, std::span<uint8_t> out) { engine_->Read(address, out); });
  dss_->SetFrameBufferExtent([this](uint64_t address) -> uint64_t {
    constexpr uint64_t kPageBytes = 4096;
    for (const auto& [base, pages] : core_->Pages())
      if (address >= base && address - base < pages * kPageBytes)
        return base + pages * kPageBytes - address;
    return 0;
  });

  core_->SetConsoleSource([this] { return uart_->Transcript(); });
  core_->AttachEngine(*engine_);
}

Board::~Board() = default;

ImageFiles Board::Image(const std::string& name) const {
  ImageFiles files;
  if (name.find('/') != std::string::npos) {
    // An image of one's own, beside its map and dependency expression.
    const std::filesystem::path path(name);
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

std::vector<std::string> Board::BuiltImages() const {
  std::vector<std::string> names;
  for (const std::string& name : Deliverables()) {
    ImageFiles files = Image(name);
    if (std::filesystem::exists(options_.engine == EngineKind::Arm ? files.efi : files.hostLib))
      names.emplace_back(name);
  }
  return names;
}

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
    if (in && std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}) == driver.pe32)
      files.map = built.map;
    files.volume = std::move(data);
    images.push_back(std::move(files));
  }
  return images;
}

std::vector<ImageResult> Board::Boot(const std::vector<std::string>& names, bool inOrder) {
  std::vector<ImageFiles> images;
  images.reserve(names.size());
  for (const auto& name : names)
    images.push_back(Image(name));
  return core_->Dispatch(images, inOrder);
}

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
  core_->faults() = {};
  uart_->faults() = {};
  control_->faults() = {};
  for (unsigned t = 1; t <= GpTimers::Count; ++t)
    timers_->Timer(t).faults() = {};
  i2c_->faults() = {};
  pmic_->faults() = {};
  mmchs_->faults() = {};
  card_->faults() = {};
  dss_->faults() = {};
}

std::string Board::Console() const {
  return uart_->Transcript();
}

} // namespace vb

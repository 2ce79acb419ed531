// board boot: start the images and show what they left behind.
#include <iostream>

#include "Clients/TimerServices.h"
#include "Soc/I2c.h"
#include "Tool/Tool.h"

namespace vb::tool {
namespace {

int RunBoot(std::span<const std::string> args);

} // namespace

Command BootCommand() {
  return {
      "boot",
      "start the images, then show their entry statuses, the handle database and the console",
      {},
      "Starts the images on a fresh board, in the order their dependency expressions allow\n"
      "(images whose dependencies never hold are listed with what they wait for), and prints\n"
      "each image's entry status, the handles and protocols in the handle database and the\n"
      "console transcript. An image that halts ends the run with its assertion report and exit\n"
      "status 2.\n\n"
      "With --fv the images come from a firmware volume: every DXE driver file in it, named by\n"
      "its user-interface section, started by its dependency section. A malformed volume is\n"
      "refused with the reason and nothing is started.",
      RunBoot,
  };
}

namespace {

int RunBoot(std::span<const std::string> args) {
  const Command& command = *Registry::Find("boot");
  BootOptions boot;
  Options options(command);
  AddBootOptions(options, boot);
  bool showI2c = false;
  options.Text("--fv", "FILE",
               "start the DXE drivers of the firmware volume FILE instead of the built images "
               "(--images picks among them by name)",
               boot.volume);
  options.Flag("--i2c", "show the traffic on the first I2C bus, one transaction a line", showI2c);
  if (auto exit = options.Parse(args))
    return *exit;

  BoardOptions boardOptions;
  boardOptions.engine = boot.engine;
  Board board(boardOptions);
  std::vector<ImageResult> results;
  const int booted = BootImages(command, board, boot, std::cout, results);
  if (booted == kExitUsage && results.empty())
    return booted;
  std::cout << '\n';
  PrintHandles(board, std::cout, results);
  std::cout << '\n';
  // The firmware core takes the tick as soon as TickTimer has installed its protocol.
  for (const auto& result : results)
    if (booted != kExitHalted && result.name == "TickTimer" &&
        result.state == ImageResult::State::Started && result.status == status::Success)
      std::cout << "timer: " << TimerServices::TakeTick(board.core(), 100'000'000) << "\n\n";
  if (showI2c) {
    std::cout << "I2C:\n";
    for (const auto& line : board.i2c().DecodedTrace())
      std::cout << "  " << line << '\n';
    if (board.i2c().Transactions().empty())
      std::cout << "  (no transactions)\n";
    std::cout << '\n';
  }
  if (const int finished = FinishRun(command, board, boot, std::cout); finished != kExitOk)
    return finished;
  for (const auto& result : results) {
    if (result.state == ImageResult::State::Halted || result.state == ImageResult::State::Faulted) {
      std::cout << '\n' << result.name << " " << StateName(result.state) << ":\n" << result.report;
      if (!result.report.empty() && result.report.back() != '\n')
        std::cout << '\n';
    }
  }
  return booted;
}

} // namespace
} // namespace vb::tool

// board boot: start the images and show what they left behind.
#include <algorithm>
#include <iostream>

#include "Base/Util.h"
#include "Clients/TimerServices.h"
#include "Soc/I2c.h"
#include "Tool/Tool.h"

namespace vb::tool {
namespace {

// Declared ahead of its definition because BootCommand() stores its address in the command it
// returns.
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
      "refused with the reason and nothing is started. Exit status 4 when a model named a\n"
      "problem with what the images did (listed at the end).",
      RunBoot,
  };
}

namespace {

int RunBoot(std::span<const std::string> args) {
  // Find returns null for a name not in the list, so this string must match the one in
  // BootCommand(). The list is a function-local static, so the reference stays valid for the whole
  // run.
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
  // A value here is the exit status of a command that ends at its arguments, before a Run is made
  // from the options.
  if (auto exit = options.Parse(args))
    return *exit;

  Run run(command, boot);
  run.Start();
  // Without a run there are no results to print, but Finish still supplies the exit status.
  if (!run.Ran())
    return run.Finish();
  // One stopped image is enough: with states Started, Started, Faulted this is true, and the tick
  // below is skipped even if TickTimer itself started. The handles and the I2C traffic are still
  // printed.
  const bool halted = std::any_of(run.Results().begin(), run.Results().end(), [](const auto& r) {
    return r.state == ImageResult::State::Halted || r.state == ImageResult::State::Faulted;
  });
  Board& board = run.board();
  std::cout << '\n';
  PrintHandles(board, std::cout, run.Results());
  std::cout << '\n';
  // The firmware core takes the tick as soon as TickTimer has installed its protocol.
  for (const auto& result : run.Results())
    if (!halted && result.name == "TickTimer" && result.state == ImageResult::State::Started &&
        result.status == status::Success)
      run.Call("timer: the tick stopped the image", [&] {
        // The tick is taken inside run.Call because it can stop the image. The line below prints
        // only once TakeTick has returned.
        const std::string tick = TimerServices::TakeTick(board.core(), 100'000'000);
        std::cout << "timer: " << tick << "\n\n";
      });
  if (showI2c) {
    std::cout << "I2C:\n";
    for (const auto& line : board.i2c().DecodedTrace())
      std::cout << "  " << line << '\n';
    if (board.i2c().Transactions().empty())
      std::cout << "  (no transactions)\n";
    // The cast makes the argument match %llu whatever integer type SclHz returns.
    std::cout << Str(
        "I2C SCL: %llu Hz (from the 96 MHz functional clock, I2C_PSC, I2C_SCLL and I2C_SCLH)\n",
        static_cast<unsigned long long>(board.i2c().SclHz()));
    std::cout << '\n';
  }
  return run.Finish();
}

} // namespace
} // namespace vb::tool

// ./x realfw: our images in the reference UEFI firmware under qemu, checked.
#include <cstdio>
#include <cstring>
#include <iostream>

#include "RealFirmware.h"

// Runs the boots with the build's default options and turns the outcome into an exit status: 0
// when the run passed, 1 for a problem, a failed check or a wrong argument. A --work without a
// folder after it counts as wrong, so the usage text is printed and nothing boots; --help prints
// the same text to stdout and returns 0.
int main(int argc, char** argv) {
  realfw::Options options = realfw::BuildOptions();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--work") == 0 && i + 1 < argc) {
      options.work = argv[++i];
    } else {
      const bool help = std::strcmp(argv[i], "--help") == 0;
      std::fprintf(help ? stdout : stderr,
                   "usage: ./x realfw [--work DIR]\n"
                   "Boots the reference UEFI firmware under qemu three times side by side, runs\n"
                   "our images there and checks what its console shows; DIR (default %s)\n"
                   "keeps each boot's folder and serial log.\n",
                   options.work.c_str());
      return help ? 0 : 1;
    }
  }
  const realfw::Outcome outcome = realfw::Run(options);
  std::cout << realfw::Describe(outcome);
  if (outcome.problem.empty())
    std::cout << "realfw: serial logs in " << options.work.string() << "/*/serial.log\n";
  return outcome.Passed() ? 0 : 1;
}

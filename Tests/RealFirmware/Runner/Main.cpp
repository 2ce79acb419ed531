// ./x realfw: our images in the reference UEFI firmware under qemu, checked.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "RealFirmware.h"

int main(int argc, char** argv) {
  realfw::Options options;
  options.images = REALFW_IMAGE_DIR;
  options.application = REALFW_APPLICATION;
  options.volumeWithoutSmbus = REALFW_VOLUME_WITHOUT_SMBUS;
  options.work = REALFW_WORK_DIR;
  std::stringstream list(REALFW_DELIVERABLES);
  for (std::string name; std::getline(list, name, ',');)
    options.deliverables.push_back(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--work") == 0 && i + 1 < argc) {
      options.work = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--work DIR]\n"
                   "Boots the reference UEFI firmware under qemu twice, runs our images there and\n"
                   "checks what its console shows; DIR keeps each boot's folder and serial log.\n",
                   argv[0]);
      return 1;
    }
  }
  const realfw::Outcome outcome = realfw::Run(options);
  std::cout << realfw::Describe(outcome);
  if (outcome.problem.empty())
    std::cout << "realfw: serial logs in " << options.work.string() << "/*/serial.log\n";
  return outcome.Passed() ? 0 : 1;
}

// sim_firmware_service: the firmware-service stand-in as a program. It makes a test
// certificate in -dir, offers every file given as ID=VERSION=PATH after the options,
// prints "https BASE_URL" and "ca PATH" on its first two lines, and runs until its
// standard input ends or reads "quit".
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "common/flags.h"
#include "sim/firmware_service/firmware_service.h"

int main(int argc, char** argv) {
  common::FlagSet flags("sim_firmware_service");
  std::string dir;
  flags.String("dir", &dir, ".", "directory for the test certificate");
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args, std::cerr)) {
    case common::FlagSet::Outcome::kHelp: return 0;
    case common::FlagSet::Outcome::kError: return 2;
    default: break;
  }
  sim::firmware_service::FirmwareServiceSim service(dir);
  for (const std::string& offer : flags.Args()) {
    const auto a = offer.find('='), b = offer.find('=', a + 1);
    if (a == std::string::npos || b == std::string::npos) {
      std::cerr << "offer must be ID=VERSION=PATH: " << offer << "\n";
      return 2;
    }
    std::ifstream f(offer.substr(b + 1), std::ios::binary);
    std::stringstream bytes;
    bytes << f.rdbuf();
    service.Offer({offer.substr(0, a), offer.substr(a + 1, b - a - 1), "release", bytes.str(), std::nullopt});
  }
  if (auto started = service.Start(); !started) {
    std::cerr << started.error().Message() << "\n";
    return 1;
  }
  std::cout << "https " << service.BaseUrl() << "\nca " << service.CaFile() << std::endl;
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
  }
  return 0;
}

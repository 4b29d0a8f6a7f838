// sim_sysmgr: the system-manager stand-in as a program. It serves on -host:-port (7654
// by default), prints "tcp HOST:PORT" on its first line, appends every request to
// -record when given, and runs until its standard input ends or reads "quit".
// "reply CMD TEXT" on standard input sets the answer to an action.
#include <iostream>
#include <string>

#include "common/flags.h"
#include "sim/sysmgr/simsysmgr.h"

int main(int argc, char** argv) {
  common::FlagSet flags("sim_sysmgr");
  std::string host, record;
  long long port = 0;
  flags.String("host", &host, "127.0.0.1", "address to serve on");
  flags.Int("port", &port, 7654, "TCP port (0 picks one)");
  flags.String("record", &record, "", "file that receives every request as a JSON line");
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args, std::cerr)) {
    case common::FlagSet::Outcome::kHelp: return 0;
    case common::FlagSet::Outcome::kError: return 2;
    default: break;
  }
  if (port < 0 || port > 65535) {
    std::cerr << "bad -port\n";
    return 2;
  }
  sim::sysmgr::SystemManagerSim manager({host, static_cast<std::uint16_t>(port), record});
  if (auto started = manager.Start(); !started) {
    std::cerr << started.error().Message() << "\n";
    return 1;
  }
  std::cout << "tcp " << manager.address() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line.rfind("reply ", 0) == 0) {
      // The action's name may hold blanks ("update software"): the reply is the last word.
      const auto space = line.rfind(' ');
      if (space > 6) manager.SetReply(line.substr(6, space - 6), line.substr(space + 1));
    }
  }
  return 0;
}

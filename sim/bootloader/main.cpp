// sim_bootloader: the bootloader stand-in as a program. It serves the virtual files of
// -dir over TFTP and prints "udp HOST:PORT" on its first line, then runs until its
// standard input ends or reads "quit". Faults: none, no-answer, wrong-peer, short-file,
// repeat-blocks, lose-last-ack; "fault NAME" on standard input changes it while running
// and is said back on standard output once it holds.
#include <iostream>
#include <string>

#include "common/flags.h"
#include "sim/bootloader/simboot.h"

namespace {

bool ParseFault(const std::string& name, sim::bootloader::Fault& out) {
  using sim::bootloader::Fault;
  if (name == "none") out = Fault::kNone;
  else if (name == "no-answer") out = Fault::kNoAnswer;
  else if (name == "wrong-peer") out = Fault::kWrongPeer;
  else if (name == "short-file") out = Fault::kShortFile;
  else if (name == "repeat-blocks") out = Fault::kRepeatBlocks;
  else if (name == "lose-last-ack") out = Fault::kLoseLastAck;
  else return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  common::FlagSet flags("sim_bootloader");
  std::string dir, host, fault_name;
  long long port = 0;
  flags.String("dir", &dir, ".", "directory holding the virtual files");
  flags.String("host", &host, "127.0.0.1", "address to serve on");
  flags.Int("port", &port, 0, "UDP port (0 picks one)");
  flags.String("fault", &fault_name, "none",
               "none, no-answer, wrong-peer, short-file, repeat-blocks or lose-last-ack");
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args, std::cerr)) {
    case common::FlagSet::Outcome::kHelp: return 0;
    case common::FlagSet::Outcome::kError: return 2;
    default: break;
  }
  sim::bootloader::Fault fault;
  if (port < 0 || port > 65535 || !ParseFault(fault_name, fault)) {
    std::cerr << "bad -port or -fault\n";
    return 2;
  }
  sim::bootloader::Options opts;
  opts.dir = dir;
  opts.host = host;
  opts.port = static_cast<std::uint16_t>(port);
  sim::bootloader::BootloaderSim boot(opts);
  boot.SetFault(fault);
  if (auto started = boot.Start(); !started) {
    std::cerr << started.error().Message() << "\n";
    return 1;
  }
  std::cout << "udp " << boot.address() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line.rfind("fault ", 0) == 0 && ParseFault(line.substr(6), fault)) {
      boot.SetFault(fault);
      // Said back once it holds, so that a driver knows when the next request meets it.
      std::cout << line << std::endl;
    } else if (!line.empty()) {
      std::cerr << "unknown command: " << line << "\n";
    }
  }
  return 0;
}

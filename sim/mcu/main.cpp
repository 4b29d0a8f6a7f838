// sim_mcu: the simulated firmware as a program. It prints where it listens on its
// first line ("pty /dev/pts/N" or "udp PORT"), then takes fault-injection commands on
// standard input, one per line:
//   drop-rx N, corrupt-rx N, drop-tx N, corrupt-tx N, silent on|off,
//   shutdown [reason], starting, jump TICKS, quit
// With -record, every accepted command is appended to that file, decoded, one a line.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "common/flags.h"
#include "sim/mcu/simmcu.h"

int main(int argc, char** argv) {
  common::FlagSet flags("sim_mcu");
  std::string transport, record;
  long long port = 0, offset = 0, baud = 250000;
  double freq = 16000000., drift = 0., stats = 5.;
  flags.String("transport", &transport, "pty", "pty or udp");
  flags.Int("port", &port, 0, "UDP port on 127.0.0.1 (0 picks one)");
  flags.Float64("freq", &freq, 16000000., "clock frequency in Hz");
  flags.Float64("drift-ppm", &drift, 0., "clock drift in parts per million");
  flags.Int("offset", &offset, 0, "clock value at start");
  flags.Int("baud", &baud, 250000, "SERIAL_BAUD reported in the dictionary");
  flags.Float64("stats-interval", &stats, 5., "seconds between stats reports (0: none)");
  flags.String("record", &record, "", "file that receives every accepted command");
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args, std::cerr)) {
    case common::FlagSet::Outcome::kHelp: return 0;
    case common::FlagSet::Outcome::kError: return 2;
    default: break;
  }
  sim::mcu::Options opts;
  opts.freq = freq;
  opts.drift_ppm = drift;
  opts.offset = static_cast<std::uint64_t>(offset);
  opts.serial_baud = static_cast<int>(baud);
  opts.stats_interval = stats;
  auto mcu = sim::mcu::SimMcu::Create(opts);
  if (!mcu) {
    std::cerr << mcu.error().Message() << "\n";
    return 1;
  }
  if (transport == "udp") {
    auto p = (*mcu)->OpenUdp(static_cast<int>(port));
    if (!p) {
      std::cerr << p.error().Message() << "\n";
      return 1;
    }
    std::cout << "udp " << *p << std::endl;
  } else if (transport == "pty") {
    auto path = (*mcu)->OpenPty();
    if (!path) {
      std::cerr << path.error().Message() << "\n";
      return 1;
    }
    std::cout << "pty " << *path << std::endl;
  } else {
    std::cerr << "unknown transport " << transport << "\n";
    return 2;
  }
  (*mcu)->Start();

  std::ofstream rec;
  if (!record.empty()) rec.open(record, std::ios::app);
  size_t written = 0;
  auto flush_record = [&] {
    if (!rec.is_open()) return;
    const auto got = (*mcu)->Received();
    for (; written < got.size(); written++) rec << got[written] << "\n";
    rec.flush();
  };
  std::thread recorder;
  std::atomic<bool> done{false};
  if (rec.is_open()) {
    recorder = std::thread([&] {
      while (!done) {
        flush_record();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd;
    std::getline(in >> std::ws, arg);
    const int n = arg.empty() ? 1 : std::atoi(arg.c_str());
    if (cmd == "drop-rx") {
      (*mcu)->DropReceived(n);
    } else if (cmd == "corrupt-rx") {
      (*mcu)->CorruptReceived(n);
    } else if (cmd == "drop-tx") {
      (*mcu)->DropSent(n);
    } else if (cmd == "corrupt-tx") {
      (*mcu)->CorruptSent(n);
    } else if (cmd == "silent") {
      (*mcu)->SetSilent(arg != "off");
    } else if (cmd == "shutdown") {
      (*mcu)->SendShutdown(arg.empty() ? "Simulated shutdown" : arg);
    } else if (cmd == "starting") {
      (*mcu)->SendStarting();
    } else if (cmd == "jump") {
      (*mcu)->JumpClock(std::atoll(arg.c_str()));
    } else if (cmd == "quit") {
      break;
    } else if (!cmd.empty()) {
      std::cerr << "unknown command " << cmd << "\n";
    }
  }
  done = true;
  if (recorder.joinable()) recorder.join();
  flush_record();
  (*mcu)->Stop();
  return 0;
}

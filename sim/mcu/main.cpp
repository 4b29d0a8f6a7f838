// sim_mcu: the simulated firmware as a program. It prints where it listens on its
// first line ("pty /dev/pts/N" or "udp PORT"), then takes control commands on
// standard input, one per line (README.md lists them):
//   drop-rx N, corrupt-rx N, drop-tx N, corrupt-tx N, silent on|off,
//   shutdown [reason], starting, jump TICKS, endstop PIN LEVEL,
//   endstop PIN stepper OID <=|>= POS, adc PIN VALUE, query ..., quit
// Only the answers of "query" lines are printed (on standard output); errors go to
// standard error. With -control PATH the same commands are also served on a Unix
// stream socket at PATH, where every line gets one answer line.
// With -record, every accepted command is appended to that file, decoded, one a line.
// The program ends when the process that started it has gone (it was handed to another
// parent): a test killed at its time-out must leave no board behind, and a board with a
// control socket does not end at the end of its input.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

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
  std::string control_path, adc_values;
  long long move_count = 1024;
  flags.String("transport", &transport, "pty", "pty or udp");
  flags.Int("port", &port, 0, "UDP port on 127.0.0.1 (0 picks one)");
  flags.Float64("freq", &freq, 16000000., "clock frequency in Hz");
  flags.Float64("drift-ppm", &drift, 0., "clock drift in parts per million");
  flags.Int("offset", &offset, 0, "clock value at start");
  flags.Int("baud", &baud, 250000, "SERIAL_BAUD reported in the dictionary");
  flags.Float64("stats-interval", &stats, 5., "seconds between stats reports (0: none)");
  flags.String("record", &record, "", "file that receives every accepted command");
  flags.String("control", &control_path, "", "Unix socket path that serves the control commands");
  flags.String("adc", &adc_values, "", "initial analog readings, as PIN=VALUE[,PIN=VALUE...]");
  flags.Int("move-count", &move_count, 1024, "move_count reported once configured");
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
  opts.move_count = static_cast<int>(move_count);
  auto mcu = sim::mcu::SimMcu::Create(opts);
  if (!mcu) {
    std::cerr << mcu.error().Message() << "\n";
    return 1;
  }
  // A reader that went away must not kill the board.
  signal(SIGPIPE, SIG_IGN);
  {
    std::istringstream in(adc_values);
    for (std::string item; std::getline(in, item, ',');) {
      const auto eq = item.find('=');
      const std::string reply =
          eq == std::string::npos ? "error: bad -adc item " + item
                                  : (*mcu)->Control("adc " + item.substr(0, eq) + " " + item.substr(eq + 1));
      if (reply != "ok") {
        std::cerr << reply << "\n";
        return 2;
      }
    }
  }
  // The control socket listens before the first line announces the board, so a client
  // may connect as soon as it has read that line; one thread accepts (started below),
  // one thread per client answers its lines.
  std::atomic<bool> quit{false};
  int listen_fd = -1;
  std::mutex clients_mu;
  std::vector<std::thread> clients;
  std::vector<int> client_fds;
  std::thread acceptor;
  if (!control_path.empty()) {
    listen_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    if (control_path.size() >= sizeof(sa.sun_path)) {
      std::cerr << "control path too long\n";
      return 2;
    }
    std::memcpy(sa.sun_path, control_path.c_str(), control_path.size() + 1);
    unlink(control_path.c_str());
    if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) < 0 ||
        listen(listen_fd, 8) < 0) {
      std::cerr << "control socket " << control_path << ": " << std::strerror(errno) << "\n";
      return 1;
    }
  }
  auto serve_control = [&] {
    acceptor = std::thread([&] {
      for (;;) {
        const int fd = accept(listen_fd, nullptr, nullptr);
        if (fd < 0) return;  // the listening socket was shut down
        std::lock_guard<std::mutex> lk(clients_mu);
        client_fds.push_back(fd);
        clients.emplace_back([&, fd] {
          std::string buf;
          char chunk[512];
          for (;;) {
            const ssize_t n = read(fd, chunk, sizeof(chunk));
            if (n <= 0) break;
            buf.append(chunk, static_cast<size_t>(n));
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
              const std::string line = buf.substr(0, nl);
              buf.erase(0, nl + 1);
              if (line == "quit") {
                // Answer first: the main thread closes the connections once it sees this.
                (void)!write(fd, "ok\n", 3);
                quit = true;
                continue;
              }
              const std::string reply = (*mcu)->Control(line) + "\n";
              (void)!write(fd, reply.data(), reply.size());
            }
          }
        });
      }
    });
  };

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
  if (listen_fd >= 0) serve_control();

  std::ofstream rec;
  if (!record.empty()) rec.open(record, std::ios::app);
  // Every 20 ms: what came since the last flush. A copy of the whole history each time
  // held the board's lock for longer the longer it ran, until, an hour into a print, the
  // board's loop stalled past a homing's time-out.
  auto flush_record = [&] {
    if (!rec.is_open()) return;
    for (const std::string& line : (*mcu)->TakeReceived()) rec << line << "\n";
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

  const pid_t parent = getppid();
  std::thread parent_watch([&] {
    while (!quit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (getppid() != parent) quit = true;
    }
  });

  // Standard input, polled so that a "quit" on the control socket or the parent's end
  // ends the loop too.
  std::string pending;
  bool stdin_open = true;
  while (!quit) {
    struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
    if (!stdin_open) pfd.fd = -1;
    if (poll(&pfd, 1, 100) <= 0) continue;
    char chunk[512];
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof(chunk));
    if (n <= 0) {
      // End of input ends the program unless a control socket keeps it going.
      if (listen_fd < 0) break;
      stdin_open = false;
      continue;
    }
    pending.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while (!quit && (nl = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line == "quit") {
        quit = true;
        break;
      }
      const std::string reply = (*mcu)->Control(line);
      if (reply.rfind("error", 0) == 0) {
        std::cerr << reply << "\n";
      } else if (line.rfind("query", 0) == 0) {
        std::cout << reply << std::endl;
      }
    }
  }
  quit = true;
  parent_watch.join();
  if (listen_fd >= 0) {
    shutdown(listen_fd, SHUT_RDWR);
    acceptor.join();
    close(listen_fd);
    unlink(control_path.c_str());
    // Wake the clients still connected, then wait for them.
    for (int fd : client_fds) shutdown(fd, SHUT_RDWR);
    for (auto& t : clients) t.join();
    for (int fd : client_fds) close(fd);
  }
  done = true;
  if (recorder.joinable()) recorder.join();
  flush_record();
  (*mcu)->Stop();
  return 0;
}

// The slicer link under outside input, against the real server: thousands of command
// datagrams, random ones and the known bad cases (names longer than their fields,
// traversal in names, profile exports as large as a datagram). The server's resident
// memory after the run must stay within a few MB of what it was after a short warm-up;
// the benchmark fails (an error, so the test command's bench set fails) when it grows
// more. The warm-up is short on purpose: what the allocator kept for good after bursts of
// large transient work piled up within the first few hundred datagrams, and a long
// warm-up would hide it.
//
// The figures are the anonymous resident memory (heap, stacks, what the allocator
// keeps): pages of the program's files come and go with the machine's memory pressure,
// so they are left out, which keeps the check steady on a loaded machine.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "common/format.h"
#include "tests/e2e/slicer_link/link_world.h"
#include "tests/e2e/slicer_link/slicer_client.h"
#include "tests/e2e/support/bench_iterations.h"
#include "tests/e2e/support/process.h"

namespace {

using namespace e2e::slicer;
using namespace std::chrono_literals;

constexpr char kHost[] = "127.0.0.1";
constexpr std::size_t kMaxDatagram = 4096;
constexpr std::uint16_t kStatus = 12;
// Growth allowed between the warm-up and the end of the run: the few MB of caches and
// pools settling. What the allocator kept for good grew by 4.7 to 6.5 MB in the test
// command's run, by about 10 MB in the run by hand.
constexpr double kAllowedGrowthMb = 4;

Bytes Le(std::uint64_t v, int width) {
  Bytes b;
  for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}
void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }
Bytes Field(const std::string& text, std::size_t size) {
  Bytes b(size, 0);
  std::copy_n(text.begin(), std::min(size, text.size()), b.begin());
  return b;
}

// The server of this world: the child of this process started with "--server". Read
// once after the start; the directory walk tolerates processes that end while it runs.
std::optional<pid_t> ServerPid() {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = e2e::ReadFile("/proc/" + pid + "/stat");
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) continue;
    std::istringstream fields(stat.substr(paren + 2));
    std::string state;
    long ppid = 0;
    if (!(fields >> state >> ppid) || ppid != ::getpid()) continue;
    const std::string cmdline = e2e::ReadFile("/proc/" + pid + "/cmdline");
    if (cmdline.find(std::string("\0--server", 9)) != std::string::npos) return static_cast<pid_t>(std::stol(pid));
  }
  return std::nullopt;
}

// The anonymous resident memory of `pid` in MB; nothing when the process is gone.
std::optional<double> AnonResidentMb(pid_t pid) {
  const auto kib = e2e::StatusField(pid, "RssAnon");
  if (!kib) return std::nullopt;
  return *kib / 1024.0;
}

// The datagrams of a run, made from a fixed seed.
class Datagrams {
 public:
  explicit Datagrams(std::uint32_t seed) : rng_(seed) {}

  // A quarter each of bad names and huge profile exports; the rest random commands.
  Bytes Next() {
    switch (Pick(4)) {
      case 0:
        return BadNamed();
      case 1:
        return HugeExport();
      default:
        return Random();
    }
  }

 private:
  // A random command (a named one or not), header and payload; one in eight has a
  // random length field.
  Bytes Random() {
    static constexpr std::uint16_t kCodes[] = {1,  2,  3,  4,  5,  6,  7,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
                                               19, 20, 21, 22, 23, 24, 25, 26, 32, 33, 34, 35, 37, 38, 0,  8,  30, 99};
    const std::uint16_t code = kCodes[Pick(std::size(kCodes))];
    const std::size_t size = Pick(4) == 0 ? Pick(kMaxDatagram - 8) : Pick(128);
    Bytes payload(size);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng_());
    Bytes p = Packet(code, payload, static_cast<std::uint16_t>(Pick(3)), static_cast<std::uint16_t>(1 + Pick(2)));
    if (Pick(8) == 0) p[6] = static_cast<std::uint8_t>(rng_()), p[7] = static_cast<std::uint8_t>(rng_());
    return p;
  }

  // A name as long as its field or longer, or one that climbs out of its folder.
  std::string BadName() {
    static constexpr const char* kTraversal[] = {"../../../../etc/passwd", "..", "a/../../b", "/etc/shadow",
                                                 "..\\..\\x", "name\x01with\x7f"};
    if (Pick(2) == 0) return kTraversal[Pick(std::size(kTraversal))];
    return std::string(20 + Pick(200), static_cast<char>('a' + Pick(26)));
  }
  Bytes RandomGuid() {
    Bytes g(16);
    for (auto& b : g) b = static_cast<std::uint8_t>(rng_());
    return g;
  }

  // The printer renamed; a task, a list or a material profile renamed; a task inserted
  // into the active list or into a list of its own; each under a bad name.
  Bytes BadNamed() {
    switch (Pick(4)) {
      case 0:
        return Packet(13, Field(BadName(), 20 + Pick(64)));
      case 1: {
        Bytes b = RandomGuid();
        Append(b, Field(BadName(), 40));
        return Packet(std::array<std::uint16_t, 3>{21, 22, 37}[Pick(3)], b);
      }
      default: {
        const bool into_list = Pick(2) == 0;
        Bytes b(16, 0);
        Append(b, RandomGuid());
        Append(b, Field(BadName(), 32));
        Append(b, Le(Pick(3), 2));
        Append(b, Le(rng_(), 4));
        Append(b, Le(1, 2));
        Append(b, Le(0, 2));
        if (!into_list) return Packet(6, b);
        Append(b, RandomGuid());
        return Packet(24, b);
      }
    }
  }

  // A profile export as large as a datagram: the file header, then as many small
  // profiles (a name and a nozzle temperature each) as fit.
  Bytes HugeExport() {
    Bytes file;
    Append(file, Le(0xC262262C, 4));
    Append(file, Le(2, 4));
    Append(file, Le(1700000000, 4));
    Append(file, Le(0, 4));
    Append(file, Le(0, 2));
    while (file.size() < kMaxDatagram - 8 - 64) {
      const std::string name = "flood " + std::to_string(rng_() % 100000);
      Bytes body;
      Append(body, Le(1016, 2));
      Append(body, Le(name.size(), 2));
      body.insert(body.end(), name.begin(), name.end());
      Append(body, Le(1030, 2));
      Append(body, Le(2, 2));
      Append(body, Le(200 + Pick(50), 2));
      Append(file, Le(1029, 2));
      Append(file, Le(body.size(), 2));
      Append(file, body);
    }
    return Packet(33, file);
  }

  std::size_t Pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  std::mt19937 rng_;
};

// Sends `d`, then a status request tagged with `tag` in its protocol field, which the
// reply carries back; true once that reply came, so `d` has been handled (the link
// handles one datagram at a time, in order). A lost probe is sent again.
bool SendHandled(Socket& s, const Bytes& d, std::uint16_t tag) {
  if (!s.SendTo(kHost, kCommandPort, d)) return false;
  const Bytes probe = Packet(kStatus, {}, 0, tag);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!s.SendTo(kHost, kCommandPort, probe)) return false;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      const auto r = s.Receive(1s);
      if (r && r->size() >= 4 && U16(*r, 0) == tag && U16(*r, 2) == kStatus) return true;
    }
  }
  return false;
}

// Stops the board, its boot loader and the server on every way out.
struct StopsPrinter {
  e2e::ReadyPrinter& printer;
  ~StopsPrinter() {
    printer.board.reset();
    if (printer.bootloader) printer.bootloader->Stop();
    e2e::ResetWorld();
  }
};

void BM_BadDatagramsLeaveTheServersMemory(benchmark::State& state) {
  std::string why;
  if (!EnterLinkWorld(&why)) return state.SkipWithError(("no private world: " + why).c_str());
  auto printer = StartLinkPrinter();
  if (!printer) return state.SkipWithError(printer.error().Message().c_str());
  const StopsPrinter stops{*printer};
  const std::optional<pid_t> server = ServerPid();
  if (!server) return state.SkipWithError("the server's process was not found");
  Socket s;
  if (!s.ok()) return state.SkipWithError("no UDP socket");
  const int warm_up = 50, run = static_cast<int>(state.range(0));
  Datagrams gen(20240611);
  std::uint16_t tag = 1000;
  const auto send = [&](int n) {
    for (int i = 0; i < n; ++i) {
      if (!SendHandled(s, gen.Next(), ++tag)) return false;
    }
    return true;
  };
  double warm = 0, end = 0, seconds = 0;
  for (auto _ : state) {
    if (!send(warm_up)) return state.SkipWithError("the link stopped answering during the warm-up");
    const std::optional<double> after_warm_up = AnonResidentMb(*server);
    if (!after_warm_up) return state.SkipWithError("the server ended during the warm-up");
    const auto began = std::chrono::steady_clock::now();
    if (!send(run)) return state.SkipWithError("the link stopped answering");
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const std::optional<double> after_run = AnonResidentMb(*server);
    if (!after_run) return state.SkipWithError("the server ended during the run");
    warm = *after_warm_up, end = *after_run;
  }
  state.counters["datagrams"] = warm_up + run;
  state.counters["datagrams_per_s"] = run / seconds;
  state.counters["rss_anon_warm_mb"] = warm;
  state.counters["rss_anon_end_mb"] = end;
  state.counters["growth_mb"] = end - warm;
  if (end - warm > kAllowedGrowthMb) {
    state.SkipWithError(common::Sprintf("the server's resident memory grew by %.1f MB after the warm-up (%.1f MB allowed)",
                                        end - warm, kAllowedGrowthMb)
                            .c_str());
  }
}

// 3 258 datagrams in all by hand; the test command's run sends 600, which still shows
// the growth and takes about half a minute.
BENCHMARK(BM_BadDatagramsLeaveTheServersMemory)
    ->Arg(e2e::BenchSmoke() ? 550 : 3208)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

// What the server's first stack trace costs in resident memory, on the real server in a
// private world without its motion host. There a preheat command from the slicer link
// starts the preheat procedure, which fails, and the procedure runner logs the failure
// with the stack trace of its task: the path by which a printer that lost its motion
// host logs its first trace. The resident memory is read before the first trace and
// once the log shows it; the benchmark fails (an error, so the test command's bench set
// fails) when the step is 10 MB or more. The step includes the first run of a procedure
// (its task, its module calls), about 5 MB with no trace at all. That later traces keep
// no memory is the end-to-end test's (trace_memory_test.cpp).
//
// The figures are the whole resident set and its two parts: anonymous memory (heap,
// what a symbolizer keeps in tables) and pages of files (the program's debug sections
// while a symbolizer has them mapped). On the board both come out of the memory that the
// touchscreen and the motion host share with the server.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/format.h"
#include "tests/e2e/server/world.h"
#include "tests/e2e/support/process.h"
#include "tests/e2e/slicer_link/slicer_client.h"

namespace {

using namespace std::chrono_literals;
namespace slicer = e2e::slicer;

constexpr double kAllowedStepMb = 10;
constexpr std::uint16_t kManagePreheat = 26;
constexpr char kTraceLine[] = "Stack Trace:\n";

struct Resident {
  double total_mb = 0, anon_mb = 0, file_mb = 0;
};

// The resident memory of `pid`; nothing when the process is gone.
std::optional<Resident> ResidentOf(pid_t pid) {
  const auto total = e2e::StatusField(pid, "VmRSS"), anon = e2e::StatusField(pid, "RssAnon"),
             file = e2e::StatusField(pid, "RssFile");
  if (!total || !anon || !file) return std::nullopt;
  return Resident{*total / 1024.0, *anon / 1024.0, *file / 1024.0};
}

std::size_t TracesLogged() {
  const std::string log = e2e::ReadFile(e2e::kServerLog);
  std::size_t n = 0;
  for (auto at = log.find(kTraceLine); at != std::string::npos; at = log.find(kTraceLine, at + 1)) ++n;
  return n;
}

// Sends preheat commands, each once the previous one was answered, until the log shows
// a stack trace; false when none came. A preheat is a toggle, so the commands switch it
// on and off in turn; every start of the procedure fails here.
bool LogFirstTrace() {
  slicer::Socket s;
  if (!s.ok()) return false;
  std::uint16_t on = 1;
  for (int command = 0; command < 6; ++command, on ^= 1) {
    if (!s.SendTo("127.0.0.1", slicer::kCommandPort, slicer::Packet(kManagePreheat, {}, on))) return false;
    bool answered = false;
    for (const auto until = std::chrono::steady_clock::now() + 60s; !answered && std::chrono::steady_clock::now() < until;) {
      const auto reply = s.Receive(1s);
      answered = reply && slicer::U16(*reply, 2) == kManagePreheat;
    }
    if (!answered) return false;
    // The runner logs the failure on the procedure's own task, after the reply.
    if (e2e::WaitFor([] { return TracesLogged() > 0; }, 10s)) return true;
  }
  return false;
}

void BM_TheFirstStackTraceLeavesTheServersMemory(benchmark::State& state) {
  std::string why;
  if (!e2e::EnterPrivateWorld(&why)) return state.SkipWithError(("no private world: " + why).c_str());
  e2e::ResetWorld();
  struct Resets {
    ~Resets() { e2e::ResetWorld(); }
  } resets;
  const pid_t server = e2e::Spawn({e2e::VarnodPath(), "--server", "-skip-mechanic-init"});
  if (server <= 0) return state.SkipWithError("the server did not start");
  if (!e2e::LogShows("Happy printing! 🦊\n", 90)) return state.SkipWithError("the server did not log its start");
  // Every module is up; the link answers a status request once it serves.
  if (!slicer::Command("127.0.0.1", slicer::Packet(12))) return state.SkipWithError("the slicer link does not answer");
  if (TracesLogged() != 0) return state.SkipWithError("the server logged a stack trace before the benchmark's");

  Resident before, first;
  for (auto _ : state) {
    const auto at_start = ResidentOf(server);
    if (!at_start) return state.SkipWithError("the server ended before the first trace");
    if (!LogFirstTrace()) return state.SkipWithError(("no stack trace logged:\n" + e2e::LogTail(e2e::kServerLog)).c_str());
    const auto after_first = ResidentOf(server);
    if (!after_first) return state.SkipWithError("the server ended at its first trace");
    before = *at_start, first = *after_first;
  }
  const double step = first.total_mb - before.total_mb;
  state.counters["rss_before_mb"] = before.total_mb;
  state.counters["rss_first_trace_mb"] = first.total_mb;
  state.counters["step_mb"] = step;
  state.counters["step_anon_mb"] = first.anon_mb - before.anon_mb;
  state.counters["step_file_mb"] = first.file_mb - before.file_mb;
  if (step >= kAllowedStepMb) {
    state.SkipWithError(common::Sprintf("the first stack trace took the server from %.1f to %.1f MB resident "
                                        "(%.1f MB anonymous, %.1f MB of files; under %.0f MB allowed)",
                                        before.total_mb, first.total_mb, first.anon_mb - before.anon_mb,
                                        first.file_mb - before.file_mb, kAllowedStepMb)
                            .c_str());
  }
}

BENCHMARK(BM_TheFirstStackTraceLeavesTheServersMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// Short extruding G1 segments sent to the real zelto as gcode/script batches over its
// API socket, each request waiting for its reply, with the board's commands going to
// a file so that motion time does not bound the rate.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/support/zelto_client.h"
#include "tests/e2e/toolhead_harness/harness.h"
#include "tests/e2e/zelto_print/bench_common.h"

namespace {

using namespace std::chrono_literals;
using zelto::value::Map;

void BM_ApiScriptBatches(benchmark::State& state) {
  const std::string dir = e2e::MakeTempDir();
  std::ofstream(dir + "/printer.cfg") << e2e::BenchConfig() << "\n[force_move]\nenable_force_move: True\n";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(ZELTO_PATH, ZELTO_PATH, (dir + "/printer.cfg").c_str(), "-a", (dir + "/api.sock").c_str(), "-I",
            (dir + "/printer").c_str(), "-o", "/dev/null", "-d", MCU_DICTIONARY_FILE, "-l", (dir + "/zelto.log").c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::unique_ptr<e2e::Client> client;
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(dir + "/api.sock")) {
      client = std::make_unique<e2e::Client>(dir + "/api.sock");
      if (client->connected()) {
        auto info = client->Call("info");
        const auto* r = info.Find("result");
        if (r != nullptr && r->Find("state") != nullptr && *r->Find("state") == zelto::value::Value("ready")) break;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  if (!client || !client->connected()) {
    state.SkipWithError("zelto did not start");
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    e2e::RemoveDir(dir);
    return;
  }
  auto script = [&](const std::string& text) {
    auto reply = client->Call("gcode/script", Map{{"script", text}});
    if (reply.Find("result") == nullptr) state.SkipWithError(e2e::ErrorMessage(reply).c_str());
  };
  // No endstops without a board: the position is set instead of homed.
  script("SET_KINEMATIC_POSITION X=150 Y=110 Z=5\nG90\nM83\nG1 Z0.3 F600");
  const int chunk = static_cast<int>(state.range(0));
  long first = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string text = e2e::Segments(first, chunk);
    first += chunk;
    state.ResumeTiming();
    script(text);
  }
  state.SetItemsProcessed(state.iterations() * chunk);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  e2e::RemoveDir(dir);
}
BENCHMARK(BM_ApiScriptBatches)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Short extruding G1 moves streamed to the real zelto as the printer server streams a
// print: "gcode/batch" requests of 300 moves, each move with its job line number, each
// request waiting for its reply, the board's commands going to a file so that motion
// time does not bound the rate. Beside it, in the same run, the same moves as G-code
// lines through "gcode/script". Requests are encoded before the clock runs.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "motionhost/internal/value/value.h"
#include "motionhost/internal/webhooks/testing/api_client.h"
#include "motionhost/internal/webhooks/wire.h"
#include "motionhost/internal/zelto/testing/sample_printer.h"

namespace {

using zelto::value::List;
using zelto::value::Map;
using zelto::value::Value;
using zelto::webhooks::testing::ApiClient;

constexpr int kBatchMoves = 300;

class Printer {
 public:
  Printer() {
    char tmpl[] = "/tmp/batch_bench_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // No endstops without a board: positions are forced instead of homed.
    std::ofstream(dir_ + "/printer.cfg") << zelto::testing::SamplePrinterConfig(
        SAMPLE_CONFIG, "\n[force_move]\nenable_force_move: True\n");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(ZELTO_PATH, ZELTO_PATH, (dir_ + "/printer.cfg").c_str(), "-a", (dir_ + "/api.sock").c_str(), "-I",
              (dir_ + "/printer").c_str(), "-o", "/dev/null", "-d", MCU_DICTIONARY_FILE, "-l",
              (dir_ + "/zelto.log").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    client_ = std::make_unique<ApiClient>(dir_ + "/api.sock");
    if (!client_->connected() || !client_->WaitForState("ready")) client_.reset();
  }
  ~Printer() {
    client_.reset();
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  ApiClient* client() { return client_.get(); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::unique_ptr<ApiClient> client_;
};

std::string Request(const std::string& method, Map params) {
  static int id = 100;
  return *zelto::webhooks::EncodeJson(Value(Map{{"id", ++id}, {"method", method}, {"params", Value(std::move(params))}}));
}

// Runs `make(first)` requests, each of kBatchMoves moves continuing the circle.
template <typename Make>
void Stream(benchmark::State& state, Make make) {
  Printer printer;
  ApiClient* client = printer.client();
  if (client == nullptr) {
    state.SkipWithError("zelto did not start");
    return;
  }
  const auto [x0, y0] = zelto::testing::CirclePoint(0);
  char setup[160];
  std::snprintf(setup, sizeof setup, "SET_KINEMATIC_POSITION X=%.3f Y=%.3f Z=5\nG90\nM83\nG1 Z0.3 F600", x0, y0);
  client->Call(Request("gcode/script", Map{{"script", setup}}));
  long first = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string request = make(first);
    first += kBatchMoves;
    state.ResumeTiming();
    const std::string reply = client->Call(request);
    if (reply.find("\"result\"") == std::string::npos) {
      state.SkipWithError(("request failed: " + reply).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatchMoves);
}

void BM_BatchMoves(benchmark::State& state) {
  Stream(state, [](long first) {
    List commands;
    for (long i = first + 1; i <= first + kBatchMoves; ++i) {
      const auto [x, y] = zelto::testing::CirclePoint(i);
      commands.push_back(Map{{"command", "G1"},
                             {"params", Map{{"X", x}, {"Y", y}, {"E", 0.01}, {"F", 6000}, {"line_number", i}}}});
    }
    return Request("gcode/batch", Map{{"commands", Value(std::move(commands))}});
  });
}
BENCHMARK(BM_BatchMoves)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick: the same moves as lines of one script.
void BM_ScriptLines(benchmark::State& state) {
  Stream(state, [](long first) {
    std::string script;
    char line[96];
    for (long i = first + 1; i <= first + kBatchMoves; ++i) {
      const auto [x, y] = zelto::testing::CirclePoint(i);
      std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f E0.0100 F6000\n", x, y);
      script += line;
    }
    return Request("gcode/script", Map{{"script", script}});
  });
}
BENCHMARK(BM_ScriptLines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

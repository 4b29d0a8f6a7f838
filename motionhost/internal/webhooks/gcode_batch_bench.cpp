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
#include "motionhost/internal/webhooks/testing/bench_zelto.h"
#include "motionhost/internal/webhooks/wire.h"
#include "motionhost/internal/zelto/testing/sample_printer.h"

namespace {

using zelto::value::List;
using zelto::value::Map;
using zelto::value::Value;
using zelto::webhooks::testing::ApiClient;
using zelto::webhooks::testing::BenchRequest;
using zelto::webhooks::testing::BenchZelto;

constexpr int kBatchMoves = 300;

// Runs `make(first)` requests, each of kBatchMoves moves continuing the circle.
template <typename Make>
void Stream(benchmark::State& state, Make make) {
  BenchZelto printer(ZELTO_PATH, SAMPLE_CONFIG, MCU_DICTIONARY_FILE);
  ApiClient* client = printer.client();
  if (client == nullptr) {
    state.SkipWithError("zelto did not start");
    return;
  }
  const auto [x0, y0] = zelto::testing::CirclePoint(0);
  char setup[160];
  std::snprintf(setup, sizeof setup, "SET_KINEMATIC_POSITION X=%.3f Y=%.3f Z=5\nG90\nM83\nG1 Z0.3 F600", x0, y0);
  client->Call(BenchRequest("gcode/script", Map{{"script", setup}}));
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
    return BenchRequest("gcode/batch", Map{{"commands", Value(std::move(commands))}});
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
    return BenchRequest("gcode/script", Map{{"script", script}});
  });
}
BENCHMARK(BM_ScriptLines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The line grammar and the number getters on move lines as a slicer writes them: each
// line parsed into a command and its X, Y, E and F read as numbers. Beside it, in the
// same run, its yardstick: the same lines cut into words.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/gcode/testing/word_split.h"

namespace {

using zelto::gcode::GCodeCommand;

std::vector<std::string> MoveLines() {
  std::vector<std::string> lines;
  char line[96];
  for (int i = 0; i < 1000; ++i) {
    const double a = i * 0.005;
    std::snprintf(line, sizeof line, i % 10 == 0 ? "G1 X%.3f Y%.3f E%.5f F%d" : "G1 X%.3f Y%.3f E%.5f", 110 + 40 * std::cos(a),
                  110 + 40 * std::sin(a), 0.0123 + i * 1e-5, 3000 + i);
    lines.emplace_back(line);
  }
  return lines;
}

void BM_ParseMoveLine(benchmark::State& state) {
  const std::vector<std::string> lines = MoveLines();
  double sum = 0;
  for (auto _ : state) {
    for (const std::string& line : lines) {
      const GCodeCommand cmd = GCodeCommand::FromLine(nullptr, line, false);
      for (const char* name : {"X", "Y", "E", "F"}) {
        if (auto v = cmd.GetView(name)) sum += zelto::gcode::ParseFloatText(*v).value_or(0);
      }
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * static_cast<long>(lines.size()));
}
BENCHMARK(BM_ParseMoveLine);

// The yardstick: the same lines split at blanks.
void BM_SplitMoveLine(benchmark::State& state) {
  const std::vector<std::string> lines = MoveLines();
  std::vector<std::string_view> words;
  std::size_t count = 0;
  for (auto _ : state) {
    for (const std::string& line : lines) count += zelto::gcode::testing::SplitWords(line, words);
  }
  benchmark::DoNotOptimize(count);
  state.SetItemsProcessed(state.iterations() * static_cast<long>(lines.size()));
}
BENCHMARK(BM_SplitMoveLine);

}  // namespace

// The print-time calculator on a synthetic two-hour job of about 300 000 lines (short
// extruding XY moves, a retraction, Z move and unretraction per layer, a dwell every
// tenth layer): the real zelto in calculator mode is fed the job over its API socket in
// batches of 1 000 lines with their source line numbers, as the printer server feeds a
// worker, and finishes it. The requests are encoded before the clock starts, so the
// figure is the worker's. Beside it, in the same run, its yardstick: a plain scan of the
// same file, line by line, each line split into its words.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"
#include "motionhost/internal/gcode/testing/word_split.h"
#include "motionhost/internal/webhooks/testing/api_client.h"

namespace {

using zelto::webhooks::testing::ApiClient;

constexpr int kLayers = 300;
constexpr int kMovesPerLayer = 1000;
constexpr std::size_t kBatchLines = 1000;

// Layers of 1.2 mm extruding moves at 50 mm/s on a serpentine path, heated first as a
// sliced job is: the calculator refuses a cold extrusion.
std::string SyntheticJob() {
  std::string out = "M109 S210\nM83\nG1 X20 Y20 F9000\n";
  char line[128];
  double x = 20, y = 20, dir = 1;
  for (int layer = 0; layer < kLayers; ++layer) {
    std::snprintf(line, sizeof line, "G1 E-0.8 F2100\nG1 Z%.3f F600\nG1 E0.8 F2100\n", (layer + 1) * 0.3);
    out += line;
    if (layer % 10 == 9) out += "G4 P500\n";
    for (int i = 0; i < kMovesPerLayer; ++i) {
      x += dir * 1.2;
      if (x > 200 || x < 20) {
        dir = -dir;
        x += 2 * dir * 1.2;
        y += 1.2;
        if (y > 200) y = 20;
      }
      std::snprintf(line, sizeof line, i == 0 ? "G1 X%.3f Y%.3f E%.5f F3000\n" : "G1 X%.3f Y%.3f E%.5f\n", x, y,
                    1.2 * 0.05);
      out += line;
    }
  }
  return out;
}

// {"id": id, "method": method, "params": {params}} with the params' members as given.
std::string Request(int id, const std::string& method, const std::string& params) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":{" + params + "}}";
}

std::string ExecuteBatch(int id, const std::string& script, std::size_t first_line, std::size_t count) {
  std::string params = "\"script\":";
  common::AppendJsonString(params, script, false);
  params += ",\"source_line_numbers\":[";
  for (std::size_t i = 0; i < count; ++i) params += (i ? "," : "") + std::to_string(first_line + i);
  return Request(id, "time_calculator/execute", params + "]");
}

struct Job {
  std::string dir;
  std::string path;
  std::size_t lines = 0;
  std::vector<std::string> requests;  // the execute requests of the batches

  Job() {
    char tmpl[] = "/tmp/calc_bench_XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/job.gcode";
    const std::string text = SyntheticJob();
    std::ofstream(path) << text;
    std::string batch;
    std::size_t batch_lines = 0;
    auto flush = [&] {
      requests.push_back(ExecuteBatch(static_cast<int>(requests.size()) + 10, batch, lines - batch_lines + 1, batch_lines));
      batch.clear();
      batch_lines = 0;
    };
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      batch += (batch_lines == 0 ? "" : "\n");
      batch += rest.substr(0, nl);
      ++batch_lines;
      ++lines;
      if (batch_lines == kBatchLines) flush();
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    if (batch_lines != 0) flush();
  }
  ~Job() { std::filesystem::remove_all(dir); }
};

Job& TheJob() {
  static Job job;
  return job;
}

// The processor time of a process so far (user and system, all threads), in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_CalculatorJob(benchmark::State& state) {
  Job& job = TheJob();
  const std::string cfg = job.dir + "/printer.cfg", sock = job.dir + "/api.sock";
  std::filesystem::copy_file(SAMPLE_CONFIG, cfg, std::filesystem::copy_options::overwrite_existing);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(ZELTO_PATH, ZELTO_PATH, cfg.c_str(), "--time-calculator", "-a", sock.c_str(), "-I",
            (job.dir + "/printer").c_str(), "-l", (job.dir + "/zelto.log").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto connect = [&] {
    auto c = std::make_unique<ApiClient>(sock);
    return c->connected() && c->WaitForState("ready") ? std::move(c) : nullptr;
  };
  auto client = connect();
  if (!client) state.SkipWithError("the calculator did not become ready");
  const std::string start =
      Request(1, "time_calculator/execute", R"("script":"","initial_state":{"homed_axes":"xyz"})");
  const std::string finish = Request(2, "time_calculator/finish", R"("include_status":false)");
  double cpu = 0;
  std::string estimate;
  for (auto _ : state) {
    if (!client) break;
    const double cpu_before = CpuSeconds(pid);
    client->Call(start);
    for (const std::string& request : job.requests) {
      const std::string reply = client->Call(request);
      if (reply.find("\"result\"") == std::string::npos) {
        state.SkipWithError(("execute failed: " + reply).c_str());
        break;
      }
    }
    const std::string reply = client->Call(finish);
    cpu += CpuSeconds(pid) - cpu_before;
    const std::size_t at = reply.find("\"print_time\":");
    estimate = at == std::string::npos ? "none" : reply.substr(at + 13, reply.find_first_of(",}", at) - at - 13);
    // Every job starts on a fresh cycle; the restart is not part of a job's time.
    state.PauseTiming();
    client->Call(R"({"id":3,"method":"time_calculator/restart"})");
    client.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client = connect();
    state.ResumeTiming();
  }
  state.counters["lines"] = static_cast<double>(job.lines);
  state.counters["estimate_h"] = std::stod(estimate == "none" ? "-1" : estimate) / 3600.0;
  state.counters["worker_cpu_s"] = cpu / static_cast<double>(state.iterations());
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_CalculatorJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The yardstick: the same file read line by line, each line split into its words.
void BM_LineScan(benchmark::State& state) {
  Job& job = TheJob();
  std::vector<std::string_view> words;
  for (auto _ : state) {
    std::ifstream in(job.path);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) count += zelto::gcode::testing::SplitWords(line, words);
    benchmark::DoNotOptimize(count);
  }
  state.counters["lines"] = static_cast<double>(job.lines);
}
BENCHMARK(BM_LineScan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The print-time calculator on a synthetic two-hour job (about 300 000 lines of short
// extruding XY moves with layer changes, retractions and dwells): the real zelto in
// calculator mode is fed the job in batches of 1 000 lines over its API socket, as the
// printer server does, and finishes it; beside it, a plain line-by-line read of the
// same file for scale.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "motionhost/internal/webhooks/testing/process_cpu.h"
#include "tests/e2e/support/zelto_client.h"
#include "tests/e2e/time_calculator/support.h"

namespace {

using namespace std::chrono_literals;
using zelto::value::Map;
using zelto::value::Value;
using zelto::webhooks::testing::ProcessCpuSeconds;

constexpr e2e::JobShape kTwoHourJob{.layers = 300, .moves_per_layer = 1000, .segment = 1.2, .feed = 3000};
constexpr std::size_t kBatch = 1000;

struct Fixture {
  std::string dir;
  std::string job_path;
  std::vector<std::string> batches;
  std::vector<std::vector<int>> numbers;
  std::size_t lines = 0;

  Fixture() {
    char tmpl[] = "/tmp/calc_bench_XXXXXX";
    dir = ::mkdtemp(tmpl);
    job_path = dir + "/job.gcode";
    // Heated first, as a sliced job is: the calculator refuses a cold extrusion.
    const std::string job = "M109 S210\n" + e2e::SyntheticJob(kTwoHourJob);
    std::ofstream(job_path) << job;
    std::string batch;
    std::vector<int> nums;
    std::size_t start = 0;
    while (start < job.size()) {
      std::size_t end = job.find('\n', start);
      if (end == std::string::npos) end = job.size();
      batch += (nums.empty() ? "" : "\n") + job.substr(start, end - start);
      nums.push_back(static_cast<int>(++lines));
      if (nums.size() == kBatch) {
        batches.push_back(std::move(batch));
        numbers.push_back(std::move(nums));
        batch.clear();
        nums.clear();
      }
      start = end + 1;
    }
    if (!nums.empty()) {
      batches.push_back(std::move(batch));
      numbers.push_back(std::move(nums));
    }
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& Job() {
  static Fixture f;
  return f;
}

void BM_CalculatorTwoHourJob(benchmark::State& state) {
  Fixture& job = Job();
  const std::string cfg = job.dir + "/printer.cfg", sock = job.dir + "/api.sock";
  std::filesystem::copy_file(SAMPLE_CONFIG, cfg, std::filesystem::copy_options::overwrite_existing);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(ZELTO_PATH, ZELTO_PATH, cfg.c_str(), "--time-calculator", "-a", sock.c_str(), "-I",
            (job.dir + "/printer").c_str(), "-l", (job.dir + "/zelto.log").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto client = e2e::ConnectWhen(sock, "ready");
  double estimate = 0, cpu = 0;
  // A failure skips the benchmark with its reason and leaves the loop at once: the
  // library allows no timing call after a skip.
  bool failed = !client;
  if (failed) state.SkipWithError("the calculator did not become ready");
  for (auto _ : state) {
    const double cpu_before = ProcessCpuSeconds(pid);
    Value r = client->Call("time_calculator/execute",
                           Map{{"script", ""}, {"initial_state", Map{{"homed_axes", "xyz"}}}});
    for (std::size_t i = 0; i < job.batches.size(); ++i) {
      r = client->Call("time_calculator/execute",
                       Map{{"script", job.batches[i]}, {"source_line_numbers", Value(job.numbers[i])}}, 60s);
      if (r.Find("result") == nullptr) {
        state.SkipWithError(("execute failed: " + e2e::ErrorMessage(r)).c_str());
        failed = true;
        break;
      }
    }
    if (failed) break;
    r = client->Call("time_calculator/finish", Map{{"include_status", false}}, 60s);
    const Value t = e2e::Member(r, {"result", "print_time"});
    estimate = t.IsNumber() ? t.AsNumber() : -1;
    cpu += ProcessCpuSeconds(pid) - cpu_before;
    // The next job starts on a fresh cycle; the restart is not part of a job's time.
    state.PauseTiming();
    auto next = e2e::RestartCalculator(std::move(client), sock);
    state.ResumeTiming();
    if (!next) {
      state.SkipWithError(next.error().Message().c_str());
      failed = true;
      break;
    }
    client = std::move(*next);
  }
  if (!failed) {
    state.counters["lines"] = static_cast<double>(job.lines);
    state.counters["estimate_h"] = estimate / 3600.0;
    // The worker's own processor time per job, whatever else the machine runs.
    state.counters["worker_cpu_s"] = cpu / static_cast<double>(state.iterations());
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_CalculatorTwoHourJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The floor: reading the job file line by line.
void BM_PlainLineRead(benchmark::State& state) {
  Fixture& job = Job();
  for (auto _ : state) {
    std::ifstream in(job.job_path);
    std::size_t count = 0, bytes = 0;
    for (std::string line; std::getline(in, line);) {
      ++count;
      bytes += line.size();
    }
    benchmark::DoNotOptimize(count);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["lines"] = static_cast<double>(job.lines);
}
BENCHMARK(BM_PlainLineRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

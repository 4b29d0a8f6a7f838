// How fast a job reaches its reader line by line: a 100 MB G-code job read from the
// start to its 410 through the in-process client, the way the print playback reads it
// (a fast print consumes 1,000 to 5,000 lines a second); and how fast its progress can
// be asked over loopback.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "server/core/requests/request_error.h"
#include "server/modules/fs_streamer/api_client/fs_streamer_client.h"
#include "server/modules/fs_streamer/module/fs_streamer.h"

namespace varnod::modules::fs_streamer {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kJobBytes = 100u << 20;

struct Job {
  std::string dir;
  std::string path;
  std::int64_t lines = 0;
  std::shared_ptr<FsStreamer> module;

  Job() {
    char tmpl[] = "/tmp/fs-streamer-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    path = dir + "/job.gcode";
    std::ofstream out(path, std::ios::binary);
    std::size_t bytes = 0;
    char line[96];
    for (std::int64_t i = 0; bytes < kJobBytes; ++i) {
      // Moves with changing coordinates and an extrusion, like a sliced layer.
      const int n = std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f E%.5f\n", 10 + (i % 2000) * 0.013,
                                  20 + (i % 1700) * 0.017, i * 0.00042);
      out.write(line, n);
      bytes += static_cast<std::size_t>(n);
      ++lines;
    }
    env::Environment env = env::TestingEnv();
    env.Storage.TempPath = dir + "/";
    module = std::make_shared<FsStreamer>();
    module->Start(0, env);
  }
  ~Job() { fs::remove_all(dir); }
};

Job& TheJob() {
  static Job job;
  return job;
}

void BM_StreamWholeJob(benchmark::State& state) {
  Job& job = TheJob();
  LocalFsStreamerApiClient client;
  std::int64_t total = 0;
  for (auto _ : state) {
    auto creds = client.OpenFile(job.path);
    if (!creds) {
      state.SkipWithError(creds.error().Message().c_str());
      return;
    }
    std::int64_t n = 0;
    for (;;) {
      auto line = client.PopNextLine(*creds);
      if (!line) {
        if (requests::CastToRequestError(line.error()).InitialCode != kEofCode) {
          state.SkipWithError(line.error().Message().c_str());
          return;
        }
        break;
      }
      benchmark::DoNotOptimize(line->data());
      ++n;
    }
    (void)client.CloseFile(*creds);
    if (n != job.lines) {
      state.SkipWithError("line count differs");
      return;
    }
    total += n;
  }
  state.SetItemsProcessed(total);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fs::file_size(job.path)));
  state.counters["lines"] = static_cast<double>(job.lines);
}
BENCHMARK(BM_StreamWholeJob)->Unit(benchmark::kMillisecond)->Iterations(3);

// The progress the touchscreen and the slicer link poll: POST /current_line from a
// client on loopback, one connection per call as every module client makes it.
void BM_CurrentLineOverLoopback(benchmark::State& state) {
  Job& job = TheJob();
  LocalFsStreamerApiClient local;
  auto creds = local.OpenFile(job.path);
  if (!creds || !local.PopNextLine(*creds)) {
    state.SkipWithError("cannot open the job");
    return;
  }
  FsStreamerApiClient remote{job.module->Port()};
  for (auto _ : state) {
    auto line = remote.GetCurrentLine(creds->ID);
    if (!line || *line != 1) {
      state.SkipWithError("wrong current line");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  (void)local.CloseFile(*creds);
}
BENCHMARK(BM_CurrentLineOverLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace varnod::modules::fs_streamer

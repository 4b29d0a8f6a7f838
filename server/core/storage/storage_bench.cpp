// Durable writes and lock-free typed reads of the settings store.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "server/core/storage/storage.h"

namespace varnod::storage {
namespace {

// The directory for the database: STORAGE_BENCH_DIR when set (to measure a particular
// device), else a new directory under the system's temporary directory.
class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("STORAGE_BENCH_DIR");
    std::string tmpl = (std::filesystem::path(base != nullptr ? base : std::filesystem::temp_directory_path().c_str()) /
                        "storage-bench-XXXXXX")
                           .string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A store about as full as a printer's: a few hundred keys.
void Fill(Storage& s) {
  for (int i = 0; i < 300; ++i) (void)s.SetModelSurfaceDeviation(std::to_string(i), i * 0.5);
  (void)s.SaveCurrentLayer(17);
}

// One setting written and committed to the device per iteration.
void BM_SetValueDurable(benchmark::State& state) {
  BenchDir dir;
  Storage s;
  if (!s.Open(dir.path())) {
    state.SkipWithError("open failed");
    return;
  }
  Fill(s);
  std::int64_t i = 0;
  for (auto _ : state) {
    if (!s.SaveCurrentLayer(++i)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetValueDurable)->UseRealTime()->MinTime(2.0);

// A typed read from the in-memory copy, alone and with other readers on other threads.
void BM_TypedRead(benchmark::State& state) {
  static Storage s;
  if (state.thread_index() == 0) {
    static bool filled = false;
    if (!filled) Fill(s);
    filled = true;
  }
  for (auto _ : state) benchmark::DoNotOptimize(s.GetCurrentLayer());
}
BENCHMARK(BM_TypedRead)->Threads(1)->Threads(8);

}  // namespace
}  // namespace varnod::storage

// What one save costs when it makes its directories: a PUT /save through loopback of a
// small file into a tree of N missing levels (N up to the 64 that a save may make), and
// the refusal of a save naming 800 missing levels, which must cost no more than a
// shallow one.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "server/modules/fs_rw/api_client/fs_rw_client.h"
#include "server/modules/fs_rw/module/fs_rw.h"

namespace varnod::modules::fs_rw {
namespace {

namespace fs = std::filesystem;

struct Roots {
  std::string dir;
  std::shared_ptr<FsReadWrite> module;
  FsReaderApiClient client;

  Roots() {
    char tmpl[] = "/tmp/fs-rw-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    env::Environment env = env::TestingEnv();
    for (std::string* root : {&env.Storage.MediaPath, &env.Storage.CompatStoragePath, &env.Storage.PersistantPath,
                              &env.Storage.TempPath}) {
      *root = dir + "/";
    }
    module = std::make_shared<FsReadWrite>([] { return true; });  // the system's sync is not what is measured
    module->Start(0, env);
    client.Port = module->Port();
  }
  ~Roots() { fs::remove_all(dir); }
};

Roots& TheRoots() {
  static Roots roots;
  return roots;
}

void BM_SaveMakingLevels(benchmark::State& state) {
  Roots& roots = TheRoots();
  std::string levels;
  for (std::int64_t i = 0; i < state.range(0); ++i) levels += "/l";
  int round = 0;
  for (auto _ : state) {
    const std::string tree = roots.dir + "/r" + std::to_string(round++);
    if (!roots.client.SaveFile(tree + levels + "/f.txt", "x")) {
      state.SkipWithError("save failed");
      break;
    }
    state.PauseTiming();
    fs::remove_all(tree);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SaveMakingLevels)->Arg(1)->Arg(16)->Arg(60)->Unit(benchmark::kMillisecond);

void BM_SaveRefusedTooDeep(benchmark::State& state) {
  Roots& roots = TheRoots();
  std::string path = roots.dir + "/deep";
  for (int i = 0; i < 800; ++i) path += "/a";
  path += "/f.txt";
  for (auto _ : state) {
    if (roots.client.SaveFile(path, "x")) state.SkipWithError("a save of 800 levels was made");
  }
}
BENCHMARK(BM_SaveRefusedTooDeep)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnod::modules::fs_rw

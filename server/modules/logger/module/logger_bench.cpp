// Durable event insertion and the list queries of the event log over 100 000 events.
// LOGGER_BENCH_DIR picks the directory (and so the device) of "log.db".
#include <sqlite3.h>
#include <stdlib.h>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/modules/logger/module/logger.h"

namespace varnod::modules::logger {
namespace {

class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("LOGGER_BENCH_DIR");
    std::string tmpl = (std::filesystem::path(base != nullptr ? base : "/var/tmp") / "logger-bench-XXXXXX").string();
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

LoggerHooks Quiet() {
  LoggerHooks h;
  h.clock_synchronized = [] { return false; };
  return h;
}

std::unique_ptr<Logger> StartIn(const BenchDir& dir) {
  env::Environment e = env::TestingEnv();
  e.Storage.PersistantPath = dir.path() + "/";
  auto logger = std::make_unique<Logger>(Quiet());
  logger->Start(0, e);
  return logger;
}

// Each insert is its own committed, fsynced transaction, as every /add_event is.
void BM_AddEvent(benchmark::State& state) {
  BenchDir dir;
  auto logger = StartIn(dir);
  std::int64_t i = 0;
  for (auto _ : state) {
    auto id = logger->_addEvent(80, 32u << 14, "{\"line\":" + std::to_string(++i) + "}");
    if (!id) state.SkipWithError(id.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddEvent)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Several modules reporting at once: their events share commits.
void BM_AddEventConcurrent(benchmark::State& state) {
  BenchDir dir;
  auto logger = StartIn(dir);
  const int producers = static_cast<int>(state.range(0));
  constexpr int kEach = 25;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < producers; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          if (!logger->_addEvent(83, 1u << 14, "x")) std::abort();
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * producers * kEach);
}
BENCHMARK(BM_AddEventConcurrent)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// A page of the list through the HTTP route, as the GUI asks for it, with 100 000
// events in the log.
void BM_ListPage(benchmark::State& state) {
  BenchDir dir;
  auto logger = StartIn(dir);
  {
    sqlite3* db = nullptr;
    sqlite3_open((dir.path() + "/log.db").c_str(), &db);
    sqlite3_exec(db,
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                 "INSERT INTO logs(timestamp, source, code, additional_data) "
                 "SELECT i * 1000, 80, (i % 7) << 14, '{\"line\":' || i || '}' FROM n",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  static const char* kBodies[] = {"{}", R"({"order_by":"timestamp","order_dir":"asc","limit":50,"offset":50000})",
                                  R"({"session_id":1,"offset":99000,"limit":50})"};
  const char* body = kBodies[state.range(0)];
  const char* path = state.range(0) == 2 ? "/get_session_events" : "/get_events";
  httplib::Client cli("127.0.0.1", logger->Port());
  for (auto _ : state) {
    auto r = cli.Put(path, body, "application/json");
    if (!r || r->status != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_ListPage)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnod::modules::logger

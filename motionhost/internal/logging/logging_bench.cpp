// How long one error logged with its stack trace holds up the thread that logs it, once
// the first trace of the process has read the program's debug information: the trace is
// taken 20 frames deep, about as deep as a request or a G-code command's handler runs;
// and the same on a new thread each time, as each connection of the API socket has.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include "motionhost/internal/logging/logging.h"

namespace zelto::logging {
namespace {

class Discard : public Writer {
 public:
  void Write(std::string_view text) override { bytes += text.size(); }
  std::size_t bytes = 0;
};

[[gnu::noinline]] void LogAtDepth(int depth, const std::string& frame) {
  if (depth > 0) {
    LogAtDepth(depth - 1, frame);
    benchmark::ClobberMemory();  // keeps the call a call, so each level is a frame
    return;
  }
  Exceptionf("webhooks: Error decoding Server Request %s", frame);
}

void BM_ExceptionfAfterTheFirst(benchmark::State& state) {
  auto out = std::make_shared<Discard>();
  SetOutput(out);
  const std::string frame = "{\"id\":1}";
  LogAtDepth(20, frame);
  for (auto _ : state) LogAtDepth(20, frame);
  state.counters["bytes_per_trace"] = static_cast<double>(out->bytes) / static_cast<double>(state.iterations() + 1);
  SetOutput(nullptr);
}
BENCHMARK(BM_ExceptionfAfterTheFirst)->Unit(benchmark::kMillisecond);

void BM_ExceptionfOnANewThread(benchmark::State& state) {
  auto out = std::make_shared<Discard>();
  SetOutput(out);
  const std::string frame = "{\"id\":1}";
  LogAtDepth(20, frame);
  for (auto _ : state) std::thread([&frame] { LogAtDepth(20, frame); }).join();
  SetOutput(nullptr);
}
BENCHMARK(BM_ExceptionfOnANewThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zelto::logging

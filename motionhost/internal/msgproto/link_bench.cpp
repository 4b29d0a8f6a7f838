// The host's send path: encode a command from its values, queue it, and let the
// serial queue's thread pack and frame it into blocks. Debug-file mode writes to
// /dev/null, so neither a peer nor the transmit window limits the rate. Run pinned to
// one core (taskset -c N) to read it as messages per second on one core.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "motionhost/internal/chelper/serialqueue.h"
#include "motionhost/internal/msgproto/parser.h"

namespace {

using zelto::msgproto::Value;

const char* kDict = R"({"commands": {"queue_step oid=%c interval=%u count=%hu add=%hi": 20}, "responses": {}})";

void WaitDrained(zelto::chelper::serialqueue* sq) {
  char stats[512];
  for (;;) {
    zelto::chelper::serialqueue_get_stats(sq, stats, sizeof(stats));
    if (std::string(stats).find("ready_bytes=0 upcoming_bytes=0") != std::string::npos) return;
    std::this_thread::yield();
  }
}

void Run(benchmark::State& state, bool from_text) {
  zelto::msgproto::MessageParser parser;
  (void)parser.ProcessIdentify(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kDict),
                                                             std::char_traits<char>::length(kDict)),
                               false);
  auto mf = *parser.LookupCommand("queue_step oid=%c interval=%u count=%hu add=%hi");
  const int fd = open("/dev/null", O_WRONLY);
  zelto::chelper::serialqueue* sq = zelto::chelper::serialqueue_alloc(fd, zelto::chelper::SQT_DEBUGFILE, 0, "bench");
  zelto::chelper::command_queue* cq = zelto::chelper::serialqueue_alloc_commandqueue();
  std::uint32_t i = 0;
  for (auto _ : state) {
    zelto::msgproto::Bytes msg;
    if (from_text) {
      msg = *parser.CreateCommand("queue_step oid=3 interval=" + std::to_string(20000 + (i & 1023)) +
                                  " count=17 add=-5");
    } else {
      msg = *mf->Encode({Value(3), Value(20000 + (i & 1023)), Value(17), Value(-5)});
    }
    zelto::chelper::serialqueue_send(sq, cq, msg.data(), static_cast<int>(msg.size()), 0, 0, 0);
    if ((++i & 4095) == 0) WaitDrained(sq);
  }
  WaitDrained(sq);
  state.SetItemsProcessed(state.iterations());
  zelto::chelper::serialqueue_exit(sq);
  zelto::chelper::serialqueue_free(sq);
  zelto::chelper::serialqueue_free_commandqueue(cq);
  close(fd);
}

void BM_EncodeQueueFrame(benchmark::State& state) { Run(state, false); }
void BM_EncodeFromTextQueueFrame(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_EncodeQueueFrame)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_EncodeFromTextQueueFrame)->MinTime(1.0)->UseRealTime();

}  // namespace

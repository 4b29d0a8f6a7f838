// The host's send path through the link: a command wrapper encodes the values, the
// link hands the message to the serial queue, whose thread packs and frames it into
// blocks. Debug-file mode writes to /dev/null, so neither a peer nor the transmit
// window limits the rate. Run pinned to one core (taskset -c N) to read it as
// messages per second on one core.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "motionhost/internal/chelper/errorlog.h"
#include "motionhost/internal/serialhdl/cmdwrapper.h"

namespace {

using zelto::msgproto::Value;
namespace serialhdl = zelto::serialhdl;

const char* kDict = R"({"commands": {"queue_step oid=%c interval=%u count=%hu add=%hi": 20}, "responses": {}})";

void WaitDrained(serialhdl::SerialReader& serial) { serial.WaitQueueEmpty(std::chrono::seconds(60)); }

void BM_WrapperEncodeQueueFrame(benchmark::State& state) {
  auto r = zelto::reactor::Reactor::New();
  serialhdl::SerialReader serial(*r, "bench");
  const int fd = open("/dev/null", O_WRONLY);
  auto st = serial.ConnectFile(std::make_unique<serialhdl::FileDevice>(fd, "/dev/null"),
                               std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kDict),
                                                             std::char_traits<char>::length(kDict)));
  if (!st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  auto w = *serialhdl::CommandWrapper::New(serial, "queue_step oid=%c interval=%u count=%hu add=%hi",
                                           serial.AllocCommandQueue());
  std::uint32_t i = 0;
  for (auto _ : state) {
    w->Send({Value(3), Value(20000 + (i & 1023)), Value(17), Value(-5)});
    if ((++i & 4095) == 0) WaitDrained(serial);
  }
  WaitDrained(serial);
  state.SetItemsProcessed(state.iterations());
  serial.Disconnect();
}
// Wall time: the serial queue thread shares the core, so CPU time of the caller alone
// would overstate the rate.
BENCHMARK(BM_WrapperEncodeQueueFrame)->UseRealTime();

}  // namespace

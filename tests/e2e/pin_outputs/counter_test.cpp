// A pulse counter over the real link to the simulated board: the counts it extends to
// 64 bits as the board's 32-bit count wraps. The host is built in process with the
// tool-head harness, because the count is seen only by the counter's owner: the test
// loads a section of its own that owns a bare counter and keeps every count, which
// the program has no object for (a fan's tachometer turns counts into a frequency).
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "motionhost/internal/extras/pulse_counter/pulse_counter.h"
#include "motionhost/internal/printer/printer.h"
#include "tests/e2e/board_record/board_record.h"
#include "tests/e2e/toolhead_harness/harness.h"

namespace e2e {
namespace {

namespace pc = zelto::extras::pulse_counter;

// A section that owns a pulse counter, as a fan's tachometer does, and keeps every
// extended count it is told.
class CounterProbe final : public zelto::configfile::PrinterObject {
 public:
  std::vector<std::uint64_t> Counts() {
    std::lock_guard<std::mutex> lk(mu);
    return counts;
  }
  std::mutex mu;
  std::vector<std::uint64_t> counts;
  std::shared_ptr<pc::MCUCounter> counter;
};

void RegisterCounterProbe() {
  zelto::printer::RegisterModule(
      "e2e_counter",
      zelto::printer::Module{nullptr, [](const zelto::configfile::ConfigWrapper& config)
                                          -> common::Result<zelto::configfile::ObjectPtr> {
                               auto probe = std::make_shared<CounterProbe>();
                               const std::string pin = TRY(config.Get("pin"));
                               probe->counter = TRY(pc::MCUCounter::New(*config.GetPrinter(), pin, 0.05, 0.001));
                               CounterProbe* raw = probe.get();
                               probe->counter->SetupCallback([raw](double, std::uint64_t count, double) {
                                 std::lock_guard<std::mutex> lk(raw->mu);
                                 raw->counts.push_back(count);
                               });
                               return probe;
                             }});
}

TEST(CounterLinkTest, CountsAreExtendedPastTheBoardsWrap) {
  const std::string dir = MakeTempDir();
  SimBoard sim(HarnessBoardOptions(SIM_MCU_PROGRAM, dir));
  ASSERT_TRUE(sim.Started());
  InstallHarnessHooks();
  RegisterCounterProbe();
  std::string state;
  std::vector<std::string> failures;
  std::vector<std::uint64_t> counts;
  {
    ToolheadHarness h(dir, "[mcu]\nserial: " + sim.Address() +
                               "\n\n[printer]\nkinematics: none\nmax_velocity: 300\nmax_accel: 3000\n"
                               "\n[e2e_counter tach]\npin: ^PB4\n");
    h.Run([&] {
      state = h.printer().GetStateMessage().first;
      auto probe = h.printer().LookupAs<CounterProbe>("e2e_counter tach");
      ASSERT_TRUE(probe);
      auto pause = [&](double seconds) { h.reactor().Pause(h.reactor().Monotonic() + seconds); };
      // Waits (up to 10 s) until the counter has reported `count`.
      auto wait_count = [&](std::uint64_t count) {
        for (int i = 0; i < 200; ++i) {
          for (std::uint64_t c : probe->Counts()) {
            if (c == count) return;
          }
          pause(0.05);
        }
        failures.push_back("no count " + std::to_string(count));
      };
      // 2^32 - 16 pulses, then 32 more: the board's 32-bit count wraps to 16.
      EXPECT_EQ(sim.Control("pulses PB4 4294967280"), "ok");
      wait_count(4294967280ull);
      EXPECT_EQ(sim.Control("pulses PB4 32"), "ok");
      wait_count((1ull << 32) + 16);
      counts = probe->Counts();
    });
  }
  ASSERT_EQ(state, "Printer is ready");
  EXPECT_TRUE(failures.empty()) << failures.front();
  const std::vector<std::string> record = sim.Recorded();
  RemoveDir(dir);

  // Configured with its pull-up, the 64-bit count past the wrap.
  const std::int64_t tach = OidOf(record, "config_counter", "PB4");
  ASSERT_GE(tach, 0);
  EXPECT_EQ(Of(record, "config_counter", tach)[0], "config_counter oid=" + std::to_string(tach) + " pin=PB4 pull_up=1");
  const auto query = Of(record, "query_counter", tach);
  ASSERT_EQ(query.size(), 1u);
  EXPECT_EQ(Param(query[0], "poll_ticks"), 16000);
  EXPECT_EQ(Param(query[0], "sample_ticks"), 800000);
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.back(), (1ull << 32) + 16);
  for (std::size_t i = 1; i < counts.size(); ++i) EXPECT_GE(counts[i], counts[i - 1]) << "never backwards";
}

}  // namespace
}  // namespace e2e

// The whole microcontroller link (handler, clock synchronisation and command
// wrappers) against the simulated firmware program, over a pseudo-terminal and over
// UDP on loopback, with blocks dropped and corrupted in both directions on the way, and
// over a serial line (a relay between pseudo-terminals) that is slow or loses, doubles
// or flips single bytes from the board. Every command must reach the board exactly once
// and in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "motionhost/internal/chelper/errorlog.h"
#include "motionhost/internal/clocksync/clocksync.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/logging/testing/capture_log.h"
#include "motionhost/internal/serialhdl/cmdwrapper.h"
#include "motionhost/internal/serialhdl/serialhdl.h"
#include "tests/e2e/support/line_relay.h"
#include "tests/e2e/support/sim_board.h"

namespace {

namespace serialhdl = zelto::serialhdl;
namespace reactor = zelto::reactor;
using zelto::msgproto::Params;
using zelto::msgproto::Value;

void Quiet(const char*) {}

// The simulated firmware with fault commands on its standard input and the accepted
// commands in a record.
e2e::SimBoardOptions SimOptions(const std::string& transport) {
  e2e::SimBoardOptions o;
  o.program = SIM_MCU_PROGRAM;
  o.transport = transport;
  // The host reckons when each block has left the line from the baud rate the board
  // reports, and dates its clock samples by it. A pseudo-terminal takes bytes at once, so
  // the board claims a rate this test's bursts (about 40 kB/s) cannot outrun: at the
  // default 250 000 baud the reckoning ran tens of milliseconds ahead of the line and
  // the clock model followed it.
  o.args = {"-drift-ppm=50", "-offset=5000000", "-stats-interval=0", "-baud=4000000"};
  o.record = true;
  return o;
}

// Ends the program and returns what it recorded.
std::vector<std::string> Quit(e2e::SimBoard& sim) {
  EXPECT_TRUE(sim.Input("quit"));
  EXPECT_EQ(sim.Wait(), 0);
  return sim.Recorded();
}

template <typename F>
void RunTask(reactor::Reactor& r, F&& fn) {
  r.RegisterCallback([&](double) {
    fn();
    r.End();
    return zelto::value::Value();
  });
  auto st = r.Run();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
}

std::uint64_t Uptime(const Params& p) {
  return (static_cast<std::uint64_t>(std::get<std::uint32_t>(p.at("high").v)) << 32) |
         std::get<std::uint32_t>(p.at("clock").v);
}

class McuLinkTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { chelper_quiet(); }
  void TearDown() override { zelto::chelper::set_log_callback(nullptr); }
  static void chelper_quiet() { zelto::chelper::set_log_callback(Quiet); }
};

TEST_P(McuLinkTest, EveryCommandArrivesOnceAndInOrderThroughFaults) {
  e2e::SimBoard sim(SimOptions(GetParam()));
  ASSERT_EQ(sim.FirstLine().rfind(GetParam() + " ", 0), 0u) << sim.FirstLine();
  const std::string endpoint = sim.FirstLine().substr(GetParam().size() + 1);

  auto r = reactor::Reactor::New();
  serialhdl::SerialReader serial(*r, "mcu");
  zelto::clocksync::ClockSync clock(*r);
  std::vector<std::string> want;
  std::string stats;

  RunTask(*r, [&] {
    auto st = GetParam() == "udp" ? serial.ConnectUDP("127.0.0.1", std::stoi(endpoint))
                                  : serial.ConnectPipe(endpoint);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    auto cs = clock.Connect(serial);
    ASSERT_TRUE(cs.has_value()) << cs.error().Message();

    auto write = serialhdl::CommandWrapper::New(serial, "debug_write order=%c addr=%u val=%u",
                                                serial.AllocCommandQueue());
    auto read = serialhdl::CommandQueryWrapper::New(serial, "debug_read order=%c addr=%u", "debug_result val=%u");
    auto uptime = serialhdl::CommandQueryWrapper::New(serial, "get_uptime", "uptime high=%u clock=%u");
    ASSERT_TRUE(write && read && uptime);

    const char* faults[] = {"drop-rx 1", "corrupt-rx 1", "drop-tx 2", "corrupt-tx 1"};
    constexpr int kCommands = 600;
    for (int i = 0; i < kCommands; i++) {
      if (i % 30 == 15) {
        ASSERT_TRUE(sim.Input(faults[(i / 30) % 4]));
      }
      (*write)->Send({Value(2), Value(i), Value(i * 7 + 1)});
      want.push_back("debug_write order=2 addr=" + std::to_string(i) + " val=" + std::to_string(i * 7 + 1));
      // Let the link and the clock timer run between bursts, so faults land mid-stream.
      if (i % 10 == 9) r->Pause(r->Monotonic() + 0.002);
    }
    // Queries on the default queue still work through the faults.
    ASSERT_TRUE(sim.Input("corrupt-tx 1"));
    auto last = (*read)->Send({Value(2), Value(kCommands - 1)});
    ASSERT_TRUE(last.has_value()) << last.error().Message();
    EXPECT_EQ(last->at("val"), Value(static_cast<std::uint32_t>((kCommands - 1) * 7 + 1)));
    (*write)->SendWaitAck({Value(2), Value(kCommands), Value(0)});
    want.push_back("debug_write order=2 addr=" + std::to_string(kCommands) + " val=0");
    stats = serial.Stats(r->Monotonic());

    // The clock model of a 16 MHz + 50 ppm board: the board's answer to get_uptime
    // lies between the model's clock at sending and at receiving.
    r->Pause(r->Monotonic() + 2.);
    // The model settles within seconds of the faults, later on a loaded machine: wait,
    // within a deadline, until it fits what the checks below ask, before checking.
    auto model_fits = [&] {
      const double before = r->Monotonic();
      auto up = (*uptime)->Send({});
      const double after = r->Monotonic();
      if (!up) return false;
      const double board = static_cast<double>(Uptime(*up));
      const double tol = 0.002 * 16e6;
      return board >= static_cast<double>(clock.GetClock(before)) - tol &&
             board <= static_cast<double>(clock.GetClock(after)) + tol &&
             std::abs(clock.ClockEst()[2] - 16000800.) <= 16000.;
    };
    for (int i = 0; i < 20 && !model_fits(); ++i) r->Pause(r->Monotonic() + 0.5);
    // (The response's own times may belong to a resend, so the whole query brackets it.)
    // One query can miss the bracket on a loaded machine, where a stretched round trip
    // moves the model for a moment; a right model fits again within a few queries, a
    // wrong one never does.
    auto check_clock = [&](const char* when) {
      const double tol = 0.002 * 16e6;
      double board = 0, low = 0, high = 0;
      for (int attempt = 0; attempt < 20; ++attempt) {
        const double before = r->Monotonic();
        auto up = (*uptime)->Send({});
        const double after = r->Monotonic();
        ASSERT_TRUE(up.has_value()) << up.error().Message();
        board = static_cast<double>(Uptime(*up));
        low = static_cast<double>(clock.GetClock(before)) - tol;
        high = static_cast<double>(clock.GetClock(after)) + tol;
        if (board >= low && board <= high) return;
        r->Pause(r->Monotonic() + 0.5);
      }
      ADD_FAILURE() << when << ": the board's uptime " << board << " stayed outside the model's [" << low << ", "
                    << high << "] for 20 queries\n"
                    << clock.DumpDebug();
    };
    check_clock("steady");
    // A few seconds of faults and scheduling jitter (a loaded machine adds more) leave
    // the frequency rough (up to about 600 ppm over UDP with the sanitizers on); 1000
    // ppm still catches a model that is wrong, the bracketed uptime checks what the host
    // relies on, and the exact convergence is pinned by the clock synchronisation's own
    // tests.
    EXPECT_NEAR(clock.ClockEst()[2], 16000800., 16000.) << clock.DumpDebug();
    ASSERT_TRUE(sim.Input("jump 800000"));
    r->Pause(r->Monotonic() + 2.5);
    check_clock("after a 50 ms clock jump");
    serial.Disconnect();
  });

  EXPECT_EQ(stats.find("bytes_retransmit=0 "), std::string::npos) << "the faults forced no retransmission: " << stats;
  const auto recorded = Quit(sim);
  std::vector<std::string> writes;
  for (const auto& l : recorded) {
    if (l.rfind("debug_write ", 0) == 0) writes.push_back(l);
  }
  EXPECT_EQ(writes, want);
  EXPECT_GT(std::count(recorded.begin(), recorded.end(), "get_clock"), 8) << "the clock timer kept querying";
}

INSTANTIATE_TEST_SUITE_P(Transports, McuLinkTest, ::testing::Values("pty", "udp"),
                         [](const auto& info) { return info.param; });

e2e::LineRelayOptions Line(int delay_ms, double drop, double repeat, double flip) {
  e2e::LineRelayOptions o;
  o.delay = std::chrono::milliseconds(delay_ms);
  o.drop = drop;
  o.repeat = repeat;
  o.flip = flip;
  return o;
}

// The link over a serial line with the board behind a relay: `Connect` opens a session
// through a relay with the given line, sends numbered writes and a query, and
// disconnects; the board's record shows what it accepted.
class SerialLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zelto::chelper::set_log_callback(Quiet);
    old_level_ = zelto::logging::GetLevel();
    zelto::logging::SetOutput(log_);
    zelto::logging::SetLevel(zelto::logging::kInfo);
    e2e::SimBoardOptions o;
    o.program = SIM_MCU_PROGRAM;
    o.args = {"-stats-interval=0"};
    o.record = true;
    board_ = std::make_unique<e2e::SimBoard>(o);
    ASSERT_TRUE(board_->Started()) << board_->Error();
  }
  void TearDown() override {
    zelto::logging::SetOutput(nullptr);
    zelto::logging::SetLevel(old_level_);
    zelto::chelper::set_log_callback(nullptr);
  }

  // Connects through a relay with `line`; the connect's outcome and how long it took
  // (in `seconds`), the log it left (in `logged`). Then `writes` numbered writes from
  // `first` and a query, when connected.
  void Connect(e2e::LineRelayOptions line, int first, int writes, double& seconds, std::string& logged) {
    line.board_path = board_->Address();
    e2e::LineRelay relay(line);
    ASSERT_TRUE(relay.Started()) << relay.Error();
    auto r = reactor::Reactor::New();
    serialhdl::SerialReader serial(*r, "mcu");
    const std::size_t log_from = log_->Text().size();
    RunTask(*r, [&] {
      const double start = r->Monotonic();
      auto st = serial.ConnectPipe(relay.HostPath());
      seconds = r->Monotonic() - start;
      logged = log_->Text().substr(log_from);
      ASSERT_TRUE(st.has_value()) << st.error().Message() << " after " << seconds << " s\n" << logged;
      auto write = serialhdl::CommandWrapper::New(serial, "debug_write order=%c addr=%u val=%u",
                                                  serial.AllocCommandQueue());
      auto read = serialhdl::CommandQueryWrapper::New(serial, "debug_read order=%c addr=%u", "debug_result val=%u");
      ASSERT_TRUE(write && read);
      for (int i = first; i < first + writes; i++) {
        (*write)->Send({Value(2), Value(i), Value(i * 3)});
        want_.push_back("debug_write order=2 addr=" + std::to_string(i) + " val=" + std::to_string(i * 3));
      }
      auto last = (*read)->Send({Value(2), Value(first + writes - 1)});
      ASSERT_TRUE(last.has_value()) << last.error().Message();
      EXPECT_EQ(last->at("val"), Value(static_cast<std::uint32_t>((first + writes - 1) * 3)));
      serial.Disconnect();
    });
    faults_ += relay.Dropped() + relay.Repeated() + relay.Flipped();
  }

  // Every write reached the board once and in order.
  void ExpectWritesOnceInOrder() {
    EXPECT_TRUE(board_->Input("quit"));
    EXPECT_EQ(board_->Wait(), 0);
    std::vector<std::string> writes;
    for (const auto& l : board_->Recorded()) {
      if (l.rfind("debug_write ", 0) == 0) writes.push_back(l);
    }
    EXPECT_EQ(writes, want_);
  }

  int old_level_ = 0;
  std::shared_ptr<zelto::logging::testing::CaptureLog> log_ = std::make_shared<zelto::logging::testing::CaptureLog>();
  std::unique_ptr<e2e::SimBoard> board_;
  std::vector<std::string> want_;
  int faults_ = 0;
};

// A line that answers in 40 ms each way: the dictionary takes longer than one identify
// time-out to come, but every answer shows the line is alive, so the first session
// finishes it and asks for every chunk once.
TEST_F(SerialLineTest, ConnectsOverASlowLine) {
  double seconds = 0;
  std::string logged;
  ASSERT_NO_FATAL_FAILURE(Connect(Line(40, 0, 0, 0), 0, 20, seconds, logged));
  EXPECT_EQ(logged.find("Timeout on connect"), std::string::npos) << logged;
  ExpectWritesOnceInOrder();
  std::vector<std::string> identify;
  for (const auto& l : board_->Recorded()) {
    if (l.rfind("identify ", 0) == 0) identify.push_back(l);
  }
  ASSERT_GT(identify.size(), 20u) << "a dictionary of several kilobytes in 40-byte chunks";
  // Offset by offset; the last query, answered with nothing, asks at the end of the
  // dictionary, within the last chunk's 40 bytes.
  const std::size_t last = identify.size() - 1;
  for (std::size_t i = 0; i < last; ++i) {
    EXPECT_EQ(identify[i], "identify offset=" + std::to_string(40 * i) + " count=40");
  }
  const std::size_t end = std::strtoul(identify[last].c_str() + std::strlen("identify offset="), nullptr, 10);
  EXPECT_TRUE(end > 40 * (last - 1) && end <= 40 * last) << identify[last];
  std::printf("connect over a 40 ms line: %.1f s, %zu identify queries\n", seconds, identify.size());
}

// Single bytes from the board lost, doubled or flipped (0.3 % each): a damaged answer or
// acknowledgement costs a retry or a retransmission, never a whole identify attempt.
TEST_F(SerialLineTest, ConnectsAtOnceOverALossyLine) {
  const struct {
    const char* name;
    e2e::LineRelayOptions line;
  } cases[] = {
      {"lost bytes", Line(0, 0.003, 0, 0)},
      {"doubled bytes", Line(0, 0, 0.003, 0)},
      {"flipped bits", Line(0, 0, 0, 0.003)},
  };
  int first = 0;
  for (const auto& c : cases) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      e2e::LineRelayOptions line = c.line;
      line.seed = seed;
      double seconds = 0;
      std::string logged;
      ASSERT_NO_FATAL_FAILURE(Connect(line, first, 30, seconds, logged)) << c.name << ", seed " << seed;
      first += 30;
      EXPECT_EQ(logged.find("Timeout on connect"), std::string::npos) << c.name << ", seed " << seed << "\n" << logged;
      std::printf("%s, seed %u: connected in %.2f s\n", c.name, seed, seconds);
    }
  }
  EXPECT_GT(faults_, 9) << "the line damaged hardly anything";
  ExpectWritesOnceInOrder();
}

}  // namespace

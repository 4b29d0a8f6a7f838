// The whole microcontroller link (handler, clock synchronisation and command
// wrappers) against the simulated firmware program, over a pseudo-terminal and over
// UDP on loopback, with blocks dropped and corrupted in both directions on the way.
// Every command must reach the board exactly once and in order.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "motionhost/internal/chelper/errorlog.h"
#include "motionhost/internal/clocksync/clocksync.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/serialhdl/cmdwrapper.h"
#include "motionhost/internal/serialhdl/serialhdl.h"

namespace {

namespace serialhdl = zelto::serialhdl;
namespace reactor = zelto::reactor;
using zelto::msgproto::Params;
using zelto::msgproto::Value;

void Quiet(const char*) {}

// The simulated firmware as a child process: its first line names the transport's
// endpoint, fault commands go to its standard input, accepted commands to a record.
class SimProgram {
 public:
  explicit SimProgram(const std::string& transport) {
    char rec[] = "/tmp/mcu_link_recordXXXXXX";
    const int fd = mkstemp(rec);
    if (fd >= 0) close(fd);
    record_ = rec;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args = {SIM_MCU_PROGRAM, "-transport=" + transport, "-drift-ppm=50",
                                     "-offset=5000000", "-stats-interval=0", "-record=" + record_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, SIM_MCU_PROGRAM, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    control_ = in[1];
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') first_line_.push_back(c);
    close(out[0]);
  }
  ~SimProgram() {
    if (control_ >= 0) close(control_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unlink(record_.c_str());
  }
  const std::string& FirstLine() const { return first_line_; }
  void Control(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(control_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Ends the program and returns what it recorded.
  std::vector<std::string> Quit() {
    Control("quit");
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    pid_ = -1;
    std::ifstream f(record_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
  }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  std::string record_;
  std::string first_line_;
};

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
  SimProgram sim(GetParam());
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
      if (i % 30 == 15) sim.Control(faults[(i / 30) % 4]);
      (*write)->Send({Value(2), Value(i), Value(i * 7 + 1)});
      want.push_back("debug_write order=2 addr=" + std::to_string(i) + " val=" + std::to_string(i * 7 + 1));
      // Let the link and the clock timer run between bursts, so faults land mid-stream.
      if (i % 10 == 9) r->Pause(r->Monotonic() + 0.002);
    }
    // Queries on the default queue still work through the faults.
    sim.Control("corrupt-tx 1");
    auto last = (*read)->Send({Value(2), Value(kCommands - 1)});
    ASSERT_TRUE(last.has_value()) << last.error().Message();
    EXPECT_EQ(last->at("val"), Value(static_cast<std::uint32_t>((kCommands - 1) * 7 + 1)));
    (*write)->SendWaitAck({Value(2), Value(kCommands), Value(0)});
    want.push_back("debug_write order=2 addr=" + std::to_string(kCommands) + " val=0");
    stats = serial.Stats(r->Monotonic());

    // The clock model of a 16 MHz + 50 ppm board: the board's answer to get_uptime
    // lies between the model's clock at sending and at receiving.
    r->Pause(r->Monotonic() + 2.);
    // (The response's own times may belong to a resend, so the whole query brackets it.)
    auto check_clock = [&](const char* when) {
      const double before = r->Monotonic();
      auto up = (*uptime)->Send({});
      const double after = r->Monotonic();
      ASSERT_TRUE(up.has_value()) << up.error().Message();
      const double board = static_cast<double>(Uptime(*up));
      const double tol = 0.002 * 16e6;
      EXPECT_GE(board, static_cast<double>(clock.GetClock(before)) - tol) << when;
      EXPECT_LE(board, static_cast<double>(clock.GetClock(after)) + tol) << when;
    };
    check_clock("steady");
    // A few seconds of faults and scheduling jitter leave the frequency rough; its
    // convergence is pinned by the clock synchronisation's own tests.
    EXPECT_NEAR(clock.ClockEst()[2], 16000800., 3200.) << clock.DumpDebug();
    sim.Control("jump 800000");
    r->Pause(r->Monotonic() + 2.5);
    check_clock("after a 50 ms clock jump");
    serial.Disconnect();
  });

  EXPECT_EQ(stats.find("bytes_retransmit=0 "), std::string::npos) << "the faults forced no retransmission: " << stats;
  const auto recorded = sim.Quit();
  std::vector<std::string> writes;
  for (const auto& l : recorded) {
    if (l.rfind("debug_write ", 0) == 0) writes.push_back(l);
  }
  EXPECT_EQ(writes, want);
  EXPECT_GT(std::count(recorded.begin(), recorded.end(), "get_clock"), 8) << "the clock timer kept querying";
}

INSTANTIATE_TEST_SUITE_P(Transports, McuLinkTest, ::testing::Values("pty", "udp"),
                         [](const auto& info) { return info.param; });

}  // namespace

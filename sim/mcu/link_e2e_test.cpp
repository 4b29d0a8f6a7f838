// The link's low layers (message parser, serial queue, transports) against the
// simulated firmware over each transport, with faults injected on the way.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "motionhost/internal/chelper/errorlog.h"
#include "motionhost/internal/chelper/hostrt.h"
#include "motionhost/internal/chelper/serialqueue.h"
#include "motionhost/internal/msgproto/parser.h"
#include "motionhost/internal/serialhdl/device.h"
#include "sim/mcu/board_test_util.h"
#include "sim/mcu/simmcu.h"

namespace sim::mcu {
namespace {

using zelto::msgproto::Bytes;
using zelto::msgproto::MessageParser;
using zelto::msgproto::Params;
using zelto::msgproto::Value;
namespace chelper = zelto::chelper;
namespace serialhdl = zelto::serialhdl;

void QuietLog(const char*) {}

// A running process as /proc shows it: its id and its start time, which tells it apart
// from a later process that got the same id. Nothing once it has ended (a zombie has).
struct ProcessRun {
  pid_t pid;
  unsigned long long start;
  bool operator==(const ProcessRun&) const = default;
};
std::optional<ProcessRun> RunningProcess(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  fields >> state;
  // The start time is the 22nd field; the state was the 3rd.
  std::string skip;
  for (int i = 4; i < 22; ++i) fields >> skip;
  unsigned long long start = 0;
  if (!(fields >> start) || state == "Z" || state == "X") return std::nullopt;
  return ProcessRun{pid, start};
}

// A CAN bus double whose socket is one end of a datagram socket pair; the simulated
// firmware holds the other.
class PairCan : public serialhdl::CanSocketApi {
 public:
  explicit PairCan(int fd) : fd_(fd) {}
  int Open() override { return fd_; }
  int InterfaceIndex(int, const std::string&) override { return 1; }
  int Bind(int, int) override { return 0; }
  int SetFilter(int, std::uint32_t, std::uint32_t) override { return 0; }
  long WriteFrame(int fd, const struct can_frame& f) override { return write(fd, &f, sizeof(f)); }

 private:
  int fd_;
};

enum class Transport { kPty, kUdp, kStream, kCan };

class LinkTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    chelper::set_log_callback(QuietLog);
    Options opts;
    opts.stats_interval = 0;
    auto m = SimMcu::Create(opts);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    mcu_ = std::move(*m);
    int type = chelper::SQT_UART;
    int client_id = 0;
    switch (GetParam()) {
      case Transport::kPty: {
        auto path = mcu_->OpenPty();
        ASSERT_TRUE(path.has_value());
        pty_path_ = *path;
        auto dev = serialhdl::OpenSerialPort(*path, 250000, false);
        ASSERT_TRUE(dev.has_value()) << dev.error().Message();
        device_ = std::move(*dev);
        break;
      }
      case Transport::kUdp: {
        auto port = mcu_->OpenUdp();
        ASSERT_TRUE(port.has_value());
        auto dev = serialhdl::OpenUDP("127.0.0.1", *port);
        ASSERT_TRUE(dev.has_value());
        device_ = std::move(*dev);
        type = chelper::SQT_UDP;
        break;
      }
      case Transport::kStream: {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        mcu_->AttachStream(fds[1]);
        device_ = std::make_unique<serialhdl::FileDevice>(fds[0], "pipe");
        break;
      }
      case Transport::kCan: {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        mcu_->AttachCan(fds[1], 0xA1B2C3D4E5F6ULL);
        mcu_->Start();  // listening before the node id is assigned
        PairCan can(fds[0]);
        auto bus = serialhdl::OpenCANBus("can0", 3, 0xA1B2C3D4E5F6ULL, can);
        ASSERT_TRUE(bus.has_value());
        device_ = std::move(bus->device);
        type = chelper::SQT_CAN;
        client_id = bus->txid;
        break;
      }
    }
    mcu_->Start();
    sq_type_ = type;
    client_id_ = client_id;
    sq_ = chelper::serialqueue_alloc(device_->Fd(), type, client_id, "e2e");
    ASSERT_NE(sq_, nullptr);
    cq_ = chelper::serialqueue_alloc_commandqueue();
    receiver_ = std::thread([this] { Receive(); });
  }

  // The host drops its link and opens a new one on the same transport, as a new host
  // cycle does. `between` runs while no link is open.
  void Reconnect(const std::function<void()>& between = nullptr) {
    chelper::serialqueue_exit(sq_);
    receiver_.join();
    chelper::serialqueue_free_commandqueue(cq_);
    chelper::serialqueue_free(sq_);
    if (between) {
      ASSERT_EQ(GetParam(), Transport::kPty);
      device_.reset();
      between();
      auto dev = serialhdl::OpenSerialPort(pty_path_, 250000, false);
      ASSERT_TRUE(dev.has_value()) << dev.error().Message();
      device_ = std::move(*dev);
    }
    sq_ = chelper::serialqueue_alloc(device_->Fd(), sq_type_, client_id_, "e2e");
    ASSERT_NE(sq_, nullptr);
    cq_ = chelper::serialqueue_alloc_commandqueue();
    receiver_ = std::thread([this] { Receive(); });
  }

  void TearDown() override {
    if (sq_ != nullptr) chelper::serialqueue_exit(sq_);
    if (receiver_.joinable()) receiver_.join();
    chelper::serialqueue_free_commandqueue(cq_);
    chelper::serialqueue_free(sq_);
    mcu_->Stop();
    device_.reset();
    chelper::set_log_callback(nullptr);
  }

  // The host's receive task: decode every received message with the current parser.
  void Receive() {
    for (;;) {
      chelper::pull_queue_message pqm = {};
      chelper::serialqueue_pull(sq_, &pqm);
      if (pqm.len < 0) return;
      if (pqm.len == 0) continue;
      std::optional<Params> params;
      {
        std::lock_guard<std::mutex> lk(mu_);  // the parser is replaced after identify
        auto parsed = parser_->Parse(std::span<const std::uint8_t>(pqm.msg, static_cast<size_t>(pqm.len)));
        if (parsed) params = std::move(*parsed);
      }
      if (params) responses_.Push(std::move(*params));
    }
  }

  void Send(const std::string& text) {
    Bytes msg;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto enc = parser_->CreateCommand(text);
      ASSERT_TRUE(enc.has_value()) << text << ": " << enc.error().Message();
      msg = std::move(*enc);
    }
    ASSERT_EQ(chelper::serialqueue_send(sq_, cq_, msg.data(), static_cast<int>(msg.size()), 0, 0, 0), 0);
  }

  // Waits for the first not yet taken response with this name that `match` accepts.
  std::optional<Params> Await(const std::string& name, std::function<bool(const Params&)> match = nullptr,
                              double timeout = 5.) {
    return responses_.Await(name, std::move(match), timeout);
  }

  // Decodes from now on with the board's dictionary, as after an identify.
  void UseBoardDictionary() {
    auto p = std::make_unique<MessageParser>();
    ASSERT_TRUE(p->ProcessIdentify(mcu_->CompressedDictionary()).has_value());
    std::lock_guard<std::mutex> lk(mu_);
    parser_ = std::move(p);
  }

  // Downloads the dictionary through identify, 40 bytes at a time, as the link does.
  Bytes Identify() {
    Bytes data;
    for (;;) {
      const auto offset = static_cast<std::uint32_t>(data.size());
      Send("identify offset=" + std::to_string(offset) + " count=40");
      auto r = Await("identify_response", [&](const Params& p) { return p.at("offset") == Value(offset); });
      EXPECT_TRUE(r.has_value()) << "no identify response at " << offset;
      if (!r) return data;
      const Bytes& chunk = r->at("data").ByteList();
      if (chunk.empty()) return data;
      data.insert(data.end(), chunk.begin(), chunk.end());
    }
  }

  bool WaitReceived(size_t count, double timeout = 20.) {
    const double end = chelper::get_monotonic() + timeout;
    while (mcu_->ReceivedCount() < count) {
      if (chelper::get_monotonic() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::unique_ptr<SimMcu> mcu_;
  std::unique_ptr<serialhdl::FileDevice> device_;
  chelper::serialqueue* sq_ = nullptr;
  chelper::command_queue* cq_ = nullptr;
  std::string pty_path_;
  int sq_type_ = chelper::SQT_UART;
  int client_id_ = 0;
  std::thread receiver_;
  std::mutex mu_;
  std::unique_ptr<MessageParser> parser_ = std::make_unique<MessageParser>("mcu 'sim': ");
  board_test::ResponseQueue responses_;
};

// The program's record takes what came since its last take while commands keep coming:
// each command comes out once and in order, however the takes fall between them, and
// the board keeps none of it after the last take.
TEST_P(LinkTest, TakesHandOverEachCommandOnceAndInOrder) {
  const Bytes dict = Identify();
  auto fresh = std::make_unique<MessageParser>("mcu 'sim': ");
  ASSERT_TRUE(fresh->ProcessIdentify(dict).has_value());
  {
    std::lock_guard<std::mutex> lk(mu_);
    parser_ = std::move(fresh);
  }
  (void)mcu_->TakeReceived();
  std::vector<std::string> want, got;
  const auto take = [&] {
    for (std::string& line : mcu_->TakeReceived()) got.push_back(std::move(line));
  };
  for (int i = 0; i < 300; i++) {
    const std::string cmd = "debug_write order=2 addr=" + std::to_string(i) + " val=" + std::to_string(i);
    Send(cmd);
    want.push_back(cmd);
    if (i % 7 == 0) take();
  }
  const double end = chelper::get_monotonic() + 20.;
  while (got.size() < want.size() && chelper::get_monotonic() < end) {
    take();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(mcu_->ReceivedCount(), 0u);
}

TEST_P(LinkTest, IdentifyThenOrderedTrafficThroughFaults) {
  const Bytes dict = Identify();
  ASSERT_EQ(dict, mcu_->CompressedDictionary());
  auto fresh = std::make_unique<MessageParser>("mcu 'sim': ");
  auto st = fresh->ProcessIdentify(dict);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(*fresh->GetConstantFloat("CLOCK_FREQ"), 16000000.);
  {
    std::lock_guard<std::mutex> lk(mu_);
    parser_ = std::move(fresh);
  }
  const size_t before = mcu_->ReceivedCount();

  constexpr int kCommands = 400;
  std::vector<std::string> want;
  for (int i = 0; i < kCommands; i++) {
    if (i % 25 == 10) {
      switch ((i / 25) % 4) {
        case 0: mcu_->DropReceived(1); break;
        case 1: mcu_->CorruptReceived(1); break;
        case 2: mcu_->DropSent(2); break;
        default: mcu_->CorruptSent(1); break;
      }
    }
    const std::string cmd = "debug_write order=2 addr=" + std::to_string(i) + " val=" + std::to_string(i * 7);
    Send(cmd);
    want.push_back(cmd);
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(WaitReceived(before + kCommands)) << mcu_->ReceivedCount() - before << " of " << kCommands;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing arrives twice later
  const auto got = mcu_->Received();
  EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(before), got.end()), want);

  // Queries still work after the faults: the last write reads back.
  Send("debug_read order=2 addr=" + std::to_string(kCommands - 1));
  auto r = Await("debug_result");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->at("val"), Value(std::uint32_t{(kCommands - 1) * 7}));
  char stats[512];
  chelper::serialqueue_get_stats(sq_, stats, sizeof(stats));
  EXPECT_EQ(std::string(stats).find("bytes_retransmit=0 "), std::string::npos) << "faults forced retransmissions";
}

TEST_P(LinkTest, ClockShutdownAndRestartReports) {
  ASSERT_EQ(Identify(), mcu_->CompressedDictionary());
  ASSERT_NO_FATAL_FAILURE(UseBoardDictionary());
  const std::uint64_t before = mcu_->Clock();
  Send("get_uptime");
  auto up = Await("uptime");
  ASSERT_TRUE(up.has_value());
  const std::uint64_t clock =
      (static_cast<std::uint64_t>(std::get<std::uint32_t>(up->at("high").v)) << 32) |
      std::get<std::uint32_t>(up->at("clock").v);
  EXPECT_GE(clock, before);
  EXPECT_LE(clock, mcu_->Clock());

  Send("allocate_oids count=3");
  Send("finalize_config crc=305419896");
  Send("get_config");
  auto cfg = Await("config");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->at("is_config"), Value(std::uint8_t{1}));
  EXPECT_EQ(cfg->at("crc"), Value(std::uint32_t{305419896}));

  mcu_->SendShutdown();
  auto sd = Await("shutdown");
  ASSERT_TRUE(sd.has_value());
  EXPECT_EQ(sd->at("static_string_id"), Value("Simulated shutdown"));
  Send("debug_write order=2 addr=1 val=1");
  auto refused = Await("is_shutdown");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->at("static_string_id"), Value("Simulated shutdown"));
  mcu_->SendStarting();
  EXPECT_TRUE(Await("starting").has_value());
}

// Both restart commands bring a shut-down, configured board back empty. `reset` is a
// reboot: the board then takes the first block of a new link as it is, with nothing
// thrown away; `config_reset` keeps the link.
TEST_P(LinkTest, RestartCommandsBringAShutDownBoardBackUnconfigured) {
  ASSERT_NO_FATAL_FAILURE(UseBoardDictionary());
  for (const std::string restart : {"config_reset", "reset"}) {
    SCOPED_TRACE(restart);
    Send("allocate_oids count=1");
    Send("config_digital_out oid=0 pin=PB0 value=1 default_value=1 max_duration=0");
    Send("finalize_config crc=77");
    Send("get_config");
    auto configured = Await("config");
    ASSERT_TRUE(configured.has_value());
    EXPECT_EQ(configured->at("is_config"), Value(std::uint8_t{1}));
    mcu_->SendShutdown("Timer too close");
    ASSERT_TRUE(Await("shutdown").has_value());
    const std::size_t before = mcu_->ReceivedCount();
    Send(restart);
    ASSERT_TRUE(WaitReceived(before + 1));
    EXPECT_FALSE(mcu_->IsShutdown());
    EXPECT_FALSE(mcu_->Output("PB0").has_value());
    if (restart == "reset") Reconnect();
    const std::uint64_t invalid = mcu_->InvalidBytes();
    Send("get_config");
    auto cfg = Await("config");
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->at("is_config"), Value(std::uint8_t{0}));
    EXPECT_EQ(cfg->at("crc"), Value(std::uint32_t{0}));
    EXPECT_EQ(cfg->at("is_shutdown"), Value(std::uint8_t{0}));
    EXPECT_EQ(cfg->at("move_count"), Value(std::uint16_t{0}));
    EXPECT_EQ(mcu_->InvalidBytes(), invalid) << "the board refused a block of the link";
  }
}

class PtyLinkTest : public LinkTest {};

// The host's Arduino-style reset (the port opened at 2400 baud, DTR pulsed) reboots a
// board on a pseudo-terminal too; a later connection at the link's speed does not.
TEST_P(PtyLinkTest, ArduinoStyleResetReboots) {
  ASSERT_NO_FATAL_FAILURE(UseBoardDictionary());
  // is_config; with `retry` the query is repeated, as the host's are: a board that was
  // not rebooted still expects the old link's next block and refuses the first ones.
  auto config = [&](bool retry = false) {
    std::optional<Params> cfg;
    for (int attempt = 0; attempt < (retry ? 10 : 1) && !cfg; attempt++) {
      Send("get_config");
      cfg = Await("config", nullptr, retry ? 0.5 : 5.);
    }
    EXPECT_TRUE(cfg.has_value());
    std::int64_t v = -1;
    if (cfg) zelto::msgproto::IntegerValue(cfg->at("is_config"), &v);
    return v;
  };
  Send("allocate_oids count=0");
  Send("finalize_config crc=5");
  ASSERT_EQ(config(), 1);
  Reconnect([] {});
  EXPECT_EQ(config(true), 1) << "a plain reconnection must keep the configuration";
  Reconnect([&] {
    auto dev = serialhdl::OpenSerialPort(pty_path_, 2400, false);
    ASSERT_TRUE(dev.has_value()) << dev.error().Message();
    const double end = chelper::get_monotonic() + 10.;
    while (mcu_->PtyResets() == 0 && chelper::get_monotonic() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  EXPECT_EQ(mcu_->PtyResets(), 1u);
  const std::uint64_t invalid = mcu_->InvalidBytes();
  EXPECT_EQ(config(), 0);
  EXPECT_EQ(mcu_->InvalidBytes(), invalid) << "the rebooted board refused the first block of the new link";
}

INSTANTIATE_TEST_SUITE_P(PtyOnly, PtyLinkTest, ::testing::Values(Transport::kPty),
                         [](const auto&) { return std::string("Pty"); });

class UdpLinkTest : public LinkTest {};

// A board thread that wakes late, as on a loaded machine, takes the datagrams that came
// meanwhile at the times they arrived: a trsync timeout that the host pushed forward
// before it fell due does not fire, one pushed forward after it does, at its clock.
TEST_P(UdpLinkTest, ALateWakeTakesEachDatagramAtItsArrival) {
  ASSERT_NO_FATAL_FAILURE(UseBoardDictionary());
  Send("allocate_oids count=2");
  Send("config_trsync oid=0");
  Send("config_trsync oid=1");
  Send("finalize_config crc=1");
  Send("get_config");
  ASSERT_TRUE(Await("config").has_value());
  const double freq = 16000000.;
  for (const bool in_time : {true, false}) {
    SCOPED_TRACE(in_time ? "pushed forward in time" : "pushed forward too late");
    const int oid = in_time ? 0 : 1;
    const std::uint64_t expire = mcu_->Clock() + static_cast<std::uint64_t>(0.5 * freq);
    const size_t before = mcu_->ReceivedCount();
    Send("trsync_start oid=" + std::to_string(oid) + " report_clock=0 report_ticks=0 expire_reason=4");
    Send("trsync_set_timeout oid=" + std::to_string(oid) + " clock=" + board_test::U32(expire));
    ASSERT_TRUE(WaitReceived(before + 2));
    mcu_->Stall(2.);
    if (!in_time) {
      const double end = chelper::get_monotonic() + 10.;
      while (mcu_->Clock() <= expire + static_cast<std::uint64_t>(0.1 * freq) && chelper::get_monotonic() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    const std::uint64_t later = expire + static_cast<std::uint64_t>(5 * freq);
    Send("trsync_set_timeout oid=" + std::to_string(oid) + " clock=" + board_test::U32(later));
    ASSERT_TRUE(WaitReceived(before + 3));
    const auto t = mcu_->Trsync(oid);
    ASSERT_TRUE(t.has_value());
    if (in_time) {
      EXPECT_TRUE(t->can_trigger) << "the timeout fired at " << t->trigger_clock;
    } else {
      EXPECT_FALSE(t->can_trigger);
      EXPECT_EQ(t->trigger_reason, 4);
      EXPECT_EQ(t->trigger_clock, expire);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(UdpOnly, UdpLinkTest, ::testing::Values(Transport::kUdp),
                         [](const auto&) { return std::string("Udp"); });

// A board that stops answering is caught up by retransmission once it speaks again.
TEST_P(LinkTest, SilenceThenRecovery) {
  mcu_->SetSilent(true);
  Send("identify offset=0 count=8");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(mcu_->ReceivedCount(), 0u);
  mcu_->SetSilent(false);
  auto r = Await("identify_response");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(mcu_->ReceivedCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, LinkTest,
                         ::testing::Values(Transport::kPty, Transport::kUdp, Transport::kStream, Transport::kCan),
                         [](const auto& info) {
                           switch (info.param) {
                             case Transport::kPty: return "Pty";
                             case Transport::kUdp: return "Udp";
                             case Transport::kStream: return "Stream";
                             default: return "Can";
                           }
                         });

// The program: it announces its pseudo-terminal, takes faults on standard input and
// writes what it accepted to its record file.
TEST(SimMcuProgram, ServesOverPtyTakesFaultsAndRecords) {
  chelper::set_log_callback(QuietLog);
  char record[] = "/tmp/sim_mcu_recordXXXXXX";
  const int rfd = mkstemp(record);
  ASSERT_GE(rfd, 0);
  close(rfd);
  int in_pipe[2], out_pipe[2];
  ASSERT_EQ(pipe(in_pipe), 0);
  ASSERT_EQ(pipe(out_pipe), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_addclose(&fa, in_pipe[1]);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  std::string rec_arg = std::string("-record=") + record;
  char* argv[] = {const_cast<char*>(SIM_MCU_PROGRAM), const_cast<char*>("-transport=pty"),
                  const_cast<char*>("-stats-interval=0"), rec_arg.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, SIM_MCU_PROGRAM, &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(in_pipe[0]);
  close(out_pipe[1]);
  std::string first;
  char c;
  while (read(out_pipe[0], &c, 1) == 1 && c != '\n') first.push_back(c);
  ASSERT_EQ(first.rfind("pty ", 0), 0u) << first;
  auto dev = serialhdl::OpenSerialPort(first.substr(4), 250000, false);
  ASSERT_TRUE(dev.has_value()) << dev.error().Message();

  chelper::serialqueue* sq = chelper::serialqueue_alloc((*dev)->Fd(), chelper::SQT_UART, 0, "prog");
  chelper::command_queue* cq = chelper::serialqueue_alloc_commandqueue();
  MessageParser parser;
  auto control = [&](const std::string& line) { ASSERT_EQ(write(in_pipe[1], line.data(), line.size()), static_cast<ssize_t>(line.size())); };
  std::vector<std::string> want;
  for (int i = 0; i < 60; i++) {
    if (i == 20) control("drop-rx 1\n");
    if (i == 40) control("corrupt-rx 1\n");
    const std::string text = "identify offset=" + std::to_string(i) + " count=1";
    auto msg = parser.CreateCommand(text);
    ASSERT_EQ(chelper::serialqueue_send(sq, cq, msg->data(), static_cast<int>(msg->size()), 0, 0, 0), 0);
    want.push_back(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Every answer arrives; pull them all before stopping the program.
  int answers = 0;
  while (answers < 60) {
    chelper::pull_queue_message pqm = {};
    chelper::serialqueue_pull(sq, &pqm);
    ASSERT_GE(pqm.len, 0);
    if (pqm.len > 0) answers++;
  }
  control("quit\n");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  chelper::serialqueue_exit(sq);
  chelper::serialqueue_free(sq);
  chelper::serialqueue_free_commandqueue(cq);
  close(in_pipe[1]);
  close(out_pipe[0]);

  std::ifstream in(record);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  unlink(record);
  EXPECT_EQ(lines, want);
  chelper::set_log_callback(nullptr);
}

// A board whose test is killed (as CTest kills one at its time-out) must not run on: a
// board with a control socket ignores the end of its input, so it watches its parent.
// The shell in the middle plays the killed test; the board is checked by its process id.
TEST(SimMcuProgram, EndsWhenTheProcessThatStartedItIsKilled) {
  char dir_tmpl[] = "/tmp/sim_mcu_orphanXXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const std::string dir = dir_tmpl;
  const std::string control = dir + "/board.sock";
  int out_pipe[2];
  ASSERT_EQ(pipe(out_pipe), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  const std::string script = std::string("'") + SIM_MCU_PROGRAM + "' -transport=pty -stats-interval=0 -control=" +
                             control + " >/dev/null & echo $!; exec sleep 120";
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
  pid_t parent = -1;
  ASSERT_EQ(posix_spawn(&parent, "/bin/sh", &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(out_pipe[1]);
  std::string line;
  char c;
  while (read(out_pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out_pipe[0]);
  const pid_t board = static_cast<pid_t>(std::atol(line.c_str()));
  ASSERT_GT(board, 0) << line;

  // The board has started once its control socket answers.
  const auto started = [&] {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", control.c_str());
      const bool up = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
      close(fd);
      if (up) return true;
    }
    return false;
  }();
  const std::optional<ProcessRun> run = RunningProcess(board);
  EXPECT_TRUE(started);
  ASSERT_TRUE(run.has_value()) << "board " << board << " is not running";

  ASSERT_EQ(kill(parent, SIGKILL), 0);
  ASSERT_EQ(waitpid(parent, nullptr, 0), parent);
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !ended && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    ended = RunningProcess(board) != run;
  }
  EXPECT_TRUE(ended) << "board " << board << " runs on after its parent was killed";
  if (!ended) kill(board, SIGKILL);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sim::mcu

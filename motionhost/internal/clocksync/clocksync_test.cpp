#include "motionhost/internal/clocksync/clocksync.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <utility>

#include "motionhost/internal/chelper/errorlog.h"
#include "motionhost/internal/chelper/hostrt.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/logging/capture.h"
#include "motionhost/internal/serialhdl/device.h"
#include "sim/mcu/simmcu.h"

namespace zelto::clocksync {
namespace {

using msgproto::Params;
using msgproto::Value;

const char* kDict = R"({"commands": {"get_clock": 3, "get_uptime": 2},
  "responses": {"clock clock=%u": 21, "uptime high=%u clock=%u": 20}, "config": {"CLOCK_FREQ": 16000000}})";

using logging::LogCapture;

// A board on the virtual clock of a calculator-mode reactor: its clock runs at
// 16 MHz + 50 ppm, round trips take 0.4 to 0.6 ms, and answers come at once.
class ScriptedBoard : public Serial {
 public:
  explicit ScriptedBoard(reactor::Reactor& r) : r_(r) {
    EXPECT_TRUE(parser_.ProcessIdentify(msgproto::Bytes(kDict, kDict + std::strlen(kDict)), false).has_value());
  }
  std::uint64_t ClockAt(double t) const { return static_cast<std::uint64_t>(offset + t * freq); }

  std::shared_ptr<chelper::CommandQueue> AllocCommandQueue() override {
    return std::make_shared<chelper::CommandQueue>();
  }
  const msgproto::MessageParser& GetMsgParser() const override { return parser_; }
  void RawSend(const msgproto::Bytes&, std::uint64_t, std::uint64_t, chelper::CommandQueue&) override {
    raw_sends++;
    if (!silent && handlers_.count("clock")) handlers_["clock"](Sample("clock"));
  }
  void RegisterResponse(ResponseCallback cb, const std::string& name, std::optional<int>) override {
    handlers_[name] = std::move(cb);
  }
  common::Result<Params> SendWithResponse(const std::string& msg, const std::string& response) override {
    EXPECT_TRUE(msg == "get_clock" || msg == "get_uptime");
    return Sample(response);
  }
  void SetClockEst(double f, double conv_time, std::uint64_t conv_clock) override {
    est = {conv_clock, conv_time, f};
    est_updates++;
  }

  double freq = 16000000. * (1. + 50e-6);
  double offset = 1234567.;
  bool silent = false;
  // The next answer comes this much late: the query waited that long before the board
  // read its clock.
  double late_next = 0.;
  int raw_sends = 0;
  int est_updates = 0;
  chelper::ClockEstimate est;

 private:
  Params Sample(const std::string& name) {
    const double sent = r_.Monotonic();
    seed_ = seed_ * 1103515245u + 12345u;
    const double late = std::exchange(late_next, 0.);
    const double rtt = 0.0004 + 0.0002 * static_cast<double>((seed_ >> 8) & 0xffff) / 65535.;
    const std::uint64_t clock = ClockAt(sent + late + rtt / 2);
    Params p = {{"#name", Value(name)}, {"#sent_time", Value(sent)}, {"#receive_time", Value(sent + late + rtt)},
                {"clock", Value(static_cast<std::uint32_t>(clock))}};
    if (name == "uptime") p["high"] = Value(static_cast<std::uint32_t>(clock >> 32));
    return p;
  }
  reactor::Reactor& r_;
  msgproto::MessageParser parser_;
  std::map<std::string, ResponseCallback> handlers_;
  std::uint32_t seed_ = 1;
};

// Runs the reactor for `seconds` of its clock. The waiting happens inside a callback,
// so a calculator-mode reactor jumps from timer to timer instead of sleeping.
void RunFor(reactor::Reactor& r, double seconds) {
  r.RegisterCallback([&r, seconds](double) {
    r.Pause(r.Monotonic() + seconds);
    r.End();
    return value::Value();
  });
  ASSERT_TRUE(r.Run().has_value());
}

// A model on the virtual clock, 100 s in, whose log is captured while it lives.
struct VirtualLink {
  VirtualLink() {
    r->Advance(100.);
    logging::SetOutput(log);
  }
  ~VirtualLink() { logging::SetOutput(nullptr); }
  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
  std::unique_ptr<reactor::Reactor> r = reactor::Reactor::NewTimeCalculator();
  ScriptedBoard board{*r};
  ClockSync cs{*r};
};

TEST(ClockSync, ConvergesOnADriftingClockAndReanchorsAfterAJump) {
  VirtualLink link;
  auto& [log, r, board, cs] = link;
  ASSERT_TRUE(cs.Connect(board).has_value());
  RunFor(*r, 300.);
  const double freq = cs.ClockEst()[2];
  EXPECT_NEAR(freq, board.freq, 2.) << "learns the 50 ppm drift";
  EXPECT_NEAR(board.est.EstFreq, board.freq, 2.);
  const double now = r->Monotonic();
  EXPECT_NEAR(static_cast<double>(cs.GetClock(now)), static_cast<double>(board.ClockAt(now)), 0.0002 * board.freq);
  EXPECT_NEAR(cs.EstimateClockSystime(board.ClockAt(now)), now, 0.0002);
  // The serial queue's estimate stays below the true clock, so nothing goes early.
  EXPECT_LT(board.est.ConvClock, board.ClockAt(board.est.ConvTime));
  EXPECT_TRUE(cs.IsActive());
  EXPECT_EQ(log->Text().find("re-anchor"), std::string::npos);

  board.offset += 0.030 * board.freq;  // the board's clock jumps 30 ms ahead
  RunFor(*r, 60.);
  EXPECT_NE(log->Text().find("clocksync: re-anchor offset 0.030s"), std::string::npos) << log->Text();
  const double later = r->Monotonic();
  EXPECT_NEAR(static_cast<double>(cs.GetClock(later)), static_cast<double>(board.ClockAt(later)),
              0.0005 * board.freq);
}

// The first answer after the board's clock jumped came 14 ms late, so the new model
// started 14 ms off. Every later answer, on time, agrees with the others and not with
// the model; they used to be skipped for good, leaving every estimate 14 ms off.
TEST(ClockSync, AnAnchorTakenFromALateAnswerIsReplacedByTheAnswersThatAgree) {
  VirtualLink link;
  auto& [log, r, board, cs] = link;
  ASSERT_TRUE(cs.Connect(board).has_value());
  RunFor(*r, 60.);
  board.offset += 0.050 * board.freq;
  board.late_next = 0.014;
  RunFor(*r, 30.);
  EXPECT_NE(log->Text().find("clocksync: re-anchor offset 0.064s"), std::string::npos) << log->Text();
  const double later = r->Monotonic();
  EXPECT_NEAR(static_cast<double>(cs.GetClock(later)), static_cast<double>(board.ClockAt(later)),
              0.0005 * board.freq);
}

TEST(ClockSync, ActivityFollowsAnswers) {
  auto r = reactor::Reactor::NewTimeCalculator();
  ScriptedBoard board(*r);
  ClockSync cs(*r);
  ASSERT_TRUE(cs.Connect(board).has_value());
  board.silent = true;
  RunFor(*r, 3.5);  // queries at once and then every 0.9839 s
  EXPECT_TRUE(cs.IsActive()) << "four unanswered queries";
  RunFor(*r, 1.);
  EXPECT_FALSE(cs.IsActive()) << "five unanswered queries";
  board.silent = false;
  RunFor(*r, 1.);
  EXPECT_TRUE(cs.IsActive());
}

TEST(ClockSync, SamplesThatChangeNothing) {
  auto r = reactor::Reactor::NewTimeCalculator();
  ClockSync cs(*r);
  // Without a send time (or with a slow round trip) only the clock extension happens.
  cs.HandleClock({{"clock", Value(std::uint32_t{0xFFFFFFF0})}});
  cs.HandleClock({{"clock", Value(std::uint32_t{16})}, {"#sent_time", Value(5.)}, {"#receive_time", Value(5.051)}});
  EXPECT_EQ(cs.Clock32ToClock64(16), 0x100000010ULL);
  EXPECT_EQ(cs.Clock32ToClock64(0xFFFFFFF8u), 0x100000010ULL - 24);
  EXPECT_EQ(cs.ClockEst(), (std::array<double, 3>{0., 0., 0.}));
}

TEST(ClockSync, FileOutputMode) {
  auto r = reactor::Reactor::NewTimeCalculator();
  ScriptedBoard board(*r);
  ClockSync cs(*r);
  ASSERT_TRUE(cs.ConnectFile(board, false).has_value());
  EXPECT_EQ(board.est.EstFreq, 1e12) << "every clock due at once";
  RunFor(*r, 10.);
  EXPECT_EQ(board.raw_sends, 0);
  EXPECT_EQ(cs.GetClock(2.5), 40000000u);
  EXPECT_EQ(cs.PrintTimeToClock(2.5), 40000000u);
  EXPECT_DOUBLE_EQ(cs.ClockToPrintTime(8000000), 0.5);
  EXPECT_EQ(cs.Stats(0), "freq=16000000");
}

TEST(SecondarySync, MapsOntoThePrimaryPrintTime) {
  auto r = reactor::Reactor::NewTimeCalculator();
  r->Advance(50.);
  ScriptedBoard main_board(*r);
  ScriptedBoard other(*r);
  other.freq = 16000000. * (1. - 20e-6);
  other.offset = 9e9;
  ClockSync main_sync(*r);
  SecondarySync second(*r, main_sync);
  ASSERT_TRUE(main_sync.Connect(main_board).has_value());
  ASSERT_TRUE(second.Connect(other).has_value());
  RunFor(*r, 120.);
  const double now = r->Monotonic();
  const double pt = main_sync.EstimatedPrintTime(now);
  second.CalibrateClock(pt, now);
  RunFor(*r, 10.);
  const double t = r->Monotonic();
  EXPECT_NEAR(second.EstimatedPrintTime(t), main_sync.EstimatedPrintTime(t), 0.0005);
  // Converting a print time to the secondary's clock and back is the identity.
  const std::uint64_t c = second.PrintTimeToClock(pt + 20.);
  EXPECT_NEAR(second.ClockToPrintTime(c), pt + 20., 1e-6);

  // A calibration keeps print times continuous at its start (sync1).
  const double ahead = main_sync.EstimatedPrintTime(t) + 1.;
  const std::uint64_t c1 = second.PrintTimeToClock(ahead);
  const auto [adj0, adj1] = second.CalibrateClock(ahead, t);
  EXPECT_NEAR(static_cast<double>(c1) / adj1 + adj0, ahead, 1e-6);
  EXPECT_NE(second.DumpDebug().find(" clock_adj=("), std::string::npos);
}

// ---- Against the simulated firmware ------------------------------------------------

void Quiet(const char*) {}

// The part of the serial link the clock needs, over the real serial queue.
class QueueSerial : public Serial {
 public:
  QueueSerial(int fd, int type) : sq_(chelper::serialqueue_alloc(fd, type, 0, "clk")) {
    receiver_ = std::thread([this] { Receive(); });
  }
  ~QueueSerial() override {
    chelper::serialqueue_exit(sq_);
    receiver_.join();
    cq_.Free();
    chelper::serialqueue_free(sq_);
  }
  common::Status Identify() {
    msgproto::Bytes dict;
    for (;;) {
      auto r = SendWithResponse("identify offset=" + std::to_string(dict.size()) + " count=40", "identify_response");
      if (!r) return std::unexpected(r.error());
      const auto& chunk = r->at("data").ByteList();
      if (chunk.empty()) break;
      dict.insert(dict.end(), chunk.begin(), chunk.end());
    }
    auto fresh = std::make_unique<msgproto::MessageParser>();
    RETURN_IF_ERROR(fresh->ProcessIdentify(dict));
    std::lock_guard<std::mutex> lk(mu_);
    parser_ = std::move(fresh);
    return common::Ok();
  }
  std::shared_ptr<chelper::CommandQueue> AllocCommandQueue() override {
    return std::make_shared<chelper::CommandQueue>();
  }
  const msgproto::MessageParser& GetMsgParser() const override { return *parser_; }
  void RawSend(const msgproto::Bytes& cmd, std::uint64_t minclock, std::uint64_t reqclock,
               chelper::CommandQueue& cq) override {
    chelper::serialqueue_send(sq_, cq.raw(), cmd.data(), static_cast<int>(cmd.size()), minclock, reqclock, 0);
  }
  void RegisterResponse(ResponseCallback cb, const std::string& name, std::optional<int>) override {
    std::lock_guard<std::mutex> lk(mu_);
    handlers_[name] = std::move(cb);
  }
  common::Result<Params> SendWithResponse(const std::string& msg, const std::string& response) override {
    auto enc = parser_->CreateCommand(msg);
    if (!enc) return std::unexpected(enc.error());
    std::unique_lock<std::mutex> lk(mu_);
    waiting_for_ = response;
    reply_.reset();
    chelper::serialqueue_send(sq_, cq_.raw(), enc->data(), static_cast<int>(enc->size()), 0, 0, 0);
    if (!cv_.wait_for(lk, std::chrono::seconds(5), [&] { return reply_.has_value(); })) {
      return common::Fail(common::Error("timeout"));
    }
    waiting_for_.clear();
    return *reply_;
  }
  void SetClockEst(double f, double t, std::uint64_t c) override { chelper::serialqueue_set_clock_est(sq_, f, t, c); }

 private:
  void Receive() {
    for (;;) {
      chelper::pull_queue_message pqm = {};
      chelper::serialqueue_pull(sq_, &pqm);
      if (pqm.len < 0) return;
      if (pqm.len == 0) continue;
      ResponseCallback handler;
      Params p;
      {
        std::lock_guard<std::mutex> lk(mu_);
        auto parsed = parser_->Parse(std::span<const std::uint8_t>(pqm.msg, static_cast<size_t>(pqm.len)));
        if (!parsed) continue;
        p = std::move(*parsed);
        p["#sent_time"] = Value(pqm.sent_time);
        p["#receive_time"] = Value(pqm.receive_time);
        const std::string name = p.at("#name").Text();
        if (name == waiting_for_ && !reply_) {
          reply_ = p;
          cv_.notify_all();
          continue;
        }
        auto it = handlers_.find(name);
        if (it == handlers_.end()) continue;
        handler = it->second;
      }
      handler(p);
    }
  }
  chelper::serialqueue* sq_;
  chelper::CommandQueue cq_;
  std::thread receiver_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<msgproto::MessageParser> parser_ = std::make_unique<msgproto::MessageParser>();
  std::map<std::string, ResponseCallback> handlers_;
  std::string waiting_for_;
  std::optional<Params> reply_;
};

TEST(ClockSyncSim, TracksTheSimulatedBoardAt16MHzPlus50ppm) {
  chelper::set_log_callback(Quiet);
  sim::mcu::Options opts;
  opts.drift_ppm = 50.;
  opts.offset = 5000000;
  opts.stats_interval = 0;
  auto mcu = sim::mcu::SimMcu::Create(opts);
  ASSERT_TRUE(mcu.has_value());
  // Over a datagram link the board reads its clock at each query's arrival, as a real
  // board does in its interrupt; over a stream it would read it whenever its thread got
  // the processor, and on a loaded machine those late readings, not the clock sync, set
  // the estimate's error.
  auto port = (*mcu)->OpenUdp();
  ASSERT_TRUE(port.has_value());
  auto device = serialhdl::OpenUDP("127.0.0.1", *port);
  ASSERT_TRUE(device.has_value());
  (*mcu)->Start();
  {
    QueueSerial serial((*device)->Fd(), chelper::SQT_UDP);
    ASSERT_TRUE(serial.Identify().has_value());
    auto r = reactor::Reactor::New();
    ClockSync cs(*r);
    ASSERT_TRUE(cs.Connect(serial).has_value());
    RunFor(*r, 6.);
    const double now = chelper::get_monotonic();
    const double truth = static_cast<double>((*mcu)->Clock());
    // Six seconds of real scheduling on a loaded machine (much more under a sanitizer)
    // leave a millisecond or two: answers up to 5 ms late still enter the regression, and
    // over the first seconds' short span that is several hundred ppm of slope. The exact
    // convergence is pinned on the virtual clock above; this checks the live link tracks.
    EXPECT_NEAR(static_cast<double>(cs.GetClock(now)), truth, 0.003 * 16000000.) << cs.DumpDebug();
    EXPECT_NEAR(cs.ClockEst()[2], 16000800., 0.001 * 16000000.) << cs.DumpDebug();
    EXPECT_TRUE(cs.IsActive());

    (*mcu)->JumpClock(static_cast<std::int64_t>(0.05 * 16000000.));
    // The first answer after the jump starts the model again. On a loaded machine that
    // answer may be late; then the next three answers, agreeing with one another, start it
    // once more: some four query periods in all, which the wait allows for.
    double off = 0.;
    bool tracks = false;
    for (const double until = chelper::get_monotonic() + 10.; !tracks && chelper::get_monotonic() < until;) {
      RunFor(*r, .5);
      const double later = chelper::get_monotonic();
      off = static_cast<double>(cs.GetClock(later)) - static_cast<double>((*mcu)->Clock());
      tracks = std::fabs(off) <= 0.005 * 16000000.;
    }
    EXPECT_TRUE(tracks) << "not re-anchored after the jump: off by " << off / 16000000. << " s\n" << cs.DumpDebug();
  }
  (*mcu)->Stop();
  chelper::set_log_callback(nullptr);
}

}  // namespace
}  // namespace zelto::clocksync

#include "server/modules/pid_calibrator/module/pid_calibrator.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "server/core/requests/request_error.h"
#include "server/modules/hw_interaction/testing/motion_host_stand_in.h"
#include "server/modules/hw_interaction/testing/wait.h"
#include "server/modules/pid_calibrator/api_client/pid_calibrator_api_client.h"

namespace varnod::modules::pid_calibrator {
namespace {

using namespace std::chrono_literals;
using hw_interaction::testing::WaitFor;
using common::Json;
using hw_interaction::testing::MotionHostStandIn;

// Folds a status into one comparable pair, so a test checks code and text together: success gives
// 200 and an empty text, a refusal by the server its code and message. An error that carries no
// request detail gives code 0, so it can't pass for an HTTP refusal.
std::pair<int, std::string> Refusal(const common::Status& st) {
  if (st) return {200, ""};
  const auto* d = st.error().As<requests::RequestErrorDetail>();
  return d ? std::pair(d->value.InitialCode, d->value.Message) : std::pair(0, st.error().Message());
}

// The message is JSON dumped to a string inside the outer JSON, which is why the parser has to
// parse twice. Only Kp varies, to tell tools apart; 1.5 and 300.25 are exact in binary, so tests
// may compare them with plain equality.
Json Gains(const std::string& heater, double kp) {
  return Json{{"message", Json{{"heater", heater}, {"pid_Kp", kp}, {"pid_Ki", 1.5}, {"pid_Kd", 300.25}}.dump()}};
}

// A calibrator for a printer with the tools tool_0 and tool_1, on a stand-in motion
// host whose calibrations end when the test gives their replies.
class Calibrator : public ::testing::Test {
 protected:
  void SetUp() override {
    // The answer waits for a reply to its own heater, so two calibrations can be ended in either
    // order. A reply handed over before the request arrives is kept and found at once. The 10
    // seconds are real time, not the fake clock's, and bound a test that never replies.
    host_.SetAnswer([this](const std::string& method, const Json& params) -> std::optional<Json> {
      if (method != "pid/calibrate") return std::nullopt;
      std::unique_lock lock(mu_);
      const std::string heater = params.value("HEATER", "");
      replies_cv_.wait_for(lock, 10s, [&] { return over_ || replies_.contains(heater); });
      const Json reply = replies_.contains(heater) ? replies_[heater] : Json{{"error", "test over"}};
      // Each reply serves one calibration; left in place, it would end the tool's next one at
      // once.
      replies_.erase(heater);
      // Built in place, so that the JSON type's implicit conversions play no part in choosing the
      // optional's constructor.
      return std::optional<Json>(std::in_place, reply);
    });
  }
  // Answers still waiting are woken first, or a calibration could hold up the teardown for the
  // rest of its 10 seconds. The inner scope gives mu_ back before the reset, because a woken
  // answer needs it to go on. The calibrator goes here, while the members its hooks refer to still
  // exist.
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      over_ = true;
      replies_cv_.notify_all();
    }
    calibrator_.reset();
  }

  void Start(bool lock_fails = false) {
    PIDCalibrator::Options o;
    o.clock = &clock_;
    o.store = &store_;
    o.heaters = [] {
      return common::Result<hw_interaction::HeatersData>(
          hw_interaction::HeatersData{{{"extruder tool_0", {25, 0}}, {"extruder tool_1", {25, 0}}}});
    };
    o.sensorKinds = [this]() -> common::Result<std::map<std::string, hwdata::HeaterType>> {
      std::lock_guard lock(mu_);
      // Read on every call, so a test can change the kinds or make them fail after the calibrator
      // has started.
      if (kinds_error_) return common::Fail(common::Error(*kinds_error_));
      return kinds_;
    };
    o.lockHeaterSwap = [this, lock_fails]() -> common::Status {
      // Fails before counting, so a calibrator that released this hold anyway would bring holders_
      // to -1.
      if (lock_fails) return common::Fail(common::Error("watchdog away"));
      holders_.fetch_add(1);
      return common::Ok();
    };
    o.unlockHeaterSwap = [this] {
      holders_.fetch_sub(1);
      return common::Ok();
    };
    calibrator_ = std::make_unique<PIDCalibrator>(std::move(o));
    env::Environment e = env::TestingEnv();
    e.ZeltoSettings.ZeltoPath = "/usr/lib/dravik/zelto/zelto";
    e.ZeltoSettings.ZeltoSocketPath = host_.path();
    e.Printer.Toolheads = {hwdata::CreateJetSwitchToolhead(nullptr, false)};
    calibrator_->Start(0, e);
    // Port 0 lets the system choose a free port, so the client can only be made once Start has
    // bound one.
    client_ = PIDCalibratorApiClient(calibrator_->Port());
    // The tools are registered once the heater cache has them.
    ASSERT_TRUE(WaitFor([&] { return calibrator_->CalibrationsInProgress().size() == 2; }, 60s));
  }
  void Reply(const std::string& heater, Json reply) {
    std::lock_guard lock(mu_);
    replies_[heater] = std::move(reply);
    replies_cv_.notify_all();
  }
  // The map is a copy, so indexing adds nothing to the calibrator; an unknown tool simply reads as
  // false.
  bool Calibrating(const std::string& heater) { return calibrator_->CalibrationsInProgress()[heater]; }

  common::FakeClock clock_{common::FakeClock::WallTime(), /*auto_advance=*/true};
  storage::Storage store_;
  std::mutex mu_;
  std::condition_variable replies_cv_;
  std::map<std::string, Json> replies_;
  bool over_ = false;
  // After what its answers use, so that it is gone first.
  MotionHostStandIn host_;
  std::map<std::string, hwdata::HeaterType> kinds_{{"extruder tool_0", hwdata::kHeaterPT1000},
                                                   {"extruder tool_1", hwdata::kHeaterPT500}};
  std::optional<std::string> kinds_error_;
  // Holds taken minus holds released: 2 with two calibrations running, 0 when each has released
  // its own.
  std::atomic<int> holders_{0};
  std::unique_ptr<PIDCalibrator> calibrator_;
  PIDCalibratorApiClient client_;
};

TEST_F(Calibrator, ACalibrationHoldsTheLockUntilItsGainsAreStored) {
  Start();
  auto idle = std::async(std::launch::async, [&] { return client_.AwaitPIDCalibration(); });
  EXPECT_TRUE(idle.get()) << "nothing runs: answered at once";

  ASSERT_EQ(Refusal(client_.StartPIDCalibration("tool_0", 240)), std::pair(200, std::string()));
  // The start may be answered before the host sees the request, so its parameters are read only
  // after it has arrived.
  ASSERT_TRUE(host_.WaitRequests("pid/calibrate", 1));
  EXPECT_EQ(host_.Requests("pid/calibrate")[0]["params"], (Json{{"HEATER", "tool_0"}, {"TARGET", 240}}));
  EXPECT_TRUE(Calibrating("tool_0"));
  EXPECT_EQ(holders_.load(), 1);
  EXPECT_EQ(Refusal(client_.StartPIDCalibration("tool_0", 240)),
            std::pair(409, std::string("heater tool_0 calibration is already in progress")));

  auto waiting = std::async(std::launch::async, [&] { return client_.AwaitPIDCalibration(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  // The motion host escapes the quotes of its message; the calibrator takes them out.
  Reply("tool_0", Json{{"message", R"({\"heater\": \"tool_0\", \"pid_Kp\": 22.5, \"pid_Ki\": 1.5, \"pid_Kd\": 300.25})"}});
  ASSERT_TRUE(waiting.get());
  // Read without polling: the gains, the progress flag and the released lock must all be in place
  // by the time the await is answered.
  const auto gains = store_.GetPID("tool_0");
  ASSERT_TRUE(gains) << "stored before the waiters are released";
  EXPECT_EQ(*gains, (storage::PidCoefficients{22.5, 1.5, 300.25}));
  EXPECT_FALSE(Calibrating("tool_0"));
  EXPECT_EQ(holders_.load(), 0);

  // Asked after a tool: how its last calibration ended; a tool never calibrated has
  // nothing stored to show for it.
  EXPECT_TRUE(client_.AwaitPIDCalibrationOf("tool_0"));
  const common::Status never = client_.AwaitPIDCalibrationOf("tool_1");
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().Is(kNoGains));
  EXPECT_EQ(never.error().Message(), "no calibration of tool_1 has run");
}

TEST_F(Calibrator, TwoCalibrationsEachReleaseTheirOwnHold) {
  Start();
  ASSERT_TRUE(client_.StartPIDCalibration("tool_0", 240));
  ASSERT_TRUE(client_.StartPIDCalibration("tool_1", 200));
  // Checked without waiting, so the lock has to be taken before the start request is answered.
  EXPECT_EQ(holders_.load(), 2);
  auto waiting = std::async(std::launch::async, [&] { return client_.AwaitPIDCalibration(); });
  // The calibration started last ends first, which shows that replies go by tool and not by order
  // of start.
  Reply("tool_1", Gains("tool_1", 30));
  ASSERT_TRUE(WaitFor([&] { return !Calibrating("tool_1"); }));
  EXPECT_EQ(holders_.load(), 1) << "the other calibration still holds the lock";
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  Reply("tool_0", Gains("tool_0", 20));
  ASSERT_TRUE(waiting.get());
  EXPECT_EQ(holders_.load(), 0);
  // Different Kp values, 30 and 20, would reveal gains stored under the wrong tool.
  EXPECT_EQ(store_.GetPID("tool_1")->Kp, 30);
  EXPECT_EQ(store_.GetPID("tool_0")->Kp, 20);
}

TEST_F(Calibrator, ACalibrationWithoutACompleteResultEndsAsWell) {
  Start();
  struct Case {
    const char* name;
    std::function<void()> end;
    const char* reason;  // what a waiter for the tool is told, without the log's tag
  };
  const Case cases[] = {
      {"error result", [&] { Reply("tool_0", Json{{"error", "pid_calibrate interrupted"}}); },
       "Error occured: pid_calibrate interrupted"},
      {"no gains", [&] { Reply("tool_0", Json{{"message", R"({"heater":"tool_0","pid_Kp":1})"}}); }, "no i"},
      {"lost connection", [&] { host_.GoAway(); }, nullptr},
      {"no reply in time", [&] { clock_.Advance(kCalibrationLimit + 1s); },
       "Error occured: no result within 30 minutes"},
  };
  // The host's count runs on across the cases, so the first waits for 1 request and the fourth for
  // 4.
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client_.StartPIDCalibration("tool_0", 240));
    ASSERT_TRUE(host_.WaitRequests("pid/calibrate", ++sent));
    auto waiting = std::async(std::launch::async, [&] { return client_.AwaitPIDCalibration(); });
    // (Ended again until it shows: a calibration that only now started its wait needs
    // the time to pass once more.)
    for (int i = 0; i < 100 && waiting.wait_for(0s) != std::future_status::ready; ++i) {
      c.end();
      // Returns as soon as the await is answered; 100 rounds of 50 ms give a case about five
      // seconds to end.
      waiting.wait_for(50ms);
    }
    ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
    EXPECT_FALSE(Calibrating("tool_0"));
    EXPECT_EQ(holders_.load(), 0);
    // Holds for the reply with only Kp too: incomplete gains are not stored in part.
    EXPECT_FALSE(store_.GetPID("tool_0"));
    const common::Status outcome = client_.AwaitPIDCalibrationOf("tool_0");
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().Is(kNoGains));
    if (c.reason != nullptr) {
      EXPECT_EQ(outcome.error().Message(), c.reason);
    }
    EXPECT_FALSE(outcome.error().Message().starts_with("[PID:LOOP]")) << outcome.error().Message();
    // After the lost connection the host has to be reachable again, or the next case's start would
    // be refused with 503.
    host_.Resume();
  }
}

TEST_F(Calibrator, StartsThatAreRefused) {
  Start();
  // A plain HTTP client, since the typed one builds its own body and can't send these: no JSON,
  // JSON that is not an object, and a name of the wrong type.
  httplib::Client http("127.0.0.1", calibrator_->Port());
  for (const char* body : {"not json", "[1]", R"({"HeaterName":5})"}) {
    auto r = http.Post("/start", body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << body;
    EXPECT_EQ(Json::parse(r->body)["message"], kInvalidPayload) << body;
  }
  EXPECT_EQ(Refusal(client_.StartPIDCalibration("tool_9", 200)), std::pair(400, std::string("heater tool_9 is not registered")));
  {
    std::lock_guard lock(mu_);
    // A kind of "none" and a missing entry must lead to the same refusal. The tools stay
    // registered, so this is told apart from the unknown tool_9 above.
    kinds_["extruder tool_1"] = hwdata::kHeaterNone;
    kinds_.erase("extruder tool_0");
  }
  EXPECT_EQ(Refusal(client_.StartPIDCalibration("tool_1", 200)), std::pair(400, std::string("heater tool_1 is not available")));
  EXPECT_EQ(Refusal(client_.StartPIDCalibration("tool_0", 200)), std::pair(400, std::string("heater tool_0 is not available")));
  {
    std::lock_guard lock(mu_);
    kinds_error_ = "watchdog away";
  }
  EXPECT_EQ(Refusal(client_.StartPIDCalibration("tool_0", 200)),
            std::pair(400, std::string("unable to get heater state: watchdog away")));
  // A refusal must come before any side effect: nothing was sent to the host and no hold is left.
  EXPECT_TRUE(host_.Requests("pid/calibrate").empty());
  EXPECT_EQ(holders_.load(), 0);
}

TEST_F(Calibrator, WithoutAMotionHostOrAWatchdogLock) {
  Start(/*lock_fails=*/true);
  // The lock could not be taken: the calibration runs, and releases nothing it never held.
  ASSERT_TRUE(client_.StartPIDCalibration("tool_0", 240));
  // Needs no wait for the request, as the reply is kept until the answer looks for it.
  Reply("tool_0", Gains("tool_0", 20));
  ASSERT_TRUE(client_.AwaitPIDCalibration());
  EXPECT_EQ(holders_.load(), 0);

  host_.GoAway();
  // Only the code is compared, because the message goes on with the connection's own error text.
  // The refused start must not leave the tool marked as calibrating.
  EXPECT_EQ(Refusal(client_.StartPIDCalibration("tool_0", 240)).first, 503);
  EXPECT_FALSE(Calibrating("tool_0"));
}

TEST(ParseCalibrationReply, WhatAReplyMustHold) {
  // The rows follow the order of the parser's checks: each adds just enough to pass the one
  // before, so the text names the first thing wrong. Heater comes first, then p, i and d. A whole
  // number such as 1 counts as a gain, while "1" and null don't.
  const std::pair<Json, const char*> bad[] = {
      {Json{{"id", 1}}, "[PID:LOOP] no result"},
      {Json{{"result", 5}}, "[PID:LOOP] res map is not ok"},
      {Json{{"result", {{"error", "pid_calibrate interrupted"}}}}, "[PID:LOOP] calibration failed: pid_calibrate interrupted"},
      {Json{{"result", Json::object()}}, "[PID:LOOP] no message key"},
      {Json{{"result", {{"message", 5}}}}, "[PID:LOOP] message is not str"},
      {Json{{"result", {{"message", "{"}}}}, "[PID:LOOP] message is not a valid json"},
      {Json{{"result", {{"message", R"({"pid_Kp":1})"}}}}, "[PID:LOOP] no name"},
      {Json{{"result", {{"message", R"({"heater":1})"}}}}, "[PID:LOOP] name cast failed"},
      {Json{{"result", {{"message", R"({"heater":"h"})"}}}}, "[PID:LOOP] no p"},
      {Json{{"result", {{"message", R"({"heater":"h","pid_Kp":"1"})"}}}}, "[PID:LOOP] p cast failed"},
      {Json{{"result", {{"message", R"({"heater":"h","pid_Kp":1})"}}}}, "[PID:LOOP] no i"},
      {Json{{"result", {{"message", R"({"heater":"h","pid_Kp":1,"pid_Ki":null})"}}}}, "[PID:LOOP] i cast failed"},
      {Json{{"result", {{"message", R"({"heater":"h","pid_Kp":1,"pid_Ki":2})"}}}}, "[PID:LOOP] no d"},
      {Json{{"error", "Invalid zelto response!"}}, "[PID:LOOP] Error occured: Invalid zelto response!"},
  };
  for (const auto& [reply, why] : bad) {
    const auto got = ParseCalibrationReply(reply);
    ASSERT_FALSE(got) << reply.dump();
    EXPECT_EQ(got.error().Message(), why);
  }
  const auto good = ParseCalibrationReply(Json{{"result", Gains("tool_0", 7)}});
  ASSERT_TRUE(good);
  EXPECT_EQ(good->heater, "tool_0");
  EXPECT_EQ(good->Kd, 300.25);
}

}  // namespace
}  // namespace varnod::modules::pid_calibrator

#include "server/modules/mechanic_watchdog/module/mechanic_watchdog.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace varnod::modules::mechanic_watchdog {
namespace {

using namespace std::chrono_literals;
using common::Json;

Json Webhooks(const std::string& state, const std::string& message = "", Json id = nullptr, Json args = Json::array()) {
  return Json{{"eventtime", 3.5},
              {"status",
               {{"webhooks", {{"state", state}, {"state_message", message}, {"classified_error", id}, {"arguments", args}}}}}};
}

TEST(DecodeWebhooks, TakesTheStateAsTheMotionHostsError) {
  auto z = DecodeWebhooks(Webhooks("error", "Lost communication with MCU 'mcu'", 303, Json{"mcu"}));
  ASSERT_TRUE(z) << z.error().Message();
  EXPECT_EQ(z->Error(),
            R"(ZELTOR_ERROR: {"classified_error":303,"arguments":["mcu"],"message":"Lost communication with MCU 'mcu'","state":"error"})");
  // A reply as the motion-host state module relays it: numbers as doubles.
  EXPECT_EQ(DecodeWebhooks(Webhooks("shutdown", "x", 12.0))->ClassifiedError, 12);
  EXPECT_EQ(DecodeWebhooks(Webhooks("ready"))->ClassifiedError, 0) << "null is 0";
  EXPECT_EQ(DecodeWebhooks(Json{{"status", Json::object()}})->State, "") << "absent fields read empty";
  EXPECT_FALSE(DecodeWebhooks(Webhooks("error", "x", "303")));
  EXPECT_FALSE(DecodeWebhooks(Webhooks("error", "x", 1.5)));
  EXPECT_FALSE(DecodeWebhooks(Json{{"status", {{"webhooks", {{"state", 5}}}}}}));
  EXPECT_FALSE(DecodeWebhooks(Json{{"status", 7}}));
}

// A watchdog whose reads answer from a script, on a clock the test moves.
class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mechanic-wd-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 01777);  // sticky, as the shared temporary folder
  }
  void TearDown() override {
    Release();
    watchdog_.reset();
    std::filesystem::remove_all(dir_);
  }

  void Start(std::function<common::Result<Json>()> read, bool firmware_down = false) {
    MechanicWatchdog::Options o;
    o.clock = &clock_;
    o.read = [this, read] {
      reads_.fetch_add(1);
      return read();
    };
    o.terminate = [this](const std::string& text) {
      std::lock_guard lock(mu_);
      panic_ = text;
      panic_at_ = clock_.Now();
    };
    o.marker = {dir_ + "/dravik-firmware-rollback.pid", ::getuid()};
    watchdog_ = std::make_unique<MechanicWatchdog>(std::move(o));
    env::Environment e = env::TestingEnv();
    e.ZeltoSettings.ZeltoPath = "/usr/lib/dravik/zelto/zelto";
    e.Board.FirmwareDown = firmware_down;
    watchdog_->Start(0, e);
  }
  // Moves the clock on in steps until the watchdog ends the server or `limit` passed.
  std::optional<std::string> RunFor(std::chrono::milliseconds limit) {
    const auto end = clock_.Now() + limit;
    while (clock_.Now() < end) {
      if (auto p = Panic()) return p;
      clock_.Advance(50ms);
      // Let the watchdog do what is due and wait on the clock again before time moves
      // on: until it has begun no new sleep for a while and is asleep. (A woken watchdog
      // that time moved on under, on a loaded machine, read and stopped late.)
      long last = clock_.SleepsBegun();
      for (int quiet = 0, i = 0; i < 2000 && quiet < 20 && !Panic(); ++i) {
        std::this_thread::sleep_for(1ms);
        const long now = clock_.SleepsBegun();
        quiet = now == last && clock_.Sleepers() > 0 ? quiet + 1 : 0;
        last = now;
      }
    }
    return Panic();
  }
  std::optional<std::string> Panic() {
    std::lock_guard lock(mu_);
    return panic_;
  }
  // A read that blocks until Release.
  common::Result<Json> Hang() {
    std::unique_lock lock(mu_);
    hang_cv_.wait(lock, [&] { return released_; });
    return common::Fail(common::Error("released"));
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    hang_cv_.notify_all();
  }

  std::string dir_;
  common::FakeClock clock_;
  std::atomic<int> reads_{0};
  std::mutex mu_;
  std::condition_variable hang_cv_;
  bool released_ = false;
  std::optional<std::string> panic_;
  common::Clock::TimePoint panic_at_;
  std::unique_ptr<MechanicWatchdog> watchdog_;
};

TEST_F(Watch, AReadyOrStartingMotionHostIsWatchedForEver) {
  Start([] { return common::Result<Json>(Webhooks("ready", "Printer is ready")); });
  EXPECT_FALSE(RunFor(2s));
  EXPECT_GE(reads_.load(), 15) << "a read about every 100 ms";
  EXPECT_LE(reads_.load(), 21);
}

TEST_F(Watch, AFailedMotionHostEndsTheServerWithItsError) {
  Start([] { return common::Result<Json>(Webhooks("error", "MCU 'mcu' shutdown: Timer too close", 17, Json{"mcu"})); });
  const auto panic = RunFor(1s);
  ASSERT_TRUE(panic);
  EXPECT_EQ(*panic, R"(ZELTOR_ERROR: {"classified_error":17,"arguments":["mcu"],"message":"MCU 'mcu' shutdown: Timer too close","state":"error"})");
  EXPECT_LT(panic_at_, common::Clock::TimePoint{} + 500ms) << "at once";
}

// The stop is reported either by the host itself or, when the board's report of it
// comes first, as the board's shutdown.
TEST_F(Watch, AnEmergencyStopAskedForOverTheApiEndsTheServerThreeSecondsLater) {
  for (const char* message : {"Shutdown due to webhooks request",
                              "MCU 'mcu' shutdown: Command request\nThis generally occurs in response to an M112 G-Code command"}) {
    SCOPED_TRACE(message);
    std::atomic<bool> stopped{false};
    Start([&] {
      return common::Result<Json>(stopped ? Webhooks("shutdown", message) : Webhooks("ready"));
    });
    EXPECT_FALSE(RunFor(500ms));
    stopped = true;
    const auto seen = clock_.Now();
    const auto panic = RunFor(5s);
    ASSERT_TRUE(panic);
    EXPECT_EQ(panic->rfind("ZELTOR_ERROR: {", 0), 0u);
    EXPECT_GE(panic_at_ - seen, 3s);
    EXPECT_LT(panic_at_ - seen, 3s + 250ms);
    watchdog_.reset();
    panic_.reset();
  }
}

TEST(IsRequestedShutdown, OnlyAStopSomeoneAskedFor) {
  EXPECT_TRUE(IsRequestedShutdown("Shutdown due to webhooks request"));
  EXPECT_TRUE(IsRequestedShutdown("MCU 'toolboard' shutdown: Command request\nOnce the underlying issue is corrected"));
  EXPECT_FALSE(IsRequestedShutdown("MCU 'mcu' shutdown: Timer too close"));
  EXPECT_FALSE(IsRequestedShutdown("Lost communication with MCU 'mcu'"));
  EXPECT_FALSE(IsRequestedShutdown("MCU 'mcu' shutdown: Command request was refused"));
}

TEST_F(Watch, ALostBoardDuringAFirmwareRollbackWaitsForTheRollbackToEnd) {
  const pid_t rollback = ::fork();
  if (rollback == 0) {
    ::pause();
    ::_exit(0);
  }
  std::ofstream(dir_ + "/dravik-firmware-rollback.pid") << rollback << "\n";
  Start([] { return common::Result<Json>(Webhooks("error", "Lost communication with MCU 'mcu'", 303, Json{"mcu"})); });
  EXPECT_FALSE(RunFor(2s));
  ::kill(rollback, SIGKILL);
  ::waitpid(rollback, nullptr, 0);
  const auto panic = RunFor(1s);
  ASSERT_TRUE(panic);
  EXPECT_NE(panic->find("\"classified_error\":303"), std::string::npos);
}

TEST_F(Watch, ThreeFailedReadsInARowEndTheServer) {
  std::mutex script_mu;
  std::deque<bool> script = {false, false, true, false, false, true, false, false, false};
  Start([&]() -> common::Result<Json> {
    std::lock_guard lock(script_mu);
    const bool good = script.empty() || script.front();
    if (!script.empty()) script.pop_front();
    if (good) return Webhooks("ready");
    return common::Fail(common::Error("[:28718//objects 502 Mechanic returned wrong results] "));
  });
  const auto panic = RunFor(2s);
  ASSERT_TRUE(panic);
  EXPECT_EQ(*panic, std::string(kReadFailurePanic) + "[:28718//objects 502 Mechanic returned wrong results] ");
  EXPECT_EQ(reads_.load(), 9) << "two failures and a good read start the count again";
}

TEST_F(Watch, AReadThatIsNeverAnsweredCountsAsFailedAfterTwoSeconds) {
  Start([this] { return Hang(); });
  EXPECT_FALSE(RunFor(5s));
  const auto panic = RunFor(2s);
  ASSERT_TRUE(panic);
  EXPECT_EQ(*panic, std::string(kReadFailurePanic) + "no answer from the motion-host state module within 2000 ms");
  EXPECT_GE(panic_at_, common::Clock::TimePoint{} + 6s);
  EXPECT_LT(panic_at_, common::Clock::TimePoint{} + 6s + 500ms);
  EXPECT_EQ(reads_.load(), 1) << "the attempts wait on the one read in progress";
}

// A board whose firmware did not start at this start (the bootloader has none, or it
// never answered): the motion host can never reach it and reports so ("Unable to
// connect"), or does not answer at all. Nothing of that ends the server, which holds
// the firmware-down notice and the update that can put a firmware back. Before, the
// motion host's error ended the server a minute after its start, and the next start
// the same.
TEST_F(Watch, WithTheFirmwareDownAMotionHostThatCannotConnectEndsNothing) {
  const std::vector<std::function<common::Result<Json>()>> motion_hosts = {
      [] { return common::Result<Json>(Webhooks("error", "mcu 'mcu': Unable to connect", 0)); },
      [] { return common::Result<Json>(common::Fail(common::Error("no motion host"))); },
  };
  for (const auto& read : motion_hosts) {
    Start(read, true);
    // A watch would have read at once, and ended the server on the first read.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reads_.load(), 0) << "nothing to watch";
    EXPECT_FALSE(Panic());
    watchdog_.reset();
  }
}

TEST(MechanicWatchdog, OnTheSkipMechanicRouteThereIsNothingToWatch) {
  std::atomic<int> reads{0};
  MechanicWatchdog::Options o;
  o.read = [&] {
    reads.fetch_add(1);
    return common::Result<Json>(Webhooks("shutdown"));
  };
  o.terminate = [](const std::string& text) { ADD_FAILURE() << text; };
  MechanicWatchdog wd(std::move(o));
  env::Environment e = env::TestingEnv();
  e.ZeltoSettings.ZeltoPath.clear();
  wd.Start(0, e);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(reads.load(), 0);
}

}  // namespace
}  // namespace varnod::modules::mechanic_watchdog

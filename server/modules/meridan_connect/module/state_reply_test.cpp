// The printer-state reply built from the runtime cache, and the remaining-time estimate
// against a stand-in time calculator with a fake clock.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "server/modules/meridan_connect/module/meridan_connect.h"
#include "server/modules/meridan_connect/module/test_bench.h"
#include "server/modules/settings/testing/fake_modules.h"

namespace varnod::modules::meridan_connect {

// Two groups of tests share this code. The reply tests write the module's cache directly through
// Fill and then check the bytes that handleGetPrinterState returns, so no refresh takes part. The
// estimate tests run the real estimate tasks against HTTP handlers served by Calculator, with time
// moved by hand through a fake clock. EstimateBench ties these together, and its Refresh waits for
// the started tasks so that the checks after it see a settled result.
float playbackProgress(std::uint32_t current, int total);

namespace {

using protocol::Bytes;
using testing::Bench;
using testing::Header;
using testing::U32At;

float FloatAt(const Bytes& b, std::size_t at) {
  const std::uint32_t bits = U32At(b, at);
  float f = 0;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Read as signed so that the "unknown" value -1 can be told from a large time.
std::int32_t TimeLeftAt(const Bytes& b) { return static_cast<std::int32_t>(U32At(b, 291)); }

// The inputs that decide state, detail and flags, all defaulting to an idle printer, so a case
// names just what differs.
struct Cache {
  bool playing = false, paused = false, busy = false;
  std::string reading = "";
  std::string name = "";
  bool service = false, printDone = false, preheat = false, ready = false, updating = false;
};

// Overwrites each cached field the reply depends on, so nothing leaks from one case into the next.
// The lock is the one the module takes when it reads these fields.
void Fill(MeridanConnect& m, const Cache& c) {
  std::unique_lock lock(m.stateMu);
  m.cachedPlaybackStatus = {};
  m.cachedPlaybackStatus.is_playing = c.playing;
  m.cachedPlaybackStatus.is_paused = c.paused;
  m.cachedPlaybackStatus.is_busy = c.busy;
  m.cachedPlaybackStatus.reading_id = c.reading;
  m.cachedPlaybackRuntime = {};
  m.cachedPlaybackRuntime.TaskName = c.name;
  // A value that a float holds exactly, so the reply can be compared with EXPECT_EQ. The same goes
  // for 210.5 below.
  m.cachedPlaybackRuntime.Progress = 42.5f;
  m.cachedServiceActive = c.service;
  m.cachedPrintDone = c.printDone;
  m.preheatEnabled = c.preheat;
  m.readyForPrint = c.ready;
  m.updating = c.updating;
  m.cachedTemperatures = {210.5f, 0, 35, 60};
}

TEST(StateReplyTest, StateDetailAndFlags) {
  Bench b(testing::Quiet());
  b.Start();
  struct Case {
    const char* what;
    Cache cache;
    std::uint32_t state, detail, flags;
  };
  // The rows also fix the precedence: pause over a loaded reading, a procedure over playing, an
  // update over playing, and a pending outcome over readiness. Flags 3 is ready (1) plus preheat
  // (2).
  const Case cases[] = {
      {"idle", {}, 3, 4, 0},
      {"idle, ready", {.ready = true}, 3, 4, 1},
      {"idle, ready, outcome pending", {.printDone = true, .ready = true}, 3, 7, 0},
      {"idle, preheat", {.preheat = true, .ready = true}, 3, 4, 3},
      {"playing", {.playing = true, .ready = true}, 1, 6, 0},
      {"job loaded", {.reading = "r1"}, 1, 6, 0},
      {"busy", {.busy = true}, 1, 6, 0},
      {"paused", {.paused = true, .reading = "r1"}, 2, 8, 0},
      {"procedure", {.playing = true, .service = true}, 4, 5, 0},
      {"updating while printing", {.playing = true, .updating = true}, 4, 10, 0},
  };
  for (const Case& c : cases) {
    Fill(*b.module, c.cache);
    // The sub value 5 is there to show that it is not echoed: bytes 4 and 5 of the reply are
    // expected to be 0.
    auto reply = b.module->handleGetPrinterState(Header(0x0102, 1, 5, 8));
    ASSERT_TRUE(reply) << c.what;
    ASSERT_EQ(reply->size(), 387u);
    // The first byte is the low half of protocol 0x0102, and the last two are the size 387 =
    // 0x0183, low byte first.
    EXPECT_EQ(Bytes(reply->begin(), reply->begin() + 8), (Bytes{0x02, 2, 1, 0, 0, 0, 0x83, 0x01})) << c.what;
    EXPECT_EQ(U32At(*reply, 8), c.state) << c.what;
    EXPECT_EQ(U32At(*reply, 12), c.detail) << c.what;
    EXPECT_EQ(U32At(*reply, 16), c.flags) << c.what;
    EXPECT_EQ(FloatAt(*reply, 279), 42.5f);
    EXPECT_EQ(FloatAt(*reply, 299), 210.5f);
    EXPECT_EQ(FloatAt(*reply, 311), 60.0f);
  }
  // Seven bytes are one short of the 8-byte header, so parsing fails and the handler returns the
  // error instead of a reply.
  EXPECT_FALSE(b.module->handleGetPrinterState(Bytes(7, 0)));

  // Kept last because the stored switch would add the ready flag to the idle cases above. The
  // cache is filled as not ready, so the expected bit can come from the store alone.
  ASSERT_TRUE(storage::SharedStorage().SetMerconnReady(true));
  Fill(*b.module, {});
  EXPECT_EQ(U32At(b.module->handleGetPrinterState(Header(1, 1)).value(), 16), 1u) << "the permanent switch";
}

TEST(StateReplyTest, TaskNameField) {
  Bench b(testing::Quiet());
  b.Start();
  Fill(*b.module, {.playing = true});
  Bytes reply = b.module->handleGetPrinterState(Header(1, 1)).value();
  // Building the string from a pointer stops at the first zero byte, so this also checks that the
  // name is terminated.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[20])), "printing.mrdq");

  // Index 254 is the last character that fits: it lands at 20 + 254 = 274, and the 45 characters
  // after it are cut.
  std::string long_name(300, 'n');
  long_name[254] = 'Z';
  Fill(*b.module, {.playing = true, .name = long_name});
  reply = b.module->handleGetPrinterState(Header(1, 1)).value();
  EXPECT_EQ(reply[274], 'Z');
  EXPECT_EQ(reply[275], 0);

  Fill(*b.module, {});
  reply = b.module->handleGetPrinterState(Header(1, 1)).value();
  EXPECT_EQ(reply[20], 0) << "idle without a name";
  EXPECT_EQ(TimeLeftAt(reply), 0);
}

// Covers an unknown total, both zero and negative, an ordinary quarter, and a line past the end,
// where 225 percent is held at 100.
TEST(StateReplyTest, Progress) {
  EXPECT_EQ(playbackProgress(5, 0), 0.0f);
  EXPECT_EQ(playbackProgress(5, -3), 0.0f);
  EXPECT_EQ(playbackProgress(1, 4), 25.0f);
  EXPECT_EQ(playbackProgress(9, 4), 100.0f);
}

// A stand-in time calculator: sessions "s1", "s2", ... whose data the test sets.
struct Calculator {
  modules::testing::FakeModules fakes;
  // The handlers run on the server's threads while the test changes the data, so both sides take
  // this lock.
  std::mutex mu;
  int sessions = 0;
  bool failStart = false;
  // Progress 100 lets a run finish at its first poll, without any sleep on the fake clock. Tests
  // that need a run in progress set a lower value.
  common::Json data = {{"Progress", 100}, {"Cancelled", false}, {"PrintTime", 600.0}};
  std::vector<std::string> cancelled;

  Calculator() {
    auto r = fakes.Add("time-calculator");
    r.POST("/calculate_duration_beyond_readingId", [this](webengine::Context& c) {
      std::lock_guard lock(mu);
      // Returns before the counter is raised, so `sessions` counts successful starts and not
      // attempts.
      if (failStart) return c.JSON(500, common::Json{{"message", "no reader"}});
      c.JSON(200, common::Json("s" + std::to_string(++sessions)));
    });
    r.POST("/get_time_calculation_session_data", [this](webengine::Context& c) {
      std::lock_guard lock(mu);
      c.JSON(200, data);
    });
    r.POST("/cancel_time_calculation_session_data", [this](webengine::Context& c) {
      std::lock_guard lock(mu);
      cancelled.push_back(common::Json::parse(c.Body()).get<std::string>());
      c.JSON(200, common::Json(nullptr));
    });
  }
  void Set(common::Json d) {
    std::lock_guard lock(mu);
    data = std::move(d);
  }
  std::vector<std::string> Cancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
};

// The member order matters: `bench` comes last and is destroyed first, while the clock and the
// fake modules its module uses still exist.
struct EstimateBench {
  Calculator calc;
  common::FakeClock clock;
  std::unique_ptr<Bench> bench;
  EstimateBench() {
    Options o = testing::Quiet();
    o.clock = &clock;
    o.resolve = [this](const std::string& name) { return calc.fakes.Port(name); };
    bench = std::make_unique<Bench>(o);
    bench->Start();
  }
  MeridanConnect& m() { return *bench->module; }
  // One refresh step of the estimate, then waits until every task it started is done.
  void Refresh(const gcode_player::Status& s) {
    m().refreshTimeEstimate(s);
    m().waitEstimateTasks();
  }
};

// One session may be cancelled twice, by the new start and by the stale run, so the tests compare
// the set of ids and not the number of calls.
std::set<std::string> Distinct(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// The status carries the penalty as a nanosecond count, hence the conversion from seconds.
gcode_player::Status Playing(std::string reading, std::chrono::seconds penalty = {}) {
  gcode_player::Status s;
  s.is_playing = true;
  s.reading_id = std::move(reading);
  s.time_penalty = std::chrono::nanoseconds(penalty).count();
  return s;
}

TEST(TimeEstimateTest, CountsDownAndAddsThePenaltyGrowth) {
  EstimateBench e;
  EXPECT_EQ(e.m().stateTimeLeft(Playing("r1"), 10), -1) << "no estimate yet";
  // The blanks around the id are deliberate: the estimate is stored under the trimmed "r1", so the
  // later refresh with "r1" counts as the same reading.
  e.Refresh(Playing(" r1 ", std::chrono::seconds(30)));
  EXPECT_EQ(e.m().stateTimeLeft(Playing("r1", std::chrono::seconds(30)), 10), 600);
  // 600 - 100.5 leaves 499.5, reported as 499. With the penalty grown from 30 to 90 s it is 559.5,
  // reported as 559.
  e.clock.Advance(std::chrono::milliseconds(100'500));
  EXPECT_EQ(e.m().stateTimeLeft(Playing("r1", std::chrono::seconds(30)), 10), 499) << "truncated";
  EXPECT_EQ(e.m().stateTimeLeft(Playing("r1", std::chrono::seconds(90)), 10), 559) << "penalty grew by 60 s";
  EXPECT_EQ(e.m().stateTimeLeft(Playing("r1", std::chrono::seconds(0)), 10), 499) << "a smaller penalty adds nothing";
  EXPECT_EQ(e.m().stateTimeLeft(Playing("r1"), 100), 0) << "progress 100";
  // 1100.5 s have now passed on a 600 s estimate; the negative rest is reported as 0 and not as
  // the unknown value -1.
  e.clock.Advance(std::chrono::seconds(1000));
  EXPECT_EQ(e.m().stateTimeLeft(Playing("r1"), 10), 0);

  // Same reading: never recomputed.
  e.Refresh(Playing("r1"));
  EXPECT_EQ(e.calc.sessions, 1);

  // Far above what 32 signed bits hold, so the result must stop at the largest value instead of
  // wrapping.
  e.calc.Set({{"Progress", 100}, {"PrintTime", 1e12}});
  e.Refresh(Playing("r2"));
  EXPECT_EQ(e.m().stateTimeLeft(Playing("r2"), 10), 2147483647);

  // The playback ends: the estimate is reset and reads 0.
  e.Refresh(Playing(""));
  EXPECT_EQ(e.m().stateTimeLeft(Playing(""), 10), 0);
  gcode_player::Status recovering = Playing("r3");
  recovering.is_recovering = true;
  // Recovery is reported as unknown although a reading is set, whereas a blank reading gives 0.
  EXPECT_EQ(e.m().stateTimeLeft(recovering, 10), -1);
}

TEST(TimeEstimateTest, AFailureIsRetriedTenSecondsLater) {
  EstimateBench e;
  e.calc.failStart = true;
  e.Refresh(Playing("r1"));
  EXPECT_EQ(e.m().stateTimeLeft(Playing("r1"), 10), -1);
  e.calc.failStart = false;
  // At 9 s the retry time is still ahead; one more second reaches it exactly, and the comparison
  // lets the new attempt start at that moment.
  e.clock.Advance(std::chrono::seconds(9));
  e.Refresh(Playing("r1"));
  EXPECT_EQ(e.calc.sessions, 0) << "too early";
  e.clock.Advance(std::chrono::seconds(1));
  e.Refresh(Playing("r1"));
  EXPECT_EQ(e.calc.sessions, 1);
  EXPECT_EQ(e.m().stateTimeLeft(Playing("r1"), 10), 600);

  e.calc.Set({{"Progress", 40}, {"Cancelled", true}});
  e.Refresh(Playing("r2"));
  EXPECT_EQ(e.m().stateTimeLeft(Playing("r2"), 10), -1) << "a cancelled run is a failure";
}

TEST(TimeEstimateTest, AJobThePrintDoesNotFinishHasNoTimeAndIsNotAskedAgain) {
  EstimateBench e;
  // A word the printer skips leaves the time as it is.
  e.calc.Set({{"Progress", 100}, {"PrintTime", 3725.9}, {"Errors", {"line 3: Unknown command:\"M862.3\""}},
              {"SkippedLines", 1}});
  e.Refresh(Playing("r1"));
  EXPECT_EQ(e.m().stateTimeLeft(Playing("r1"), 10), 3725);

  // A line the printer refuses ends the print there: the time summed past it is no
  // time to the end, and calculating again would give the same answer.
  e.calc.Set({{"Progress", 100}, {"PrintTime", 3725.9}, {"Errors", {"line 8: G2/G3 arc of radius 1 cannot reach its end point"}},
              {"StopLine", 8}});
  e.Refresh(Playing("r2"));
  EXPECT_EQ(e.m().stateTimeLeft(Playing("r2"), 10), -1);
  // Well past the 10 s retry delay, so a session count still at 2 (one each for r1 and r2) shows
  // that the job is not calculated again.
  e.clock.Advance(std::chrono::seconds(60));
  e.Refresh(Playing("r2"));
  EXPECT_EQ(e.calc.sessions, 2);
  EXPECT_EQ(e.m().stateTimeLeft(Playing("r2"), 10), -1);

  // A calculation that failed outright has no time either.
  e.calc.Set({{"Progress", 100}, {"PrintTime", 0}, {"Errors", {"line 0: no printer"}}});
  e.Refresh(Playing("r3"));
  EXPECT_EQ(e.m().stateTimeLeft(Playing("r3"), 10), -1);
}

TEST(TimeEstimateTest, ANewReadingCancelsTheRunningSessionAndDropsItsResult) {
  EstimateBench e;
  // Progress 50 keeps the run polling, so it is still holding its session when the next reading
  // arrives.
  e.calc.Set({{"Progress", 50}, {"PrintTime", 0}});
  // Called directly and not through Refresh, which would wait for a run that cannot end until the
  // clock moves.
  e.m().refreshTimeEstimate(Playing("r1"));
  // The first run holds session s1 and polls every 200 ms of the fake clock.
  ASSERT_TRUE(testing::WaitFor([&] { return e.clock.Sleepers() == 1; }));
  e.m().refreshTimeEstimate(Playing("r2"));
  ASSERT_TRUE(testing::WaitFor([&] { return e.clock.Sleepers() == 2; }));
  e.calc.Set({{"Progress", 100}, {"PrintTime", 300.0}});
  // Wakes both runs at once: the r1 run finds itself outdated and closes s1, while the r2 run
  // reads 100 and stores 300.
  e.clock.Advance(std::chrono::milliseconds(200));
  e.m().waitEstimateTasks();
  EXPECT_EQ(e.calc.sessions, 2);
  // Both the new start and the stale run close s1; the current session stays open.
  EXPECT_EQ(Distinct(e.calc.Cancelled()), std::set<std::string>{"s1"});
  EXPECT_EQ(e.m().stateTimeLeft(Playing("r2"), 10), 300);
  {
    std::lock_guard lock(e.m().timeMu);
    EXPECT_EQ(e.m().timeEstimate.ReadingID, "r2");
    EXPECT_TRUE(e.m().timeEstimate.SessionID.empty());
  }

  // A reset while a run polls: its session is cancelled.
  e.calc.Set({{"Progress", 10}});
  e.m().refreshTimeEstimate(Playing("r3"));
  ASSERT_TRUE(testing::WaitFor([&] { return e.clock.Sleepers() == 1; }));
  // A blank reading resets the estimate and cancels s3 at once; the advance then wakes the polling
  // run so that it can notice and end.
  e.m().refreshTimeEstimate(Playing(""));
  e.clock.Advance(std::chrono::milliseconds(200));
  e.m().waitEstimateTasks();
  EXPECT_EQ(Distinct(e.calc.Cancelled()), (std::set<std::string>{"s1", "s3"}));
}

}  // namespace
}  // namespace varnod::modules::meridan_connect

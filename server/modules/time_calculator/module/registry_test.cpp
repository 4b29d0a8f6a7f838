/*
 * Exercises the session registry with calculations made of plain lambdas, so no worker or job file
 * is needed, and then the duration arithmetic and the time texts. A test starts a session, polls
 * it with Eventually until the record shows the expected state, and checks the fields. Gate holds
 * a calculation open until the test releases or cancels it, which makes the running state
 * observable. Since Get counts as a read for the watchdog, polling a session also keeps it alive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "server/modules/time_calculator/api_client/time_calculator_client.h"
#include "server/modules/time_calculator/module/time_calculator.h"

namespace varnod::modules::time_calculator {
namespace {

using namespace std::chrono_literals;

// Waits up to 20 s for `pred`.
template <typename F>
bool Eventually(F pred) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

// A calculation that runs until it is cancelled or released.
struct Gate {
  // Shared pointers, because the closures from Calc copy them: several calculations of one gate
  // share the release and the counter, and one still running stays valid after the Gate, declared
  // after the registry and so destroyed first, is gone.
  std::shared_ptr<common::Signal> release = std::make_shared<common::Signal>();
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  TimeCalculation Calc(double seconds = 12.5) {
    return [release = release, runs = runs, seconds](const ProgressCallback& progress, const CancelSignal& cancel) {
      ++*runs;
      progress(40, 3.0);
      progress(20, 1.0);  // never decreases
      while (!release->Fired()) {
        // The wait on the cancel signal is also the loop's pause, so a cancel is noticed without
        // sitting out a sleep.
        if (cancel->WaitFor(5ms)) return CalcOutcome{0, CancelledError(), false};
      }
      return CalcOutcome{seconds, std::nullopt, true};
    };
  }
};

TEST(SessionRegistryTest, ANewSessionRunsAndFinishes) {
  // The argument replaces the default 3 s watchdog period; 60 s keeps it from cancelling sessions
  // while a test is busy elsewhere.
  SessionRegistry reg(60s);
  Gate gate;
  auto id = reg.Start("", "/jobs/a.gcode", std::nullopt, gate.Calc());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  // The gate reports 40 and then 20; the record must hold on to 40 and its 3.0 s whichever report
  // was handled last.
  ASSERT_TRUE(Eventually([&] { return reg.Get(*id)->Progress == 40; }));
  auto running = reg.Get(*id);
  EXPECT_EQ(running->CurrentTime, 3.0);
  EXPECT_EQ(common::Json(*running)["Errors"], common::Json::array());  // a list, never null
  EXPECT_EQ(running->CommandHitTime, "0001-01-01T00:00:00Z");
  gate.release->Fire();
  ASSERT_TRUE(Eventually([&] { return reg.Get(*id)->Progress == 100; }));
  auto done = reg.Get(*id);
  EXPECT_EQ(done->PrintTime, 12.5);
  EXPECT_TRUE(done->HitEof);
  EXPECT_EQ(done->TaskPath, "/jobs/a.gcode");
  EXPECT_EQ(done->CommandHitTime, "0001-01-01T00:00:00Z");  // not a till-hit session
}

TEST(SessionRegistryTest, CacheKeysShareSessionsUnlessCancelledBeforeTheEnd) {
  SessionRegistry reg(60s);
  Gate gate;
  gate.release->Fire();
  ASSERT_EQ(*reg.Start("job a&b c", "/a", std::nullopt, gate.Calc()), "job a&b c");
  ASSERT_TRUE(Eventually([&] { return reg.Get("job a&b c")->Progress == 100; }));
  // A finished session is served again; nothing runs.
  ASSERT_EQ(*reg.Start("job a&b c", "/a", std::nullopt, gate.Calc()), "job a&b c");
  reg.Join();
  EXPECT_EQ(gate.runs->load(), 1);

  Gate slow;
  ASSERT_TRUE(reg.Start("k", "/b", std::nullopt, slow.Calc()));
  ASSERT_TRUE(reg.Start("k", "/b", std::nullopt, slow.Calc()));  // running: shared
  ASSERT_TRUE(reg.Cancel("k"));
  ASSERT_TRUE(reg.Cancel("k"));  // twice is fine
  EXPECT_TRUE(reg.Get("k")->Cancelled);
  // Cancelled before it finished: replaced by a new session under the same id.
  ASSERT_TRUE(reg.Start("k", "/b", std::nullopt, slow.Calc()));
  EXPECT_FALSE(reg.Get("k")->Cancelled);
  // Two runs are the first start and the replacement; the shared start between them adds none.
  ASSERT_TRUE(Eventually([&] { return slow.runs->load() == 2; }));
  slow.release->Fire();
  ASSERT_TRUE(Eventually([&] { return reg.Get("k")->Progress == 100; }));
  // A finished session refuses the cancel, unlike one already cancelled, which accepts it again.
  auto complete = reg.Cancel("k");
  ASSERT_FALSE(complete);
  EXPECT_EQ(complete.error().Message(), "time calculation session \"k\" is complete");
  auto unknown = reg.Get("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "time calculation session \"nope\" not found");
}

TEST(SessionRegistryTest, AFailedCalculationIsCalculatedAgainUnderItsCacheKey) {
  SessionRegistry reg(60s);
  std::atomic<int> runs = 0;
  const TimeCalculation failing = [&](const ProgressCallback&, const CancelSignal&) {
    ++runs;
    return CalcOutcome{0, common::Error(common::ErrorKind{"test"}, "the worker did not start"), false};
  };
  const TimeCalculation panicking = [&](const ProgressCallback&, const CancelSignal&) -> CalcOutcome {
    ++runs;
    throw std::runtime_error("the drive went away");
  };
  // One calculation returns an error and the other throws; both must end at progress 100 with an
  // error listed and be replaced on the next start.
  for (const auto& [key, calc] : {std::pair{"failed", failing}, std::pair{"panicked", panicking}}) {
    SCOPED_TRACE(key);
    runs = 0;
    ASSERT_TRUE(reg.Start(key, "/a", std::nullopt, calc));
    ASSERT_TRUE(Eventually([&] { return reg.Get(key)->Progress == 100; }));
    EXPECT_FALSE(reg.Get(key)->Errors.empty());
    // The next visit asks again: the failure is not served as the job's result.
    Gate fine;
    fine.release->Fire();
    ASSERT_EQ(*reg.Start(key, "/a", std::nullopt, fine.Calc(7.5)), key);
    // Progress 100 alone could not tell the new result from the failed session's end, so the print
    // time is checked too.
    ASSERT_TRUE(Eventually([&] { return reg.Get(key)->Progress == 100 && reg.Get(key)->PrintTime == 7.5; }));
    EXPECT_TRUE(reg.Get(key)->Errors.empty());
    // Once it has its result, that result is served again.
    ASSERT_TRUE(reg.Start(key, "/a", std::nullopt, fine.Calc(99)));
    reg.Join();
    EXPECT_EQ(fine.runs->load(), 1);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(reg.Get(key)->PrintTime, 7.5);
  }
}

TEST(SessionRegistryTest, TheEleventhSessionEvictsTheOldestFinishedElseTheOldest) {
  SessionRegistry reg(60s);
  Gate running, finished;
  finished.release->Fire();
  ASSERT_TRUE(reg.Start("r0", "", std::nullopt, running.Calc()));
  ASSERT_TRUE(reg.Start("f1", "", std::nullopt, finished.Calc()));
  ASSERT_TRUE(Eventually([&] { return reg.Get("f1")->Progress == 100; }));
  // r0, f1 and r2 to r9 make exactly ten sessions, the most the registry keeps, so the next start
  // has to evict one.
  for (int i = 2; i < 10; ++i) ASSERT_TRUE(reg.Start("r" + std::to_string(i), "", std::nullopt, running.Calc()));
  EXPECT_EQ(reg.Size(), 10u);
  ASSERT_TRUE(reg.Start("r10", "", std::nullopt, running.Calc()));
  EXPECT_EQ(reg.Size(), 10u);
  EXPECT_FALSE(reg.Get("f1"));  // the finished one went first
  EXPECT_TRUE(reg.Get("r0"));
  ASSERT_TRUE(reg.Start("r11", "", std::nullopt, running.Calc()));
  EXPECT_FALSE(reg.Get("r0"));  // all running: the oldest is cancelled and removed
  // Lets the calculations still waiting on this gate end by themselves.
  running.release->Fire();
}

TEST(SessionRegistryTest, ASessionNobodyReadsIsCancelledAndReadingKeepsItAlive) {
  SessionRegistry reg;  // the 3 s watchdog
  Gate gate;
  ASSERT_TRUE(reg.Start("quiet", "", std::nullopt, gate.Calc()));
  ASSERT_TRUE(reg.Start("read", "", std::nullopt, gate.Calc()));
  // "read" is read every 20 ms for more than three periods; "quiet" is not looked at
  // (a look would count as a read).
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_FALSE(reg.Get("read")->Cancelled);
    std::this_thread::sleep_for(20ms);
  }
  // The first look at "quiet"; the watchdog must have cancelled it well before these 10 s were
  // over.
  const auto quiet = reg.Get("quiet");
  EXPECT_TRUE(quiet->Cancelled);
  // A cancelled session stays below 100, the mark of a finished one.
  EXPECT_LT(quiet->Progress, 100);
  gate.release->Fire();
  ASSERT_TRUE(Eventually([&] { return reg.Get("read")->Progress == 100; }));
  EXPECT_FALSE(reg.Get("read")->Cancelled);
}

TEST(SessionRegistryTest, APanicFinishesTheSessionWithItsMessage) {
  SessionRegistry reg(60s);
  ASSERT_TRUE(reg.Start("p", "", std::nullopt, [](const ProgressCallback&, const CancelSignal&) -> CalcOutcome {
    throw std::runtime_error("boom");
  }));
  ASSERT_TRUE(Eventually([&] { return reg.Get("p")->Progress == 100; }));
  const auto s = reg.Get("p");
  EXPECT_FALSE(s->HitEof);
  ASSERT_FALSE(s->Errors.empty());
  // The exception's text is the last entry, behind a fixed prefix.
  EXPECT_EQ(s->Errors.back(), "calculation failed: boom");
}

TEST(SessionRegistryTest, AFailureIsRecordedAndATillHitResultCarriesItsHitTime) {
  SessionRegistry reg(60s);
  ASSERT_TRUE(reg.Start("f", "", std::nullopt, [](const ProgressCallback&, const CancelSignal&) {
    return CalcOutcome{0, common::Error(kWorkerError, "Zeltor path is not configured"), false};
  }));
  const auto start = common::SystemClock().WallNow();
  // Passing a start time makes this a till-hit session, whose hit time is the moment the result is
  // known plus the 3600 s still to go. `start` was taken earlier, hence the lower bound; the extra
  // minute above allows for a slow run.
  ASSERT_TRUE(reg.Start("t", "", start, [](const ProgressCallback&, const CancelSignal&) {
    return CalcOutcome{3600, std::nullopt, false};
  }));
  ASSERT_TRUE(Eventually([&] { return reg.Get("f")->Progress == 100 && reg.Get("t")->Progress == 100; }));
  EXPECT_EQ(reg.Get("f")->Errors, std::vector<std::string>{"Zeltor path is not configured"});
  auto hit = ParseTime(reg.Get("t")->CommandHitTime);
  ASSERT_TRUE(hit && *hit);
  EXPECT_GE(**hit, start + 3600s);
  EXPECT_LT(**hit, start + 3600s + 60s);
}

TEST(RemainingDurationTest, MarksAndElapsedTimeAreTakenOffNeverBelowZero) {
  struct Case {
    double total, start, reading;
    std::chrono::milliseconds elapsed;
    double want;
  };
  // Second row: 100 - 10 - 20 - 1.5 = 68.5. Last row: 5 - 7 = -2, which is held at 0.
  for (const Case& c : std::vector<Case>{
           {100, 0, 0, 0ms, 100},
           {100, 10, 20, 1500ms, 68.5},
           {100, 0, 100, 0ms, 0},  // the reading's line never came: the reading mark is the total
           {5, 0, 0, 7000ms, 0},   // the correction outgrows the result
       }) {
    EXPECT_DOUBLE_EQ(remainingCalculatedDuration(c.total, c.start, c.reading, c.elapsed), c.want) << c.total;
  }
}

TEST(TimeTextTest, RoundTripsAndTheZeroTime) {
  EXPECT_EQ(FormatTime(std::nullopt), "0001-01-01T00:00:00Z");
  EXPECT_EQ(*ParseTime("0001-01-01T00:00:00Z"), std::nullopt);
  // The cast goes to the wall clock's own duration type, so the constant can be given in
  // nanoseconds whatever unit that clock counts in.
  const common::Clock::WallTime t{std::chrono::duration_cast<common::Clock::WallTime::duration>(
      std::chrono::nanoseconds(1735689598123456789LL))};
  EXPECT_EQ(FormatTime(t), "2024-12-31T23:59:58.123456789Z");
  EXPECT_EQ(**ParseTime("2024-12-31T23:59:58.123456789Z"), t);
  // 02:59:58 at +03:00 is 23:59:58 UTC of the day before, the same instant. The first star opens
  // the Result, the second the optional.
  EXPECT_EQ(**ParseTime("2025-01-01T02:59:58.123456789+03:00"), t);
  EXPECT_FALSE(ParseTime("yesterday"));
}

}  // namespace
}  // namespace varnod::modules::time_calculator

// The end steps of a run: every step runs whatever the one before it threw, nothing
// leaves the destructor, and what failed waits for the runner. And the steps of a
// shut-off: every one is tried, and what failed comes back afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "common/error.h"
#include "server/modules/services/module/helpers/commands/commands.h"

namespace varnod::modules::services::commands {
namespace {

TEST(EndSteps, EveryStepRunsAndWhatFailedIsKeptForTheRunner) {
  std::vector<int> ran;
  {
    EndSteps end("test", {[&] {
                            ran.push_back(1);
                            common::Raise(common::Error("refused line"));
                          },
                          [&] {
                            ran.push_back(2);
                            throw 42;  // not even an exception type of ours
                          },
                          [&] {
                            ran.push_back(3);
                            throw std::runtime_error("no memory for the move");
                          },
                          [&] { ran.push_back(4); }});
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
  const std::vector<common::Error> failures = TakeEndStepFailures();
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0].Message(), "refused line");
  EXPECT_EQ(failures[2].Message(), "no memory for the move");
  EXPECT_TRUE(TakeEndStepFailures().empty()) << "taken once";

  // Each task keeps its own: a run never reports another run's failures.
  std::thread other([] { EndSteps end("other", {[] { common::Raise(common::Error("elsewhere")); }}); });
  other.join();
  EXPECT_TRUE(TakeEndStepFailures().empty());
}

// Run while a failure unwinds the procedure: the steps run, and the failure goes on
// to the runner unchanged.
TEST(EndSteps, TheyRunWhileAFailureUnwindsAndLetItPass) {
  bool parked = false;
  try {
    EndSteps end("test", {[&] { parked = true; }, [] { throw 7; }});
    common::Raise(common::Error("the procedure's own failure"));
  } catch (const common::RaisedError& e) {
    EXPECT_EQ(e.error().Message(), "the procedure's own failure");
  }
  EXPECT_TRUE(parked);
  EXPECT_EQ(TakeEndStepFailures().size(), 1u);
}

// A shut-off's steps: each runs whatever the others returned or raised; a raised
// failure is raised again once all ran (as it was when it is the only failure, else
// with the others joined to it), returned ones come back joined.
TEST(TryEveryStep, EveryStepRunsAndTheFailuresComeBackAfterwards) {
  std::vector<int> ran;
  const auto step = [&](int n, std::function<common::Status()> then = [] { return common::Ok(); }) {
    return [&ran, n, then] {
      ran.push_back(n);
      return then();
    };
  };
  const auto returned = [](const char* text) { return [text]() -> common::Status { return common::Fail(common::Error(text)); }; };
  const auto raised = [](const char* text) { return [text]() -> common::Status { throw common::Panic(text); }; };

  EXPECT_TRUE(TryEveryStep("test", {step(1), step(2)}));
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));

  ran.clear();
  const common::Status both = TryEveryStep("test", {step(1, returned("bed manager down")), step(2),
                                                    step(3, returned("sensor types unread"))});
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Message(), "bed manager down\nsensor types unread");

  // The only failure, raised: the same exception, after the later steps ran.
  ran.clear();
  try {
    (void)TryEveryStep("test", {step(1, raised("refused: SET_FAN_SPEED")), step(2)});
    ADD_FAILURE() << "a raised failure is raised again";
  } catch (const common::Panic& p) {
    EXPECT_EQ(p.text(), "refused: SET_FAN_SPEED");
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));

  // A raised failure among others: all of them, raised.
  ran.clear();
  try {
    (void)TryEveryStep("test", {step(1, returned("bed manager down")), step(2, raised("refused: TURN_OFF_HEATERS")),
                                step(3, raised("refused: SET_FAN_SPEED"))});
    ADD_FAILURE() << "a raised failure is raised again";
  } catch (const common::RaisedError& e) {
    EXPECT_EQ(e.error().Message(), "bed manager down\nrefused: TURN_OFF_HEATERS\nrefused: SET_FAN_SPEED");
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace varnod::modules::services::commands

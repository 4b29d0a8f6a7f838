// The end steps of a run: every step runs whatever the one before it threw, nothing
// leaves the destructor, and what failed waits for the runner.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace varnod::modules::services::commands

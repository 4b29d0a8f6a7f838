// The board's tare of the analog trigger: its counts and spread, its progress, its
// time-outs and retries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "motionhost/internal/extras/trigger_analog/testing/rig.h"

namespace zelto::trigger_analog {
namespace {

using testing::Rig;
using TriggerAnalogTest = testing::RigTest;

// With noise 4 around base 1000 the samples lie between 996 and 1004, which gives the two limits
// checked below: counts within 4 of 1000 and a spread of at most 8.
TEST_F(TriggerAnalogTest, TheBoardsTareReportsItsCountsAndSpread) {
  ASSERT_EQ(board().Control("loadcell PB1 base 1000 noise 4"), "ok");
  RunRig([&](Rig& rig) {
    MCUTriggerAnalog& ta = *rig.trigger;
    EXPECT_TRUE(ta.MCUTareSupported());
    std::vector<std::int64_t> reported;
    ta.SetTareCallback([&](double, std::int64_t counts) { reported.push_back(counts); });
    rig.sensor->Stream(true);
    // Fifteen samples at 250 a second take about 60 ms, so the time-out of 1 s leaves ample room.
    auto counts = ta.RunMCUTare(15, 1.0, 2, 0.05);
    ASSERT_TRUE(counts.has_value());
    ASSERT_TRUE(counts->has_value()) << ta.LastTareError();
    EXPECT_NEAR(static_cast<double>(**counts), 1000, 4);
    ASSERT_TRUE(ta.GetLastTareSpread().has_value());
    EXPECT_LE(*ta.GetLastTareSpread(), 8);
    // The callback is queued on the reactor separately from the completion that ended the wait, so
    // it may run a little later.
    EXPECT_TRUE(WaitFor([&] { return !reported.empty(); }));
    EXPECT_EQ(reported.front(), **counts) << "the owner hears of the report on the reactor";
    value::Value st = ta.GetStatus(reactor().Monotonic());
    EXPECT_EQ(*st.Find("tare_counts"), value::Value(**counts));
    EXPECT_TRUE(st.Find("tare_spread") != nullptr);
    EXPECT_EQ(*st.Find("mcu_tare_supported"), value::Value(true));

    // A report that came before the wait: the wait returns at once.
    ASSERT_TRUE(ta.StartMCUTare(5).has_value());
    // Five samples need about 20 ms; after 0.3 s the report has been handled and has taken the
    // completion away, so WaitMCUTare finds nothing to wait for.
    Sleep(0.3);
    const double before = reactor().Monotonic();
    EXPECT_TRUE(ta.WaitMCUTare(before + 5).has_value());
    EXPECT_LT(reactor().Monotonic() - before, 0.05);

    // While a tare runs its counts read 0 and the board reports its progress.
    rig.sensor->Stream(false);
    // With sampling stopped the board accepts the tare but gets no samples, which keeps it active
    // for the queries below.
    ASSERT_TRUE(ta.StartMCUTare(15).has_value());
    EXPECT_EQ(*ta.GetStatus(reactor().Monotonic()).Find("tare_counts"), value::Value(0));
    auto state = ta.QueryTareState();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(msgproto::ParamInt(*state, "active"), 1);
    EXPECT_EQ(msgproto::ParamInt(*state, "target"), 15);
    // The start was acknowledged, so the time-out text gives the time since then, here a fraction
    // of a second.
    EXPECT_FALSE(ta.WaitMCUTare(reactor().Monotonic() + 0.2).has_value());
    EXPECT_THAT(ta.LastTareError(), ::testing::MatchesRegex("the tare started 0\\.[0-9][0-9]s ago but no result arrived"));
    EXPECT_TRUE(ta.GetStatus(reactor().Monotonic()).Find("last_tare_error") != nullptr);
  });
}

TEST_F(TriggerAnalogTest, FailedTaresAreRetriedAndEndWithoutAnError) {
  RunRig([&](Rig& rig) {
    MCUTriggerAnalog& ta = *rig.trigger;
    std::size_t from = RecordSize();
    auto none = ta.RunMCUTare(15, 0.0, 0, 0.05);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    EXPECT_TRUE(SentSince(rig, from, "trigger_analog_start_tare").empty()) << "no attempt, nothing sent";

    // The converter is not sampling: no tare can complete.
    from = RecordSize();
    const double before = reactor().Monotonic();
    auto counts = ta.RunMCUTare(15, 0.2, 3, 0.05);
    ASSERT_TRUE(counts.has_value());
    EXPECT_FALSE(counts->has_value());
    // Three time-outs of 0.2 s and two pauses of 0.05 s make at least 0.7 s; no pause follows the
    // last attempt.
    EXPECT_GE(reactor().Monotonic() - before, 3 * 0.2 + 2 * 0.05);
    EXPECT_EQ(SentSince(rig, from, "trigger_analog_start_tare").size(), 3u);
    EXPECT_EQ(log().Count("trigger_analog: MCU tare attempt 1/3 failed: the tare started"), 1) << log().Text();
    EXPECT_EQ(log().Count("trigger_analog: MCU tare attempt 2/3 failed: the tare started"), 1);
    // The log line announces a retry, so the last attempt writes none.
    EXPECT_EQ(log().Count("attempt 3/3"), 0);

    // A shutdown ends the wait at once, with the text of a time-out.
    ASSERT_TRUE(ta.StartMCUTare(15).has_value());
    // The timer fires once, 0.1 s into a wait of up to 5 s; only the shutdown can end that wait
    // within the second allowed below.
    reactor().RegisterTimer(
        [&](double) {
          printer().InvokeShutdown("test shutdown");
          return reactor::kNever;
        },
        reactor().Monotonic() + 0.1);
    const double wait_start = reactor().Monotonic();
    EXPECT_FALSE(ta.WaitMCUTare(wait_start + 5).has_value());
    EXPECT_LT(reactor().Monotonic() - wait_start, 1.0);
    EXPECT_THAT(ta.LastTareError(), ::testing::MatchesRegex("the tare started .* but no result arrived"));
  });
}

}  // namespace
}  // namespace zelto::trigger_analog

// The filter chain and the analog trigger against the simulated board: what the host
// sends when it arms and how the board's stop reasons come back. The board's load-cell
// converter feeds the trigger; its force model is set over the control socket.
#include "motionhost/internal/extras/trigger_analog/trigger_analog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/trigger_analog/testing/rig.h"
#include "motionhost/internal/extras/trigger_analog/trigger_analogs.h"
#include "motionhost/internal/gcode/dispatch.h"

namespace zelto::trigger_analog {
namespace {

using ::testing::ElementsAre;
using testing::Rig;
using TriggerAnalogTest = testing::RigTest;

// One filter is reset over and over and keeps what it last sent, so each step's expected messages
// depend on the steps before it; reordering them changes the counts.
TEST_F(TriggerAnalogTest, TheFilterChainSendsOnlyWhatChanged) {
  RunRig([&](Rig& rig) {
    MCUSosFilter& f = *rig.filter;
    const int oid = f.GetOid();
    // Runs one reset, checks its error text (empty for success) and returns only the filter
    // messages recorded during that call, so each count below belongs to a single reset.
    auto reset = [&](const std::string& want_error = "") {
      const std::size_t from = RecordSize();
      auto st = f.ResetFilter();
      EXPECT_EQ(st ? "" : st.error().Message(), want_error);
      return SentSince(rig, from, "sos_filter_");
    };
    auto line = [&](const std::string& rest) { return common::Sprintf("sos_filter_%s", rest); };
    const std::string active0 = line(common::Sprintf("set_active oid=%d n_sections=0 coeff_frac_bits=0", oid));

    f.SetOffsetScale(0, 1, false);
    EXPECT_THAT(reset(), ElementsAre(line(common::Sprintf(
                                         "set_offset_scale oid=%d offset=0 scale=1 scale_frac_bits=0 auto_offset=0", oid)),
                                     active0));
    EXPECT_THAT(reset(), ElementsAre(active0)) << "nothing changed";

    auto design = std::make_shared<DigitalFilter>(400);
    ASSERT_TRUE(design->AddLowpass(25, 4).has_value());
    f.SetFilterDesign(design);
    // Five messages: two sections, since the fourth-order low-pass splits into two, then two
    // states, then the activation. The offset and scale are unchanged and stay out.
    auto sent = reset();
    ASSERT_EQ(sent.size(), 5u);
    // The fixed values carry 29 fraction bits: 536870912 is 1.0 * 2^29 and 1073741824 is 2.0 *
    // 2^29. A coefficient of 2.0 needs two integer bits, which leaves 31 - 2 = 29 for the
    // fraction.
    EXPECT_EQ(sent[1], line(common::Sprintf(
                           "set_section oid=%d section_idx=1 sos0=536870912 sos1=1073741824 sos2=536870912 "
                           "sos3=-865289396 sos4=399711581",
                           oid)));
    EXPECT_EQ(sent[2], line(common::Sprintf("set_state oid=%d section_idx=0 state0=0 state1=0", oid)));
    EXPECT_EQ(sent[4], line(common::Sprintf("set_active oid=%d n_sections=2 coeff_frac_bits=29", oid)));
    sent = reset();
    EXPECT_EQ(sent.size(), 3u) << "the states go out every time, the sections only when they changed";

    // One coefficient changes: only its section goes out again.
    auto changed = std::make_shared<DigitalFilter>(400);
    ASSERT_TRUE(changed->AddLowpass(25, 4).has_value());
    // The derivative becomes a third section behind the two of the low-pass. Those two encode to
    // the same values as before, so the five messages are section 2, three states and the
    // activation.
    changed->AddDerivative();
    f.SetFilterDesign(changed);
    sent = reset();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_THAT(sent[0], ::testing::StartsWith("sos_filter_set_section oid=" + std::to_string(oid) + " section_idx=2"));
    // A coefficient that moves the fraction bits changes every fixed value.
    struct Wide final : FilterDesign {
      std::vector<FilterSection> s;
      const std::vector<FilterSection>& GetFilterSections() const override { return s; }
      std::vector<FilterState> GetInitialState() const override { return {{1.5, -2}, {0, 0}}; }
    };
    auto wide = std::make_shared<Wide>();
    // The first section is the low-pass's own, but 4.5 needs three integer bits, so the shared
    // fraction drops from 29 to 28 bits. Every coefficient is then encoded differently, and
    // section 0 goes out again although its design values are the same.
    wide->s = {design->GetFilterSections()[0], {1, 4.5, 1, 1, 0, 0}};
    f.SetFilterDesign(wide);
    // The start state multiplies the design's initial states: 1.5 * 2 = 3 and -2 * 2 = -4, which
    // are the values expected in the first set_state below. States go out as whole numbers,
    // without the coefficients' fraction bits.
    f.SetStartState(2);
    sent = reset();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_THAT(sent[0], ::testing::StartsWith("sos_filter_set_section oid=" + std::to_string(oid) + " section_idx=0"));
    EXPECT_EQ(sent[2], line(common::Sprintf("set_state oid=%d section_idx=0 state0=3 state1=-4", oid)));
    EXPECT_EQ(sent[4], line(common::Sprintf("set_active oid=%d n_sections=2 coeff_frac_bits=28", oid)));

    // Auto offset resends the offset and scale every time; fractional scales get bits.
    // Without sections the fraction bits stay as they were.
    f.SetFilterDesign(nullptr);
    // The scale gets as many fraction bits as fit: 0.5 needs no integer bit, so all 31 go to the
    // fraction and 0.5 * 2^31 = 1073741824 is sent.
    f.SetOffsetScale(-1000, 0.5, true);
    const std::string scaled = line(common::Sprintf(
        "set_offset_scale oid=%d offset=-1000 scale=1073741824 scale_frac_bits=31 auto_offset=1", oid));
    const std::string active28 = line(common::Sprintf("set_active oid=%d n_sections=0 coeff_frac_bits=28", oid));
    EXPECT_THAT(reset(), ElementsAre(scaled, active28));
    EXPECT_THAT(reset(), ElementsAre(scaled, active28));

    // Values the board's fields cannot carry fail before the step that needs them.
    f.SetFilterDesign(design);
    // 3e9 is above 2^31 - 1 = 2147483647 and does not fit even with no fraction bits. The scale is
    // converted only after the sections and states have been queued, so this failure leaves those
    // four messages sent and the filter not activated.
    f.SetOffsetScale(0, 3e9, false);
    sent = reset("Fixed point Q31.0 overflow");
    ASSERT_EQ(sent.size(), 4u) << "the sections and states went out";
    EXPECT_THAT(sent, ::testing::Each(::testing::StartsWith("sos_filter_set_s"))) << "neither offset nor activation";
    // The offset is checked earlier than the scale: the same error text comes back, but before the
    // first message, so not even the states go out.
    f.SetOffsetScale(std::int64_t{1} << 32, 1, false);
    EXPECT_TRUE(reset("Fixed point Q31.0 overflow").empty()) << "an offset beyond 32 bits sends nothing";
    f.SetOffsetScale(0, 1, false);
    auto bad = std::make_shared<Wide>();
    // Index 3 of a section is the coefficient the others are normalised to, and it must be 1. It
    // is not sent, as set_section carries only five values, so a 2 here is refused instead of
    // being divided out.
    bad->s = {{1, 0, 0, 2, 0, 0}, {1, 0, 0, 1, 0, 0}};
    f.SetFilterDesign(bad);
    EXPECT_TRUE(reset("Coefficient 3 is expected to be 1.0 but was 2.000000").empty());
    auto many = std::make_shared<DigitalFilter>(400);
    // Each derivative adds one section, so five of them exceed this filter's four. The count is
    // checked before anything is sent.
    for (int i = 0; i < 5; ++i) many->AddDerivative();
    f.SetFilterDesign(many);
    EXPECT_TRUE(reset("Too many filter sections: 5, The max is 4").empty());
  });
}

// Two moves on one trigger: the first sends the settings and ends without a trigger, the second
// has to fire without sending them again. The offset of -1000 cancels the base of 1000, so the
// filtered value rests at 0.
TEST_F(TriggerAnalogTest, ArmingSendsRangeAndTriggerOnceAndTheBoardFiresOnTheForce) {
  ASSERT_EQ(board().Control("loadcell PB1 base 1000"), "ok");
  RunRig([&](Rig& rig) {
    MCUTriggerAnalog& ta = *rig.trigger;
    rig.sensor->Stream(true);
    rig.filter->SetOffsetScale(-1000, 1, false);
    ta.SetRawRange(0, 65535);
    // The board's threshold is a whole number and the fraction is cut off, not rounded: 500.9 goes
    // out as 500.
    ta.SetTrigger("abs_ge", 500.9);
    std::size_t from = RecordSize();
    EXPECT_EQ(Arm(rig, 0.3), "") << "no force: the move ends without a trigger";
    EXPECT_EQ(ta.GetLastTriggerTime(), 0.0);
    auto sent = SentSince(rig, from, "trigger_analog_");
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(sent[0], common::Sprintf("trigger_analog_set_raw_range oid=%d raw_min=0 raw_max=65535", ta.GetOid()));
    EXPECT_EQ(sent[1],
              common::Sprintf("trigger_analog_set_trigger oid=%d trigger_analog_type=abs_ge trigger_value=500",
                              ta.GetOid()));
    EXPECT_EQ(e2e::Param(sent[2], "monitor_ticks"), 64000) << sent[2];
    EXPECT_EQ(e2e::Param(sent[2], "trsync_oid"), ta.GetTrsyncOid());
    EXPECT_EQ(e2e::Param(sent[2], "error_reason"), 5);

    // The force rises while armed: the board fires and the host reads the trigger time.
    from = RecordSize();
    // Arm returns only when the move has ended, so the force has to change from a timer that runs
    // while it waits. At 1600 the filtered value is 1600 - 1000 = 600, which is at least 500.
    // Returning kNever makes the timer run once.
    reactor().RegisterTimer(
        [&](double) {
          EXPECT_EQ(board().Control("loadcell PB1 base 1600"), "ok");
          return reactor::kNever;
        },
        reactor().Monotonic() + 0.3);
    double trigger_time = 0;
    // The trigger time is a print time, so the moment of arming is taken on the same clock. The
    // force rises about 0.3 s later; the bounds of 0.2 s and 1.0 s leave room for timing jitter
    // and still exclude a trigger at the start or at the end of the two-second move.
    const double armed_at = ta.GetMcu()->EstimatedPrintTime(reactor().Monotonic());
    EXPECT_EQ(Arm(rig, 2.0, &trigger_time), "");
    EXPECT_GT(trigger_time, armed_at + 0.2);
    EXPECT_LT(trigger_time, armed_at + 1.0);
    EXPECT_EQ(ta.GetLastTriggerTime(), trigger_time);
    EXPECT_TRUE(Recorded("trigger_analog_set_", from).empty()) << "unchanged range and trigger are not resent";
    const value::Value st = ta.GetStatus(reactor().Monotonic());
    // Only the second move counts as a trigger, and waiting for its end has disarmed the board,
    // hence homing 0.
    EXPECT_EQ(*st.Find("triggers"), value::Value(1));
    EXPECT_EQ(*st.Find("trigger_type"), value::Value("abs_ge"));
    EXPECT_EQ(*st.Find("homing"), value::Value(0));
    EXPECT_GT(st.Find("samples")->AsInt(), 100);
  });
}

// The threshold of 1e6 is far above the base of 1000, so no move here can end by a trigger and
// each stop has to come from an error.
TEST_F(TriggerAnalogTest, StopReasonsBecomeTheirErrors) {
  ASSERT_EQ(board().Control("loadcell PB1 base 1000"), "ok");
  RunRig([&](Rig& rig) {
    MCUTriggerAnalog& ta = *rig.trigger;
    ta.SetTrigger("abs_ge", 1e6);
    // No samples while armed: the board gives up on the sensor.
    EXPECT_EQ(Arm(rig, 1.0), "Trigger analog error: SENSOR_SAMPLE_TIMEOUT");
    rig.sensor->Stream(true);
    // The base of 1000 lies above the new upper limit of 900, so the first sample compared while
    // armed is already out of range.
    ta.SetRawRange(0, 900);
    EXPECT_EQ(Arm(rig, 1.0), "Trigger analog error: RAW_SAMPLE_OUT_OF_RANGE");
    EXPECT_EQ(ta.GetLastTriggerTime(), 0.0) << "only a trigger updates the last trigger time";

    // Codes below the firmware's first sensor code are its own; the rest the sensor's.
    const struct {
      int reason;
      std::string want;
    } cases[] = {
        {4, "Communication timeout during homing"},
        {6, "Trigger analog error: SENSOR_SAMPLE_TIMEOUT"},
        {8, "Trigger analog error: sensor error 0"},
        {9, "Trigger analog error: sensor error 1"},
    };
    // An error code is the reason minus kErrorReason: 6 gives code 1, the board's own sample
    // time-out, while 8 gives code 3, the first sensor code, which the sensor sees as 0. Reason 4
    // is below kErrorReason and gets the text for lost communication. RaiseTriggerError never
    // returns, so the text is taken from what it throws.
    for (const auto& c : cases) {
      const std::string got = Raised([&] { ta.RaiseTriggerError(c.reason); });
      EXPECT_EQ(got, c.want) << c.reason;
    }
  });
}

// Both failing armings stop before the set_trigger message, so neither the threshold nor the
// arming command reaches the board.
TEST_F(TriggerAnalogTest, WhatTheBoardCannotCarryFailsTheArmingAndIsNotRememberedAsSent) {
  RunRig([&](Rig& rig) {
    MCUTriggerAnalog& ta = *rig.trigger;
    rig.sensor->Stream(true);
    // 3e9 does not fit a signed 32-bit field, whose largest value is 2147483647. SetTrigger only
    // stores it, so the error appears at the arming.
    ta.SetTrigger("abs_ge", 3e9);
    std::size_t from = RecordSize();
    EXPECT_EQ(Arm(rig, 0.2), "trigger_analog: trigger value 3000000000 does not fit the board's 32-bit field");
    ta.SetTrigger("peak", 10);
    EXPECT_EQ(Arm(rig, 0.2), "trigger_analog: the firmware has no trigger type 'peak'");
    EXPECT_TRUE(SentSince(rig, from, "trigger_analog_set_trigger").empty());
    EXPECT_TRUE(SentSince(rig, from, "trigger_analog_home").empty()) << "nothing was armed";
    ta.SetTrigger("abs_ge", 3e9);
    from = RecordSize();
    // This replaces the stored 3e9 before any arming looks at it, so the next Arm sees only 2000
    // and sends it exactly once.
    ta.SetTrigger("abs_ge", 2000);
    EXPECT_EQ(Arm(rig, 0.2), "");
    EXPECT_EQ(SentSince(rig, from, "trigger_analog_set_trigger").size(), 1u);
  });
}

TEST_F(TriggerAnalogTest, ATriggerWithoutAFilterOfItsOwnComparesRawSamples) {
  // Has to be set before RunRig, which builds the trigger with or without a filter according to
  // it.
  testing::g_own_filter = false;
  RunRig([&](Rig& rig) {
    auto filter = rig.trigger->GetSosFilter();
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->MaxSections(), 0);
    rig.sensor->Stream(true);
    const std::size_t from = RecordSize();
    EXPECT_EQ(Arm(rig, 0.2), "");
    const auto sent = SentSince(rig, from, "sos_filter_");
    EXPECT_THAT(sent, ElementsAre(::testing::StartsWith("sos_filter_set_offset_scale"))) << "no sections, no activation";
    // Arming resets the filter and passes its error on, so one section is already too many for a
    // filter with room for none.
    auto one = std::make_shared<DigitalFilter>(400);
    one->AddDerivative();
    filter->SetFilterDesign(one);
    EXPECT_EQ(Arm(rig, 0.2), "Too many filter sections: 1, The max is 0");
  });
}

TEST_F(TriggerAnalogTest, TheSectionReportsAnEmptyTriggerList) {
  // The module has to be known before Run loads a configuration that names its section.
  Register();
  Run("[trigger_analog]\n", [&] {
    ASSERT_EQ(Gcode("TRIGGER_ANALOG_STATUS"), "");
    EXPECT_THAT(TakeOutput(), ElementsAre("// {\"triggers\":{}}"));
    EXPECT_GE(log().Count("{\"triggers\":{}}"), 1) << "the answer is logged too";

    // The endpoint runs on an API thread and takes the status on the reactor.
    auto wh = printer().LookupAs<webhooks::WebHooks>("webhooks");
    auto handler = wh->GetCallback("trigger_analog/status");
    ASSERT_TRUE(handler.has_value());
    webhooks::WebRequest req(nullptr, value::Value(1), "trigger_analog/status", {});
    std::atomic<bool> done{false};
    // The handler waits until the reactor has produced the status, so it gets a thread of its own;
    // `done` shows that it has returned.
    std::thread api([&] {
      EXPECT_TRUE((*handler)(req).has_value());
      done = true;
    });
    EXPECT_TRUE(WaitFor([&] { return done.load(); }));
    api.join();
    // Read only after the join, so the two threads never use the request at the same time.
    const auto reply = req.Finish();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply->Find("result"), value::Value(value::Map{{"triggers", value::Map{}}}));
  });
}

}  // namespace
}  // namespace zelto::trigger_analog

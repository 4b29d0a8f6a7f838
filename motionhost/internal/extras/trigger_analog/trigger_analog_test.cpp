// The filter chain, the analog trigger and its tare against the simulated board: what
// the host sends when it arms, how the board's stop reasons come back, and the tare's
// outcomes. The board's load-cell converter feeds the trigger; its force model is set
// over the control socket.
#include "motionhost/internal/extras/trigger_analog/trigger_analog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/trigger_analog/testing/board_fixture.h"
#include "motionhost/internal/extras/trigger_analog/trigger_analogs.h"
#include "motionhost/internal/gcode/dispatch.h"

namespace zelto::trigger_analog {
namespace {

using ::testing::ElementsAre;

// The board's converter on PB1, as the sensor of a trigger.
class BoardSensor final : public SensorWithMCU {
 public:
  explicit BoardSensor(mcu::MCU& m) : mcu_(m) {
    oid_ = m.CreateOid();
    m.AddConfigCmd(common::Sprintf("config_dlc oid=%d sensor_pin=PB1", oid_));
  }
  int GetSamplesPerSecond() override { return 250; }
  std::string LookupSensorError(int code) override { return common::Sprintf("sensor error %d", code); }
  void SetupTriggerAnalog(int oid) override {
    mcu_.AddConfigCmd(common::Sprintf("dlc_attach_trigger_analog oid=%d trigger_analog_oid=%d", oid_, oid), true);
  }
  mcu::MCU* GetMcu() override { return &mcu_; }
  // Starts (or stops) the converter's sampling at 250 samples a second.
  void Stream(bool on) {
    auto cmd = mcu_.LookupCommand("query_dlc oid=%c rest_ticks=%u");
    ASSERT_TRUE(cmd.has_value());
    (*cmd)->Send({oid_, on ? static_cast<std::uint32_t>(mcu_.SecondsToClock(1.0 / 250)) : 0u});
  }

 private:
  mcu::MCU& mcu_;
  int oid_ = 0;
};

struct Rig final : configfile::PrinterObject {
  std::shared_ptr<BoardSensor> sensor;
  std::shared_ptr<MCUTriggerAnalog> trigger;
  std::shared_ptr<MCUSosFilter> filter;
};

// Whether the rig's trigger gets a filter chain of four sections from its owner.
bool g_own_filter = true;

class TriggerAnalogTest : public testing::BoardFixture {
 protected:
  void SetUp() override {
    BoardFixture::SetUp();
    g_own_filter = true;
    printer::RegisterModule("ta_rig", printer::Module{[](const configfile::ConfigWrapper& config)
                                                          -> common::Result<configfile::ObjectPtr> {
                                                        auto m = config.GetPrinter()->LookupAs<mcu::MCU>("mcu");
                                                        auto rig = std::make_shared<Rig>();
                                                        rig->sensor = std::make_shared<BoardSensor>(*m);
                                                        rig->trigger = TRY(MCUTriggerAnalog::New(rig->sensor));
                                                        if (g_own_filter) {
                                                          rig->filter = MCUSosFilter::New(
                                                              *m, rig->trigger->GetCommandQueue(), 4);
                                                          rig->trigger->SetupSosFilter(rig->filter);
                                                        }
                                                        return configfile::ObjectPtr(rig);
                                                      },
                                                      nullptr});
  }
  void RunRig(const std::function<void(Rig&)>& fn, const std::string& extra = "") {
    Run("[ta_rig]\n" + extra, [&] {
      auto rig = printer().LookupAs<Rig>("ta_rig");
      ASSERT_TRUE(rig);
      fn(*rig);
    });
  }
  // What reached the board since `from`: the lines of that prefix, once the board has
  // answered a state query sent after them on the same queue.
  std::vector<std::string> SentSince(Rig& rig, std::size_t from, const std::string& prefix) {
    const std::size_t queries = Recorded("trigger_analog_query_state").size();
    EXPECT_TRUE(rig.trigger->QueryState().has_value());
    EXPECT_TRUE(WaitRecorded("trigger_analog_query_state", queries + 1));
    return Recorded(prefix, from);
  }
  // Runs `fn` (which may raise) and returns the raised error's message, "" for none.
  static std::string Raised(const std::function<void()>& fn) {
    try {
      fn();
    } catch (...) {
      return common::ErrorFromException(std::current_exception()).Message();
    }
    return "";
  }
  // One arming for `window` seconds; the trigger time, or the error raised.
  std::string Arm(Rig& rig, double window, double* trigger_time = nullptr) {
    return Raised([&] {
      const double now = rig.trigger->GetMcu()->EstimatedPrintTime(reactor().Monotonic());
      auto done = rig.trigger->HomeStart(now, 0.000015, 4, 0, true);
      (void)done;
      const double t = rig.trigger->HomeWait(now + window);
      if (trigger_time != nullptr) *trigger_time = t;
    });
  }
};

TEST_F(TriggerAnalogTest, TheFilterChainSendsOnlyWhatChanged) {
  RunRig([&](Rig& rig) {
    MCUSosFilter& f = *rig.filter;
    const int oid = f.GetOid();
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
    auto sent = reset();
    ASSERT_EQ(sent.size(), 5u);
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
    wide->s = {design->GetFilterSections()[0], {1, 4.5, 1, 1, 0, 0}};
    f.SetFilterDesign(wide);
    f.SetStartState(2);
    sent = reset();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_THAT(sent[0], ::testing::StartsWith("sos_filter_set_section oid=" + std::to_string(oid) + " section_idx=0"));
    EXPECT_EQ(sent[2], line(common::Sprintf("set_state oid=%d section_idx=0 state0=3 state1=-4", oid)));
    EXPECT_EQ(sent[4], line(common::Sprintf("set_active oid=%d n_sections=2 coeff_frac_bits=28", oid)));

    // Auto offset resends the offset and scale every time; fractional scales get bits.
    // Without sections the fraction bits stay as they were.
    f.SetFilterDesign(nullptr);
    f.SetOffsetScale(-1000, 0.5, true);
    const std::string scaled = line(common::Sprintf(
        "set_offset_scale oid=%d offset=-1000 scale=1073741824 scale_frac_bits=31 auto_offset=1", oid));
    const std::string active28 = line(common::Sprintf("set_active oid=%d n_sections=0 coeff_frac_bits=28", oid));
    EXPECT_THAT(reset(), ElementsAre(scaled, active28));
    EXPECT_THAT(reset(), ElementsAre(scaled, active28));

    // Values the board's fields cannot carry fail before the step that needs them.
    f.SetFilterDesign(design);
    f.SetOffsetScale(0, 3e9, false);
    sent = reset("Fixed point Q31.0 overflow");
    ASSERT_EQ(sent.size(), 4u) << "the sections and states went out";
    EXPECT_THAT(sent, ::testing::Each(::testing::StartsWith("sos_filter_set_s"))) << "neither offset nor activation";
    f.SetOffsetScale(std::int64_t{1} << 32, 1, false);
    EXPECT_TRUE(reset("Fixed point Q31.0 overflow").empty()) << "an offset beyond 32 bits sends nothing";
    f.SetOffsetScale(0, 1, false);
    auto bad = std::make_shared<Wide>();
    bad->s = {{1, 0, 0, 2, 0, 0}, {1, 0, 0, 1, 0, 0}};
    f.SetFilterDesign(bad);
    EXPECT_TRUE(reset("Coefficient 3 is expected to be 1.0 but was 2.000000").empty());
    auto many = std::make_shared<DigitalFilter>(400);
    for (int i = 0; i < 5; ++i) many->AddDerivative();
    f.SetFilterDesign(many);
    EXPECT_TRUE(reset("Too many filter sections: 5, The max is 4").empty());
  });
}

TEST_F(TriggerAnalogTest, ArmingSendsRangeAndTriggerOnceAndTheBoardFiresOnTheForce) {
  ASSERT_EQ(board().Control("loadcell PB1 base 1000"), "ok");
  RunRig([&](Rig& rig) {
    MCUTriggerAnalog& ta = *rig.trigger;
    rig.sensor->Stream(true);
    rig.filter->SetOffsetScale(-1000, 1, false);
    ta.SetRawRange(0, 65535);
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
    reactor().RegisterTimer(
        [&](double) {
          EXPECT_EQ(board().Control("loadcell PB1 base 1600"), "ok");
          return reactor::kNever;
        },
        reactor().Monotonic() + 0.3);
    double trigger_time = 0;
    const double armed_at = ta.GetMcu()->EstimatedPrintTime(reactor().Monotonic());
    EXPECT_EQ(Arm(rig, 2.0, &trigger_time), "");
    EXPECT_GT(trigger_time, armed_at + 0.2);
    EXPECT_LT(trigger_time, armed_at + 1.0);
    EXPECT_EQ(ta.GetLastTriggerTime(), trigger_time);
    EXPECT_TRUE(Recorded("trigger_analog_set_", from).empty()) << "unchanged range and trigger are not resent";
    const value::Value st = ta.GetStatus(reactor().Monotonic());
    EXPECT_EQ(*st.Find("triggers"), value::Value(1));
    EXPECT_EQ(*st.Find("trigger_type"), value::Value("abs_ge"));
    EXPECT_EQ(*st.Find("homing"), value::Value(0));
    EXPECT_GT(st.Find("samples")->AsInt(), 100);
  });
}

TEST_F(TriggerAnalogTest, StopReasonsBecomeTheirErrors) {
  ASSERT_EQ(board().Control("loadcell PB1 base 1000"), "ok");
  RunRig([&](Rig& rig) {
    MCUTriggerAnalog& ta = *rig.trigger;
    ta.SetTrigger("abs_ge", 1e6);
    // No samples while armed: the board gives up on the sensor.
    EXPECT_EQ(Arm(rig, 1.0), "Trigger analog error: SENSOR_SAMPLE_TIMEOUT");
    rig.sensor->Stream(true);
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
    for (const auto& c : cases) {
      const std::string got = Raised([&] { ta.RaiseTriggerError(c.reason); });
      EXPECT_EQ(got, c.want) << c.reason;
    }
  });
}

TEST_F(TriggerAnalogTest, WhatTheBoardCannotCarryFailsTheArmingAndIsNotRememberedAsSent) {
  RunRig([&](Rig& rig) {
    MCUTriggerAnalog& ta = *rig.trigger;
    rig.sensor->Stream(true);
    ta.SetTrigger("abs_ge", 3e9);
    std::size_t from = RecordSize();
    EXPECT_EQ(Arm(rig, 0.2), "trigger_analog: trigger value 3000000000 does not fit the board's 32-bit field");
    ta.SetTrigger("peak", 10);
    EXPECT_EQ(Arm(rig, 0.2), "trigger_analog: the firmware has no trigger type 'peak'");
    EXPECT_TRUE(SentSince(rig, from, "trigger_analog_set_trigger").empty());
    EXPECT_TRUE(SentSince(rig, from, "trigger_analog_home").empty()) << "nothing was armed";
    ta.SetTrigger("abs_ge", 3e9);
    from = RecordSize();
    ta.SetTrigger("abs_ge", 2000);
    EXPECT_EQ(Arm(rig, 0.2), "");
    EXPECT_EQ(SentSince(rig, from, "trigger_analog_set_trigger").size(), 1u);
  });
}

TEST_F(TriggerAnalogTest, ATriggerWithoutAFilterOfItsOwnComparesRawSamples) {
  g_own_filter = false;
  RunRig([&](Rig& rig) {
    auto filter = rig.trigger->GetSosFilter();
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->MaxSections(), 0);
    rig.sensor->Stream(true);
    const std::size_t from = RecordSize();
    EXPECT_EQ(Arm(rig, 0.2), "");
    const auto sent = SentSince(rig, from, "sos_filter_");
    EXPECT_THAT(sent, ElementsAre(::testing::StartsWith("sos_filter_set_offset_scale"))) << "no sections, no activation";
    auto one = std::make_shared<DigitalFilter>(400);
    one->AddDerivative();
    filter->SetFilterDesign(one);
    EXPECT_EQ(Arm(rig, 0.2), "Too many filter sections: 1, The max is 0");
  });
}

TEST_F(TriggerAnalogTest, TheBoardsTareReportsItsCountsAndSpread) {
  ASSERT_EQ(board().Control("loadcell PB1 base 1000 noise 4"), "ok");
  RunRig([&](Rig& rig) {
    MCUTriggerAnalog& ta = *rig.trigger;
    EXPECT_TRUE(ta.MCUTareSupported());
    std::vector<std::int64_t> reported;
    ta.SetTareCallback([&](double, std::int64_t counts) { reported.push_back(counts); });
    rig.sensor->Stream(true);
    auto counts = ta.RunMCUTare(15, 1.0, 2, 0.05);
    ASSERT_TRUE(counts.has_value());
    ASSERT_TRUE(counts->has_value()) << ta.LastTareError();
    EXPECT_NEAR(static_cast<double>(**counts), 1000, 4);
    ASSERT_TRUE(ta.GetLastTareSpread().has_value());
    EXPECT_LE(*ta.GetLastTareSpread(), 8);
    EXPECT_TRUE(WaitFor([&] { return !reported.empty(); }));
    EXPECT_EQ(reported.front(), **counts) << "the owner hears of the report on the reactor";
    value::Value st = ta.GetStatus(reactor().Monotonic());
    EXPECT_EQ(*st.Find("tare_counts"), value::Value(**counts));
    EXPECT_TRUE(st.Find("tare_spread") != nullptr);
    EXPECT_EQ(*st.Find("mcu_tare_supported"), value::Value(true));

    // A report that came before the wait: the wait returns at once.
    ASSERT_TRUE(ta.StartMCUTare(5).has_value());
    Sleep(0.3);
    const double before = reactor().Monotonic();
    EXPECT_TRUE(ta.WaitMCUTare(before + 5).has_value());
    EXPECT_LT(reactor().Monotonic() - before, 0.05);

    // While a tare runs its counts read 0 and the board reports its progress.
    rig.sensor->Stream(false);
    ASSERT_TRUE(ta.StartMCUTare(15).has_value());
    EXPECT_EQ(*ta.GetStatus(reactor().Monotonic()).Find("tare_counts"), value::Value(0));
    auto state = ta.QueryTareState();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(msgproto::ParamInt(*state, "active"), 1);
    EXPECT_EQ(msgproto::ParamInt(*state, "target"), 15);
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
    EXPECT_GE(reactor().Monotonic() - before, 3 * 0.2 + 2 * 0.05);
    EXPECT_EQ(SentSince(rig, from, "trigger_analog_start_tare").size(), 3u);
    EXPECT_EQ(log().Count("trigger_analog: MCU tare attempt 1/3 failed: the tare started"), 1) << log().Text();
    EXPECT_EQ(log().Count("trigger_analog: MCU tare attempt 2/3 failed: the tare started"), 1);
    EXPECT_EQ(log().Count("attempt 3/3"), 0);

    // A shutdown ends the wait at once, with the text of a time-out.
    ASSERT_TRUE(ta.StartMCUTare(15).has_value());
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

TEST_F(TriggerAnalogTest, TheSectionReportsAnEmptyTriggerList) {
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
    std::thread api([&] {
      EXPECT_TRUE((*handler)(req).has_value());
      done = true;
    });
    EXPECT_TRUE(WaitFor([&] { return done.load(); }));
    api.join();
    const auto reply = req.Finish();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply->Find("result"), value::Value(value::Map{{"triggers", value::Map{}}}));
  });
}

}  // namespace
}  // namespace zelto::trigger_analog

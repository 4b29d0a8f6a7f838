// Buttons on the output-module test printer: microcontrollers writing their commands to
// a file (decoded to check the configuration and the acknowledgements), state reports
// and analog samples handed to the groups as the receive task would, and the reactor
// run briefly to deliver the callbacks.
#include "motionhost/internal/extras/buttons/buttons.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/output_common/testing/outputs_fixture.h"
#include "motionhost/internal/mcu/config_helper.h"

namespace zelto::buttons {
namespace {

using Events = std::vector<std::pair<double, int>>;

class ButtonsTest : public extras::testing::OutputsFixture {
 protected:
  void SetUp() override {
    if (!printer::LookupModule("buttons")) Register();
    ASSERT_TRUE(BuildOutputs(""));
    auto b = buttons::Load(Section("printer"));
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    buttons_ = *b;
    // Work handed to a reactor that never ran waits for the next hand-over's wake-up;
    // one run first, as in the program, where the reactor runs before any report.
    Deliver();
  }
  // A callback that records (event time, state).
  ButtonCallback Recorder(Events* events) {
    return [events](double t, int state) { events->emplace_back(t, state); };
  }
  // Lets the reactor deliver what was handed to it.
  void Deliver() {
    reactor::Reactor* r = reactor_.get();
    r->RegisterCallback([r](double) {
      r->Pause(r->Monotonic() + 0.01);
      r->End();
      return value::Value();
    });
    ASSERT_TRUE(r->Run().has_value());
  }
  void Report(McuButtons& g, int ack_count, msgproto::Bytes states, double time = 5.) {
    g.HandleButtonsState(msgproto::Params{{"oid", msgproto::Value(static_cast<std::uint8_t>(g.Oid()))},
                                          {"ack_count", msgproto::Value(static_cast<std::uint8_t>(ack_count))},
                                          {"state", msgproto::Value(std::move(states))},
                                          {"#receive_time", msgproto::Value(time)}});
  }
  std::vector<std::string> Acks() {
    std::vector<std::string> out;
    for (const auto& l : DecodedOutput()) {
      if (auto at = l.find("buttons_ack"); at != std::string::npos) out.push_back(l.substr(at));
    }
    return out;
  }
  std::vector<std::string> Commands(const std::vector<std::string>& cmds, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : cmds) {
      if (c.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }

  std::shared_ptr<PrinterButtons> buttons_;
};

TEST_F(ButtonsTest, GroupsOfEightPinsWithTheirConfiguration) {
  Events events;
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(buttons_->RegisterButtons({(i == 2 ? "!PA" : "PA") + std::to_string(i)}, Recorder(&events)).has_value());
  }
  ASSERT_EQ(buttons_->Groups().size(), 2u);
  ASSERT_TRUE(TryConnect().has_value());
  const auto groups = buttons_->Groups();
  EXPECT_NE(groups[0]->Oid(), groups[1]->Oid());
  const std::string first = std::to_string(groups[0]->Oid()), second = std::to_string(groups[1]->Oid());
  EXPECT_EQ(Commands(ConfigCmds(), "config_buttons"),
            (std::vector<std::string>{"config_buttons oid=" + first + " button_count=8",
                                      "config_buttons oid=" + second + " button_count=1"}));
  const auto init = Object<mcu::MCU>("mcu")->GetConfigHelper()->InitCmds();
  const auto added = Commands(init, "buttons_add oid=" + second);
  EXPECT_EQ(added, std::vector<std::string>{"buttons_add oid=" + second + " pos=0 pin=PA8 pull_up=0"});
  EXPECT_EQ(Commands(init, "buttons_add oid=" + first).size(), 8u);
  // The second pin was given inverted: bit 2 of the first group's mask; 2 ms scans.
  const auto query = Commands(init, "buttons_query oid=" + first);
  ASSERT_EQ(query.size(), 1u);
  EXPECT_NE(query[0].find(" rest_ticks=32000 retransmit_count=50 invert=4"), std::string::npos) << query[0];
}

TEST_F(ButtonsTest, RegistrationErrors) {
  EXPECT_EQ(ErrorText(buttons_->RegisterButtons({"PA1", "aux:PA2"}, nullptr)), "button pins must be on same mcu");
  EXPECT_EQ(ErrorText(buttons_->RegisterButtons({"rec:X"}, nullptr)), "Internal error: mcu object has wrong type");
  EXPECT_EQ(ErrorText(buttons_->RegisterRotaryEncoder("PA1", "PA2", nullptr, nullptr, 3)),
            "3 steps per detent not supported");
}

TEST_F(ButtonsTest, ReportsAreWidenedAcknowledgedAndInverted) {
  Events a, b;
  // One group: pins PA1, !PA2 for the first callback, PA3 for the second.
  ASSERT_TRUE(buttons_->RegisterButtons({"PA1", "!PA2"}, Recorder(&a)).has_value());
  ASSERT_TRUE(buttons_->RegisterButtons({"PA3"}, Recorder(&b)).has_value());
  ASSERT_TRUE(TryConnect().has_value());
  McuButtons& g = *buttons_->Group("mcu");
  // The inverted pin reads high when released: the first state is all released.
  Report(g, 0, {0x02});
  EXPECT_EQ(g.AckCount(), 1);
  // Trailing by 3 with 5 states: the last two are new.
  g.SetAckCount(10);
  Report(g, 7, {0x02, 0x02, 0x02, 0x03, 0x04});
  EXPECT_EQ(g.AckCount(), 12);
  // Trailing by 5 with 5 states: nothing new, no acknowledgement.
  Report(g, 7, {0x07, 0x07, 0x07, 0x07, 0x07});
  EXPECT_EQ(g.AckCount(), 12);
  // At 255 a report counting from 0 with one state: the state 255 never came.
  g.SetAckCount(255);
  Report(g, 0, {0x02}, 6.);
  EXPECT_EQ(g.AckCount(), 257);
  Deliver();
  // 0x03: PA1 pressed. 0x04: PA1 released, PA2 pressed (low), PA3 pressed.
  EXPECT_EQ(a, (Events{{5., 1}, {5., 2}, {6., 0}}));
  EXPECT_EQ(b, (Events{{5., 1}, {6., 0}}));
  EXPECT_EQ(Acks(), (std::vector<std::string>{"buttons_ack oid=0 count=1", "buttons_ack oid=0 count=2",
                                              "buttons_ack oid=0 count=2"}));
}

TEST_F(ButtonsTest, EncodersCountSteps) {
  std::vector<std::string> steps;
  ASSERT_TRUE(buttons_
                  ->RegisterRotaryEncoder(
                      "PA1", "PA2", [&](double) { steps.push_back("cw"); }, [&](double) { steps.push_back("ccw"); }, 4)
                  .has_value());
  ASSERT_TRUE(buttons_
                  ->RegisterRotaryEncoder(
                      "PB1", "PB2", [&](double) { steps.push_back("half cw"); },
                      [&](double) { steps.push_back("half ccw"); }, 2)
                  .has_value());
  ASSERT_TRUE(TryConnect().has_value());
  McuButtons& g = *buttons_->Group("mcu");
  int acked = 0;
  auto states = [&](std::initializer_list<int> pins) {
    msgproto::Bytes b(pins.begin(), pins.end());
    Report(g, acked, b);
    acked += static_cast<int>(b.size());
  };
  // Full steps, from state 3: 1, 0, 2, 3 is one clockwise step; 2, 0, 1, 3 one the
  // other way.
  states({3, 1, 0, 2, 3});
  Deliver();
  EXPECT_EQ(steps, std::vector<std::string>{"cw"});
  states({2, 0, 1, 3});
  Deliver();
  EXPECT_EQ(steps, (std::vector<std::string>{"cw", "ccw"}));
  // Half steps (bits 2 and 3 of the group): a step at pin state 0 and one at 3.
  steps.clear();
  states({0x0F, 0x07, 0x03, 0x0B, 0x0F});
  Deliver();
  EXPECT_EQ(steps, (std::vector<std::string>{"half cw", "half cw"}));
}

// A reading for a resistance behind the 4700 ohm pull-up; 0.5 is 4700 ohms exactly.
double Reading(double ohms) { return ohms / (ohms + 4700.0); }

TEST_F(ButtonsTest, LadderButtonsNeedStableReadings) {
  Events lo, hi;
  ASSERT_TRUE(buttons_->RegisterADCButton("PC3", 1000, 4700, 4700, Recorder(&lo)).has_value());
  ASSERT_TRUE(buttons_->RegisterADCButton("PC3", 4700, 9000, 10, Recorder(&hi)).has_value());
  auto adc = buttons_->AdcButtons("PC3");
  ASSERT_TRUE(adc);
  auto feed = [&](std::initializer_list<std::pair<double, double>> samples) {
    std::vector<mcu::ADCSample> list;
    for (const auto& [t, reading] : samples) list.push_back({t, reading});
    adc->HandleSamples(list);
    Deliver();
  };
  // 2000 ohms presses the first button once it held for 25 ms.
  feed({{0.000, Reading(2000)}, {0.010, Reading(2000)}, {0.020, Reading(2000)}});
  EXPECT_TRUE(lo.empty());
  feed({{0.025, Reading(2000)}});
  ASSERT_EQ(lo.size(), 1u);
  EXPECT_EQ(lo[0].second, 1);
  // Straight to 5000 ohms: the release of the first before the press of the second.
  feed({{0.030, Reading(5000)}, {0.060, Reading(5000)}});
  ASSERT_EQ(lo.size(), 2u);
  EXPECT_EQ(lo[1].second, 0);
  ASSERT_EQ(hi.size(), 1u);
  EXPECT_EQ(hi[0].second, 1);
  EXPECT_LE(lo[1].first, hi[0].first);
  // 4700 ohms is a bound of both: no button (the second is released); 20000 ohms lies
  // outside every range.
  feed({{0.070, 0.5}, {0.100, 0.5}});
  ASSERT_EQ(hi.size(), 2u);
  EXPECT_EQ(hi[1].second, 0);
  feed({{0.110, Reading(20000)}, {0.140, Reading(20000)}});
  EXPECT_EQ(lo.size(), 2u);
  EXPECT_EQ(hi.size(), 2u);
}

TEST(DebouncerTest, OnlySettledChangesPass) {
  for (double delay : {0., 0.1}) {
    auto reactor = reactor::Reactor::NewTimeCalculator();
    reactor::Reactor* r = reactor.get();
    Events got;
    Debouncer d(r, delay, [&](double t, int s) { got.emplace_back(t, s); });
    r->RegisterCallback([&](double) {
      d.Raw(0.0, 1);
      r->Pause(0.3);
      d.Raw(0.3, 0);  // back within the delay: nothing (with a delay)
      r->Pause(0.35);
      d.Raw(0.35, 1);
      r->Pause(0.6);
      d.Raw(0.6, 0);  // several changes within the delay: only the last
      r->Pause(0.62);
      d.Raw(0.62, 1);
      r->Pause(0.64);
      d.Raw(0.64, 0);
      r->Pause(1.0);
      r->End();
      return value::Value();
    });
    ASSERT_TRUE(r->Run().has_value());
    if (delay == 0.) {
      EXPECT_EQ(got, (Events{{0.0, 1}, {0.3, 0}, {0.35, 1}, {0.6, 0}, {0.62, 1}, {0.64, 0}}));
    } else {
      EXPECT_EQ(got, (Events{{0.0, 1}, {0.64, 0}}));
    }
  }
}

}  // namespace
}  // namespace zelto::buttons

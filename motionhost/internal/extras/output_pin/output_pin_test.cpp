/*
 * Runs SET_PIN commands against recording pins and checks the configuration commands, the time and
 * value of the recorded changes, the error texts and the reported status. A test builds a printer
 * from section text, loads the sections through LoadAll, which also connects, and then runs
 * command lines. A SET_PIN VALUE change reaches the recording when the test flushes the motion
 * queue as far as its print time, while a template text goes out as soon as the test passes it to
 * the callback. The pins are kept by full section name, and Status reads them back by the same
 * name.
 */
#include "motionhost/internal/extras/output_pin/output_pin.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/testing/outputs_fixture.h"
#include "motionhost/internal/logging/testing/capture_log.h"

namespace zelto::extras::output_pin {
namespace {

using testing::Changes;
using testing::SameChanges;

class OutputPinTest : public testing::OutputsFixture {
 protected:
  void SetUp() override { Register(); }
  void TearDown() override {
    // A test may have put its own capture log in place; it must not receive what later tests
    // write.
    logging::SetOutput(nullptr);
    OutputsFixture::TearDown();
  }
  // Loads every output_pin section and connects.
  void LoadAll(const std::vector<std::string>& sections) {
    for (const auto& s : sections) {
      auto obj = Load(s);
      ASSERT_TRUE(obj.has_value()) << s << ": " << obj.error().Message();
      pins_[s] = std::dynamic_pointer_cast<PrinterOutputPin>(*obj);
    }
    auto st = TryConnect();
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    Ready();
  }
  // Takes the full section name, such as "output_pin fan"; at() throws for a section that LoadAll
  // has not loaded.
  double Status(const std::string& section) {
    return pins_.at(section)->GetStatus(0.).Find("value")->AsNumber();
  }
  std::map<std::string, std::shared_ptr<PrinterOutputPin>> pins_;
};

// The printer server's sections: digital outputs on and off from the start, one of
// them inverted.
TEST_F(OutputPinTest, ServerSectionsConfigureDigitalOutputsWithoutMaxDuration) {
  ASSERT_TRUE(BuildOutputs(
      "[output_pin HEATERS_TOGGLE]\npin: PD3\nvalue: 1\nshutdown_value: 0\n"
      "[output_pin DRIVERS]\npin: PE14\nvalue: 1\n"
      "[output_pin TH0_PWR]\npin: PD4\nvalue: 1\nshutdown_value: 1\n"
      "[output_pin TH0_SW]\npin: !PE4\nvalue: 0\nshutdown_value: 0\n"
      "[output_pin fan]\npwm: True\npin: PA5\ncycle_time: 0.01\nhardware_pwm: True\nscale: 10\nvalue: 2.5\n"));
  LoadAll({"output_pin HEATERS_TOGGLE", "output_pin DRIVERS", "output_pin TH0_PWR", "output_pin TH0_SW",
           "output_pin fan"});
  std::vector<std::string> config;
  // Other command lines may stand in the list, so the comparison keeps to those that configure an
  // output.
  for (const auto& c : ConfigCmds()) {
    if (c.starts_with("config_")) config.push_back(c);
  }
  // The "!" of TH0_SW turns both of its values round: value 0 is sent as value=1 and
  // shutdown_value 0 as default_value=1, with the mark gone from the pin name. DRIVERS names no
  // shutdown_value and gets default_value=0. The fan's duty is 2.5 / 10 = 0.25, which is sent as
  // 63.
  EXPECT_EQ(config, (std::vector<std::string>{
                        "config_digital_out oid=0 pin=PD3 value=1 default_value=0 max_duration=0",
                        "config_digital_out oid=1 pin=PE14 value=1 default_value=0 max_duration=0",
                        "config_digital_out oid=2 pin=PD4 value=1 default_value=1 max_duration=0",
                        "config_digital_out oid=3 pin=PE4 value=1 default_value=1 max_duration=0",
                        "config_pwm_out oid=4 pin=PA5 cycle_ticks=160000 value=63 default_value=0 max_duration=0",
                    }));
  // The status speaks in the terms of the configuration, not of the wire: TH0_SW is sent as 1 but
  // reports 0. The fan reports its share after the scale, 0.25, not the 2.5 of its section.
  EXPECT_EQ(Status("output_pin HEATERS_TOGGLE"), 1.);
  EXPECT_EQ(Status("output_pin TH0_SW"), 0.);
  EXPECT_EQ(Status("output_pin fan"), 0.25);
}

TEST_F(OutputPinTest, SetPinAppliesScaledValuesAtTheEndOfTheQueuedMoves) {
  ASSERT_TRUE(BuildOutputs("[output_pin sw]\npin: rec:S\n[output_pin pw]\npwm: 1\npin: rec:P\nscale: 10\n"));
  LoadAll({"output_pin sw", "output_pin pw"});
  // Neither section names a cycle time or a maximum duration, so these are the values a pin gets
  // by default.
  EXPECT_EQ(rec_.digital.at("S")->max_duration, 0.);
  EXPECT_EQ(rec_.pwm.at("P")->max_duration, 0.);
  EXPECT_EQ(rec_.pwm.at("P")->cycle_time, 0.1);

  // The print time at which the queued moves end; both requests below take it as their own.
  toolhead_->last_move_time = 2.0;
  ASSERT_TRUE(Run("SET_PIN PIN=sw VALUE=1").has_value());
  ASSERT_TRUE(Run("SET_PIN PIN=pw VALUE=5").has_value());
  mq_->Flush(1.9);
  EXPECT_TRUE(rec_.pwm.at("P")->changes.empty()) << "not due before the moves end";
  mq_->Flush(2.0);
  EXPECT_TRUE(SameChanges(rec_.digital.at("S")->changes, {{2.0, 1.}}));
  // The value is divided by the scale before it reaches the pin: 5 / 10 = 0.5.
  EXPECT_TRUE(SameChanges(rec_.pwm.at("P")->changes, {{2.0, 0.5}}));
  EXPECT_EQ(Status("output_pin pw"), 0.5);

  // The value in force costs nothing and does not delay the next change.
  ASSERT_TRUE(Run("SET_PIN PIN=pw VALUE=5").has_value());
  // This is only 0.05 s after the change at 2.0, so the 0.1 s spacing moves the next change of
  // this pin to 2.1.
  toolhead_->last_move_time = 2.05;
  ASSERT_TRUE(Run("SET_PIN PIN=sw VALUE=0").has_value());
  mq_->Flush(3.0);
  EXPECT_TRUE(SameChanges(rec_.pwm.at("P")->changes, {{2.0, 0.5}}));
  EXPECT_TRUE(SameChanges(rec_.digital.at("S")->changes, {{2.0, 1.}, {2.1, 0.}})) << "0.1 s after the last change";
}

// Compares the whole error text of each refused line, then flushes to show that no refusal left a
// request behind.
TEST_F(OutputPinTest, SetPinRefusesBadRequestsAndChangesNothing) {
  ASSERT_TRUE(BuildOutputs("[output_pin sw]\npin: rec:S\n[output_pin pw]\npwm: 1\npin: rec:P\n"));
  LoadAll({"output_pin sw", "output_pin pw"});
  // A digital pin takes 0 or 1, which rules out 0.5, and a PWM pin without a scale takes 0 to 1.
  // This test adds no evaluator to the printer, and a template name is then refused as unknown.
  const std::pair<const char*, const char*> cases[] = {
      {"SET_PIN PIN=sw", "SET_PIN command must specify VALUE or TEMPLATE"},
      {"SET_PIN PIN=sw VALUE=1 TEMPLATE=t", "SET_PIN command must specify VALUE or TEMPLATE"},
      {"SET_PIN PIN=sw VALUE=0.5", "Invalid pin value"},
      {"SET_PIN PIN=pw VALUE=2", "Error on 'SET_PIN PIN=pw VALUE=2': VALUE must have maximum of 1"},
      {"SET_PIN PIN=pw VALUE=-1", "Error on 'SET_PIN PIN=pw VALUE=-1': VALUE must have minimum of 0"},
      {"SET_PIN PIN=pw TEMPLATE=glow", "Unknown display_template 'glow'"},
      {"SET_PIN PIN=nope VALUE=1", "The value 'nope' is not valid for PIN. Options: 'pw', 'sw'"},
  };
  for (auto [line, want] : cases) {
    auto st = Run(line);
    EXPECT_EQ(ErrorText(st), want) << line;
  }
  // Far beyond the time of any request, so one that had been queued by mistake would show up in
  // the recordings.
  mq_->Flush(10.);
  EXPECT_TRUE(rec_.digital.at("S")->changes.empty());
  EXPECT_TRUE(rec_.pwm.at("P")->changes.empty());
}

// A template evaluator as the macro module will provide it.
class FakeEvaluator final : public configfile::PrinterObject, public TemplateEvaluator {
 public:
  // Records the call and renders nothing: the test plays the evaluator by calling the stored text
  // callback itself. The callback is copied into render before it is moved into renders, since the
  // move leaves the parameter without a usable value.
  common::Status SetTemplate(const void* owner, gcode::GCodeCommand& gcmd, TemplateTextCallback text,
                             TemplateFlushCallback flush) override {
    owners.push_back(owner);
    names.push_back(gcmd.GetDefault("TEMPLATE", ""));
    render = text;
    renders.push_back(std::move(text));
    has_flush = static_cast<bool>(flush);
    return common::Ok();
  }
  std::vector<const void*> owners;
  std::vector<std::string> names;
  TemplateTextCallback render;
  std::vector<TemplateTextCallback> renders;
  // Starts as true, so that a false value afterwards proves that SetTemplate ran and was given an
  // empty flush callback.
  bool has_flush = true;
};

// The scale of 10 must not touch a template's text: 0.25 arrives as 0.25, where the same number in
// VALUE would be divided by 10.
TEST_F(OutputPinTest, TemplateTextsAreAppliedAsTheyStandAndBadTextsGiveZero) {
  ASSERT_TRUE(BuildOutputs("[output_pin pw]\npwm: 1\npin: rec:P\nscale: 10\n"));
  auto eval = std::make_shared<FakeEvaluator>();
  ASSERT_TRUE(printer_->AddObject("template_evaluator", eval).has_value());
  LoadAll({"output_pin pw"});
  auto log = std::make_shared<logging::testing::CaptureLog>();
  logging::SetOutput(log);

  ASSERT_TRUE(Run("SET_PIN PIN=pw TEMPLATE=glow").has_value());
  ASSERT_EQ(eval->names, (std::vector<std::string>{"glow"}));
  // The pin names itself as the owner by its own address, which lets an evaluator tell one output
  // from another.
  EXPECT_EQ(eval->owners[0], pins_.at("output_pin pw").get());
  EXPECT_FALSE(eval->has_flush);
  // Rendered texts go out at once; on the file-output clock "now" is print time 0.
  eval->render(" 0.25\n");
  eval->render("warm");
  // A number that is not finite is no value for a pin either.
  eval->render("0.5");
  eval->render("nan");
  // The print time stands still at 0, so the spacing alone places the four changes at 0, 0.1, 0.2
  // and 0.3. Blanks around a number do no harm, while "warm" and "nan" both turn the pin to 0.
  EXPECT_TRUE(SameChanges(rec_.pwm.at("P")->changes, {{0., 0.25}, {0.1, 0.}, {0.2, 0.5}, {0.3, 0.}}));
  EXPECT_NE(log->Text().find("output_pin template render error"), std::string::npos);
  // An empty name is the evaluator's business (it stops the template).
  ASSERT_TRUE(Run("SET_PIN PIN=pw TEMPLATE=").has_value());
  EXPECT_EQ(eval->names.back(), "");
}

// A template's value goes to the pin as it stands, and the pin applies what it can:
// 0..1 on a PWM pin, on or off on a digital one. The status shows what is in force.
TEST_F(OutputPinTest, TemplateValuesShowInTheStatusAsApplied) {
  ASSERT_TRUE(BuildOutputs("[output_pin pw]\npwm: 1\npin: rec:P\n[output_pin sw]\npin: rec:D\n"));
  auto eval = std::make_shared<FakeEvaluator>();
  ASSERT_TRUE(printer_->AddObject("template_evaluator", eval).has_value());
  LoadAll({"output_pin pw", "output_pin sw"});
  ASSERT_TRUE(Run("SET_PIN PIN=pw TEMPLATE=glow").has_value());
  ASSERT_TRUE(Run("SET_PIN PIN=sw TEMPLATE=glow").has_value());
  ASSERT_EQ(eval->names.size(), 2u);
  // The callbacks stand in the order of the two commands above: the PWM pin first, then the
  // digital one.
  auto pwm_render = eval->renders[0], digital_render = eval->renders[1];
  // Values outside 0 to 1 are held at the nearer end, so 1.5 and 7 give 1 and -0.2 gives 0. The
  // 0.25 before the 7 brings the pin away from 1, so that the last case shows a real change.
  const std::pair<const char*, double> pwm_cases[] = {{"1.5", 1.}, {"-0.2", 0.}, {"0.25", 0.25}, {"7", 1.}};
  for (auto [text, want] : pwm_cases) {
    pwm_render(text);
    EXPECT_EQ(Status("output_pin pw"), want) << text;
  }
  // A digital pin does not round: 0.3 counts as on just as 2 does, and 0 is off.
  const std::pair<const char*, double> digital_cases[] = {{"0.3", 1.}, {"0", 0.}, {"2", 1.}};
  for (auto [text, want] : digital_cases) {
    digital_render(text);
    EXPECT_EQ(Status("output_pin sw"), want) << text;
  }
}

TEST_F(OutputPinTest, ConfigurationErrors) {
  struct Case {
    const char* section;
    const char* want;
  };
  // The limits differ in kind: value and cycle_time may reach their maximum, while scale must lie
  // above 0, so 0 itself is refused.
  const Case cases[] = {
      {"[output_pin a]\npin: PA1\nvalue: 2\n", "Option 'value' in section 'output_pin a' must have maximum of 1.0"},
      {"[output_pin a]\npwm: 1\npin: PA1\ncycle_time: 4\n",
       "Option 'cycle_time' in section 'output_pin a' must have maximum of 3.0"},
      {"[output_pin a]\npwm: 1\npin: PA1\nscale: 0\n", "Option 'scale' in section 'output_pin a' must be above 0.0"},
      {"[output_pin a]\npin: ^PA1\n",
       "Invalid pin description '^PA1'\nFormat is: [!] [chip_name:] pin_name"},
      {"[output_pin a]\nvalue: 1\n", "Option 'pin' in section 'output_pin a' must be specified"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(BuildOutputs(c.section));
    EXPECT_EQ(ErrorText(Load("output_pin a")), c.want) << c.section;
    // The printer of one case has to go before the next case builds its own. The test framework
    // calls TearDown once more after the last case, so it has to bear a second call.
    TearDown();
  }
}

}  // namespace
}  // namespace zelto::extras::output_pin

/*
 * Drives generic fans with G-code on a test printer and checks the recorded pin changes and error
 * texts. One test sets speeds directly and flushes the motion queue before it looks at the pin.
 * The other swaps in a fake template evaluator that stores the fan's text callback, so the test
 * itself plays the renderer and decides which texts the fan sees.
 */
#include "motionhost/internal/extras/fan_generic/fan_generic.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/fan/testing/fans_fixture.h"
#include "motionhost/internal/logging/testing/capture_log.h"

namespace zelto::extras::fan_generic {
namespace {

using testing::SameChanges;

// A template evaluator as the macro module will provide it.
class FakeEvaluator final : public configfile::PrinterObject, public output_pin::TemplateEvaluator {
 public:
  common::Status SetTemplate(const void*, gcode::GCodeCommand& gcmd, output_pin::TemplateTextCallback text,
                             output_pin::TemplateFlushCallback) override {
    names.push_back(gcmd.GetDefault("TEMPLATE", ""));
    // Kept so that the test can deliver texts after the command has returned; the flush callback
    // is dropped.
    render = std::move(text);
    return common::Ok();
  }
  std::vector<std::string> names;
  output_pin::TemplateTextCallback render;
};

class FanGenericTest : public testing::FansFixture {
 protected:
  void SetUp() override {
    // Registered modules outlast a single test, so a repeated registration is skipped.
    if (!printer::LookupModule("fan_generic")) Register();
  }
  void TearDown() override {
    // Detaches the capturing log that the template test installs, so later tests do not write to
    // it.
    logging::SetOutput(nullptr);
    FansFixture::TearDown();
  }
};

TEST_F(FanGenericTest, SetFanSpeedQueuesBehindTheMovesAndRefusesBadRequests) {
  ASSERT_TRUE(BuildFans("[fan_generic intake]\npin: rec:I\nkick_start_time: 0\n[fan_generic recirculation]\n"
                        "pin: rec:R\n").has_value());
  ASSERT_TRUE(TryConnect().has_value());
  Ready();
  // The last move ends at 2 s, so the speed command is expected on the pin at 2 s and not at the
  // time it was given.
  toolhead_->last_move_time = 2.;
  ASSERT_TRUE(Run("SET_FAN_SPEED FAN=intake SPEED=0.5").has_value());
  mq_->Flush(2.);
  EXPECT_TRUE(SameChanges(rec_.pwm.at("I")->changes, {{2., 0.5}}));
  EXPECT_EQ(Speed("fan_generic intake"), 0.5);
  const std::pair<const char*, const char*> cases[] = {
      {"SET_FAN_SPEED FAN=intake", "SET_FAN_SPEED must specify SPEED or TEMPLATE"},
      {"SET_FAN_SPEED FAN=intake SPEED=0.2 TEMPLATE=t", "SET_FAN_SPEED must specify SPEED or TEMPLATE"},
      {"SET_FAN_SPEED FAN=intake SPEED=-0.1", "Error on 'SET_FAN_SPEED FAN=intake SPEED=-0.1': SPEED must have minimum of 0"},
      {"SET_FAN_SPEED FAN=intake TEMPLATE=glow", "Unknown display_template 'glow'"},
      {"SET_FAN_SPEED FAN=exhaust SPEED=1",
       "The value 'exhaust' is not valid for FAN. Options: 'intake', 'recirculation'"},
  };
  for (auto [line, want] : cases) EXPECT_EQ(ErrorText(Run(line)), want) << line;
  mq_->Flush(10.);
  // Still the one change from the accepted command: a refused request must leave nothing in the
  // queue, even when it is flushed far ahead.
  EXPECT_EQ(rec_.pwm.at("I")->changes.size(), 1u);
}

TEST_F(FanGenericTest, TemplateTextsSetTheSpeedAndBadTextsStopTheFan) {
  auto eval = std::make_shared<FakeEvaluator>();
  ASSERT_TRUE(BuildOutputs("[fan_generic intake]\npin: rec:I\nkick_start_time: 0\n"));
  ASSERT_TRUE(printer_->AddObject("template_evaluator", eval).has_value());
  ASSERT_TRUE(Load("fan_generic intake").has_value());
  ASSERT_TRUE(TryConnect().has_value());
  Ready();
  auto log = std::make_shared<logging::testing::CaptureLog>();
  logging::SetOutput(log);
  ASSERT_TRUE(Run("SET_FAN_SPEED FAN=intake TEMPLATE=cool").has_value());
  EXPECT_EQ(eval->names, (std::vector<std::string>{"cool"}));
  eval->render(" 0.4\n");
  eval->render("warm");
  // A number that is not finite stops the fan too.
  eval->render("0.5");
  eval->render("inf");
  // Four texts give four changes: 0.4 despite the blanks around it, 0 for the word, 0.5, and 0 for
  // infinity. The texts come back to back, yet the changes are expected 0.1 s apart.
  EXPECT_TRUE(SameChanges(rec_.pwm.at("I")->changes, {{0., 0.4}, {0.1, 0.}, {0.2, 0.5}, {0.3, 0.}}));
  EXPECT_NE(log->Text().find("fan_generic template render error"), std::string::npos);
}

}  // namespace
}  // namespace zelto::extras::fan_generic

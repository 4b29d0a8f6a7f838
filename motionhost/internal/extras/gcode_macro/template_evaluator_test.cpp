#include "motionhost/internal/extras/gcode_macro/template_evaluator.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "motionhost/internal/extras/gcode_macro/display_template.h"
#include "motionhost/internal/extras/gcode_macro/printer_fixture.h"

namespace zelto::gcode_macro {
namespace {

constexpr const char* kTemplates =
    "[display_template led]\n"
    "param_x: 1\n"
    "param_y: 'red'\n"
    "text: {param_x},{param_y}\n"
    "[display_template broken]\n"
    "text: {1/0}\n";

class EvaluatorTest : public testing::PrinterFixture {
 protected:
  void Setup(const std::string& config = kTemplates) {
    auto st = Build(config);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    auto e = EnsureTemplateEvaluator(*config_);
    ASSERT_TRUE(e.has_value()) << e.error().Message();
    eval_ = *e;
  }
  gcode::GCodeCommand Command(const std::string& line, gcode::Params params) {
    return gcode_->CreateGcodeCommand("SET_LED_TEMPLATE", line, std::move(params));
  }
  // Binds `owner` with the given parameters; each rendered text is recorded with the
  // virtual time of its pass.
  std::string Bind(const std::string& owner, gcode::Params params, bool with_flush = false) {
    auto cmd = Command("SET_LED_TEMPLATE", std::move(params));
    auto st = eval_->SetTemplate(
        value::Value(owner), cmd,
        [this, owner](const std::string& text) {
          seen_.push_back({reactor_->Monotonic(), owner + "=" + text});
        },
        with_flush ? TemplateFlush([this, owner] { seen_.push_back({reactor_->Monotonic(), "flush " + owner}); })
                   : TemplateFlush());
    return st ? "ok" : st.error().Message();
  }

  std::shared_ptr<PrinterTemplateEvaluator> eval_;
  std::vector<std::pair<double, std::string>> seen_;
};

TEST_F(EvaluatorTest, DisplayTemplateDefaultsAndOverrides) {
  Setup();
  auto templates = eval_->GetTemplates();
  ASSERT_TRUE(templates.contains("led"));
  const DisplayTemplate& led = *templates["led"];
  Dict defaults = led.GetParams();
  ASSERT_EQ(defaults.size(), 2u);
  EXPECT_EQ(defaults.Find("param_x")->kind(), Value::Kind::kInt);
  EXPECT_EQ(defaults.Find("param_y")->Str(), "red");

  struct Case {
    const char* name;
    Dict context;
    Dict kwargs;
    const char* want;
  };
  const Case cases[] = {
      {"defaults", {}, {}, "1,red"},
      {"an override", {}, {{"param_x", Value::Int(5)}}, "5,red"},
      {"a parameter hides the context", {{"param_x", Value::Int(9)}, {"other", Value::Int(3)}}, {}, "1,red"},
      {"an undeclared override", {}, {{"param_q", Value::Int(1)}}, "error: Invalid parameter to display_template led"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = led.Render(c.context, c.kwargs);
    EXPECT_EQ(out ? *out : "error: " + out.error().Message(), c.want);
  }
}

TEST_F(EvaluatorTest, DisplayTemplateLoadFailures) {
  struct Case {
    const char* config;
    const char* want;
  };
  const Case cases[] = {
      {"[display_template a b]\ntext: x\n", "Section name 'display_template a b' is not valid"},
      {"[display_template t]\nparam_z: red\ntext: x\n",
       "Option 'param_z' in section 'display_template t' is not a valid literal"},
      {"[display_template t]\nparam_z: 1\n", "Option 'text' in section 'display_template t' must be specified"},
      {"[display_template t]\nparam_z: inf\ntext: x\n",
       "Option 'param_z' in section 'display_template t' is not a valid literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    ASSERT_TRUE(Build(c.config).has_value());
    auto e = EnsureTemplateEvaluator(*config_);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().Message(), c.want);
    TearDown();
  }
}

TEST_F(EvaluatorTest, SetTemplateCommandErrorsChangeNothing) {
  Setup();
  ASSERT_EQ(Bind("a", {{"TEMPLATE", "led"}}), "ok");
  struct Case {
    gcode::Params params;
    const char* want;
  };
  const Case cases[] = {
      {{}, "Error on 'SET_LED_TEMPLATE': missing TEMPLATE"},
      {{{"TEMPLATE", "nope"}}, "Unknown display_template 'nope'"},
      {{{"TEMPLATE", "led"}, {"PARAM_Q", "1"}}, "Invalid display_template parameter: param_q"},
      {{{"TEMPLATE", "led"}, {"PARAM_X", "abc"}}, "Unable to parse 'abc' as a literal"},
      {{{"TEMPLATE", "led"}, {"PARAM_X", "nan"}}, "Error on 'SET_LED_TEMPLATE': PARAM_X must be a finite number"},
  };
  for (const Case& c : cases) EXPECT_EQ(Bind("a", c.params), c.want);
  RunUntil(0.1);
  EXPECT_EQ(seen_, (std::vector<std::pair<double, std::string>>{{0., "a=1,red"}}));
  // Unbinding an owner that has no binding is no error.
  EXPECT_EQ(Bind("nobody", {{"TEMPLATE", ""}}), "ok");
  EXPECT_EQ(eval_->BindingCount(), 1u);
}

TEST_F(EvaluatorTest, PassesEveryHalfSecondInBindingOrderWithFlushesLast) {
  Setup();
  ASSERT_EQ(Bind("a", {{"TEMPLATE", "led"}, {"PARAM_X", "0.5"}}, true), "ok");
  ASSERT_EQ(Bind("b", {{"TEMPLATE", "broken"}}, true), "ok");
  ASSERT_TRUE(eval_->TimerActive());
  RunUntil(0.6);
  // The first pass runs at the next reactor turn, the next half a second later; a
  // template that fails gives its owner the empty text and the pass goes on.
  const std::vector<std::pair<double, std::string>> want = {
      {0., "a=0.5,red"}, {0., "b="}, {0., "flush a"}, {0., "flush b"},
      {.5, "a=0.5,red"}, {.5, "b="}, {.5, "flush a"}, {.5, "flush b"},
  };
  EXPECT_EQ(seen_, want);
}

TEST_F(EvaluatorTest, RebindKeepsThePlaceAndTheLastUnbindStopsTheTimer) {
  Setup();
  ASSERT_EQ(Bind("a", {{"TEMPLATE", "led"}}), "ok");
  ASSERT_EQ(Bind("b", {{"TEMPLATE", "led"}, {"PARAM_Y", "'blue'"}}), "ok");
  ASSERT_EQ(Bind("a", {{"TEMPLATE", "led"}, {"PARAM_X", "2"}}), "ok");
  EXPECT_EQ(eval_->BindingCount(), 2u);
  RunUntil(0.1);
  EXPECT_EQ(seen_, (std::vector<std::pair<double, std::string>>{{0., "a=2,red"}, {0., "b=1,blue"}}));

  ASSERT_EQ(Bind("a", {{"TEMPLATE", ""}}), "ok");
  EXPECT_TRUE(eval_->TimerActive());
  ASSERT_EQ(Bind("b", {{"TEMPLATE", ""}}), "ok");
  EXPECT_FALSE(eval_->TimerActive());
  seen_.clear();
  RunUntil(2.0);
  EXPECT_TRUE(seen_.empty());

  // A later binding starts a new timer at the next turn.
  ASSERT_EQ(Bind("c", {{"TEMPLATE", "led"}}), "ok");
  RunUntil(2.2);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].second, "c=1,red");
  EXPECT_GE(seen_[0].first, 2.0);
}

TEST_F(EvaluatorTest, EnsureReturnsTheRegisteredEvaluator) {
  Setup();
  auto again = EnsureTemplateEvaluator(*config_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), eval_.get());

  ASSERT_TRUE(Build("").has_value());
  ASSERT_TRUE(printer_->AddObject("template_evaluator", std::make_shared<configfile::PrinterObject>()).has_value());
  auto wrong = EnsureTemplateEvaluator(*config_);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "Internal error: template_evaluator object has wrong type");
}

}  // namespace
}  // namespace zelto::gcode_macro

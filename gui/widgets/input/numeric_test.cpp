#include "gui/widgets/input/numeric.h"

#include <cmath>

#include <gtest/gtest.h>

#include "gui/widgets/input/editor_fixture.h"

namespace varnod::gui::widgets::input {
namespace {

namespace g = glimra;

TEST(NumericTextTest, FormattingAndParsing) {
  EXPECT_EQ(formatValue(0.1), "0.1");
  EXPECT_EQ(formatValue(2.0), "2");
  EXPECT_EQ(formatValue(1.25), "1.25");
  EXPECT_EQ(formatValue(1e21), "1000000000000000000000");
  EXPECT_EQ(formatValue(-5), "-5");
  for (const char* bad : {"", " ", "-", ".", "-.", "1e5", "abc", "2147483648"}) {
    EXPECT_FALSE(parseInt32(bad)) << bad;
  }
  EXPECT_EQ(parseInt32(" -2147483648 "), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(parseReal("12."), 12);
  EXPECT_EQ(parseReal("-.5"), -0.5);
  EXPECT_FALSE(parseReal("1e999"));
  EXPECT_FALSE(parseReal("1" + std::string(400, '0')));
  EXPECT_EQ(decimalCount("0.120"), 3);
  EXPECT_EQ(decimalCount("12"), 0);
}

class NumericTest : public EditorTest {
 protected:
  template <typename E>
  void Open(E& editor) {
    Frame(editor);
    ASSERT_TRUE(editor.HasStarted());
  }
  static constexpr theme::Color kRed{220, 70, 70, 255};
};

TEST_F(NumericTest, ArmingOpeningAndRange) {
  InputInt editor;
  editor.Request("", "мм", 1, 0, 10, 1);
  Frame(editor);
  EXPECT_FALSE(editor.ShouldServeRequest());  // an empty title does not arm it
  editor.Request("Зазор", "мм", 500, 100, 0, 1);
  Open(editor);
  EXPECT_FALSE(ScreenShown());
  EXPECT_EQ(editor.Buffer(), "100");  // clamped into 0..100 (bounds in either order)
  EXPECT_EQ(editor.RangeField()->Value, "100...0 мм");
  EXPECT_FALSE(editor.HasSignKey());
  InputReal signed_editor;
  signed_editor.Request("Смещение", "", 0, -50, 50, 1);
  Open(signed_editor);
  EXPECT_TRUE(signed_editor.HasSignKey());
  EXPECT_EQ(signed_editor.RangeField()->Value, "-50...50 ");
}

TEST_F(NumericTest, TypingKeysAndColours) {
  InputInt editor;
  editor.Request("Температура", "°C", 200, 0, 250, 5);
  Open(editor);
  editor.pushNumber(5);
  EXPECT_EQ(editor.Buffer(), "2005");
  EXPECT_EQ(editor.TextField()->Color_, kRed);
  EXPECT_EQ(editor.RangeField()->Color_, kRed);
  EXPECT_TRUE(editor.AcceptButton()->Disabled);
  editor.eraseLastChar();
  EXPECT_EQ(editor.Buffer(), "200");
  EXPECT_EQ(editor.TextField()->Color_, th_.White);
  EXPECT_EQ(editor.RangeField()->Color_, th_.Disabled);
  EXPECT_FALSE(editor.AcceptButton()->Disabled);

  struct Case {
    std::string start;
    std::vector<std::string> keys;  // digits, "." "+/-" "<" "C"
    std::string want;
  };
  const std::vector<Case> cases = {
      {"0", {".", "1", "2", "3", "4", "5", "6"}, "0.12345"},  // the sixth decimal is ignored
      {"0", {"+/-"}, "-"},
      {"0", {"+/-", "7"}, "-7"},
      {"0", {"+/-", "7", "+/-"}, "7"},
      {"0", {"+/-", "0"}, "-0"},
      {"0", {"+/-", "0", "5"}, "-5"},
      {"0", {"7"}, "7"},
      {"-5", {"<"}, "0"},
      {"7", {"<"}, "0"},
      {"-12", {"<"}, "-1"},
      {"12", {"."}, "12."},
      {"12", {".", "."}, "12."},
      {"0", {"+/-", "."}, "-0."},
      {"0.5", {"<"}, "0."},
      {"123", {"C"}, "0"},
  };
  for (const Case& c : cases) {
    InputReal real;
    const double start = parseReal(c.start).value();
    real.Request("Значение", "", start, -1000, 1000, 1);
    Open(real);
    for (const std::string& k : c.keys) {
      if (k == ".") {
        real.pushDecimalPoint();
      } else if (k == "+/-") {
        real.toggleSign();
      } else if (k == "<") {
        real.eraseLastChar();
      } else if (k == "C") {
        real.clearValue();
      } else {
        real.pushNumber(std::stoi(k));
      }
    }
    EXPECT_EQ(real.Buffer(), c.want) << c.start;
  }
}

TEST_F(NumericTest, StepKeys) {
  struct Case {
    double start, step;
    int direction;
    std::string want, minus_label, plus_label;
  };
  const std::vector<Case> cases = {
      {0.1, 0.2, 1, "0.3", "-0.2", "+0.2"},  // no rounding tail
      {1.25, 0.1, 1, "1.35", "-0.1", "+0.1"},  // two decimals kept from the value
      {3, 0, 1, "4", "-0", "+0"},             // a zero step moves by one
      {3, 0, -1, "2", "-0", "+0"},
      {99.5, 1, 1, "100", "-1", "+1"},        // a step never leaves the range
  };
  for (const Case& c : cases) {
    InputReal real;
    real.Request("Шаг", "", c.start, -100, 100, c.step);
    Open(real);
    real.applyStep(c.direction);
    EXPECT_EQ(real.Buffer(), c.want) << c.start << " " << c.step;
    auto label = [](const std::shared_ptr<g::Button>& b) {
      return std::dynamic_pointer_cast<g::Text>(b->Element_->GetChildren().at(0))->Value;
    };
    EXPECT_EQ(label(real.StepKey(-1)), c.minus_label);
    EXPECT_EQ(label(real.StepKey(1)), c.plus_label);
  }
  InputInt whole;
  whole.Request("Шаг", "", 10, 0, 100, -5);
  Open(whole);
  whole.applyStep(1);
  EXPECT_EQ(whole.Buffer(), "15");
}

// What is accepted is the number typed, a zero without a sign: "-0" on the way to a
// negative number is no value of its own.
TEST_F(NumericTest, AcceptedZeroHasNoSign) {
  struct Case {
    std::vector<std::string> keys;  // digits, "." "+/-"
    std::string shown;
    double value;
  } cases[] = {
      {{"+/-", "0"}, "0", 0},
      {{"+/-", "0", "."}, "0", 0},
      {{"+/-", "0", ".", "0"}, "0", 0},
      {{"+/-", "0", ".", "5"}, "-0.5", -0.5},
      {{"+/-", "1"}, "-1", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.keys));
    InputReal real;
    std::vector<double> got;
    real.OnInputFinishCallback([&](double v) { got.push_back(v); });
    real.Request("Смещение", "мм", 0, -2, 2, 0.1);
    Open(real);
    for (const std::string& k : c.keys) {
      if (k == ".") {
        real.pushDecimalPoint();
      } else if (k == "+/-") {
        real.toggleSign();
      } else {
        real.pushNumber(std::stoi(k));
      }
    }
    real.finalizeInput();
    EXPECT_EQ(real.Buffer(), c.shown);
    EXPECT_EQ(real.TextField()->Value, c.shown);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.value);
    EXPECT_FALSE(c.value == 0 && std::signbit(got[0])) << "a zero handed on with its sign";
  }
  EXPECT_EQ(formatValue(-0.0), "0");
}

TEST_F(NumericTest, UnboundedAcceptsAnyTypedNumber) {
  InputInt editor;
  editor.RequestUnbounded("Число", "шт", 0, 1);
  Open(editor);
  EXPECT_EQ(editor.RangeField()->Value, "");
  for (int d : {9, 9, 9, 9, 9, 9, 9}) editor.pushNumber(d);
  EXPECT_FALSE(editor.AcceptButton()->Disabled);
}

TEST_F(NumericTest, AcceptCallsOnceAndTheNextFrameCloses) {
  InputInt editor;
  std::vector<int> got;
  editor.OnInputFinishCallback([&](int v) { got.push_back(v); });
  editor.Request("Скорость", "мм/с", 40, 1, 100, 10);
  Open(editor);
  editor.clearValue();
  editor.toggleSign();  // a lone minus: it does not parse
  editor.finalizeInput();
  EXPECT_EQ(got, (std::vector<int>{1}));  // a buffer that does not parse counts as 0, clamped
  EXPECT_EQ(editor.Value(), 1);
  Frame(editor);
  EXPECT_TRUE(ScreenShown());
  EXPECT_FALSE(editor.ShouldServeRequest());
  EXPECT_EQ(got.size(), 1u);
  // Cancelled: nothing is called.
  editor.Request("Скорость", "мм/с", 40, 1, 100, 10);
  Open(editor);
  editor.cancelInput();
  Frame(editor);
  EXPECT_TRUE(ScreenShown());
  EXPECT_EQ(got.size(), 1u);
}

}  // namespace
}  // namespace varnod::gui::widgets::input

/*
 * Checks the button factories, and the press fill on a plain button, against the colours of one
 * theme. A button is driven in one of two ways. Either press and release events go through
 * ProcessInputEvent and the result is read back as a drawn pixel, or setPressActive flips the
 * state directly and the fields are compared. The event way needs the button to be placed first,
 * since the events land at (20, 20). Labels and trailing elements are reached through the button's
 * Element_ and cast to the type the test expects.
 */
#include "gui/widgets/buttons/buttons.h"

#include <gtest/gtest.h>

#include "gui/artwork/icons.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/test_util.h"
#include "gui/widgets/text/text.h"

namespace varnod::gui::widgets::buttons {
namespace {

namespace g = glimra;
using g::EventPress;
using g::EventRelease;

class ButtonsTest : public g::testutil::ToolkitTest {
 protected:
  // The colour the button shows in its middle, drawn at 100 x 40.
  g::testutil::Px FillOf(const ButtonPtr& b) {
    // The placing stays in force after the drawing: the button then covers x 10 to 110 and y 10 to
    // 50, so the events that Press and Release send fall on it.
    b->SetPosition({10, 10});
    b->SetSize({100, 40});
    Draw(b);
    return At(14, 30);  // inside, clear of corners and labels
  }
  // The theme colour's own alpha is replaced by 255, because the result is compared with a pixel
  // read back from the drawn frame.
  static g::testutil::Px Px(theme::Color c) { return {c.R, c.G, c.B, 255}; }
  void Press(const ButtonPtr& b) {
    auto e = Event(EventPress, 20, 20);
    b->ProcessInputEvent(e);
  }
  void Release(const ButtonPtr& b) {
    auto e = Event(EventRelease, 20, 20);
    b->ProcessInputEvent(e);
  }
  // The factories and the expected values take their colours from this one theme, so a changed
  // shade needs no new expectation.
  const Theme th_ = theme::gThemeStockWithHueShift(0, 1);
};

// Gives null when child i is of another type, which the caller can assert on, while an index past
// the end throws from at().
template <typename T>
std::shared_ptr<T> ChildAs(const g::ElementPtr& e, std::size_t i = 0) {
  return std::dynamic_pointer_cast<T>(e->GetChildren().at(i));
}

TEST_F(ButtonsTest, PressFillRunsBeforeTheDelegatesItFinds) {
  AttachPressFill(nullptr, th_.Accent, th_.Pressed);  // nothing happens
  auto b = std::make_shared<g::Button>();
  std::vector<theme::Color> seen;
  b->OnPressStart = [&](g::Button& self) { seen.push_back(self.Color_); };
  b->OnPressEnd = [&](g::Button& self) { seen.push_back(self.Color_); };
  // The delegates are set before this call, so it has to keep them and run them after its own
  // colour change. Each records the colour it finds: Counter at the start of the press and Back at
  // its end.
  AttachPressFill(b, th_.Back, th_.Counter);
  EXPECT_EQ(b->Color_, th_.Back);
  b->setPressActive(true);
  b->setPressActive(false);
  EXPECT_EQ(seen, (std::vector<theme::Color>{th_.Counter, th_.Back}));
}

TEST_F(ButtonsTest, PrimaryButtonsPressAndDisable) {
  int clicks = 0;
  auto b = CreatePrimaryButton("Принять", th_, [&](g::Button&) { ++clicks; });
  EXPECT_EQ(b->CornerRadius, 8);
  EXPECT_EQ(FillOf(b), Px(th_.Accent));
  b->SetPosition({10, 10});
  Press(b);
  EXPECT_EQ(FillOf(b), Px(th_.Pressed));
  Release(b);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(FillOf(b), Px(th_.Accent));
  auto off = CreatePrimaryDisabled("Нет", th_, nullptr);
  EXPECT_TRUE(off->Disabled);
  EXPECT_EQ(FillOf(off), Px(th_.Disabled));
  // A button created disabled must still know its normal fill, so enabling it gives Accent and not
  // the colour it was first drawn with.
  off->SetDisabled(false);
  EXPECT_EQ(FillOf(off), Px(th_.Accent));
  // The icon form: the icon is found by its id.
  auto icon = CreatePrimaryIconButton(artwork::IconBytes(artwork::Icon::Back), 10, th_, nullptr);
  EXPECT_TRUE(std::dynamic_pointer_cast<g::GImage>(g::PickElementByID({icon}, "icon")));
  EXPECT_TRUE(failures_->empty());
}

TEST_F(ButtonsTest, KeysAndTheirLooks) {
  struct Case {
    const char* what;
    ButtonPtr button;
    theme::Color normal, pressed;
    double radius;
    bool border;
  };
  // One row per factory: the fill at rest, the fill while pressed, the corner radius and whether
  // there is a border. The rows are const, but the buttons they point to can still be pressed in
  // the loop.
  const std::vector<Case> cases = {
      {"keyboard", CreateKeyboardButton("1", th_, nullptr), th_.Basic, th_.Counter, 8, false},
      {"string keyboard", CreateStringKeyboardButton("q", th_, nullptr), th_.Basic, th_.Counter, 2, false},
      {"special", CreateKeyboardSpecialButton("C", th_, nullptr), th_.Counter, th_.Darkness, 8, true},
      {"string special", CreateStringSpecialButton("-", th_, nullptr), th_.Counter, th_.Darkness, 2, true},
      {"eraser", CreateKeyboardEraserButton(artwork::IconBytes(artwork::Icon::Erase), th_, nullptr), th_.Counter,
       th_.Darkness, 8, true},
      {"string eraser", CreateStringKeyboardEraserButton(artwork::IconBytes(artwork::Icon::Globe), th_, nullptr),
       th_.Counter, th_.Darkness, 4, true},
      {"dark small", CreateDarkDefaultSmallButton("+5", th_, nullptr), th_.Counter, th_.Disabled, 8, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.button->Color_, c.normal) << c.what;
    EXPECT_EQ(c.button->CornerRadius, c.radius) << c.what;
    EXPECT_EQ(c.button->Border.has_value(), c.border) << c.what;
    if (c.border) {
      EXPECT_EQ(c.button->Border->Color_, th_.Basic) << c.what;
    }
    c.button->setPressActive(true);
    EXPECT_EQ(c.button->Color_, c.pressed) << c.what;
    c.button->setPressActive(false);
  }
}

TEST_F(ButtonsTest, OptionButtonRecoloursLabelAndBorder) {
  auto b = CreateOptionButton("Нет", th_, nullptr);
  auto label = ChildAs<g::Text>(b->Element_);
  // A failed cast ends the test here, before label is dereferenced below.
  ASSERT_TRUE(label);
  EXPECT_EQ(label->FitMode, g::TextFitWrap);
  EXPECT_EQ(b->Color_, th_.White);
  b->setPressActive(true);
  EXPECT_EQ(label->Color_, th_.Accent);
  EXPECT_EQ(b->Border->Color_, th_.Accent);
  b->setPressActive(false);
  EXPECT_EQ(label->Color_, th_.Darkness);
  b->SetDisabled(true);
  EXPECT_EQ(label->Color_, th_.Disabled);
  EXPECT_EQ(b->Border->Color_, th_.Disabled);
  EXPECT_EQ(b->Color_, th_.White);  // the fill never changes
}

TEST_F(ButtonsTest, FlatListRowFadesAndComesBackExactly) {
  const theme::Color given{10, 200, 30, 255};
  auto b = CreateFlatListButtonColored("Профиль", given, th_, nullptr);
  auto label = ChildAs<g::Text>(b->Element_);
  EXPECT_EQ(b->GetSize(), (g::Point2D{0, 72}));
  b->SetDisabled(true);
  // Disabling twice must not fade twice, nor take the faded colour for the normal one: alpha goes
  // from 255 to 200 once, and enabling brings back 255.
  b->SetDisabled(true);
  EXPECT_EQ(label->Color_, (theme::Color{10, 200, 30, 200}));
  b->SetDisabled(false);
  EXPECT_EQ(label->Color_, given);
}

TEST_F(ButtonsTest, SettingsRowTrailingKinds) {
  // Builds a row of the given kind and hands back its sixth cell, which depends on the kind; the
  // seven column widths must not.
  auto trailing = [&](const std::string& kind) {
    auto b = CreateDefaultInput("Скорость", "100", kind, th_, nullptr);
    auto grid = ChildAs<g::GridLayout>(b->Element_);
    EXPECT_EQ(grid->Columns, (std::vector<double>{40, -1, 5, 137, 30, 40, 26}));
    return grid->Elements.at(5);
  };
  EXPECT_TRUE(std::dynamic_pointer_cast<g::MarginLayout>(trailing("btn")));
  auto choice = std::dynamic_pointer_cast<g::GridLayout>(trailing("choice"));
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->Columns, (std::vector<double>{12, -1}));
  // Only the exact words "btn" and "choice" are special. A capital letter or a trailing blank
  // already makes the kind an ordinary text, shown as it is, and so does an empty one.
  for (const std::string kind : {"Btn", "choice ", "", "мм/с"}) {
    auto t = std::dynamic_pointer_cast<g::Text>(trailing(kind));
    ASSERT_TRUE(t) << kind;
    EXPECT_EQ(t->Value, kind);
    EXPECT_EQ(t->Color_, th_.Basic);
  }
  auto b = CreateDefaultInput("Скорость", "100", "", th_, nullptr);
  auto grid = ChildAs<g::GridLayout>(b->Element_);
  auto name = std::dynamic_pointer_cast<g::Text>(grid->Elements[1]);
  auto value = std::dynamic_pointer_cast<g::Text>(grid->Elements[3]);
  b->setPressActive(true);
  EXPECT_EQ(name->Color_, th_.Accent);
  EXPECT_EQ(value->Color_, th_.Accent);
  b->setPressActive(false);
  EXPECT_EQ(value->Color_, th_.Dark);
  EXPECT_EQ(b->Color_, th_.White);
}

TEST_F(ButtonsTest, SelectorRowColumns) {
  // A part that is left out keeps its column at 0.001 instead of losing it, so each variant has
  // five columns. Without an icon the first two shrink from 40 and 24; the wide form takes the
  // fourth from 0.001 to 80.
  auto columns = [&](bool icon, bool wide) {
    auto b = CreateSelectorButton("USB", icon ? artwork::IconBytes(artwork::Icon::UsbDrive) : ImageBytes{}, th_,
                                  nullptr, wide);
    EXPECT_EQ(b->GetSize(), (g::Point2D{10, 72}));
    EXPECT_EQ(b->Element_->GetSize(), (g::Point2D{10, 72}));
    return ChildAs<g::GridLayout>(b->Element_)->Columns;
  };
  EXPECT_EQ(columns(false, false), (std::vector<double>{0.001, 0.001, -1, 0.001, 15}));
  EXPECT_EQ(columns(true, false), (std::vector<double>{40, 24, -1, 0.001, 15}));
  EXPECT_EQ(columns(false, true), (std::vector<double>{0.001, 0.001, -1, 80, 15}));
}

TEST_F(ButtonsTest, DashboardTilesShowTheirBorderOnlyWhilePressed) {
  for (auto b : {CreateDashboardBig("Сервис", artwork::IconBytes(artwork::Icon::Service), th_, nullptr),
                 CreateDashboardLongColored("Выключить преднагрев", th_.CounterA, th_, nullptr)}) {
    // The border is absent, not just invisible, until the press: the optional goes from empty to
    // set and back to empty.
    EXPECT_FALSE(b->Border);
    b->setPressActive(true);
    ASSERT_TRUE(b->Border);
    EXPECT_EQ(b->Border->Color_, th_.Accent);
    EXPECT_EQ(b->Border->Width, 3);
    b->setPressActive(false);
    EXPECT_FALSE(b->Border);
    EXPECT_EQ(b->Color_, th_.Darkness);
  }
}

TEST_F(ButtonsTest, TimeBadgeHasNoActionAndKeepsItsFill) {
  auto b = CreateTimeCalculationButton("42%", th_);
  EXPECT_FALSE(b->OnClickEvent);
  EXPECT_EQ(FillOf(b), Px(th_.Disabled));
  b->SetPosition({10, 10});
  // The press lands on the badge, so an unchanged fill means that it has no press colour and not
  // that the touch missed.
  Press(b);
  EXPECT_EQ(FillOf(b), Px(th_.Disabled));
}

}  // namespace
}  // namespace varnod::gui::widgets::buttons

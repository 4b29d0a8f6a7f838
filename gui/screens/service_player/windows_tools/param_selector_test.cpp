/*
 * Checks the text form of parameter values on their own, then the parameter page built from forms
 * decoded like real ones. Pages start as JSON text and pass through the layout reader, because the
 * kind of a number, integer or double, is settled there and has to survive up to the editor
 * request. The fixture records button ids and requested fields in two lists, so each test can also
 * show that a tap used one route and not the other.
 */
#include "gui/screens/service_player/windows_tools/param_selector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "gui/screens/service_player/core/widget_data.h"
#include "gui/screens/service_player/windows_tools/windows_test_util.h"

namespace varnod::gui::screens::service_player {
namespace {

using namespace testing;

// The same number as integer and as double gives the same text, 3 and 3.0 both "3", so the text
// alone does not tell the kind.
TEST(FormatParamValue, WritesEachKindInItsShortestForm) {
  struct Case {
    ParamValue value;
    const char* text;
  } cases[] = {
      {std::int32_t{3}, "3"},
      {std::int32_t{-40}, "-40"},
      {3.0, "3"},
      {2.5, "2.5"},
      {0.05, "0.05"},
      {0.1, "0.1"},
      {-0.001, "-0.001"},
      // No exponent, however large or small.
      {2e6, "2000000"},
      {1e-7, "0.0000001"},
      {std::string("10.0.0.2"), "10.0.0.2"},
      {std::string(""), ""},
      {true, "true"},
      {std::monostate{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(formatParamValue(c.value), c.text) << c.text;
}

// A type-6 page as the form stream delivers it: the numbers keep their JSON form.
Snapshot DecodedPage(const char* fields, std::vector<Button> buttons) {
  // The fields are pasted into the JSON unparsed, so "2.50" and "3.0" reach the reader exactly as
  // written in the test.
  const std::string json = std::string(R"({"type": 6, "title": "Нагрев сопел", "subtitle": "", "description": "",
      "widget_data": {"fields": )") + fields + "}}";
  auto layout = modules::services::ReadLayout(common::Json::parse(json));
  EXPECT_TRUE(layout) << json;
  Snapshot s;
  s.Title = layout->title;
  s.Buttons = std::move(buttons);
  s.WidgetData = WidgetDataOf(*layout);
  s.ScreenTheme = DistinctTheme();
  return s;
}

// Both records are lists, so the tests can check the order and the number of events as well as
// their content.
class ParamSelectorTest : public WindowTest {
 protected:
  Callbacks Recording() {
    Callbacks cb;
    cb.OnButtonPress = [this](const Button& b) { pressed.push_back(b.id); };
    cb.OnRequestParamInput = [this](const ParamInputRequest& r) { requested.push_back(r.Field); };
    return cb;
  }
  std::vector<std::string> pressed;
  std::vector<ParamField> requested;
};

TEST_F(ParamSelectorTest, EachRowShowsItsValueAndAsksForItsOwnField) {
  Snapshot s = DecodedPage(R"([
      {"id": "tool_0", "title": "Температура сопла 1", "value": 215, "unit": "°C", "min": 150, "max": 300, "step": 5},
      {"id": "k", "title": "Коэффициент", "value": 2.50},
      {"id": "d", "title": "Диаметр", "value": 3.0},
      {"id": "opponent", "title": "IP соперника", "value": "10.0.0.2"}])",
                           {{"Отменить", false, "cancel"}, {"Играть", false, "continue"}});
  // The window gets a copy of the snapshot, which leaves this one available for decoding the
  // expected fields below.
  ServicePlayerParamSelector w(s, Recording());
  Show(w.Root());
  for (const char* shown : {"215", "2.5", "3", "10.0.0.2", "°C"}) EXPECT_TRUE(HasText(w.Root(), shown)) << shown;

  const auto fields = ParseParamFields(s.WidgetData);
  ASSERT_EQ(fields.size(), 4u);
  // The second row is left out on purpose: requests 0, 1 and 2 then belong to fields 0, 2 and 3,
  // and a row that asked for a neighbour's field would show up.
  for (const char* title : {"Температура сопла 1", "Диаметр", "IP соперника"}) {
    Tap(w.Root(), ButtonShowing(w.Root(), title));
  }
  ASSERT_EQ(requested.size(), 3u);
  // The editor gets the field as decoded: bounds and step of the integer field, and the
  // kind of the value (3.0 stays a double field although it shows as "3").
  EXPECT_EQ(requested[0], fields[0]);
  EXPECT_EQ(requested[0].min, 150);
  EXPECT_EQ(requested[0].max, 300);
  EXPECT_EQ(requested[0].step, 5);
  EXPECT_EQ(requested[1].value, ParamValue{3.0});
  EXPECT_EQ(requested[2].value, ParamValue{std::string("10.0.0.2")});
  // Rows go through the request callback alone; the form's buttons must not be reported for them.
  EXPECT_TRUE(pressed.empty());
}

// Moves from no bar to three bar buttons. The margins change once, from 112 to 32 px, when a
// second bar button appears.
TEST_F(ParamSelectorTest, TheBottomBarHoldsTheButtonsAfterTheFirst) {
  const Button cancel{"Отменить", false, "cancel"};
  const Button a{"Применить", false, "apply"};
  const Button b{"Сброс", false, "reset"};
  const Button c{"Готово", false, "finish"};
  struct Case {
    std::vector<Button> buttons;
    double side;                  // 0: no bar
    std::vector<double> columns;  // of the buttons' row
  } cases[] = {
      {{cancel}, 0, {}},
      {{cancel, a}, 112, {-1}},
      {{cancel, a, b}, 32, {-1, 16, -1}},
      {{cancel, a, b, c}, 32, {-1, 16, -1, 16, -1}},
  };
  for (const Case& k : cases) {
    ServicePlayerParamSelector w(DecodedPage(R"([{"id": "x", "title": "X", "value": 1}])", k.buttons), {});
    auto bar = GridWith(w.Root(), {k.side, -1, k.side}, {-1});
    if (k.side == 0) {
      // Without a bar the outer grid must also lack the 72 and 24 px rows, otherwise an empty
      // strip would remain below the list.
      EXPECT_FALSE(GridWith(w.Root(), {-1}, {-1, 72, 24})) << k.buttons.size();
      continue;
    }
    ASSERT_TRUE(GridWith(w.Root(), {-1}, {-1, 72, 24})) << k.buttons.size();
    ASSERT_TRUE(bar) << k.buttons.size();
    // The middle cell between the two margins holds the buttons' own grid.
    auto row = std::dynamic_pointer_cast<g::GridLayout>(bar->Elements.at(1));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Columns, k.columns);
  }
}

// The disabled button keeps its place in the bar, and the button after it must still send its own
// id, not a shifted one.
TEST_F(ParamSelectorTest, ADisabledButtonLooksDisabledAndSendsNothing) {
  ServicePlayerParamSelector w(DecodedPage(R"([{"id": "x", "title": "X", "value": 1}])",
                                           {{"Отменить", false, "cancel"},
                                            {"Применить", true, "apply"},
                                            {"Готово", false, "finish"}}),
                               Recording());
  Show(w.Root());
  auto apply = ButtonShowing(w.Root(), "Применить");
  ASSERT_TRUE(apply);
  EXPECT_EQ(apply->Color_, DistinctTheme().Disabled);
  Tap(w.Root(), apply);
  Tap(w.Root(), ButtonShowing(w.Root(), "Готово"));
  // The back arrow is the first button of the tree: it sends the form's first button.
  Tap(w.Root(), ButtonsUnder(w.Root()).front());
  // Three taps, two ids: the tap on the disabled button leaves no trace, and the order is that of
  // the taps.
  EXPECT_EQ(pressed, (std::vector<std::string>{"finish", "cancel"}));

  pressed.clear();
  // The back arrow keeps its tap handler even for a disabled button, so here the check made at the
  // time of the tap has to stop the id.
  ServicePlayerParamSelector locked(DecodedPage("[]", {{"Отменить", true, "cancel"}}), Recording());
  Show(locked.Root());
  Tap(locked.Root(), ButtonsUnder(locked.Root()).front());
  EXPECT_TRUE(pressed.empty());
}

// Covers a subtitle of spaces only, one that needs trimming, and a form with neither text.
TEST_F(ParamSelectorTest, ABlankSubtitleGivesWayToTheDescription) {
  struct Case {
    const char* subtitle;
    const char* description;
    const char* hint;
  } cases[] = {
      {"  ", "IP этого принтера: 10.0.0.1.", "IP этого принтера: 10.0.0.1."},
      {" Подпись ", "Описание", "Подпись"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    Snapshot s = DecodedPage("[]", {{"Отменить", false, "cancel"}});
    s.Subtitle = c.subtitle;
    s.Description = c.description;
    ServicePlayerParamSelector w(s, {});
    // The hint is looked up by element id, since in the last case its text is empty and could not
    // be searched for.
    auto hint = std::dynamic_pointer_cast<g::Text>(g::PickElementByID({w.Root()}, "hint"));
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->Value, c.hint);
  }
}

TEST_F(ParamSelectorTest, ANewFormRebuildsThePage) {
  ServicePlayerParamSelector w(DecodedPage(R"([{"id": "x", "title": "X", "value": 1}])", {}), Recording());
  // Keeping the old root alive ensures that the new one cannot get the same address, so the
  // inequality below is meaningful.
  const g::ElementPtr first = w.Root();
  // The form has no buttons and therefore no arrow, so the button found here is the parameter row.
  EXPECT_FALSE(ButtonsUnder(w.Root()).empty());
  w.SetSnapshot(DecodedPage(R"([{"id": "x", "title": "X", "value": 2}, {"id": "y", "title": "Y", "value": 0.5}])", {}));
  EXPECT_NE(w.Root(), first);
  EXPECT_TRUE(HasText(w.Root(), "2"));
  EXPECT_TRUE(HasText(w.Root(), "0.5"));
  // The old value must be gone, which would fail if the new rows were added to the old ones.
  EXPECT_FALSE(HasText(w.Root(), "1"));
  w.Free();
  EXPECT_EQ(w.Root(), nullptr);
}

}  // namespace
}  // namespace varnod::gui::screens::service_player

// The toggle page: how its named values are laid out and which of its two buttons do
// what.
#include "gui/screens/service_player/windows_text/toggle.h"

#include <gtest/gtest.h>

#include "gui/screens/service_player/windows_tools/windows_test_util.h"

namespace varnod::gui::screens::service_player {
namespace {

namespace g = glimra;
using namespace testing;

class ToggleWindowTest : public WindowTest {};

TEST_F(ToggleWindowTest, TheNamedValuesFillOneOrTwoColumnsRowByRow) {
  struct Case {
    const char* data;
    std::vector<double> columns, rows;
    std::size_t filled;
  };
  const Case cases[] = {
      {R"({})", {-1}, {-1}, 1},  // one empty entry stands in for none
      {R"({"fields": [{"title": "A", "Value": "1"}]})", {-1}, {-1}, 1},
      {R"({"fields": [{"title": "A", "Value": "1"}, {"title": "B", "Value": "2"}, {"title": "C", "Value": "3"}]})",
       {-1, -1}, {-1, -1}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    ServicePlayerToggle w(SnapshotWith(c.data), {});
    Show(w.Root());
    // The fields grid is the first cell of the right content (rows: fields only here).
    auto content = GridWith(w.Root(), {-1}, {-1});
    ASSERT_TRUE(content);
    auto grid = std::dynamic_pointer_cast<g::GridLayout>(content->Elements[0]);
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->Columns, c.columns);
    EXPECT_EQ(grid->Rows, c.rows);
    const auto filled = std::count_if(grid->Elements.begin(), grid->Elements.end(), [](auto& e) { return e != nullptr; });
    EXPECT_EQ(static_cast<std::size_t>(filled), c.filled);
  }
}

TEST_F(ToggleWindowTest, AFieldWithBothValueKeysShowsTheLowerCaseOne) {
  ServicePlayerToggle w(SnapshotWith(R"({"fields": [{"title": "Вентилятор", "Value": "old", "value": "ВКЛ"}]})"), {});
  EXPECT_TRUE(HasText(w.Root(), "Вентилятор"));
  EXPECT_TRUE(HasText(w.Root(), "ВКЛ"));
  EXPECT_FALSE(HasText(w.Root(), "old"));
}

TEST_F(ToggleWindowTest, BackSendsButtonZeroEvenDisabledAndADisabledActionDoesNothing) {
  std::vector<std::string> ids;
  Callbacks cb;
  cb.OnButtonPress = [&](const Button& b) { ids.push_back(b.id); };
  auto s = SnapshotWith("{}", {{"<home>", true, "cancel"}, {"Вкл", true, "on"}, {"Третья", false, "third"}});
  ServicePlayerToggle w(s, cb);
  Show(w.Root());
  EXPECT_FALSE(HasText(w.Root(), "Третья"));  // buttons beyond the second are not shown
  auto action = ButtonShowing(w.Root(), "Вкл");
  ASSERT_TRUE(action);
  EXPECT_EQ(action->Color_, s.ScreenTheme.Disabled);
  Tap(w.Root(), action);
  EXPECT_TRUE(ids.empty());
  std::shared_ptr<g::Button> back;
  for (const auto& b : ButtonsUnder(w.Root())) {
    if (Texts(b).empty()) back = b;
  }
  Tap(w.Root(), back);
  EXPECT_EQ(ids, (std::vector<std::string>{"cancel"}));

  // Enabled, the action sends button 1 of the new snapshot; one button leaves only back.
  s.Buttons[1].disabled = false;
  w.SetSnapshot(s);
  Show(w.Root());
  Tap(w.Root(), ButtonShowing(w.Root(), "Вкл"));
  EXPECT_EQ(ids, (std::vector<std::string>{"cancel", "on"}));
  w.SetSnapshot(SnapshotWith("{}", {{"<home>", false, "cancel"}}));
  EXPECT_EQ(ButtonsUnder(w.Root()).size(), 1u);
}

}  // namespace
}  // namespace varnod::gui::screens::service_player

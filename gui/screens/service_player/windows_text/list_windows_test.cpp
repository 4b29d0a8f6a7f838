// The list, notice and text-input pages as the player shows them: which buttons become
// what, what a tap sends, and when the text page asks for the keyboard.
#include "gui/screens/service_player/windows_text/list_windows.h"

#include <gtest/gtest.h>

#include "gui/glimra/scroll.h"
#include "gui/glimra/separator.h"

#include "gui/screens/service_player/windows_tools/windows_test_util.h"

namespace varnod::gui::screens::service_player {
namespace {

namespace g = glimra;
using namespace testing;

struct Pressed {
  std::vector<std::string> ids;
  Callbacks callbacks() {
    Callbacks cb;
    cb.OnButtonPress = [this](const Button& b) { ids.push_back(b.id); };
    return cb;
  }
};

// The rows of the list page's scroll list (its labels), in order.
std::vector<std::string> RowLabels(const g::ElementPtr& root) {
  std::vector<std::string> out;
  Walk(root, [&](const g::ElementPtr& e) {
    auto scroll = std::dynamic_pointer_cast<g::ScrollElement>(e);
    if (!scroll) return;
    for (const auto& row : scroll->Elements) {
      if (std::dynamic_pointer_cast<g::Button>(row)) out.push_back(Texts(row).empty() ? "" : Texts(row).front());
    }
  });
  return out;
}

class ListWindowsTest : public WindowTest {};

TEST_F(ListWindowsTest, ListPageButtonZeroIsTheBackArrowAndTheOthersRowsColouredBySelection) {
  Pressed pressed;
  auto s = SnapshotWith(R"({"selected": [" c ", "", 7]})",
                        {{"A", false, "cancel"}, {"B", false, "b"}, {"C", false, "c"}, {"D", true, "d"}});
  s.Subtitle = "подзаголовок";
  ServicePlayerList w(s, pressed.callbacks());
  Show(w.Root());
  EXPECT_EQ(RowLabels(w.Root()), (std::vector<std::string>{"B", "C", "D"}));
  const auto& th = s.ScreenTheme;
  EXPECT_EQ(TextWith(w.Root(), "B")->Color_, th.White);
  EXPECT_EQ(TextWith(w.Root(), "C")->Color_, th.Accent);  // " c " names c once trimmed
  EXPECT_FALSE(HasText(w.Root(), "A"));
  EXPECT_FALSE(HasText(w.Root(), "подзаголовок"));

  // The header's arrow is the only button without a text; it sends button 0.
  std::shared_ptr<g::Button> arrow;
  for (const auto& b : ButtonsUnder(w.Root())) {
    if (Texts(b).empty()) arrow = b;
  }
  Tap(w.Root(), arrow);
  Tap(w.Root(), ButtonShowing(w.Root(), "C"));
  Tap(w.Root(), ButtonShowing(w.Root(), "D"));  // disabled: nothing
  EXPECT_EQ(pressed.ids, (std::vector<std::string>{"cancel", "c"}));
}

TEST_F(ListWindowsTest, TheMetaButtonLeavesTheListForTheRightPanelUnlessItIsButtonZero) {
  struct Case {
    const char* data;
    std::vector<std::string> rows;
    bool panel_button;  // a primary button under the fields
  };
  const Case cases[] = {
      {R"({"metaBtnId": " b ", "fields": [{"title": "Сопло", "Value": "1"}]})", {"C"}, true},
      {R"({"metaBtnId": "cancel"})", {"B", "C"}, false},
      {R"({"metaBtnId": "b"})", {"C"}, true},  // a meta button without fields still shows
      {R"({})", {"B", "C"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    Pressed pressed;
    ServicePlayerList w(SnapshotWith(c.data, {{"A", false, "cancel"}, {"B", false, "b"}, {"C", false, "c"}}),
                        pressed.callbacks());
    Show(w.Root());
    EXPECT_EQ(RowLabels(w.Root()), c.rows);
    auto b = ButtonShowing(w.Root(), "B");
    ASSERT_TRUE(b);
    if (c.panel_button) {
      EXPECT_TRUE(GridWith(w.Root(), {-1}, {-1, 32, 72}));
      Tap(w.Root(), b);
      EXPECT_EQ(pressed.ids, (std::vector<std::string>{"b"}));
    }
  }
}

TEST_F(ListWindowsTest, ListPageWithOneOrNoButtonHasNoRowsAndAnEmptyPanelWithoutFields) {
  ServicePlayerList one(SnapshotWith("{}", {{"A", false, "cancel"}}), {});
  Show(one.Root());
  EXPECT_TRUE(RowLabels(one.Root()).empty());
  EXPECT_EQ(ButtonsUnder(one.Root()).size(), 1u);
  ServicePlayerList none(SnapshotWith("{}"), {});
  Show(none.Root());
  EXPECT_TRUE(ButtonsUnder(none.Root()).empty());
  // Without fields and a meta button the right pane holds only an empty separator.
  auto window = GridWith(none.Root(), {-42, -58}, {-1});
  ASSERT_TRUE(window && window->Elements.size() == 2);
  auto pane = std::dynamic_pointer_cast<g::GridLayout>(window->Elements[1]);
  ASSERT_TRUE(pane && pane->Elements.size() == 1);
  EXPECT_TRUE(std::dynamic_pointer_cast<g::Separator>(pane->Elements[0]));
}

TEST_F(ListWindowsTest, NoticeButtonsAreOptionsWithThePrimaryLastOrOneCentredPrimary) {
  Pressed pressed;
  ServicePlayerNotify three(SnapshotWith("{}", {{"Нет", false, "no"}, {"Позже", false, "later"}, {" <house> ", false, "yes"}}),
                            pressed.callbacks());
  Show(three.Root());
  auto row = GridWith(three.Root(), {30, -1, 30, -1, 30, -1, 30}, {72});
  ASSERT_TRUE(row);
  std::vector<std::shared_ptr<g::Button>> inRow;
  for (const auto& e : row->Elements) {
    if (auto b = std::dynamic_pointer_cast<g::Button>(e)) inRow.push_back(b);
  }
  ASSERT_EQ(inRow.size(), 3u);
  EXPECT_TRUE(inRow[0]->Border && inRow[1]->Border);  // option buttons are outlined
  EXPECT_FALSE(inRow[2]->Border);
  EXPECT_TRUE(Texts(inRow[2]) == std::vector<std::string>{""});  // "<house>" shows no text
  Tap(three.Root(), inRow[2]);
  EXPECT_EQ(pressed.ids, (std::vector<std::string>{"yes"}));

  ServicePlayerNotify one(SnapshotWith("{}", {{"Ок", false, "ok"}}), {});
  Show(one.Root());
  auto centred = GridWith(one.Root(), {176, -1, 176}, {72});
  ASSERT_TRUE(centred);
  EXPECT_TRUE(std::dynamic_pointer_cast<g::Button>(centred->Elements[1]));
}

TEST_F(ListWindowsTest, TextPageAsksForTheKeyboardAtEveryBuildWithItsPrefixAndCancel) {
  std::vector<StringInputRequest> asked;
  Callbacks cb;
  cb.OnRequestStringInput = [&](const StringInputRequest& r) { asked.push_back(r); };
  ServicePlayerInputString w(
      SnapshotWith(R"({"title": "Имя", "value": "printer-1", "prefix": "name:"})", {{"Отмена", false, "cancel"}}), cb);
  Show(w.Root());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Title, "Имя");
  EXPECT_EQ(asked[0].Value, "printer-1");
  EXPECT_EQ(asked[0].Prefix, "name:");
  EXPECT_EQ(asked[0].CancelID, "cancel");
  EXPECT_TRUE(HasText(w.Root(), "printer-1"));

  // A new form (the server refused the name) opens the keyboard again; without buttons
  // there is no cancel id, without a prefix the player opens nothing.
  const auto before = w.Root();
  w.SetSnapshot(SnapshotWith(R"({"value": 42})"));
  EXPECT_NE(w.Root(), before);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].CancelID, "");
  EXPECT_EQ(asked[1].Prefix, "");
  EXPECT_EQ(asked[1].Value, "42");
  EXPECT_TRUE(ButtonsUnder(w.Root()).empty());
}

}  // namespace
}  // namespace varnod::gui::screens::service_player

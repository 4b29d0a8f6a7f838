/*
 * Checks the page frames, and the headers and separators they are built from, mostly by walking
 * the element tree: a test builds a window, casts its way down to a grid and compares tracks,
 * children and colours. Just the back button's place is checked through a real layout, which needs
 * a size and a draw first. Casts and lookups that later lines dereference are mostly guarded by
 * ASSERT, which ends the test on failure.
 */
#include "gui/widgets/windows/windows.h"

#include <gtest/gtest.h>

#include "gui/glimra/test_util.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/headers/headers.h"
#include "gui/widgets/separators/separators.h"

namespace varnod::gui::widgets::windows {
namespace {

namespace g = glimra;

class WindowsTest : public g::testutil::ToolkitTest {
 protected:
  const theme::Theme th_ = theme::gThemeStockWithHueShift(0, 1);
};

// Unwraps the margin around a header to reach its row grid. It returns a value, so it cannot use
// ASSERT, which needs a void function; a wrong type is reported by EXPECT and comes back as null
// for the caller to check.
std::shared_ptr<g::GridLayout> HeaderRow(const g::ElementPtr& header) {
  auto margin = std::dynamic_pointer_cast<g::MarginLayout>(header);
  EXPECT_TRUE(margin);
  return margin ? std::dynamic_pointer_cast<g::GridLayout>(margin->Elements.at(0)) : nullptr;
}

TEST_F(WindowsTest, HeaderColumnsFollowTheControlsGiven) {
  auto leading = std::make_shared<g::Separator>();
  auto trailing = std::make_shared<g::Separator>();
  struct Case {
    g::ElementList elements;
    double last;
  };
  // The last column is 168 px wide with no controls or with a trailing one, and shrinks to 0.001
  // when only a leading one is given. The third element of the last case must be ignored: the row
  // still has four cells.
  for (const auto& c : {Case{{}, 168}, Case{{leading}, 0.001}, Case{{leading, trailing, leading}, 168}}) {
    // Both header kinds must give the same row. The explicit ElementPtr lets the braced list have
    // one element type, which the loop needs to deduce it.
    for (auto header : {headers::CreateHeader1("Заголовок", "подсказка", th_, c.elements),
                        g::ElementPtr(headers::CreateHeader3("Заголовок", "", th_, c.elements))}) {
      auto row = HeaderRow(header);
      ASSERT_TRUE(row);
      EXPECT_EQ(row->Columns, (std::vector<double>{72, 24, -1, c.last}));
      ASSERT_EQ(row->Elements.size(), 4u);
      if (!c.elements.empty()) {
        EXPECT_EQ(row->Elements[0], leading);
      } else {
        EXPECT_TRUE(std::dynamic_pointer_cast<g::Separator>(row->Elements[0]));
      }
      EXPECT_TRUE(g::PickElementByID({header}, "title"));
    }
  }
  // Both calls pass "b" as the hint, but only the first header kind shows one.
  EXPECT_TRUE(g::PickElementByID({headers::CreateHeader1("a", "b", th_, {})}, "hint"));
  EXPECT_FALSE(g::PickElementByID({headers::CreateHeader3("a", "b", th_, {})}, "hint"));
}

TEST_F(WindowsTest, ATitleThatHasAnIdIsRelabelledNotWrappedTwice) {
  auto title = g::WithID(std::make_shared<g::Separator>(), "other");
  auto row = headers::createTitleWithButton(title, nullptr);
  ASSERT_EQ(row->Elements.size(), 1u);
  // The same pointer must come back with its id changed from "other" to "title"; a second wrapper
  // would be a different element.
  EXPECT_EQ(row->Elements[0], title);
  EXPECT_EQ(std::dynamic_pointer_cast<g::idElement>(title)->id, "title");
  EXPECT_EQ(row->Columns, (std::vector<double>{-1}));
  EXPECT_EQ(headers::createTitleWithButton(title, std::make_shared<g::Separator>())->Columns,
            (std::vector<double>{-1, 168}));
}

TEST_F(WindowsTest, WhitePanelWithoutButtons) {
  auto window = CreateWhiteWithAntiscroll("Сопла", "описание", th_, {}, {std::make_shared<g::Separator>()});
  EXPECT_EQ(window->Columns, (std::vector<double>{116, -1}));
  EXPECT_EQ(window->Background, th_.Back);
  auto strip = std::dynamic_pointer_cast<g::GridLayout>(window->Elements[0]);
  auto block = std::dynamic_pointer_cast<g::GridLayout>(strip->Elements[0]);
  // The empty button list was padded with nulls, and index 4 is the middle cell of the 3 x 3
  // block, where the back button would go.
  EXPECT_EQ(block->Elements[4], nullptr);  // no back button
  auto header = g::PickElementByID({window}, "antiscroll_3");
  ASSERT_TRUE(header);
  auto title = std::dynamic_pointer_cast<g::Text>(g::PickElementByID({header}, "title"));
  ASSERT_TRUE(title);
  EXPECT_EQ(title->Color_, th_.Dark);
  auto panel = std::dynamic_pointer_cast<g::GridLayout>(window->Elements[1]);
  EXPECT_EQ(panel->Background, th_.White);
  // The back button lands 24 px from the left and 16 px from the top, 72 px square.
  auto back = buttons::CreatePrimaryButton("<", th_, nullptr);
  auto with_back = CreateWhiteWithAntiscroll("Сопла", "", th_, {back}, {});
  // Positions exist only after a layout, so the window gets a size and is drawn before the button
  // is measured.
  with_back->SetSize({800, 480});
  Draw(with_back);
  EXPECT_EQ(back->GetPosition(), (g::Point2D{24, 16}));
  EXPECT_EQ(back->GetSize(), (g::Point2D{72, 72}));
}

TEST_F(WindowsTest, ListWindowRowsAndReplacement) {
  auto back = std::make_shared<g::Separator>();
  auto only_back = CreateListWindow("Выбор", {back}, nullptr, nullptr);
  auto list = std::dynamic_pointer_cast<g::ScrollElement>(only_back.list);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Elements.size(), 1u);  // a divider and nothing else
  EXPECT_TRUE(std::dynamic_pointer_cast<g::SimpleRect>(list->Elements[0]));
  EXPECT_EQ(only_back.window->Columns, (std::vector<double>{-42, -58}));
  auto a = std::make_shared<g::Separator>(), b = std::make_shared<g::Separator>();
  auto rows = CreateListWindow("Выбор", {back, a, nullptr, b}, nullptr, nullptr);
  // The null item leaves no trace: line, a, line, b, line makes five.
  EXPECT_EQ(std::dynamic_pointer_cast<g::ScrollElement>(rows.list)->Elements.size(), 5u);
  auto replacement = std::make_shared<g::Separator>();
  auto replaced = CreateListWindow("Выбор", {back, a}, nullptr, replacement);
  // The replacement is returned as it is, not wrapped in a scroll list, and `a` goes unused.
  EXPECT_EQ(replaced.list, replacement);
  EXPECT_TRUE(std::dynamic_pointer_cast<g::Separator>(replaced.rightPane->Elements.at(0)));
}

// Needs no toolkit fixture, since nothing is drawn.
TEST(SeparatorsTest, ListSeparatorIsALineBetweenTwoSpacers) {
  const theme::Theme th = theme::gThemeStockWithHueShift(0, 1);
  auto s = separators::CreateListSeparator(th);
  ASSERT_EQ(s.size(), 3u);
  auto line = std::dynamic_pointer_cast<g::SimpleRect>(s[1]);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Color_, th.White);
  // The spacers must be as high as the line, 1 px, or the three cells would not form one thin row.
  for (const auto& e : s) EXPECT_EQ(e->GetSize().Y, 1);
  EXPECT_EQ(separators::CreateSpacer()->GetSize(), (g::Point2D{2, 2}));
}

}  // namespace
}  // namespace varnod::gui::widgets::windows

/*
 * Compares the text styles with a written-out table and checks the key-value row built from them,
 * including how it is laid out and recoloured. The style test needs no toolkit; the others use its
 * fixture to draw and measure. Several checks compare addresses instead of contents, because
 * sharing one preset and one set of font bytes is itself part of what is promised.
 */
#include "gui/widgets/text/text.h"

#include <gtest/gtest.h>

#include "gui/glimra/fonts/fonts.h"
#include "gui/glimra/test_util.h"

namespace varnod::gui::widgets::text {
namespace {

namespace g = glimra;

TEST(PresetsTest, TheSeventeenStyles) {
  // The expected values are repeated here instead of being read from the presets, so an accidental
  // change to a style shows up as a mismatch.
  struct Row {
    const char* name;
    const char* token;
    int weight, size;
    double line_height, spacing;
    bool custom, underline;
  };
  // The order is that of AllPresets, as the two lists are compared place by place. The long
  // spacings are single-precision values widened to double: 0.6f gives 0.6000000238418579, and
  // plain 0.6 would not compare equal.
  const std::vector<Row> rows = {
      {"Header 1 & Header 2", "header-1-header-2", 300, 40, 0, 0.6000000238418579, false, false},
      {"Header 3", "header-3", 300, 23, 28.5, 0, true, false},
      {"List 1", "list-1", 400, 31, 0, 0, false, false},
      {"List 2", "list-2", 400, 19, 0, 0, false, false},
      {"List 3", "list-3", 500, 17, 0, 0, false, false},
      {"Button", "button", 400, 24, 0, 0, false, false},
      {"Input Value", "input-value", 400, 32, 0, 0, false, false},
      {"Input Name", "input-name", 400, 20, 0, 0, false, false},
      {"Subscr. & Input Text Name", "subscr-input-text-name", 400, 14, 0, -0.20000000298023224, false, false},
      {"Input Text Value", "input-text-value", 400, 24, 29, 1.0199999809265137, true, false},
      {"Keyboard", "keyboard", 500, 24, 0, 0, false, false},
      {"Keyboard Value", "keyboard-value", 500, 41, 0, 0, false, false},
      {"Log String", "log-string", 500, 16, 16, -0.20000000298023224, false, false},
      {"List 3 (underlined)", "list-3-underlined", 500, 17, 0, 0, false, true},
      {"IconText", "icontext", 900, 26, 0, 0, false, false},
      {"Small Cell", "small-cell", 500, 9, 0, -0.20000000298023224, false, false},
      {"Header 4 (LABEL)", "header-4-label", 500, 90, 0, 0, false, false},
  };
  const auto& all = AllPresets();
  // Has to stop the test on a mismatch, since the loop indexes the presets by the number of rows.
  ASSERT_EQ(all.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TextPreset& p = *all[i];
    const Row& r = rows[i];
    EXPECT_EQ(p.Name, r.name);
    EXPECT_EQ(p.Token, r.token) << r.name;
    EXPECT_EQ(p.FontFamily, "Roboto") << r.name;
    EXPECT_EQ(p.FontWeight, r.weight) << r.name;
    EXPECT_EQ(p.SizePx, r.size) << r.name;
    EXPECT_EQ(p.LineHeightPx, r.line_height) << r.name;
    EXPECT_EQ(p.LetterSpacingPct, r.spacing) << r.name;
    EXPECT_EQ(p.HasCustomLineHeight, r.custom) << r.name;
    EXPECT_EQ(p.Underline, r.underline) << r.name;
    // The built-in font of its weight, the very bytes (never a copy).
    const auto font = r.weight == 300   ? g::fonts::RobotoLight()
                      : r.weight == 500 ? g::fonts::RobotoMedium()
                      : r.weight == 900 ? g::fonts::RobotoBlack()
                                        : g::fonts::RobotoRegular();
    // Equal contents at another address would fail here, which is intended: the text element's
    // caches depend on the same bytes being shared.
    EXPECT_EQ(p.Font.data(), font.data()) << r.name;
    EXPECT_EQ(p.Font.size(), font.size()) << r.name;
  }
  // The accessor for other packages must hand out the same bytes that the one style of weight 900
  // draws with.
  EXPECT_EQ(RobotoBlackFont().data(), IconText().Font.data());
}

// Adds nothing to the toolkit fixture and only gives these tests a name of their own.
class KeyValueTest : public g::testutil::ToolkitTest {};

TEST_F(KeyValueTest, CaptionOverAValueThatScrollsAndACutCaption) {
  const theme::Theme th = theme::gThemeStockWithHueShift(0, 1);
  auto row = CreateKeyValueRepresentation("A caption much too long for a row this narrow", "A value much too long to fit",
                                          th);
  // The first number is the margin above and below, the second the one at each side.
  ASSERT_EQ(row->Margin, (std::vector<double>{12, 40}));
  auto grid = std::dynamic_pointer_cast<g::GridLayout>(row->Elements.at(0));
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->Columns, (std::vector<double>{-1}));
  EXPECT_EQ(grid->Rows, (std::vector<double>{16, 4, 32}));
  // Three elements for three rows; the middle one is null and stands for the 4 px gap, so the
  // value is at index 2.
  ASSERT_EQ(grid->Elements.size(), 3u);
  EXPECT_EQ(grid->Elements[1], nullptr);
  auto caption = std::dynamic_pointer_cast<g::Text>(grid->Elements[0]);
  auto value = std::dynamic_pointer_cast<g::Text>(grid->Elements[2]);
  ASSERT_TRUE(caption && value);
  // The address is compared, so a copy of the preset with equal fields would not pass.
  EXPECT_EQ(caption->Preset, &SubscrInputTextName());
  EXPECT_EQ(caption->Color_, th.Back);
  EXPECT_EQ(caption->FitMode, g::TextFitEllipsis);
  EXPECT_EQ(value->Preset, &InputTextValue());
  EXPECT_EQ(value->Color_, th.Dark);
  // The value's final mode, although it is first created with an ellipsis.
  EXPECT_EQ(value->FitMode, g::TextFitMarquee);
  // Two rows share the presets and fonts.
  auto other = CreateKeyValueRepresentation("", "", th);
  auto other_grid = std::dynamic_pointer_cast<g::GridLayout>(other->Elements.at(0));
  // Separate rows have separate text elements, yet both point to the one preset; the empty strings
  // show that this does not depend on the text.
  EXPECT_EQ(std::dynamic_pointer_cast<g::Text>(other_grid->Elements[2])->Preset, value->Preset);
  // Laid out 200 px wide: the caption is cut, the value runs past its box and scrolls.
  row->SetSize({200, 80});
  Draw(row);
  // 200 px less 40 px at each side leaves 120 px, and the caption keeps its row's 16 px although
  // the text itself is longer.
  EXPECT_EQ(caption->GetSize(), (g::Point2D{120, 16}));
  // Wider than the 120 px box, which is what gives the marquee something to scroll.
  EXPECT_GT(value->measureHorizontalContentWidth(), 120);
  // Drawing the row must not have recorded a failure in the fixture.
  EXPECT_TRUE(failures_->empty());
}

TEST_F(KeyValueTest, TintReachesEveryTextOfTheTree) {
  const theme::Theme th = theme::gThemeStockWithHueShift(0, 1);
  auto row = CreateKeyValueRepresentation("caption", "value", th);
  // The tree runs from the margin layout through the grid to the texts, so this reaches them only
  // by descending two levels.
  TintTexts(row, th.Disabled);
  auto grid = std::dynamic_pointer_cast<g::GridLayout>(row->Elements.at(0));
  // Index 1 is left out because the gap holds no element to cast.
  for (std::size_t i : {0u, 2u}) EXPECT_EQ(std::dynamic_pointer_cast<g::Text>(grid->Elements[i])->Color_, th.Disabled);
  auto alone = NewText("alone", List1(), th.White, g::AlignLeft, g::AlignMiddle, g::TextFitEllipsis);
  // Here the root is itself the text, with no layout around it.
  TintTexts(alone, th.Accent);
  EXPECT_EQ(alone->Color_, th.Accent);
  // There is nothing to compare: the call just has to return without touching the null pointer.
  TintTexts(nullptr, th.Accent);
}

TEST_F(KeyValueTest, LogStringKeepsTheFontsOwnLineHeight) {
  auto two_lines = NewText("one\ntwo", LogString(), {255, 255, 255, 255}, g::AlignLeft, g::AlignTop, g::TextFitWrap);
  auto custom = NewText("one\ntwo", InputTextValue(), {255, 255, 255, 255}, g::AlignLeft, g::AlignTop, g::TextFitWrap);
  // 300 px is ample for both short words, so the line break in the text is what makes two lines.
  const double log_height = two_lines->GetPreferredSizeForWidth(300).Y;
  EXPECT_NE(log_height, 2 * 16.0);  // not the 16 px the preset stores
  // This preset has its custom line height switched on, so two lines measure exactly 2 * 29 = 58
  // px.
  EXPECT_EQ(custom->GetPreferredSizeForWidth(300).Y, 2 * 29.0);
}

}  // namespace
}  // namespace varnod::gui::widgets::text

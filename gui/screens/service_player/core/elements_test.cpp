#include "gui/screens/service_player/core/elements.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "gui/glimra/button.h"
#include "gui/image_utils/image.h"
#include "gui/screens/service_player/core/widget_data.h"
#include "gui/theme/theme.h"
#include "server/modules/fs_rw/models/models.h"

namespace varnod::gui::screens::service_player {
namespace {

namespace g = glimra;

theme::Theme TestTheme() {
  theme::Theme t{};
  t.Accent = {1, 2, 3, 255};
  t.Disabled = {4, 5, 6, 255};
  t.Back = {7, 8, 9, 255};
  return t;
}

// The first text element under `e`, depth first.
std::shared_ptr<g::Text> FindText(const g::ElementPtr& e) {
  if (!e) return nullptr;
  if (auto t = std::dynamic_pointer_cast<g::Text>(e)) return t;
  for (const auto& c : e->GetChildren()) {
    if (auto t = FindText(c)) return t;
  }
  return nullptr;
}

TEST(DisplayLabel, LeavingButtonsDrawNoText) {
  struct Row {
    const char* in;
    const char* want;
  };
  for (const Row& r : {Row{"  <home> ", ""}, Row{"<house>", ""}, Row{" Далее\n", "Далее"}, Row{"<home>x", "<home>x"},
                       Row{"", ""}}) {
    EXPECT_EQ(toDisplayLabel(r.in), r.want) << r.in;
  }
}

TEST(ButtonsRow, ButtonsWithGapsOptionFirstAndTheirRecordsOnTap) {
  const std::vector<Button> buttons = {{" <home> ", false, "cancel"}, {"-1", true, "-1"}, {"Далее", false, "continue"}};
  std::vector<Button> pressed;
  auto row = std::dynamic_pointer_cast<g::GridLayout>(
      BuildButtonsRow(TestTheme(), buttons, [&](const Button& b) { pressed.push_back(b); }, true));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Columns, (std::vector<double>{-1, 32, -1, 32, -1}));
  EXPECT_EQ(row->Rows, (std::vector<double>{-1}));
  ASSERT_EQ(row->Elements.size(), 5u);

  std::vector<std::shared_ptr<g::Button>> drawn;
  for (std::size_t i = 0; i < row->Elements.size(); i += 2) {
    drawn.push_back(std::dynamic_pointer_cast<g::Button>(row->Elements[i]));
    ASSERT_NE(drawn.back(), nullptr) << i;
  }
  EXPECT_TRUE(drawn[0]->Border.has_value()) << "the first button is the outlined option button";
  EXPECT_FALSE(drawn[2]->Border.has_value());
  EXPECT_EQ(FindText(drawn[0])->Value, "");
  EXPECT_EQ(FindText(drawn[2])->Value, "Далее");
  EXPECT_FALSE(drawn[0]->Disabled);
  EXPECT_TRUE(drawn[1]->Disabled);

  drawn[0]->OnClickEvent(*drawn[0]);
  drawn[2]->OnClickEvent(*drawn[2]);
  ASSERT_EQ(pressed.size(), 2u);
  EXPECT_EQ(pressed[0], buttons[0]) << "the record keeps its label and id";
  EXPECT_EQ(pressed[1], buttons[2]);
}

TEST(ButtonsRow, NoButtonsIsAnEmptySeparatorAndNoHandlerIsHarmless) {
  EXPECT_NE(std::dynamic_pointer_cast<g::Separator>(BuildButtonsRow(TestTheme(), {}, nullptr, false)), nullptr);
  auto row = std::dynamic_pointer_cast<g::GridLayout>(BuildButtonsRow(TestTheme(), {{"A", false, "a"}}, nullptr, false));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Columns, (std::vector<double>{-1}));
  auto b = std::dynamic_pointer_cast<g::Button>(row->Elements[0]);
  b->OnClickEvent(*b);
  EXPECT_FALSE(b->Border.has_value());
}

TEST(HorizontalProgressBarTest, SharesFollowClampedProgressWithSlivers) {
  auto bar = NewHorizontalProgressBar(TestTheme(), 25);
  ASSERT_NE(bar->Root(), nullptr);
  EXPECT_EQ(bar->Grid()->Columns, (std::vector<double>{-25, -75}));
  EXPECT_EQ(bar->Grid()->GetSize().Y, 4);
  struct Row {
    double pct, done, rest;
  };
  for (const Row& r : {Row{150, -100, -0.001}, Row{std::nan(""), -0.001, -100}, Row{0, -0.001, -100},
                       Row{37.5, -37.5, -62.5}, Row{-20, -0.001, -100}}) {
    bar->Grid()->NeedLayoutRecalculation = false;
    bar->SetProgress(r.pct);
    EXPECT_EQ(bar->Grid()->Columns, (std::vector<double>{r.done, r.rest})) << r.pct;
    EXPECT_TRUE(bar->Grid()->NeedLayoutRecalculation);
  }
}

TEST(HorizontalProgressBarTest, TakesItsCellsWidthAndColours) {
  auto bar = NewHorizontalProgressBar(TestTheme(), 50);
  bar->Root()->SetSize({600, 40});
  auto center = std::dynamic_pointer_cast<g::CenterLayout>(bar->Root());
  ASSERT_NE(center, nullptr);
  center->UpdateLayout();
  EXPECT_EQ(bar->Grid()->GetSize().X, 600);
  EXPECT_EQ(bar->Grid()->GetSize().Y, 4);
  EXPECT_EQ(bar->Grid()->GetPosition().Y, 18);
  auto done = std::dynamic_pointer_cast<g::SimpleRect>(bar->Grid()->Elements[0]);
  auto rest = std::dynamic_pointer_cast<g::SimpleRect>(bar->Grid()->Elements[1]);
  ASSERT_TRUE(done && rest);
  EXPECT_EQ(done->Color_, TestTheme().Accent);
  EXPECT_EQ(rest->Color_, TestTheme().Disabled);
}

std::string TinyPngBase64() {
  image_utils::NRGBA pic(2, 2);
  for (auto& b : pic.pix) b = 200;
  auto png = image_utils::EncodePNG(pic);
  EXPECT_TRUE(png);
  return modules::fs_rw::EncodeBase64(std::string(png->begin(), png->end()));
}

TEST(DescriptionSlot, PictureWhenTheImageDecodesElseTheDescription) {
  const std::string png = TinyPngBase64();
  EXPECT_NE(parseWidgetImage(common::Json{{"image", png}}), nullptr);

  auto slot = buildDescriptionSlot(TestTheme(), "описание", common::Json{{"image", png}});
  EXPECT_NE(std::dynamic_pointer_cast<g::GImage>(slot), nullptr);

  const common::Json without[] = {common::Json::object(), common::Json{{"image", ""}}, common::Json{{"image", "%%%%"}},
                                  common::Json{{"image", modules::fs_rw::EncodeBase64("not a picture")}},
                                  common::Json{{"image", 5}}};
  for (const auto& data : without) {
    SCOPED_TRACE(data.dump());
    EXPECT_EQ(parseWidgetImage(data), nullptr);
    auto text = std::dynamic_pointer_cast<g::Text>(buildDescriptionSlot(TestTheme(), "описание", data));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->Value, "описание");
    EXPECT_EQ(text->Color_, TestTheme().Back);
    EXPECT_EQ(text->FitMode, g::TextFitWrap);
  }
}

}  // namespace
}  // namespace varnod::gui::screens::service_player

/*
 * Builds the pieces of a per-tool selector and puts them into its two views. The small builders
 * make labels, buttons and tiles; the caller passes the finished elements to BuildOverview or
 * BuildPickerView, which place them in grids. Form buttons are picked by position: the first for
 * navigation, the second for the bottom. ReplaceRightContent later works on the grid that
 * BuildPickerView returned as `right`.
 */
#include "gui/widgets/tool_selector/tool_selector.h"

#include "gui/artwork/icons.h"
#include "gui/glimra/separator.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/text/text.h"
#include "gui/widgets/windows/windows.h"

namespace varnod::gui::widgets::tool_selector {
namespace {

namespace g = glimra;
using artwork::Icon;

g::ElementPtr Blank() { return std::make_shared<g::Separator>(); }

}  // namespace

std::shared_ptr<g::Text> serviceLabel(const std::string& value, theme::Color color, const g::TextPreset& preset,
                                      g::HorizontalTextAlign align) {
  return text::NewText(value, preset, color, align, g::AlignTop, g::TextFitEllipsis);
}

g::ElementPtr NavigationButton(const std::vector<FormButton>& buttons, const theme::Theme& theme,
                               FormButtonPress press) {
  if (buttons.empty()) return Blank();
  // The handler owns a copy of the first button, so it does not depend on `buttons` outliving this
  // call. `press` is called unchecked and must hold a function.
  return buttons::CreatePrimaryIconButton(artwork::IconBytes(Icon::Home), 10, theme,
                                          [press = std::move(press), b = buttons[0]](g::Button&) { press(b); });
}

g::ElementPtr BottomButton(const std::vector<FormButton>& buttons, const theme::Theme& theme, FormButtonPress press) {
  if (buttons.size() < 2) return Blank();
  const FormButton& b = buttons[1];
  std::string label = text::TrimSpace(b.label);
  // The comparison runs on the trimmed label, so " <home> " is cleared too, while "<Home>" stays
  // because case counts.
  if (label == "<home>" || label == "<house>") label.clear();
  auto button = buttons::CreatePrimaryButton(label, theme, [press = std::move(press), b](g::Button&) { press(b); });
  button->SetDisabled(b.disabled);
  return g::NewMarginLayout({button}, {0, 112});
}

Tile CreateTile(const std::string& heading, const std::string& value, const theme::Theme& theme,
                g::OnClickEventDelegate click) {
  auto title = serviceLabel(heading, theme.Back, text::SubscrInputTextName(), g::AlignLeft);
  auto value_label = serviceLabel(value, theme.Dark, text::InputTextValue(), g::AlignLeft);
  // Equal stretching rows above and below centre the 12 px icon in the 32 px value row, leaving
  // (32 - 12) / 2 = 10 px on each side.
  auto icon = g::NewGridLayout({nullptr, buttons::ThemedImage(artwork::IconBytes(Icon::RowChoice)), nullptr}, {-1},
                               {-1, 12, -1});
  auto value_row = g::NewGridLayout({value_label, nullptr, icon}, {-1, 24, 12}, {-1});
  auto body = g::NewMarginLayout({g::NewGridLayout({title, nullptr, value_row}, {-1}, {16, 4, 32})}, {12, 40});
  auto tile = std::make_shared<g::Button>();
  tile->Color_ = theme.White;
  tile->CornerRadius = 8;
  tile->Element_ = body;
  tile->OnClickEvent = std::move(click);
  // Both handlers share the label but copy their colour, so a tile keeps the theme it was built
  // with.
  tile->OnPressStart = [value_label, accent = theme.Accent](g::Button&) { value_label->SetColor(accent); };
  tile->OnPressEnd = [value_label, dark = theme.Dark](g::Button&) { value_label->SetColor(dark); };
  return {tile, value_label};
}

// `header_elements` goes on to CreateWhiteWithAntiscroll, which uses the first as the back button
// and the second in the header; further ones are not shown.
std::shared_ptr<g::GridLayout> BuildOverview(const std::string& title, const std::string& description,
                                             const theme::Theme& theme, g::ElementList header_elements,
                                             g::ElementPtr tile_grid, g::ElementPtr bottom) {
  auto grid = g::NewGridLayout({std::move(tile_grid), nullptr, std::move(bottom)}, {-1}, {144, -1, 72});
  grid->RequestLayoutUpdate();
  auto body = g::NewMarginLayout({grid}, {24, 0, 24, 0});
  return windows::CreateWhiteWithAntiscroll(title, description, theme, std::move(header_elements), {body});
}

g::ElementPtr ListRule(const theme::Theme& theme) { return g::NewSimpleRect({}, {0, 1}, theme.White); }

PickerView BuildPickerView(const std::string& title, const theme::Theme& theme, g::OnClickEventDelegate back,
                           g::ElementPtr preview, g::ElementPtr action) {
  auto back_button = buttons::CreatePrimaryIconButton(artwork::IconBytes(Icon::Home), 10, theme, std::move(back));
  auto title_text = text::NewText(title, text::Header3(), theme.White, g::AlignLeft, g::AlignMiddle, g::TextFitWrap);
  // The title takes the last column of all three rows, 16 + 72 + 26 = 114 px high, while the
  // button keeps to the 72 px middle row.
  const g::ElementList slots = g::WithOccupyMultipleSlots(title_text, 3);
  auto header = g::NewGridLayout(
      {nullptr, nullptr, slots[0], back_button, nullptr, slots[1], nullptr, nullptr, slots[2]}, {72, 24, -1},
      {16, 72, 26});
  PickerView out;
  out.list = std::make_shared<g::ScrollElement>();
  out.list->ScrollDeceleration = 2000;
  auto left = g::NewGridLayout({g::NewMarginLayout({header}, {0, 24, 0, 24}), out.list}, {-1}, {116, -1});
  left->Background = theme.Back;
  // The inner grid is handed out, not its margin wrapper, so replacing the content leaves the
  // padding and background alone.
  out.right = g::NewGridLayout({std::move(preview), nullptr, std::move(action)}, {-1}, {-1, 32, 72});
  auto right = g::NewMarginLayout({out.right}, {48, 24, 24, 40});
  right->Background = theme.Counter;
  out.view = g::NewGridLayout({left, right}, {-42, -58}, {-1});
  out.view->Background = theme.Counter;
  return out;
}

// The new elements must not be the ones on show, since those are freed first. With a null `right`
// the call does nothing.
void ReplaceRightContent(const std::shared_ptr<g::GridLayout>& right, g::ElementPtr preview, g::ElementPtr action) {
  if (!right) return;
  auto& cells = right->Elements;
  if (cells.size() >= 3) {
    if (cells[0]) cells[0]->Free();
    if (cells[2]) cells[2]->Free();
  }
  // The row sizes stay {-1, 32, 72}, so the cells must keep the order preview, gap, action.
  cells = {std::move(preview), nullptr, std::move(action)};
  right->RequestLayoutUpdate();
}

}  // namespace varnod::gui::widgets::tool_selector

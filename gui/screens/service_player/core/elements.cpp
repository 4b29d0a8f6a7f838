#include "gui/screens/service_player/core/elements.h"

#include <algorithm>
#include <span>

#include "gui/glimra/button.h"
#include "gui/screens/service_player/core/widget_data.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/text/text.h"
#include "server/modules/fs_rw/models/models.h"

namespace varnod::gui::screens::service_player {

namespace g = glimra;

std::string toDisplayLabel(std::string_view label) {
  std::string trimmed = widgets::text::TrimSpace(label);
  if (trimmed == "<home>" || trimmed == "<house>") return "";
  return trimmed;
}

std::shared_ptr<g::Text> serviceText(std::string value, theme::Color color, const g::TextPreset& preset) {
  return widgets::text::NewText(std::move(value), preset, color, g::AlignLeft, g::AlignTop, g::TextFitWrap);
}

std::shared_ptr<g::Text> serviceLabel(std::string value, theme::Color color, const g::TextPreset& preset,
                                      g::HorizontalTextAlign alignment) {
  return widgets::text::NewText(std::move(value), preset, color, alignment, g::AlignTop, g::TextFitEllipsis);
}

std::shared_ptr<g::GImage> parseWidgetImage(const WidgetDataMap& data) {
  const std::string text = WidgetString(data, "image");
  if (text.empty()) return nullptr;
  auto bytes = modules::fs_rw::DecodeBase64(text);
  if (!bytes) return nullptr;
  const std::span<const std::uint8_t> encoded(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  return g::newImage(encoded, false, 0, false);
}

g::ElementPtr buildDescriptionSlot(const theme::Theme& theme, const std::string& description,
                                   const WidgetDataMap& data) {
  if (auto image = parseWidgetImage(data)) return image;
  return serviceText(description, theme.Back, widgets::text::List2());
}

g::ElementPtr BuildButtonsRow(const theme::Theme& theme, const std::vector<Button>& buttons,
                              std::function<void(const Button&)> on_press, bool first_as_option) {
  if (buttons.empty()) return g::NewSeparator({}, {});
  g::ElementList cells;
  std::vector<double> columns;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    if (i > 0) {
      cells.push_back(g::NewSeparator({}, {}));
      columns.push_back(32);
    }
    const Button record = buttons[i];
    auto click = [record, on_press](g::Button&) {
      if (on_press) on_press(record);
    };
    const std::string label = toDisplayLabel(record.label);
    auto button = first_as_option && i == 0 ? widgets::buttons::CreateOptionButton(label, theme, click)
                                            : widgets::buttons::CreatePrimaryButton(label, theme, click);
    if (record.disabled) button->SetDisabled(true);
    cells.push_back(button);
    columns.push_back(-1);
  }
  return g::NewGridLayout(std::move(cells), std::move(columns), {-1});
}

HorizontalProgressBar::HorizontalProgressBar(const theme::Theme& theme, double pct) {
  auto done = g::NewSimpleRect({}, {}, theme.Accent);
  auto rest = g::NewSimpleRect({}, {}, theme.Disabled);
  grid_ = g::NewGridLayout({done, rest}, {-1, -1}, {-1});
  grid_->SetSize({0, 4});  // width 0: the centring layout gives it its own width
  root_ = g::NewCenterLayout({grid_});
  SetProgress(pct);
}

void HorizontalProgressBar::SetProgress(double pct) {
  if (!grid_) return;
  const double p = ClampProgress(pct);
  grid_->Columns = {-std::max(p, 0.001), -std::max(100 - p, 0.001)};
  grid_->RequestLayoutUpdate();
}

std::unique_ptr<HorizontalProgressBar> NewHorizontalProgressBar(const theme::Theme& theme, double pct) {
  return std::make_unique<HorizontalProgressBar>(theme, pct);
}

g::ElementPtr FormButtonAt(const theme::Theme& theme, const std::vector<Button>& buttons, std::size_t i, bool option,
                           std::function<void()> tap) {
  if (i >= buttons.size()) return g::NewSeparator({}, {});
  const Button& b = buttons[i];
  auto click = [tap = std::move(tap)](g::Button&) {
    if (tap) tap();
  };
  auto button = option ? widgets::buttons::CreateOptionButton(toDisplayLabel(b.label), theme, click)
                       : widgets::buttons::CreatePrimaryButton(toDisplayLabel(b.label), theme, click);
  if (b.disabled) button->SetDisabled(true);
  return button;
}

std::function<void()> SendButton(const Callbacks& callbacks, const Snapshot& snapshot, std::size_t i) {
  if (i >= snapshot.Buttons.size()) return nullptr;
  return [press = callbacks.OnButtonPress, b = snapshot.Buttons[i]] {
    if (press) press(b);
  };
}

InformationPage BuildInformationPage(const theme::Theme& theme, const Snapshot& s, double pct, g::ElementPtr right,
                                     g::ElementPtr bottom_left, g::ElementPtr bottom_right, int description_rows) {
  auto bar = NewHorizontalProgressBar(theme, pct);
  const g::ElementList description =
      g::WithOccupyMultipleSlots(buildDescriptionSlot(theme, s.Description, s.WidgetData), description_rows);
  const g::ElementList divider =
      g::WithOccupyMultipleSlots(g::NewCenterLayout({g::NewSimpleRect({}, {1, 0}, theme.Basic)}), 3);
  const g::ElementList side = g::WithOccupyMultipleSlots(std::move(right), 3);
  auto content = g::NewGridLayout(
      {serviceText(s.Subtitle, theme.Counter, widgets::text::Keyboard()), divider[0], side[0],  //
       nullptr, divider[1], side[1],                                                            //
       description[0], divider[2], side[2],                                                     //
       description.size() > 1 ? description[1] : nullptr, nullptr, nullptr,                    //
       std::move(bottom_left), nullptr, std::move(bottom_right)},
      {-1, 36, -1}, {28, 16, -1, 35, 72});
  auto column = g::NewGridLayout(
      {serviceText(s.Title, theme.Basic, widgets::text::Header1Header2()), bar->Root(), content}, {-1}, {47, 36, -1});
  column->Background = theme.White;
  auto margin = g::NewMarginLayout({column}, {32, 24});
  margin->Background = theme.White;
  return {margin, std::move(bar)};
}

}  // namespace varnod::gui::screens::service_player

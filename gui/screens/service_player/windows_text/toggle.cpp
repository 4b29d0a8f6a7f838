/*
 * Builds a page's widget tree from a snapshot: the constructor and later rebuilds go through
 * build(), which parses the widget data into fields, lays them out with the two free functions and
 * leaves the result in root_. Clicks come back through press(), which looks the button up in
 * snapshot_ by its index at that moment. The click lambdas capture this, so the buttons must not
 * be clicked once the window is gone.
 */
#include "gui/screens/service_player/windows_text/toggle.h"

#include "gui/artwork/icons.h"
#include "gui/glimra/button.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/separator.h"
#include "gui/screens/service_player/core/elements.h"
#include "gui/screens/service_player/core/widget_data.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/text/text.h"

namespace varnod::gui::screens::service_player {

namespace g = glimra;
namespace text = widgets::text;
namespace buttons = widgets::buttons;

g::ElementPtr buildToggleFieldEntry(const theme::Theme& theme, const ToggleField& field) {
  auto name = serviceLabel(field.Title, theme.White, text::SubscrInputTextName(), g::AlignLeft);
  auto value = serviceLabel(field.Value, theme.White, text::List3(), g::AlignLeft);
  // The null cell is the 8 px gap between name and value, so an entry's rows add up to 14 + 8 + 32
  // = 54 px.
  auto grid = g::NewGridLayout({name, nullptr, value}, {-1}, {14, 8, 32});
  return g::NewMarginLayout({grid}, {0, 0, 16, 0});
}

g::ElementPtr buildToggleFieldsGrid(const theme::Theme& theme, const std::vector<ToggleField>& fields) {
  if (fields.empty()) return g::NewSeparator({}, {});
  const std::size_t columns = fields.size() == 1 ? 1 : 2;
  // Rounds up: 3 fields in 2 columns give (3 + 2 - 1) / 2 = 2 rows, and the resize below then adds
  // one null cell to fill the 4 places.
  const std::size_t rows = (fields.size() + columns - 1) / columns;
  g::ElementList cells;
  for (const auto& f : fields) cells.push_back(buildToggleFieldEntry(theme, f));
  cells.resize(columns * rows);  // a last odd cell stays empty
  return g::NewGridLayout(std::move(cells), std::vector<double>(columns, -1), std::vector<double>(rows, -1));
}

ServicePlayerToggle::ServicePlayerToggle(Snapshot snapshot, Callbacks callbacks)
    : RebuiltWindow(std::move(snapshot), std::move(callbacks)) {
  // The base constructor cannot dispatch to this class's build(), so the first tree is built here.
  build();
}

void ServicePlayerToggle::press(std::size_t i) {
  // The disabled flag is not looked at here; build() blocks a disabled action by removing its
  // handlers.
  if (i < snapshot_.Buttons.size() && callbacks_.OnButtonPress) callbacks_.OnButtonPress(snapshot_.Buttons[i]);
}

void ServicePlayerToggle::build() {
  const auto& s = snapshot_;
  // The back button sends button 0 even when the form marks it disabled: it is the
  // page's way out.
  g::ElementPtr back = g::NewSeparator({}, {});
  if (!s.Buttons.empty()) {
    back = buttons::CreatePrimaryIconButton(artwork::IconBytes(artwork::Icon::Back), 10, theme_,
                                            [this](g::Button&) { press(0); });
  }
  auto header = g::NewMarginLayout(
      {g::NewGridLayout({back, nullptr, serviceText(s.Title, theme_.White, text::Header3())}, {72, 24, -1}, {-1})},
      {16, 24, 26, 24});
  auto description = g::NewMarginLayout({serviceText(s.Description, theme_.White, text::List2())}, {0, 24, 24, 24});
  auto left = g::NewGridLayout({header, description}, {-1}, {116, -1});
  left->Background = theme_.Back;

  auto fields = ParseToggleFields(s.WidgetData);
  // One default entry gives a 1 x 1 grid, where an empty list would give only a separator.
  if (fields.empty()) fields.push_back({});  // the right side always shows its grid
  auto grid = buildToggleFieldsGrid(theme_, fields);

  g::ElementPtr content;
  if (s.Buttons.size() >= 2) {
    const Button& b = s.Buttons[1];
    auto action = buttons::CreatePrimaryButton(toDisplayLabel(b.label), theme_, [this](g::Button&) { press(1); });
    if (b.disabled) {
      // The press handlers go too, not just the click, so a touch triggers nothing on the button.
      action->OnClickEvent = nullptr;
      action->OnPressStart = nullptr;
      action->OnPressEnd = nullptr;
      action->UpdateColors(theme_.Disabled.R, theme_.Disabled.G, theme_.Disabled.B, theme_.Disabled.A);
    }
    content = g::NewGridLayout({grid, nullptr, action}, {-1}, {-1, 32, 72});
  } else {
    content = g::NewGridLayout({grid}, {-1}, {-1});
  }
  auto right = g::NewMarginLayout({content}, {32, 24, 20, 32});
  right->Background = theme_.Counter;

  auto root = g::NewGridLayout({left, right}, {-42, -58}, {-1});
  root->Background = theme_.Counter;
  root_ = root;
}

WindowPtr NewServicePlayerToggle(Snapshot snapshot, Callbacks callbacks) {
  return std::make_unique<ServicePlayerToggle>(std::move(snapshot), std::move(callbacks));
}

}  // namespace varnod::gui::screens::service_player

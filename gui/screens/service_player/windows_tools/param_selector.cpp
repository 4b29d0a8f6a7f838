/*
 * Turns a form snapshot into a page of value rows under a title and hint, and rebuilds that page
 * as a whole whenever build runs. Button 0 becomes the back arrow and the later ones form the
 * bottom bar; all of them report through pressButton by index. A tap on a row only asks the player
 * for an editor and leaves the shown value alone, so a changed value appears with the next
 * snapshot.
 */
#include "gui/screens/service_player/windows_tools/param_selector.h"

#include <charconv>
#include <type_traits>

#include "gui/artwork/icons.h"
#include "gui/glimra/button.h"
#include "gui/glimra/scroll.h"
#include "gui/glimra/separator.h"
#include "gui/screens/service_player/core/widget_data.h"
#include "gui/screens/service_player/core/elements.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/text/text.h"
#include "gui/widgets/windows/windows.h"

namespace varnod::gui::screens::service_player {

namespace g = glimra;
namespace buttons = widgets::buttons;

namespace {

std::string ShortestFixed(double v) {
  // The fixed form of a double needs at most 309 integer digits and the shortest
  // fraction that reads back is never longer than the one of the smallest subnormal.
  char buf[1100];
  // Without a precision argument to_chars writes the fewest digits that read back to the same
  // double, and the fixed format rules out an exponent: 2e6 gives "2000000". It writes no
  // terminator, so the returned pointer marks the end.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (res.ec != std::errc{}) return "";
  return std::string(buf, res.ptr);
}

}  // namespace

// The branches compare exact types, so a boolean is not taken for an integer and true never
// becomes "1". The last branch serves the empty alternative.
std::string formatParamValue(const ParamValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int32_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return ShortestFixed(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          return "";
        }
      },
      value);
}

ServicePlayerParamSelector::ServicePlayerParamSelector(Snapshot snapshot, Callbacks callbacks)
    : RebuiltWindow(std::move(snapshot), std::move(callbacks)) {
  // Has to be called here: while the base constructor runs, a virtual call would not yet reach
  // this class's build.
  build();
}

void ServicePlayerParamSelector::pressButton(std::size_t i) {
  // Handlers hold only an index, so it is checked against the buttons present at the time of the
  // tap.
  if (!callbacks_.OnButtonPress || i >= snapshot_.Buttons.size()) return;
  // A copy, because the callback may lead to a new snapshot and a reference into the old button
  // list would then dangle.
  const Button b = snapshot_.Buttons[i];
  if (b.id.empty() || b.disabled) return;
  callbacks_.OnButtonPress(b);
}

void ServicePlayerParamSelector::build() {
  // An empty element stands in for the arrow when the form has no buttons, so the header still
  // gets an element in that place.
  g::ElementPtr back = g::NewSeparator({}, {});
  if (!snapshot_.Buttons.empty()) {
    back = buttons::CreatePrimaryIconButton(artwork::IconBytes(artwork::Icon::Back), 10, theme_,
                                            [this](g::Button&) { pressButton(0); });
  }
  // A subtitle of spaces counts as empty. A used subtitle is shown trimmed, while the description
  // is taken as it is.
  std::string hint = widgets::text::TrimSpace(snapshot_.Subtitle);
  if (hint.empty()) hint = snapshot_.Description;
  root_ = widgets::windows::CreateWhiteWithAntiscroll(snapshot_.Title, hint, theme_, {back}, {buildContent()});
}

g::ElementPtr ServicePlayerParamSelector::buildContent() {
  g::ElementList rows;
  for (const ParamField& field : ParseParamFields(snapshot_.WidgetData)) {
    // The handler keeps its own copy of the field, since the loop variable is gone by the time of
    // a tap. The copy carries the original kind of value: 3.0 shows as "3" but is requested as a
    // double.
    rows.push_back(buttons::CreateDefaultInput(field.title, formatParamValue(field.value), field.unit, theme_,
                                               [this, field](g::Button&) {
                                                 if (callbacks_.OnRequestParamInput) {
                                                   callbacks_.OnRequestParamInput(ParamInputRequest{field});
                                                 }
                                               }));
  }
  auto scroll = std::make_shared<g::ScrollElement>();
  scroll->Spacing = 0;
  scroll->ScrollDeceleration = 2000;
  scroll->SetElements(std::move(rows));
  // A single button is already the back arrow, so there is nothing for a bar and the list takes
  // the full height.
  if (snapshot_.Buttons.size() < 2) return g::NewGridLayout({scroll}, {-1}, {-1});
  return g::NewGridLayout({scroll, buildBottomBar(), nullptr}, {-1}, {-1, 72, 24});
}

g::ElementPtr ServicePlayerParamSelector::buildBottomBar() {
  // Called with at least two buttons, so the row built below is not empty.
  const std::size_t n = snapshot_.Buttons.size();
  g::ElementList cells;
  std::vector<double> columns;
  for (std::size_t i = 1; i < n; ++i) {
    // Cells and columns must grow together. Four form buttons give three in the bar, with columns
    // -1, 16, -1, 16, -1.
    if (i > 1) {
      cells.push_back(nullptr);
      columns.push_back(16);
    }
    const Button& form = snapshot_.Buttons[i];
    auto b = buttons::CreatePrimaryButton(toDisplayLabel(form.label), theme_, [this, i](g::Button&) { pressButton(i); });
    if (form.disabled) {
      // Drawn as unavailable without the toolkit's disabled state: no press feedback
      // and no tap at all.
      b->OnClickEvent = nullptr;
      b->OnPressStart = nullptr;
      b->OnPressEnd = nullptr;
      b->Color_ = theme_.Disabled;
    }
    cells.push_back(b);
    columns.push_back(-1);
  }
  // A lone bar button gets wide margins so that it does not stretch across the page; two or more
  // share the width between 32 px margins.
  const double side = n == 2 ? 112 : 32;
  auto row = g::NewGridLayout(std::move(cells), std::move(columns), {-1});
  return g::NewGridLayout({nullptr, row, nullptr}, {side, -1, side}, {-1});
}

WindowPtr NewServicePlayerParamSelector(Snapshot snapshot, Callbacks callbacks) {
  return std::make_unique<ServicePlayerParamSelector>(std::move(snapshot), std::move(callbacks));
}

}  // namespace varnod::gui::screens::service_player

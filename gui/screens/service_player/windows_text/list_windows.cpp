/*
 * Builds three pages of the service player from a form's snapshot: a list with an optional side
 * panel, a notice card and a text input page. Each constructor runs its page's build(), which
 * turns the snapshot, callbacks and theme into an element tree and leaves it in root_. Taps on
 * form buttons go out through OnButtonPress. The text input page also asks for an editor through
 * OnRequestStringInput, once when constructed and again after each SetSnapshot.
 */
#include "gui/screens/service_player/windows_text/list_windows.h"

#include "gui/artwork/icons.h"
#include "gui/glimra/button.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/separator.h"
#include "gui/screens/service_player/core/elements.h"
#include "gui/screens/service_player/core/widget_data.h"
#include "gui/screens/service_player/windows_text/toggle.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/text/text.h"
#include "gui/widgets/windows/windows.h"

namespace varnod::gui::screens::service_player {

namespace g = glimra;
namespace text = widgets::text;
namespace buttons = widgets::buttons;

namespace {

// Stands in where a page has no button or panel to show, so the caller still gets an element and
// not null.
g::ElementPtr Empty() { return g::NewSeparator({}, {}); }

// The tap of a form button: its own record to OnButtonPress, when that is set.
buttons::Click Sends(const Callbacks& cb, const Button& b) {
  // The callback and the button are captured by copy. A reference to `b` would point into the
  // snapshot's button list and dangle once that list is replaced, while the tap can come much
  // later.
  return [press = cb.OnButtonPress, b](g::Button&) {
    if (press) press(b);
  };
}

enum class Style { kPrimary, kOption };

buttons::ButtonPtr FormButton(const theme::Theme& theme, const Callbacks& cb, const Button& b, Style style) {
  // Only the shown text goes through toDisplayLabel; the record sent on a tap keeps the label as
  // the form gave it.
  auto button = style == Style::kOption ? buttons::CreateOptionButton(toDisplayLabel(b.label), theme, Sends(cb, b))
                                        : buttons::CreatePrimaryButton(toDisplayLabel(b.label), theme, Sends(cb, b));
  if (b.disabled) button->SetDisabled(true);
  return button;
}

}  // namespace

// ---- list ---------------------------------------------------------------------------------

ServicePlayerList::ServicePlayerList(Snapshot snapshot, Callbacks callbacks)
    : RebuiltWindow(std::move(snapshot), std::move(callbacks)) {
  build();
}

// `meta` may be null. With a button but no toggle fields the panel is still built, around a grid
// made from an empty field list; only when both are missing does the page get the empty element.
g::ElementPtr ServicePlayerList::buildRightPanel(const Button* meta) {
  const auto fields = ParseToggleFields(snapshot_.WidgetData);
  if (fields.empty() && !meta) return Empty();
  auto grid = buildToggleFieldsGrid(theme_, fields);
  g::ElementPtr panel;
  if (meta) {
    auto button = FormButton(theme_, callbacks_, *meta, Style::kPrimary);
    // One column, so cells and row heights pair up in order: the grid, a gap of 32, the button at
    // 72.
    panel = g::NewGridLayout({grid, nullptr, button}, {-1}, {-1, 32, 72});
  } else {
    panel = g::NewGridLayout({grid}, {-1}, {-1});
  }
  return g::NewMarginLayout({panel}, {48, 24, 24, 40});
}

void ServicePlayerList::build() {
  const auto& s = snapshot_;
  const ListWidget widget = ParseListWidget(s.WidgetData);
  // Button 0 is the back arrow, never a row; the form's disabled flag does not lock the
  // page's way out.
  g::ElementList items;
  if (!s.Buttons.empty()) {
    items.push_back(buttons::CreatePrimaryIconButton(artwork::IconBytes(artwork::Icon::Back), 10, theme_,
                                                     Sends(callbacks_, s.Buttons[0])));
  } else {
    // Keeps the back arrow's place as the first item. A form without buttons has no rows either,
    // as the loop below starts at 1.
    items.push_back(Empty());
  }
  // Points into snapshot_.Buttons, so it holds only while that list is unchanged; it is used
  // within this call and not kept.
  const Button* meta = nullptr;
  for (std::size_t i = 1; i < s.Buttons.size(); ++i) {
    const Button& b = s.Buttons[i];
    // The check for an empty id matters: without it a button with an empty id would match a widget
    // that names no meta button, and vanish from the rows. If several buttons share the id, the
    // last one goes to the panel and the others are not shown.
    if (!widget.MetaButtonID.empty() && b.id == widget.MetaButtonID) {
      meta = &b;
      continue;
    }
    // Selection changes the row's colour only; a selected row can still be tapped and sends the
    // same record.
    const bool selected = widget.Selected.contains(b.id);
    auto row = buttons::CreateFlatListButtonColored(toDisplayLabel(b.label), selected ? theme_.Accent : theme_.White,
                                                    theme_, Sends(callbacks_, b));
    if (b.disabled) row->SetDisabled(true);
    items.push_back(row);
  }
  // The panel comes last because the meta button is known only after the loop has seen all the
  // buttons.
  root_ = widgets::windows::CreateListWindow(s.Title, items, buildRightPanel(meta), nullptr).window;
}

// ---- notice -------------------------------------------------------------------------------

ServicePlayerNotify::ServicePlayerNotify(Snapshot snapshot, Callbacks callbacks)
    : RebuiltWindow(std::move(snapshot), std::move(callbacks)) {
  build();
}

g::ElementPtr ServicePlayerNotify::createButtons() {
  const auto& list = snapshot_.Buttons;
  if (list.empty()) return Empty();
  if (list.size() == 1) {
    // A single button is the primary action and sits between two side columns of 176.
    return g::NewGridLayout({nullptr, FormButton(theme_, callbacks_, list[0], Style::kPrimary), nullptr},
                            {176, -1, 176}, {72});
  }
  // 30 px at both ends and between the buttons; the last one is the primary action.
  std::vector<double> columns = {30};
  g::ElementList cells = {nullptr};
  // Cells and columns must grow together, since the grid has a single row. Two buttons give the
  // columns 30, -1, 30, -1, 30 with the cells null, first, null, second, null; the first is an
  // option button, the second primary.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Style style = i + 1 == list.size() ? Style::kPrimary : Style::kOption;
    cells.push_back(FormButton(theme_, callbacks_, list[i], style));
    cells.push_back(nullptr);
    columns.push_back(-1);
    columns.push_back(30);
  }
  return g::NewGridLayout(std::move(cells), std::move(columns), {72});
}

void ServicePlayerNotify::build() {
  const auto& s = snapshot_;
  // Each text is followed by a null cell whose row height is the gap below it: 24 after the title,
  // 16 after the subtitle, 24 after the description.
  auto texts = g::NewGridLayout({serviceText(s.Title, theme_.Basic, text::Header1Header2()), nullptr,
                                 serviceText(s.Subtitle, theme_.Counter, text::Keyboard()), nullptr,
                                 serviceText(s.Description, theme_.Back, text::List2()), nullptr},
                                {-1}, {47, 24, 28, 16, -1, 24});
  auto card = g::NewGridLayout({g::NewMarginLayout({texts}, {40, 64, 0, 64}), createButtons(), nullptr}, {-1},
                               {-1, 72, 24});
  card->Background = theme_.White;
  // The top row stays empty: the player's background shows above the card.
  root_ = g::NewGridLayout({nullptr, card}, {-1}, {56, -1});
}

// ---- text input ---------------------------------------------------------------------------

ServicePlayerInputString::ServicePlayerInputString(Snapshot snapshot, Callbacks callbacks)
    : RebuiltWindow(std::move(snapshot), std::move(callbacks)) {
  build();
  requestInput();
}

// Only the first button is shown on this page; its id is also the one given with the editor
// request.
g::ElementPtr ServicePlayerInputString::createBottomButton() {
  if (snapshot_.Buttons.empty()) return Empty();
  return FormButton(theme_, callbacks_, snapshot_.Buttons[0], Style::kOption);
}

void ServicePlayerInputString::build() {
  const auto& s = snapshot_;
  auto value = serviceText(WidgetString(s.WidgetData, "value"), theme_.Dark, text::Header1Header2());
  auto field = g::NewGridLayout({g::NewMarginLayout({value}, {0, 16})}, {-1}, {-1});
  field->Background = theme_.Light;
  // Two columns, so the cells go in pairs and the right one of each pair stays empty as a 36 wide
  // margin. Ten cells fill the five rows, the fourth being a plain gap of 16. A new row needs both
  // a pair of cells and a height.
  auto content = g::NewGridLayout({serviceText(s.Subtitle, theme_.Counter, text::Keyboard()), nullptr,  //
                                   serviceText(s.Description, theme_.Back, text::List2()), nullptr,    //
                                   field, nullptr,                                                     //
                                   nullptr, nullptr,                                                   //
                                   createBottomButton(), nullptr},
                                  {-1, 36}, {28, -1, 72, 16, 72});
  auto page = g::NewGridLayout({serviceText(s.Title, theme_.Basic, text::Header1Header2()), content}, {-1}, {47, -1});
  page->Background = theme_.White;
  auto root = g::NewMarginLayout({page}, {32, 24});
  root->Background = theme_.White;
  root_ = root;
}

void ServicePlayerInputString::requestInput() {
  // Without the callback no editor is asked for, and the page just shows the value and its button.
  if (!callbacks_.OnRequestStringInput) return;
  const auto& s = snapshot_;
  // The title here is the widget data's own, not the form title shown on the page. A form without
  // buttons passes an empty button id.
  callbacks_.OnRequestStringInput(StringInputRequest{WidgetString(s.WidgetData, "title"),
                                                     WidgetString(s.WidgetData, "value"),
                                                     WidgetString(s.WidgetData, "prefix"),
                                                     s.Buttons.empty() ? std::string() : s.Buttons[0].id});
}

void ServicePlayerInputString::SetSnapshot(Snapshot snapshot) {
  // Must come before the request, which reads snapshot_: the other way round the editor would be
  // asked for with the previous form's value and button id.
  RebuiltWindow::SetSnapshot(std::move(snapshot));
  requestInput();
}

// ---- factory entries ----------------------------------------------------------------------

WindowPtr NewServicePlayerList(Snapshot snapshot, Callbacks callbacks) {
  return std::make_unique<ServicePlayerList>(std::move(snapshot), std::move(callbacks));
}

WindowPtr NewServicePlayerNotify(Snapshot snapshot, Callbacks callbacks) {
  return std::make_unique<ServicePlayerNotify>(std::move(snapshot), std::move(callbacks));
}

// The editor request goes out from the constructor, so OnRequestStringInput runs before the caller
// holds the window returned here.
WindowPtr NewServicePlayerInputString(Snapshot snapshot, Callbacks callbacks) {
  return std::make_unique<ServicePlayerInputString>(std::move(snapshot), std::move(callbacks));
}

}  // namespace varnod::gui::screens::service_player

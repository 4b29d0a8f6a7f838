/*
 * Arranges the caller's controls and content into full-page grids, where positive track sizes are
 * pixels and negative ones share the space left over. The two grey pages differ in their header
 * builder and meet in GreyFrame, while the white page and the list window nest grids of their own.
 * Both of those read their controls by position and accept missing ones.
 */
#include "gui/widgets/windows/windows.h"

#include "gui/widgets/headers/headers.h"
#include "gui/widgets/separators/separators.h"
#include "gui/widgets/text/text.h"

namespace varnod::gui::widgets::windows {
namespace {

namespace g = glimra;

std::shared_ptr<g::GridLayout> GreyFrame(g::ElementPtr header, g::ElementList content, theme::Color back) {
  auto body = g::NewMarginLayout(std::move(content), {0, 24});
  auto grid = g::NewGridLayout({std::move(header), body}, {-1}, {116, -1});
  grid->Background = back;
  return grid;
}

}  // namespace

g::ElementPtr CreateBgGreyWithHeader1(const std::string& title, const std::string& hint, theme::Theme th,
                                      g::ElementList header_elements, g::ElementList content) {
  return GreyFrame(headers::CreateHeader1(title, hint, th, std::move(header_elements)), std::move(content), th.Back);
}

std::shared_ptr<g::GridLayout> CreateBgGreyWithHeader3(const std::string& title, const std::string& hint,
                                                       theme::Theme th, g::ElementList header_elements,
                                                       g::ElementList content) {
  return GreyFrame(headers::CreateHeader3(title, hint, th, std::move(header_elements)), std::move(content), th.Back);
}

std::shared_ptr<g::GridLayout> CreateWhiteWithAntiscroll(const std::string& title, const std::string& hint,
                                                         theme::Theme th, g::ElementList buttons,
                                                         g::ElementList content) {
  while (buttons.size() < 2) buttons.push_back(nullptr);
  // Cells fill row by row, so index 4 is the middle of the 3 x 3 grid, and the 24 px column and 16
  // px row before it set the button's offset. `buttons` has been padded to two entries by now, so
  // reading 0 and 1 stays in range.
  auto block = g::NewGridLayout({nullptr, nullptr, nullptr, nullptr, buttons[0], nullptr, nullptr, nullptr, nullptr},
                                {24, 72, 32}, {16, 72, -1});
  auto strip = g::NewGridLayout({block}, {128, -1}, {-1});
  auto header = g::WithID(headers::CreateAntoscroll3(title, hint, buttons[1], th), "antiscroll_3");
  auto body = g::NewMarginLayout(std::move(content), {0, 0, 0, 0});
  auto panel = g::NewGridLayout({header, body}, {-1}, {116, -1});
  panel->Background = th.White;
  auto window = g::NewGridLayout({strip, panel}, {116, -1}, {-1});
  // The strip sets no background of its own, so this colour is what shows around the back button.
  window->Background = th.Back;
  return window;
}

// With a replacement, only the first item is used and the rest are not shown.
ListWindow CreateListWindow(const std::string& title, const g::ElementList& items, g::ElementPtr right,
                            g::ElementPtr list_replacement) {
  const theme::Theme th = theme::CreateGTheme();
  auto title_text = text::NewText(title, text::Header3(), th.White, g::AlignLeft, g::AlignMiddle, g::TextFitWrap);
  g::ElementPtr leading = !items.empty() && items[0] ? items[0] : separators::NewSpacer();
  const g::ElementList slots = g::WithOccupyMultipleSlots(title_text, 3);
  auto header = g::NewGridLayout(
      {nullptr, nullptr, slots[0], leading, nullptr, slots[1], nullptr, nullptr, slots[2]}, {72, 24, -1}, {8, 72, 8});
  auto header_margin = g::NewMarginLayout({header}, {8, 22, 26, 24});
  g::ElementPtr list = list_replacement;
  if (!list) {
    // Makes a new rectangle per call, so that every line is an element with its own place in the
    // list.
    auto divider = [&th] { return g::NewSimpleRect({}, {0, 1}, th.White); };
    g::ElementList rows = {divider()};
    for (std::size_t i = 1; i < items.size(); ++i) {
      // Skipping a null item skips its line too, so two lines never meet. With n items shown the
      // list has 2n + 1 entries: three items give seven.
      if (!items[i]) continue;
      rows.push_back(items[i]);
      rows.push_back(divider());
    }
    auto scroll = std::make_shared<g::ScrollElement>();
    scroll->ScrollDeceleration = 2000;
    scroll->SetElements(std::move(rows));
    list = scroll;
  }
  auto left = g::NewGridLayout({header_margin, list}, {-1}, {104, -1});
  left->Background = th.Back;
  // A null `right` becomes a spacer, so the pane's one cell is filled either way.
  auto right_pane = g::NewGridLayout({right ? std::move(right) : separators::NewSpacer()}, {-1}, {-1});
  right_pane->Background = th.Counter;
  auto window = g::NewGridLayout({left, right_pane}, {-42, -58}, {-1});
  window->Background = th.Counter;
  return ListWindow{window, list, right_pane};
}

}  // namespace varnod::gui::widgets::windows

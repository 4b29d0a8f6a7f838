/*
 * Builds the header rows as nested grids inside a margin. For the two window headers, Normalise
 * first reduces the caller's list to a leading and a trailing control, which then stand on either
 * side of the title. The texts carry ids, because callers get only the outer layout back and look
 * the texts up inside it. The panel header takes its trailing element directly and leaves the
 * title row to createTitleWithButton.
 */
#include "gui/widgets/headers/headers.h"

#include "gui/widgets/separators/separators.h"
#include "gui/widgets/text/text.h"

namespace varnod::gui::widgets::headers {
namespace {

namespace g = glimra;
using separators::NewSpacer;

// Leading and trailing control, and the trailing column's width.
struct Controls {
  g::ElementPtr leading, trailing;
  double trailingWidth = 168;
};

// Spacers stand in for controls that are not given, so the grid cells are filled either way. The
// trailing column shrinks to 0.001 only for exactly one element; an empty list keeps the full 168,
// and a third element is dropped.
Controls Normalise(const g::ElementList& elements) {
  if (elements.empty()) return {NewSpacer(), NewSpacer(), 168};
  if (elements.size() == 1) return {elements[0], NewSpacer(), 0.001};
  return {elements[0], elements[1], 168};
}

std::shared_ptr<g::Text> Title(const std::string& title, const g::TextPreset& preset, theme::Color color) {
  auto t = text::NewText(title, preset, color, g::AlignLeft, g::AlignMiddle, g::TextFitEllipsis);
  // Overrides the ellipsis passed just above, so a long title is not cut.
  t->SetFitMode(g::TextFitMarquee);
  return t;
}

}  // namespace

g::ElementPtr CreateHeader1(const std::string& title, const std::string& hint, theme::Theme th,
                            g::ElementList header_elements) {
  const Controls c = Normalise(header_elements);
  auto title_text = g::WithID(Title(title, text::Header1Header2(), th.White), "title");
  auto hint_text = g::WithID(text::NewText(hint, text::SubscrInputTextName(), th.Light, g::AlignLeft, g::AlignMiddle,
                                           g::TextFitEllipsis),
                             "hint");
  auto block = g::NewGridLayout({nullptr, title_text, hint_text}, {-1}, {-1, 47, -1});
  auto trailing = g::NewMarginLayout({c.trailing}, {15, 0});
  auto row = g::NewGridLayout({c.leading, NewSpacer(), block, trailing}, {72, 24, -1, c.trailingWidth}, {-1});
  return g::NewMarginLayout({row}, {16, 24, 28, 24});
}

std::shared_ptr<g::MarginLayout> CreateHeader3(const std::string& title, const std::string&, theme::Theme th,
                                               g::ElementList header_elements) {
  const Controls c = Normalise(header_elements);
  auto title_text = g::WithID(Title(title, text::Header3(), th.White), "title");
  auto trailing = g::NewMarginLayout({c.trailing}, {12, 0});
  auto row = g::NewGridLayout({c.leading, NewSpacer(), title_text, trailing}, {72, 24, -1, c.trailingWidth}, {-1});
  return g::NewMarginLayout({row}, {16, 24, 28, 24});
}

std::shared_ptr<g::GridLayout> createTitleWithButton(g::ElementPtr title, g::ElementPtr trailing) {
  if (title) title = g::WithID(title, "title");
  // Without a trailing element the grid has a single column, so the title is not left beside an
  // empty 168 px.
  if (trailing) return g::NewGridLayout({title, trailing}, {-1, 168}, {-1});
  return g::NewGridLayout({title}, {-1}, {-1});
}

g::ElementPtr CreateAntoscroll3(const std::string& title, const std::string& hint, g::ElementPtr trailing,
                                theme::Theme th) {
  auto title_text = Title(title, text::Header1Header2(), th.Dark);
  auto hint_text = g::WithID(
      text::NewText(hint, text::SubscrInputTextName(), th.Back, g::AlignLeft, g::AlignMiddle, g::TextFitEllipsis),
      "hint");
  // title_text gets its id inside createTitleWithButton, which is why it is not labelled above
  // like the hint.
  auto rows = g::NewGridLayout({createTitleWithButton(title_text, std::move(trailing)), nullptr, hint_text}, {-1},
                               {47, 4, 16});
  return g::NewGridLayout({g::NewMarginLayout({rows}, {32, 24, 18, 40})}, {-1}, {-1});
}

}  // namespace varnod::gui::widgets::headers

/*
 * Holds the text styles as objects built once on first use, and makes text elements that point to
 * them. A style's weight picks its font bytes, NewText stores the style's address in the element,
 * and the key-value row puts two such elements into a grid. Because elements keep only that
 * address, a style has to outlive them, which the static presets do. TintTexts works on finished
 * trees and changes colours only.
 */
#include "gui/widgets/text/text.h"

#include "gui/glimra/fonts/fonts.h"

namespace varnod::gui::widgets::text {
namespace {

namespace fonts = glimra::fonts;

// Any weight without a case of its own falls back to Regular: 400 relies on this, and 700 would
// silently get Regular too.
std::span<const std::uint8_t> FontOfWeight(int weight) {
  switch (weight) {
    case 300: return fonts::RobotoLight();
    case 500: return fonts::RobotoMedium();
    case 900: return fonts::RobotoBlack();
    default: return fonts::RobotoRegular();
  }
}

// Letter spacing is a single-precision constant of the design, widened to double.
TextPreset Make(const char* name, const char* token, int weight, int size, double line_height, float spacing,
                bool custom_line_height, bool underline) {
  TextPreset p;
  p.Name = name;
  p.Token = token;
  p.FontFamily = "Roboto";
  p.FontWeight = weight;
  p.Font = FontOfWeight(weight);
  p.SizePx = size;
  p.LineHeightPx = line_height;
  // Widening keeps the single-precision error: 0.6f becomes 0.6000000238418579, which differs from
  // the double 0.6.
  p.LetterSpacingPct = static_cast<double>(spacing);
  p.HasCustomLineHeight = custom_line_height;
  p.Underline = underline;
  return p;
}

}  // namespace

// Each use defines a function with its own static preset, built on the first call and returned by
// reference ever after, so its address can serve as the style's identity.
#define PRESET(fn, ...)                           \
  const TextPreset& fn() {                        \
    static const TextPreset preset = Make(__VA_ARGS__); \
    return preset;                                \
  }

// The arguments after the function name are those of Make: name, token, weight, size, line height,
// spacing, custom line height, underline. A line height counts only with its flag set, so the 16
// of Log String is stored but has no effect.
PRESET(Header1Header2, "Header 1 & Header 2", "header-1-header-2", 300, 40, 0, 0.6f, false, false)
PRESET(Header3, "Header 3", "header-3", 300, 23, 28.5, 0.0f, true, false)
PRESET(List1, "List 1", "list-1", 400, 31, 0, 0.0f, false, false)
PRESET(List2, "List 2", "list-2", 400, 19, 0, 0.0f, false, false)
PRESET(List3, "List 3", "list-3", 500, 17, 0, 0.0f, false, false)
PRESET(ButtonText, "Button", "button", 400, 24, 0, 0.0f, false, false)
PRESET(InputValue, "Input Value", "input-value", 400, 32, 0, 0.0f, false, false)
PRESET(InputName, "Input Name", "input-name", 400, 20, 0, 0.0f, false, false)
PRESET(SubscrInputTextName, "Subscr. & Input Text Name", "subscr-input-text-name", 400, 14, 0, -0.2f, false, false)
PRESET(InputTextValue, "Input Text Value", "input-text-value", 400, 24, 29, 1.02f, true, false)
PRESET(Keyboard, "Keyboard", "keyboard", 500, 24, 0, 0.0f, false, false)
PRESET(KeyboardValue, "Keyboard Value", "keyboard-value", 500, 41, 0, 0.0f, false, false)
PRESET(LogString, "Log String", "log-string", 500, 16, 16, -0.2f, false, false)
PRESET(List3Underlined, "List 3 (underlined)", "list-3-underlined", 500, 17, 0, 0.0f, false, true)
PRESET(IconText, "IconText", "icontext", 900, 26, 0, 0.0f, false, false)
PRESET(SmallCell, "Small Cell", "small-cell", 500, 9, 0, -0.2f, false, false)
PRESET(Header4Label, "Header 4 (LABEL)", "header-4-label", 500, 90, 0, 0.0f, false, false)

#undef PRESET

const std::vector<const TextPreset*>& AllPresets() {
  // The macro registers nothing, so a new preset must be added here by hand, at the place its
  // declaration has in the header. The first call also builds those presets not yet used.
  static const std::vector<const TextPreset*> all = {
      &Header1Header2(), &Header3(),     &List1(),         &List2(),         &List3(),
      &ButtonText(),     &InputValue(),  &InputName(),     &SubscrInputTextName(),
      &InputTextValue(), &Keyboard(),    &KeyboardValue(), &LogString(),     &List3Underlined(),
      &IconText(),       &SmallCell(),   &Header4Label()};
  return all;
}

std::span<const std::uint8_t> RobotoBlackFont() { return fonts::RobotoBlack(); }

std::shared_ptr<glimra::Text> NewText(std::string value, const TextPreset& preset, theme::Color color,
                                      glimra::HorizontalTextAlign horizontal, glimra::VerticalTextAlign vertical,
                                      glimra::TextFitMode fit) {
  auto t = std::make_shared<glimra::Text>();
  t->Value = std::move(value);
  // Only the address is kept, so a preset passed as a temporary would leave the element with a
  // dangling pointer.
  t->Preset = &preset;
  t->Color_ = color;
  t->Horizontal = horizontal;
  t->Vertical = vertical;
  t->SetFitMode(fit);
  return t;
}

// Walks the tree depth first and passes over null elements, such as the gap in a key-value grid. A
// text's own children are visited as well.
void TintTexts(const glimra::ElementPtr& root, theme::Color color) {
  if (!root) return;
  if (auto t = std::dynamic_pointer_cast<glimra::Text>(root)) t->SetColor(color);
  for (const auto& child : root->GetChildren()) TintTexts(child, color);
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  // Covers both an empty string and one of nothing but white space; past this point a last
  // character to keep surely exists. For "  ab " the first is at 2 and the last at 3, so 3 - 2 + 1
  // = 2 characters are kept.
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

std::shared_ptr<glimra::MarginLayout> CreateKeyValueRepresentation(const std::string& name, const std::string& value,
                                                                   theme::Theme theme) {
  auto value_text = NewText(value, InputTextValue(), theme.Dark, glimra::AlignLeft, glimra::AlignMiddle,
                            glimra::TextFitEllipsis);
  // Replaces the ellipsis given above, so the value scrolls while the caption is cut.
  value_text->SetFitMode(glimra::TextFitMarquee);
  auto caption = NewText(name, SubscrInputTextName(), theme.Back, glimra::AlignLeft, glimra::AlignMiddle,
                         glimra::TextFitEllipsis);
  // The null element fills the 4 px row, which makes it the gap between caption and value. The
  // rows add up to 52 px, or 76 px with the margins.
  auto grid = glimra::NewGridLayout({caption, nullptr, value_text}, {-1}, {16, 4, 32});
  return glimra::NewMarginLayout({grid}, {12, 40});
}

}  // namespace varnod::gui::widgets::text

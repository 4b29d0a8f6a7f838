// The typography of the touchscreen: the seventeen text styles every widget and screen
// hands to its text elements, the four built-in Roboto fonts they draw with, and the
// key-value row (a small caption above a value).
//
// The presets live as long as the program; text elements keep pointers to them, and the
// text element's caches rely on every preset pointing at the same font bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gui/glimra/layout.h"
#include "gui/glimra/text.h"
#include "gui/theme/theme.h"

namespace varnod::gui::widgets::text {

using glimra::TextPreset;

const TextPreset& Header1Header2();   // "Header 1 & Header 2", Light 40
const TextPreset& Header3();          // "Header 3", Light 23, line height 28.5
const TextPreset& List1();            // "List 1", Regular 31
const TextPreset& List2();            // "List 2", Regular 19
const TextPreset& List3();            // "List 3", Medium 17
const TextPreset& ButtonText();       // "Button", Regular 24
const TextPreset& InputValue();       // "Input Value", Regular 32
const TextPreset& InputName();        // "Input Name", Regular 20
const TextPreset& SubscrInputTextName();  // "Subscr. & Input Text Name", Regular 14
const TextPreset& InputTextValue();   // "Input Text Value", Regular 24, line height 29
const TextPreset& Keyboard();         // "Keyboard", Medium 24
const TextPreset& KeyboardValue();    // "Keyboard Value", Medium 41
const TextPreset& LogString();        // "Log String", Medium 16 (its stored line height unused)
const TextPreset& List3Underlined();  // "List 3 (underlined)", Medium 17, underlined
const TextPreset& IconText();         // "IconText", Black 26
const TextPreset& SmallCell();        // "Small Cell", Medium 9
const TextPreset& Header4Label();     // "Header 4 (LABEL)", Medium 90

// All seventeen, in the order above.
const std::vector<const TextPreset*>& AllPresets();

// The Roboto Black bytes, for styles of other packages.
std::span<const std::uint8_t> RobotoBlackFont();

// A text element in one style: value, preset, colour, alignments and fit mode (set
// through SetFitMode, so a marquee starts its schedule now).
std::shared_ptr<glimra::Text> NewText(std::string value, const TextPreset& preset, theme::Color color,
                                      glimra::HorizontalTextAlign horizontal, glimra::VerticalTextAlign vertical,
                                      glimra::TextFitMode fit);

// Recolours every text element in the tree below `root` (and `root` itself), as a row
// shown unavailable greys its whole label.
void TintTexts(const glimra::ElementPtr& root, theme::Color color);

// `s` without the white space (blanks, tabs, line breaks) at either end.
std::string TrimSpace(std::string_view s);

// A caption (14 px, `Back`) over a value (24 px, `Dark`, scrolling sideways when too
// long) in a 16 / 4 / 32 px grid, with 12 px above and below and 40 px at the sides.
std::shared_ptr<glimra::MarginLayout> CreateKeyValueRepresentation(const std::string& name, const std::string& value,
                                                                   theme::Theme theme);

}  // namespace varnod::gui::widgets::text

// The four built-in Roboto fonts. The bytes are never copied: every text style refers to
// these arrays, and the text element's caches rely on their identity and length staying
// the same for the life of the process.
#pragma once

#include <cstdint>
#include <span>

namespace varnod::gui::glimra::fonts {

std::span<const std::uint8_t> RobotoRegular();  // weight 400
std::span<const std::uint8_t> RobotoLight();    // weight 300
std::span<const std::uint8_t> RobotoMedium();   // weight 500
std::span<const std::uint8_t> RobotoBlack();    // weight 900

}  // namespace varnod::gui::glimra::fonts

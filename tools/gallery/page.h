// The gallery's page: buttons, text styles, images, a marquee, a pull-down panel and a
// 2,000-row scroll list at 800 × 480, every click reported through `onClick`.
#pragma once

#include <functional>
#include <string>

#include "gui/glimra/element.h"
#include "gui/theme/theme.h"

namespace varnod::tools::gallery {

using ClickLog = std::function<void(const std::string& name)>;

struct Page {
  gui::glimra::ElementList roots;
};

inline constexpr int kListRows = 2000;

// Where things are, for the end-to-end tests and a reviewer driving the page by hand.
namespace layout {
inline constexpr int kPrimaryX = 20, kPrimaryY = 110, kButtonW = 185, kButtonH = 60;
inline constexpr int kListX = 440, kListY = 70, kListW = 340, kListH = 390;
inline constexpr int kRowH = 48, kRowSpacing = 4;
}  // namespace layout

Page BuildPage(const gui::theme::Theme& theme, ClickLog onClick);

}  // namespace varnod::tools::gallery

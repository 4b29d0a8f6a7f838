// The standard buttons of the touchscreen: the primary action and its forms, the option
// button of dialogs, list and settings rows, the keys of the keypads and keyboards, the
// dashboard tiles and the print-time badge. Each constructor returns a ready button whose
// colours come from the theme and whose label uses a text preset; what a button does
// after it is built lives in the delegates installed here. Render thread only.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "gui/glimra/button.h"
#include "gui/glimra/image.h"
#include "gui/theme/theme.h"

namespace varnod::gui::widgets::buttons {

using ButtonPtr = std::shared_ptr<glimra::Button>;
using Click = glimra::OnClickEventDelegate;
using ImageBytes = std::span<const std::uint8_t>;  // empty: no image
using theme::Color;
using theme::Theme;

// A fill that is `pressed` while a press lasts and `normal` otherwise. Press delegates
// the button already has run after the recolouring. Nothing for an absent button.
void AttachPressFill(const ButtonPtr& button, Color normal, Color pressed);

ButtonPtr CreatePrimaryButton(const std::string& label, Theme theme, Click click);
ButtonPtr CreatePrimaryDisabled(const std::string& label, Theme theme, Click click);
// The icon sits in an element with the id "icon", so screens can find and replace it.
ButtonPtr CreatePrimaryIconButton(ImageBytes icon, double inner_margin, Theme theme, Click click);
ButtonPtr CreatePrimaryElementButton(glimra::ElementPtr inner, Theme theme, Click click);
ButtonPtr CreateDarkDefaultSmallButton(const std::string& label, Theme theme, Click click);
ButtonPtr CreateKeyboardButton(const std::string& label, Theme theme, Click click);
ButtonPtr CreateStringKeyboardButton(const std::string& label, Theme theme, Click click);
ButtonPtr CreateKeyboardSpecialButton(const std::string& label, Theme theme, Click click);
ButtonPtr CreateStringSpecialButton(const std::string& label, Theme theme, Click click);
ButtonPtr CreateKeyboardEraserButton(ImageBytes icon, Theme theme, Click click);
ButtonPtr CreateStringKeyboardEraserButton(ImageBytes icon, Theme theme, Click click);
ButtonPtr CreateOptionButton(const std::string& label, Theme theme, Click click);
// A list row with an optional icon and a chevron, 72 px high.
ButtonPtr CreateSelectorButton(const std::string& label, ImageBytes icon, Theme theme, Click click, bool wide_gap);
// A settings row: name, value and a trailing element: "btn" and "choice" give their
// icons, any other text (a unit, or nothing) is shown as it is.
ButtonPtr CreateDefaultInput(const std::string& name, const std::string& value, const std::string& trailing,
                             Theme theme, Click click);
ButtonPtr CreateFlatListButtonColored(const std::string& label, Color label_color, Theme theme, Click click);
ButtonPtr CreateFlatListButton(const std::string& label, Theme theme, Click click);
// The print-time badge: no click action and no press feedback.
ButtonPtr CreateTimeCalculationButton(const std::string& label, Theme theme);
ButtonPtr CreateDashboardBig(const std::string& label, ImageBytes icon, Theme theme, Click click);
ButtonPtr CreateDashboardLong(const std::string& label, Theme theme, Click click);
ButtonPtr CreateDashboardLongColored(const std::string& label, Color label_color, Theme theme, Click click);

// The common body of the primary constructors.
ButtonPtr createPrimaryButtonWithInner(glimra::ElementPtr inner, Theme theme, Click click);

// An image from encoded bytes that follows the theme's hue (no constant texture cache);
// none when the bytes do not decode.
std::shared_ptr<glimra::GImage> ThemedImage(ImageBytes bytes);

}  // namespace varnod::gui::widgets::buttons

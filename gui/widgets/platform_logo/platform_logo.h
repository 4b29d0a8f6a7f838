// The printers' name labels and logos by printer type (the hardware model's type code),
// with a fallback icon for types without a picture of their own. The images follow the
// theme's hue and share the constant texture cache.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "gui/glimra/image.h"

namespace varnod::gui::widgets::platform_logo {

using PrinterType = std::uint32_t;

std::shared_ptr<glimra::GImage> CreatePritnerLabel(PrinterType type);
std::shared_ptr<glimra::GImage> CreatePlatformLogo(PrinterType type);
std::shared_ptr<glimra::GImage> CreateUnknownPlatformLogo();
// The encoded logo of the type (the fallback icon's bytes without one), for ReplaceImage.
std::span<const std::uint8_t> PlatformLogoImage(PrinterType type);
std::span<const std::uint8_t> PrinterLabelImage(PrinterType type);

// The label and logo made last.
const std::shared_ptr<glimra::GImage>& CurrentLabel();
const std::shared_ptr<glimra::GImage>& CurrentLogo();

}  // namespace varnod::gui::widgets::platform_logo

/*
 * Two tables turn a printer type into an icon, one for labels and one for logos, and Lookup
 * answers with the unknown-printer icon for types they lack. The Create functions make an image
 * from the icon and also keep it in a static slot, which CurrentLabel and CurrentLogo read.
 * PlatformLogoImage and PrinterLabelImage hand out the bytes alone and leave the slots as they
 * are.
 */
#include "gui/widgets/platform_logo/platform_logo.h"

#include <map>

#include "gui/artwork/icons.h"
#include "gui/theme/theme.h"

namespace varnod::gui::widgets::platform_logo {
namespace {

using artwork::Icon;

const std::map<PrinterType, Icon>& Labels() {
  static const std::map<PrinterType, Icon> m = {{11, Icon::Label11}, {12, Icon::Label12}, {13, Icon::Label13},
                                                {14, Icon::Label14}, {15, Icon::Label15}, {16, Icon::Label14}};
  return m;
}

const std::map<PrinterType, Icon>& Logos() {
  static const std::map<PrinterType, Icon> m = {{11, Icon::LogoCompact}, {12, Icon::LogoPro}, {13, Icon::LogoLarge},
                                                {14, Icon::LogoPro},     {15, Icon::LogoCompact}, {16, Icon::LogoPro}};
  return m;
}

Icon Lookup(const std::map<PrinterType, Icon>& table, PrinterType type) {
  auto it = table.find(type);
  return it == table.end() ? Icon::UnknownPrinter : it->second;
}

std::shared_ptr<glimra::GImage> Make(Icon icon) {
  return glimra::newImage(artwork::IconBytes(icon), true, theme::HueShift(), true);
}

// Render thread only, like the images themselves.
std::shared_ptr<glimra::GImage>& LastLabel() {
  static std::shared_ptr<glimra::GImage> image;
  return image;
}
std::shared_ptr<glimra::GImage>& LastLogo() {
  static std::shared_ptr<glimra::GImage> image;
  return image;
}

}  // namespace

// The new image replaces the one in the slot and is returned as well, so the caller and the slot
// share its ownership.
std::shared_ptr<glimra::GImage> CreatePritnerLabel(PrinterType type) {
  return LastLabel() = Make(Lookup(Labels(), type));
}

std::shared_ptr<glimra::GImage> CreatePlatformLogo(PrinterType type) { return LastLogo() = Make(Lookup(Logos(), type)); }

std::shared_ptr<glimra::GImage> CreateUnknownPlatformLogo() { return LastLogo() = Make(Icon::UnknownPrinter); }

std::span<const std::uint8_t> PlatformLogoImage(PrinterType type) { return artwork::IconBytes(Lookup(Logos(), type)); }

std::span<const std::uint8_t> PrinterLabelImage(PrinterType type) {
  return artwork::IconBytes(Lookup(Labels(), type));
}

// Null until the first label is made. The reference is to the slot itself, so it shows a later
// label too; copy the pointer to hold on to one image.
const std::shared_ptr<glimra::GImage>& CurrentLabel() { return LastLabel(); }
const std::shared_ptr<glimra::GImage>& CurrentLogo() { return LastLogo(); }

}  // namespace varnod::gui::widgets::platform_logo

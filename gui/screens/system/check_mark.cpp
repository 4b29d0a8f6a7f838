/*
 * Paints a white tick from two line segments, keeps it as PNG bytes for the life of the process,
 * and builds the check boxes that show it. The cached bytes are a master that is copied and tinted
 * for each mark. A box that is off, or whose mark could not be made, has no content element.
 */
#include "gui/screens/system/check_mark.h"

#include <algorithm>
#include <cmath>

#include "gui/glimra/image.h"
#include "gui/glimra/layout.h"
#include "gui/image_utils/image.h"
#include "gui/image_utils/image_utils.h"
#include "gui/log/log.h"

namespace varnod::gui::screens {

namespace g = glimra;

namespace {

constexpr int kMarkSize = 30;

// Distance from (px, py) to the segment a-b.
double SegmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  // Projects the point onto the line and clamps to 0..1, so that a point beyond an end is measured
  // to that end. The ends must differ, or this divides by zero.
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

std::vector<std::uint8_t> PaintCheckMark() {
  image_utils::NRGBA img(kMarkSize, kMarkSize);
  constexpr double kHalfStroke = 2.6;
  for (int y = 0; y < kMarkSize; ++y) {
    for (int x = 0; x < kMarkSize; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      // The nearer segment counts: up to 2.1 px away a pixel is opaque, from 3.1 px on
      // transparent, and at 2.6 px about half covered.
      const double d = std::min(SegmentDistance(px, py, 4, 16, 12, 24), SegmentDistance(px, py, 12, 24, 26, 7));
      // One pixel of soft edge.
      const double cover = std::clamp(kHalfStroke + 0.5 - d, 0.0, 1.0);
      std::uint8_t* p = img.At(x, y);
      p[0] = p[1] = p[2] = 255;
      p[3] = static_cast<std::uint8_t>(std::lround(cover * 255));
    }
  }
  auto png = image_utils::EncodePNG(img);
  // The empty result is cached as well, so a failed encoding is not tried again.
  if (!png) {
    log::Line("check mark: " + png.error().Message());
    return {};
  }
  return std::move(*png);
}

}  // namespace

const std::vector<std::uint8_t>& CheckMarkPNG() {
  static const std::vector<std::uint8_t> png = PaintCheckMark();
  return png;
}

g::ElementPtr CreateCheckMark(bool on, const theme::Theme& theme) {
  if (!on || CheckMarkPNG().empty()) return nullptr;
  // Tinting works in place, so it gets a copy and the master stays white.
  image_utils::Bytes bytes = CheckMarkPNG();
  image_utils::MultiplyByColor(&bytes, theme.Darkness);
  auto image = g::newImage(bytes, false, theme::HueShift(), true);
  if (!image) return nullptr;
  return g::NewMarginLayout({image}, {8});
}

std::shared_ptr<g::Button> CreateCheckBox(bool on, const theme::Theme& theme, g::OnClickEventDelegate tap) {
  auto box = std::make_shared<g::Button>();
  box->Color_ = theme.White;
  box->CornerRadius = 6;
  box->Border = g::ButtonBorder{3, theme.Darkness};
  box->Element_ = CreateCheckMark(on, theme);
  box->OnClickEvent = std::move(tap);
  return box;
}

void SetChecked(g::Button& box, bool on, const theme::Theme& theme) {
  if (box.Element_) box.Element_->Free();
  box.Element_ = CreateCheckMark(on, theme);
  // The new content takes the box's place at once.
  box.SetPosition(box.GetPosition());
  box.SetSize(box.GetSize());
}

}  // namespace varnod::gui::screens

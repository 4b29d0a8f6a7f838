/*
 * Draws progress in three ways. The capsule bar paints itself row by row on each redraw; the task
 * bar paints nothing and only shifts the shares of two grid rows; the circular bar keeps a
 * finished image and redraws that. For the circle the work is split: sample angles are cached per
 * size and rim width, and a change of progress or colour only recolours them. Inputs are brought
 * into range on entry, so the drawing code can rely on them. Setters ask for a redraw or a new
 * layout themselves.
 */
#include "gui/widgets/progress_bar/progress_bar.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace varnod::gui::widgets::progressbar {

namespace g = glimra;

namespace {

// An opacity that was never set counts as fully opaque.
double OwnOpacity(const std::optional<double>& o) { return o ? *o : 1.0; }

// Not a number counts as 1; kept within 0..1.
double NormalOpacity(double o) { return std::isnan(o) ? 1.0 : std::clamp(o, 0.0, 1.0); }

std::shared_ptr<g::Button> Pill(theme::Color c, g::ElementPtr inner) {
  auto b = std::make_shared<g::Button>();
  b->Color_ = c;
  b->CornerRadius = 999;
  b->Element_ = std::move(inner);
  return b;
}

}  // namespace

// ---- Capsule bar ----

std::shared_ptr<LinearProgressBar> NewLinearProgressBar(theme::Theme theme) {
  return std::make_shared<LinearProgressBar>(theme);
}

void LinearProgressBar::SetProgress(double p) {
  // The test for not-a-number comes first because std::clamp would hand such a value through.
  progress_ = std::isnan(p) ? 0 : std::clamp(p, 0.0, 100.0);
  g::RequestRedraw();
}

double LinearProgressBar::GetOpacity() const { return OwnOpacity(opacity_); }

void LinearProgressBar::SetOpacity(double o) {
  opacity_ = NormalOpacity(o);
  g::RequestRedraw();
}

void LinearProgressBar::SetPosition(g::Point2D p) {
  position_ = p;
  g::RequestRedraw();
}

void LinearProgressBar::SetSize(g::Point2D s) {
  size_ = s;
  g::RequestRedraw();
}

void LinearProgressBar::ReDraw(g::RenderContext& ctx) {
  // The scope must be a named object that lives to the end of the method: drawCapsule reads the
  // opacity from the context while it is in force.
  const g::OpacityScope scope(ctx, opacity_);
  const g::Point2D p = GetPosition(), s = GetSize();
  if (scope.Value() <= 0 || s.X <= 0 || s.Y <= 0) return;
  drawCapsule(ctx, p.X, p.Y, s.X, s.Y, track_);
  // The fill is a capsule of its own laid over the track from the same left edge: 25 on a bar 200
  // px wide gives 50 px.
  if (progress_ > 0) drawCapsule(ctx, p.X, p.Y, progress_ * s.X / 100, s.Y, fill_);
}

void LinearProgressBar::drawCapsule(g::RenderContext& ctx, double x, double y, double a, double height,
                                    theme::Color c) {
  const auto alpha = static_cast<std::uint8_t>(std::round(c.A * ctx.CurrentOpacity()));
  if (a <= 0 || alpha == 0) return;
  (void)ctx.SetDrawColor(c.R, c.G, c.B, alpha);
  // The radius is also held to half the width, so the two ends of a very short fill don't overlap.
  const double r = std::min(height / 2, a / 2);
  const int top = static_cast<int>(std::round(y));
  const int rows = static_cast<int>(std::round(height));
  for (int i = 0; i < rows; ++i) {
    // Each pixel row is measured at its centre, and the circle equation gives how far it is drawn
    // in at both sides. At height 20 and radius 10 the top row has v = 0.5 and an inset of about
    // 6.9 px; rows between the two arcs have none.
    const double v = i + 0.5;
    double w = 0;
    if (v < r) {
      w = r - std::sqrt(r * r - (r - v) * (r - v));
    } else if (v > height - r) {
      w = r - std::sqrt(r * r - (v - (height - r)) * (v - (height - r)));
    }
    const int left = static_cast<int>(std::round(x + w));
    const int right = static_cast<int>(std::round(x + a - w));
    // Near the tips of a narrow capsule rounding can leave a row without a pixel.
    if (right - left < 1) continue;
    (void)ctx.FillRect(SDL_Rect{left, top + i, right - left, 1});
  }
}

// ---- Task bar ----

g::ElementPtr TaskProgress::Create(theme::Theme theme) {
  auto fill = Pill(theme.Accent, nullptr);
  // The rows hold shares as negative numbers, the empty part above and the fill below. The fill
  // starts at 0.001, not at 0.
  root_ = g::NewGridLayout({nullptr, fill}, {-1}, {-100, -0.001});
  return Pill(theme.Counter, root_);
}

void TaskProgress::SetProgress(double progress) {
  // Before Create there is no grid to adjust, and the value is not kept for later.
  if (!root_) return;
  const double p = std::isnan(progress) ? 0.001 : std::max(std::min(progress, 100.0), 0.001);
  const g::Point2D size = root_->GetSize();
  // The least share keeps the fill a circle at least; a bar not laid out yet has none.
  const double least = size.Y > 0 ? size.X / size.Y * 100 : 0;
  // A bar 20 px wide and 200 px high has a least share of 10, so a progress of 3 is shown as 10,
  // with 90 above it.
  const double f = p >= least ? p : least;
  // On a bar wider than it is high the least share exceeds 100 and the rest would turn negative;
  // the lower bound keeps it a small positive share.
  const double rest = std::max(std::min(100 - f, 100.0), 0.001);
  root_->Rows = {-rest, -f};
  root_->RequestLayoutUpdate();
}

// ---- Circular bar ----

std::shared_ptr<CircleProgressBar> NewCircleProgressBar(std::shared_ptr<const theme::Theme> theme, double progress,
                                                        double rim_width, g::ElementPtr child) {
  return std::make_shared<CircleProgressBar>(std::move(theme), progress, rim_width, std::move(child));
}

namespace {

// Progress is a fraction of 1 here, not a percentage as in the other two bars.
double NormalProgress(double p) { return std::isnan(p) || p < 0 ? 0 : std::min(p, 1.0); }
double NormalRim(double r) { return std::isnan(r) || r < 0 ? 0 : r; }

}  // namespace

CircleProgressBar::CircleProgressBar(std::shared_ptr<const theme::Theme> theme, double progress, double rim_width,
                                     g::ElementPtr child)
    : theme_(std::move(theme)), child_(std::move(child)) {
  // The rim is not drawn yet, as there is no size; the first SetSize with a usable one builds it.
  data_ = {NormalProgress(progress), NormalRim(rim_width)};
  updateElementBounds();
}

// Rim and child get the same rectangle, so the child lies over the full area and not just inside
// the ring.
void CircleProgressBar::updateElementBounds() {
  const g::Point2D p = GetPosition(), s = GetSize();
  if (rim_) {
    rim_->SetPosition(p);
    rim_->SetSize(s);
  }
  if (child_) {
    child_->SetPosition(p);
    child_->SetSize(s);
  }
}

void CircleProgressBar::SetPosition(g::Point2D p) {
  position_ = p;
  updateElementBounds();
  g::RequestRedraw();
}

void CircleProgressBar::SetSize(g::Point2D s) {
  // This must be worked out before size_ is overwritten. Setting the same size again then costs no
  // new image.
  const bool changed = !size_ || *size_ != s;
  size_ = s;
  updateElementBounds();
  // The test for a missing rim brings the image back after Free, even at an unchanged size.
  if (changed || !rim_) rebuildRim();
  g::RequestRedraw();
}

void CircleProgressBar::SetOpacity(double o) {
  opacity_ = NormalOpacity(o);
  g::RequestRedraw();
}

double CircleProgressBar::GetOpacity() const { return OwnOpacity(opacity_); }

g::ElementList CircleProgressBar::GetChildren() {
  if (!child_) return {};
  return {child_};
}

void CircleProgressBar::ProcessInputEvent(g::SimpleInputEvent& event) {
  // A fully transparent bar passes no input to its child.
  if (GetOpacity() > 0 && child_) child_->ProcessInputEvent(event);
}

void CircleProgressBar::ReDraw(g::RenderContext& ctx) {
  const g::OpacityScope scope(ctx, opacity_);
  if (scope.Value() <= 0) return;
  if (rim_) rim_->ReDraw(ctx);
  if (child_) child_->ReDraw(ctx);
}

void CircleProgressBar::Free() {
  if (rim_) rim_->releaseTexture();
  rim_.reset();
  if (child_) child_->Free();
  geometry_.clear();
  geometryWidth_ = geometryHeight_ = 0;
  // A normalised rim width is never negative, so -1 can't match and the next ensureGeometry
  // computes anew.
  geometryRimWidth_ = -1;
}

void CircleProgressBar::Update(double progress, double rim_width) {
  progress = NormalProgress(progress);
  rim_width = NormalRim(rim_width);
  // The theme is shared and its colours can change behind the bar's back, so they are compared
  // with those last drawn and not with an earlier pointer.
  if (progress == data_.Progress && rim_width == data_.RimWidth && rim_ && theme_ &&
      theme_->Accent == rasterizedAccent_ && theme_->Disabled == rasterizedDisabled_) {
    return;
  }
  data_ = {progress, rim_width};
  rebuildRim();
}

void CircleProgressBar::Refresh() { Update(data_.Progress, data_.RimWidth); }

void CircleProgressBar::ensureGeometry(int w, int h) {
  // The angles depend on size and rim width alone. While these stay, a new progress reuses them
  // and skips the costly trigonometry.
  if (geometryWidth_ == w && geometryHeight_ == h && geometryRimWidth_ == data_.RimWidth &&
      geometry_.size() == static_cast<std::size_t>(w) * h) {
    return;
  }
  geometry_.assign(static_cast<std::size_t>(w) * h, rimPixelGeometry{});
  const double rx = w / 2.0, ry = h / 2.0;
  // A rim as wide as half the bar or wider leaves no inner radius; the inner test below then drops
  // out and the ring becomes a full disc.
  const double ix = rx - data_.RimWidth, iy = ry - data_.RimWidth;
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) {
      rimPixelGeometry& px = geometry_[static_cast<std::size_t>(i) * w + j];
      for (int k = 0; k < 4; ++k) {
        for (int l = 0; l < 4; ++l) {
          // The 4 by 4 samples sit at 0.125, 0.375, 0.625 and 0.875 of the pixel, measured from
          // the centre of the image.
          const double dx = j + 0.25 * (l + 0.5) - w / 2.0;
          const double dy = i + 0.25 * (k + 0.5) - h / 2.0;
          if (!(rx > 0 && ry > 0) || (dx / rx) * (dx / rx) + (dy / ry) * (dy / ry) > 1) continue;
          if (ix > 0 && iy > 0 && (dx / ix) * (dx / ix) + (dy / iy) * (dy / iy) <= 1) continue;
          // With y growing downwards, these arguments give 0 for up, a quarter turn for right and
          // half a turn for down. Left comes out as minus a quarter and is lifted to three
          // quarters.
          double a = std::atan2(dx, -dy);
          if (a < 0) a += 2 * std::numbers::pi;
          px.angles[px.count++] = static_cast<float>(a);
        }
      }
      // rasterizePixel stops counting at the first angle past the progress, which needs ascending
      // order. Only the first count entries are valid.
      std::sort(px.angles.begin(), px.angles.begin() + px.count);
    }
  }
  geometryWidth_ = w;
  geometryHeight_ = h;
  geometryRimWidth_ = data_.RimWidth;
}

theme::Color CircleProgressBar::rasterizePixel(const rimPixelGeometry& g, double progress, theme::Color accent,
                                               theme::Color disabled) {
  const int count = g.count;
  if (count == 0) return {};
  int n = 0;
  // A complete ring takes all samples without comparing angles, so rounding near the full turn
  // can't leave a gap.
  if (progress >= 1) {
    n = count;
  } else if (progress > 0) {
    const double limit = progress * 2 * std::numbers::pi;
    while (n < count && g.angles[static_cast<std::size_t>(n)] < limit) ++n;
  }
  // n samples are in the accent colour, the rest in the disabled one. Each side is weighted by its
  // alpha, so a transparent colour does not tint the mix.
  const int a = n * accent.A, d = (count - n) * disabled.A, t = a + d;
  if (t == 0) return {};
  auto channel = [&](std::uint8_t dc, std::uint8_t ac) {
    // Adding half the divisor rounds to nearest.
    return static_cast<std::uint8_t>((d * dc + a * ac + t / 2) / t);
  };
  // Alpha is divided by all 16 samples, not by count, which smooths the edges: 8 opaque samples
  // give (2040 + 8) / 16 = 128.
  return {channel(disabled.R, accent.R), channel(disabled.G, accent.G), channel(disabled.B, accent.B),
          static_cast<std::uint8_t>((t + 8) / 16)};
}

void CircleProgressBar::rebuildRim() {
  // The old image is let go before the checks, so a bar shrunk to nothing keeps no outdated rim.
  if (rim_) rim_->releaseTexture();
  rim_.reset();
  const g::Point2D s = GetSize();
  const int w = static_cast<int>(std::round(s.X)), h = static_cast<int>(std::round(s.Y));
  if (w < 1 || h < 1 || !theme_) return;
  ensureGeometry(w, h);
  std::vector<theme::Color> colors(geometry_.size());
  for (std::size_t i = 0; i < geometry_.size(); ++i) {
    colors[i] = rasterizePixel(geometry_[i], data_.Progress, theme_->Accent, theme_->Disabled);
  }
  rim_ = g::NewFromRAW(colors, w, h);
  // The colours used are noted for Update, which compares the theme with them.
  rasterizedAccent_ = theme_->Accent;
  rasterizedDisabled_ = theme_->Disabled;
  // The new image has no place yet and takes over the bar's position and size here.
  updateElementBounds();
  g::RequestRedraw();
}

}  // namespace varnod::gui::widgets::progressbar

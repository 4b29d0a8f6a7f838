// Progress displays: a capsule bar for percentages, a vertical task bar whose fill grows
// from the bottom, and a circular rim around a child element, rasterised with 16 samples
// per pixel into an image.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "gui/glimra/button.h"
#include "gui/glimra/image.h"
#include "gui/glimra/layout.h"
#include "gui/theme/theme.h"

namespace varnod::gui::widgets::progressbar {

class LinearProgressBar : public glimra::Element {
 public:
  explicit LinearProgressBar(const theme::Theme& theme) : track_(theme.Counter), fill_(theme.Accent) {}

  // Kept within 0..100; not a number counts as 0.
  void SetProgress(double progress);
  double Progress() const { return progress_; }

  void Free() override {}
  glimra::ElementList GetChildren() override { return {}; }
  double GetOpacity() const override;
  glimra::Point2D GetPosition() const override { return position_.value_or(glimra::Point2D{}); }
  glimra::Point2D GetSize() const override { return size_.value_or(glimra::Point2D{}); }
  void ProcessInputEvent(glimra::SimpleInputEvent&) override {}
  void ReDraw(glimra::RenderContext& ctx) override;
  void SetOpacity(double o) override;
  void SetPosition(glimra::Point2D p) override;
  void SetSize(glimra::Point2D s) override;

 private:
  void drawCapsule(glimra::RenderContext& ctx, double x, double y, double a, double height, theme::Color c);

  std::optional<glimra::Point2D> position_;
  std::optional<glimra::Point2D> size_;
  std::optional<double> opacity_;
  theme::Color track_;
  theme::Color fill_;
  double progress_ = 0;
};

std::shared_ptr<LinearProgressBar> NewLinearProgressBar(theme::Theme theme);

class TaskProgress {
 public:
  // The track (`Counter`, fully rounded) holding the fill (`Accent`) at its bottom.
  glimra::ElementPtr Create(theme::Theme theme);
  // The fill is never shorter than the bar is wide. Before the bar has a height, and for
  // a progress that is not a number, the fill takes its least share.
  void SetProgress(double progress);
  const std::shared_ptr<glimra::GridLayout>& Root() const { return root_; }

 private:
  std::shared_ptr<glimra::GridLayout> root_;
};

struct CircleProgressBarUpdate {
  double Progress = 0;  // 0..1
  double RimWidth = 0;  // px
};

// The angles (0 straight up, growing clockwise) of those of a pixel's 16 samples that lie
// on the ring, ascending.
struct rimPixelGeometry {
  std::array<float, 16> angles{};
  std::uint8_t count = 0;
};

class CircleProgressBar : public glimra::Element {
 public:
  CircleProgressBar(std::shared_ptr<const theme::Theme> theme, double progress, double rim_width,
                    glimra::ElementPtr child);

  // Rebuilds the rim when a value or the theme's colours changed.
  void Update(double progress, double rim_width);
  // Update with the stored values: a rebuild after a theme change only.
  void Refresh();
  const CircleProgressBarUpdate& Data() const { return data_; }
  const std::shared_ptr<glimra::GImage>& Rim() const { return rim_; }

  void Free() override;
  glimra::ElementList GetChildren() override;
  double GetOpacity() const override;
  glimra::Point2D GetPosition() const override { return position_.value_or(glimra::Point2D{}); }
  glimra::Point2D GetSize() const override { return size_.value_or(glimra::Point2D{}); }
  void ProcessInputEvent(glimra::SimpleInputEvent& event) override;
  void ReDraw(glimra::RenderContext& ctx) override;
  void SetOpacity(double o) override;
  void SetPosition(glimra::Point2D p) override;
  void SetSize(glimra::Point2D s) override;

  // The colour of a pixel with these sample angles.
  static theme::Color rasterizePixel(const rimPixelGeometry& g, double progress, theme::Color accent,
                                     theme::Color disabled);

 private:
  void updateElementBounds();
  void rebuildRim();
  void ensureGeometry(int w, int h);

  std::optional<glimra::Point2D> position_;
  std::optional<glimra::Point2D> size_;
  std::optional<double> opacity_;
  std::shared_ptr<const theme::Theme> theme_;
  CircleProgressBarUpdate data_;
  glimra::ElementPtr child_;
  std::shared_ptr<glimra::GImage> rim_;
  std::vector<rimPixelGeometry> geometry_;
  int geometryWidth_ = 0;
  int geometryHeight_ = 0;
  double geometryRimWidth_ = -1;
  theme::Color rasterizedAccent_{};
  theme::Color rasterizedDisabled_{};
};

std::shared_ptr<CircleProgressBar> NewCircleProgressBar(std::shared_ptr<const theme::Theme> theme, double progress,
                                                        double rim_width, glimra::ElementPtr child);

}  // namespace varnod::gui::widgets::progressbar

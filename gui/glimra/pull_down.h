// The element behind the pull-down panel: a handle strip (the pulley) at the top of the
// screen that, dragged down, pulls a full-screen panel (the menu) after it; released, the
// panel snaps open or shut with a 200 ms animation.
#pragma once

#include <optional>

#include "gui/glimra/element.h"
#include "gui/glimra/tween.h"

namespace varnod::gui::glimra {

enum LastClamp : std::uint8_t { ClampClosed = 0, ClampOpen = 1 };

class PullDownMenu : public Element {
 public:
  Point2D Position;  // the pulley's top-left; its Y is the pull offset (0 = closed)
  Point2D Size;      // the pulley's size
  std::optional<double> Opacity;
  Color BackColor{};  // alpha unused
  ElementList PulleyContent;
  Point2D MenuSize{800, 480};
  ElementList MenuContent;
  bool Enabled = true;

  void Free() override;
  ElementList GetChildren() override;
  double GetOpacity() const override { return OpacityOf(Opacity); }
  Point2D GetPosition() const override { return Position; }
  Point2D GetSize() const override { return Size; }
  void ProcessInputEvent(SimpleInputEvent& event) override;
  void ReDraw(RenderContext& ctx) override;
  void SetOpacity(double o) override { StoreAndRedraw(Opacity, o); }
  void SetPosition(Point2D p) override;
  void SetSize(Point2D s) override;

  void SetMenuSize(Point2D s);
  void RequestOpen();
  void RequestClose();
  void SetActive(bool active) { SetEnabled(active); }
  void SetEnabled(bool enabled);

  double maxOffsetY() const;
  bool Tracking() const { return prevPos_.has_value(); }
  bool Animating() const { return currentTween_.has_value(); }
  LastClamp LastState() const { return lastStateClamp_; }

 private:
  void stopTracking();
  void dragBy(double delta);
  void settle();
  void startTween(double target);

  std::optional<Point2D> prevPos_;
  bool didDrag_ = false;
  bool gestureDecided_ = false;
  LastClamp lastStateClamp_ = ClampClosed;
  std::optional<Tween> currentTween_;
  common::Clock::TimePoint tweenStart_{};
  ElementList drawScratch_;
};

std::shared_ptr<PullDownMenu> NewPullDownMenu(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a,
                                              ElementList pulley, ElementList menu);

}  // namespace varnod::gui::glimra

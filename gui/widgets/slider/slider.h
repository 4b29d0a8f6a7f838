// A horizontal slider for a value between 0 and 1 (the screen brightness): an 8 px bar
// across the whole width and a 24 px handle. While dragged it reports at most one value
// per 50 ms, and the value it ends on when released.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "gui/glimra/button.h"

namespace varnod::gui::widgets::slider {

using ValueCallback = std::function<void(double value)>;

class Slider : public glimra::Element {
 public:
  Slider(std::shared_ptr<glimra::Button> bar, std::shared_ptr<glimra::Button> handle, ValueCallback on_move,
         ValueCallback on_leave);

  void SetValue(double v);
  double Value() const { return value_; }
  bool Dragging() const { return dragging_; }

  void Free() override;
  glimra::ElementList GetChildren() override { return {}; }
  double GetOpacity() const override { return opacity_; }
  glimra::Point2D GetPosition() const override { return position_; }
  glimra::Point2D GetSize() const override { return size_; }
  void ProcessInputEvent(glimra::SimpleInputEvent& event) override;
  void ReDraw(glimra::RenderContext& ctx) override;
  void SetOpacity(double o) override;
  void SetPosition(glimra::Point2D p) override;
  void SetSize(glimra::Point2D s) override;

 private:
  bool contains(double x, double y) const;
  void updateValue(double x);

  glimra::Point2D position_;
  glimra::Point2D size_;
  double opacity_ = 1;
  std::shared_ptr<glimra::Button> bar_;
  std::shared_ptr<glimra::Button> handle_;
  double value_ = 0;
  bool dragging_ = false;
  std::optional<common::Clock::TimePoint> lastMove_;
  ValueCallback onMove_;
  ValueCallback onLeave_;
};

std::shared_ptr<Slider> New(std::shared_ptr<glimra::Button> bar, std::shared_ptr<glimra::Button> handle,
                            ValueCallback on_move, ValueCallback on_leave);

// max(low, min(value, high)).
double clamp(double value, double low, double high);

}  // namespace varnod::gui::widgets::slider

// The touch debug marker: while the remote UI test hook runs, a red square under the
// finger and the touch coordinates in the lower left corner, so that injected touches
// can be seen. It never consumes a touch.
#pragma once

#include <memory>

#include "gui/glimra/text.h"

namespace varnod::gui::widgets::dbg {

class TouchDebug : public glimra::Element {
 public:
  TouchDebug();

  void Free() override {}
  glimra::ElementList GetChildren() override { return {}; }
  double GetOpacity() const override { return 1; }
  glimra::Point2D GetPosition() const override { return position_; }
  glimra::Point2D GetSize() const override { return {}; }
  void ProcessInputEvent(glimra::SimpleInputEvent& event) override;
  void ReDraw(glimra::RenderContext& ctx) override;
  void SetOpacity(double) override {}
  void SetPosition(glimra::Point2D p) override { position_ = p; }
  void SetSize(glimra::Point2D) override {}

  const std::shared_ptr<glimra::Text>& PositionText() const { return lastPosText_; }
  bool Visible() const;

 private:
  glimra::Point2D position_;
  bool shouldBotherDrawing_ = false;
  common::Clock::TimePoint visibleUntil_{};
  std::shared_ptr<glimra::Text> lastPosText_;
};

std::shared_ptr<TouchDebug> NewTouchDebug();

}  // namespace varnod::gui::widgets::dbg

// A list row that makes its elements only when the list first draws it. The log screens
// hold thousands of rows of one fixed height: the scroll list positions and draws only
// the rows that meet its window, so making every row's button, grid and texts up front
// cost far more than a frame, while a row made as it scrolls into view costs a few
// texts. It is a wrapper (the toolkit gives back the textures of its contents when it
// scrolls out of view); its size is its own before the contents exist.
#pragma once

#include <functional>
#include <optional>

#include "gui/glimra/layout.h"

namespace varnod::gui::screens {

using glimra::Point2D;

class LazyRow : public glimra::WrapperElement {
 public:
  LazyRow(double height, std::function<glimra::ElementPtr()> make)
      : size_{100, height}, make_(std::move(make)) {}

  // The row's contents, made now when they do not exist yet.
  const glimra::ElementPtr& Get();
  bool Made() const { return made_; }

  void Free() override;
  glimra::ElementList GetChildren() override;
  double GetOpacity() const override { return glimra::OpacityOf(opacity_); }
  Point2D GetPosition() const override { return position_; }
  Point2D GetSize() const override { return size_; }
  void ProcessInputEvent(glimra::SimpleInputEvent& event) override;
  void ReDraw(glimra::RenderContext& ctx) override;
  void SetOpacity(double opacity) override;
  void SetPosition(Point2D p) override;
  void SetSize(Point2D s) override;

 private:
  Point2D position_;
  Point2D size_;
  std::optional<double> opacity_;
  std::function<glimra::ElementPtr()> make_;
  bool made_ = false;
};

}  // namespace varnod::gui::screens

#include "gui/widgets/input/input.h"

namespace varnod::gui::widgets::input {

void Serve(Input& editor, double dt, glimra::Point2D size, const glimra::ElementList& children, glimra::Glimra* glim,
           const theme::Theme& theme) {
  if (editor.ShouldServeRequest()) editor.Update(dt, size, children);
  if (!editor.HasStarted() && editor.ShouldServeRequest() && children.size() >= 2) {
    editor.Start(children[1], glim, theme);
  }
}

}  // namespace varnod::gui::widgets::input

#include "gui/widgets/input/input.h"

namespace varnod::gui::widgets::input {

void Serve(Input& editor, double dt, glimra::Point2D size, const glimra::ElementList& children, glimra::Glimra* glim,
           const theme::Theme& theme) {
  if (editor.ShouldServeRequest()) editor.Update(dt, size, children);
  if (!editor.HasStarted() && editor.ShouldServeRequest() && children.size() >= 2) {
    editor.Start(children[1], glim, theme);
  }
}

bool editorWindow::openWindow(glimra::ElementPtr root, glimra::Glimra* glim, const theme::Theme& theme) {
  if (!root || !glim) return false;
  hasStarted_ = true;
  shouldFinalize_ = shouldCancel_ = false;
  root_ = std::move(root);
  glim_ = glim;
  theme_ = theme;
  return true;
}

void editorWindow::showWindow(glimra::ElementPtr window) {
  kbRoot_ = std::move(window);
  if (glim_ && root_ && kbRoot_) glim_->SwapElement(root_, kbRoot_);
}

void editorWindow::closeWindow() {
  if (glim_ && kbRoot_ && root_) glim_->ReplaceElement(kbRoot_, root_);
  shouldFinalize_ = shouldCancel_ = hasStarted_ = false;
  title_.clear();
  root_.reset();
  kbRoot_.reset();
}

}  // namespace varnod::gui::widgets::input

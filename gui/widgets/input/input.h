// The protocol of the modal editors (and of the USB partition picker): an owner arms the
// editor with a request; on its next frame it calls Update and then, while the editor is
// armed and not started, Start with its root element, which the editor's full-screen
// window replaces in the toolkit's tree until the user accepts or goes back.
//
// The owner's step, once per frame on the render thread:
//   if (editor.ShouldServeRequest()) editor.Update(dt, size, children);
//   if (!editor.HasStarted() && editor.ShouldServeRequest() && children.size() >= 2)
//     editor.Start(children[1], glim, theme);
#pragma once

#include <string>

#include "gui/glimra/glimra.h"
#include "gui/theme/theme.h"

namespace varnod::gui::widgets::input {

class Input {
 public:
  virtual ~Input() = default;
  // The window is on screen.
  virtual bool HasStarted() const = 0;
  // A request is pending or running.
  virtual bool ShouldServeRequest() const = 0;
  // Builds the window and puts it in place of `root`; nothing without a root or toolkit.
  virtual void Start(glimra::ElementPtr root, glimra::Glimra* glim, theme::Theme theme) = 0;
  // Closes the window once the editor has finished or was cancelled.
  virtual void Update(double dt, glimra::Point2D size, const glimra::ElementList& children) = 0;
};

// What the editors of this package share: the request's title, the screen that their
// window stands in for while it is open, and the steps of putting the window in place of
// the screen and taking it away again.
class editorWindow : public Input {
 public:
  bool HasStarted() const override { return hasStarted_; }
  bool ShouldServeRequest() const override { return !title_.empty(); }
  const glimra::ElementPtr& Window() const { return kbRoot_; }

 protected:
  // Takes the screen's root; false (nothing starts) without a root or toolkit.
  bool openWindow(glimra::ElementPtr root, glimra::Glimra* glim, const theme::Theme& theme);
  // Puts the built window where the screen's root is.
  void showWindow(glimra::ElementPtr window);
  // The screen comes back, the window is freed and the request is over.
  void closeWindow();
  bool finishing() const { return shouldFinalize_ || shouldCancel_; }

  std::string title_;
  theme::Theme theme_;
  glimra::ElementPtr root_;
  glimra::ElementPtr kbRoot_;
  glimra::Glimra* glim_ = nullptr;
  bool shouldFinalize_ = false;
  bool shouldCancel_ = false;
  bool hasStarted_ = false;
};

// The owner's step above.
void Serve(Input& editor, double dt, glimra::Point2D size, const glimra::ElementList& children, glimra::Glimra* glim,
           const theme::Theme& theme);

}  // namespace varnod::gui::widgets::input

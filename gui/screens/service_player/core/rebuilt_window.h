// The shape of the pages that build their whole tree again for every form (list, notice,
// text input, toggle, parameters, game): each keeps the form's theme, the player's
// callbacks and the snapshot, and has nothing to do per frame and no progress bar.
// Render thread only.
#pragma once

#include "gui/screens/service_player/core/window.h"

namespace varnod::gui::screens::service_player {

class RebuiltWindow : public Window {
 public:
  ~RebuiltWindow() override;

  void Free() override;
  glimra::ElementPtr Root() override { return root_; }
  // Takes the form's snapshot and theme and builds the page anew.
  void SetSnapshot(Snapshot snapshot) override;
  void Update(double, glimra::Point2D) override {}
  void UpdateProgress(double) override {}

 protected:
  // The constructor of a page calls its own build(): a base cannot call it before the
  // page exists.
  RebuiltWindow(Snapshot snapshot, Callbacks callbacks);
  // Makes root_ from snapshot_ and theme_.
  virtual void build() = 0;

  theme::Theme theme_;
  Callbacks callbacks_;
  Snapshot snapshot_;
  glimra::ElementPtr root_;
};

}  // namespace varnod::gui::screens::service_player

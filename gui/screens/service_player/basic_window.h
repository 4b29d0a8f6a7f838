// The plainest window of the service player: the form's title, subtitle and description
// (or its picture), the progress bar and the row of form buttons. The factory shows every
// layout type without a window of its own in it, so a form is never left unanswerable.
#pragma once

#include <memory>

#include "gui/glimra/layout.h"
#include "gui/screens/service_player/core/elements.h"
#include "gui/screens/service_player/core/window.h"

namespace varnod::gui::screens::service_player {

class BasicWindow : public Window {
 public:
  BasicWindow(Snapshot snapshot, Callbacks callbacks);

  void Free() override;
  glimra::ElementPtr Root() override { return root_; }
  void SetSnapshot(Snapshot snapshot) override;
  void Update(double dt, glimra::Point2D size) override;
  void UpdateProgress(double pct) override;

  const Snapshot& CurrentSnapshot() const { return snapshot_; }
  // How often the element tree was built (tests tell an update in place from a rebuild).
  int Builds() const { return builds_; }
  double ShownProgress() const { return progress_; }

 private:
  void build();

  theme::Theme theme_;
  Callbacks callbacks_;
  Snapshot snapshot_;
  glimra::ElementPtr root_;
  std::unique_ptr<HorizontalProgressBar> bar_;
  double progress_ = 0;
  int builds_ = 0;
};

}  // namespace varnod::gui::screens::service_player

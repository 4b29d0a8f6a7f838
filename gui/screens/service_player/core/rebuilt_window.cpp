#include "gui/screens/service_player/core/rebuilt_window.h"

#include <utility>

namespace varnod::gui::screens::service_player {

RebuiltWindow::RebuiltWindow(Snapshot snapshot, Callbacks callbacks)
    : theme_(snapshot.ScreenTheme), callbacks_(std::move(callbacks)), snapshot_(std::move(snapshot)) {}

RebuiltWindow::~RebuiltWindow() { RebuiltWindow::Free(); }

void RebuiltWindow::Free() {
  if (!root_) return;
  root_->Free();
  root_.reset();
}

void RebuiltWindow::SetSnapshot(Snapshot snapshot) {
  theme_ = snapshot.ScreenTheme;
  snapshot_ = std::move(snapshot);
  Free();
  build();
}

}  // namespace varnod::gui::screens::service_player

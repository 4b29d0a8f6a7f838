#include "gui/screens/service_player/basic_window.h"

#include "gui/glimra/separator.h"
#include "gui/widgets/text/text.h"

namespace varnod::gui::screens::service_player {

namespace g = glimra;
namespace tx = widgets::text;

BasicWindow::BasicWindow(Snapshot snapshot, Callbacks callbacks)
    : theme_(snapshot.ScreenTheme), callbacks_(std::move(callbacks)), snapshot_(std::move(snapshot)) {
  progress_ = snapshot_.ProgressPct;
  build();
}

void BasicWindow::build() {
  if (root_) root_->Free();
  ++builds_;
  auto title = serviceLabel(snapshot_.Title, theme_.White, tx::Header3(), g::AlignLeft);
  auto subtitle = serviceText(snapshot_.Subtitle, theme_.White, tx::List3());
  auto description = buildDescriptionSlot(theme_, snapshot_.Description, snapshot_.WidgetData);
  bar_ = NewHorizontalProgressBar(theme_, progress_);
  auto on_press = [cb = callbacks_.OnButtonPress](const Button& b) {
    if (cb) cb(b);
  };
  auto buttons = BuildButtonsRow(theme_, snapshot_.Buttons, on_press, false);
  auto grid = g::NewGridLayout({title, subtitle, description, bar_->Root(), buttons}, {-1}, {40, 0, -1, 24, 72});
  root_ = g::NewMarginLayout({grid}, {24, 32});
}

void BasicWindow::Free() {
  if (root_) root_->Free();
  root_.reset();
  bar_.reset();
}

void BasicWindow::SetSnapshot(Snapshot snapshot) {
  theme_ = snapshot.ScreenTheme;
  snapshot_ = std::move(snapshot);
  build();
}

void BasicWindow::Update(double, g::Point2D) {}

void BasicWindow::UpdateProgress(double pct) {
  progress_ = pct;
  if (bar_) bar_->SetProgress(pct);
}

}  // namespace varnod::gui::screens::service_player

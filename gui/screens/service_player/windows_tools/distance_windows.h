// The two pages of a procedure that adjust or enter one number.
//
// The distance editor (layout type 2) shows the current value ("current_adjust", two
// decimals) above one of two step buttons and sends the taps of its buttons; the
// procedure reads the ids and sends the next value (the chamber dryer's drying time and
// temperature, the Z offset, the template print adjustments).
//
// The measurement window (layout type 11) shows a measured value with its unit; its left
// action button opens the player's number editor for the value ("field_id"), the right one
// a second page of instructions with a back arrow. Page switches asked for by a tap
// happen in the next Update, never inside the tap.
//
// Both draw the information page frame: title, progress bar and a 3 x 5 content grid with
// the subtitle, the description (or picture), a divider, the adjust panel and the two
// bottom buttons. Render thread only.
#pragma once

#include <memory>
#include <string>

#include "gui/glimra/layout.h"
#include "gui/screens/service_player/core/elements.h"
#include "gui/screens/service_player/core/window.h"

namespace varnod::gui::screens::service_player {

inline constexpr char kDistanceDefaultTitle[] = "Настройка";
inline constexpr char kMeasurementDefaultTitle[] = "Замер";

class ServicePlayerDistanceEditor : public Window {
 public:
  ServicePlayerDistanceEditor(Snapshot snapshot, Callbacks callbacks);
  ~ServicePlayerDistanceEditor() override;

  void Free() override;
  glimra::ElementPtr Root() override { return root_; }
  void SetSnapshot(Snapshot snapshot) override;
  void Update(double, glimra::Point2D) override {}
  void UpdateProgress(double pct) override;

 private:
  void build();

  theme::Theme theme_;
  Callbacks callbacks_;
  Snapshot snapshot_;
  glimra::ElementPtr root_;
  std::unique_ptr<HorizontalProgressBar> progressBar_;
};

class ServicePlayerMeasurement : public Window {
 public:
  enum Page : int { kNoPage = 0, kMeasurementPage = 1, kInstructionPage = 2 };

  ServicePlayerMeasurement(Snapshot snapshot, Callbacks callbacks);
  ~ServicePlayerMeasurement() override;

  void Free() override;
  glimra::ElementPtr Root() override { return root_; }
  void SetSnapshot(Snapshot snapshot) override;
  void Update(double dt, glimra::Point2D size) override;
  void UpdateProgress(double pct) override;

  // For tests: the page shown and the bar (null while the instruction page is shown).
  const glimra::ElementPtr& CurrentPage() const { return page_; }
  const HorizontalProgressBar* ProgressBar() const { return progressBar_.get(); }
  bool ShowsInstructions() const { return page_ && !progressBar_; }

 private:
  glimra::ElementPtr buildMeasurementPage();
  glimra::ElementPtr buildInstructionPage();
  void replacePage(glimra::ElementPtr page);
  void requestValue();

  theme::Theme theme_;
  Callbacks callbacks_;
  Snapshot snapshot_;
  std::shared_ptr<glimra::GridLayout> root_;
  glimra::ElementPtr page_;
  std::unique_ptr<HorizontalProgressBar> progressBar_;
  double progressPct_ = 0;
  int pendingPage_ = kNoPage;
};

WindowPtr NewServicePlayerDistanceEditor(Snapshot snapshot, Callbacks callbacks);
WindowPtr NewServicePlayerMeasurement(Snapshot snapshot, Callbacks callbacks);

}  // namespace varnod::gui::screens::service_player

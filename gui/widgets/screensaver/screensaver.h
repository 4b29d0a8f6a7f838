// The screensaver: after a time without touches a black layer covers the screen and a
// status card drifts over it one pixel a frame, bouncing off the edges and turning its
// accent colours a little at every bounce. The card shows the printer logo (idle) or a
// print-progress ring, the printer's network name, the print state and job, and the
// remaining time or the clock. The touch that wakes it is swallowed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "gui/glimra/image.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/text.h"
#include "gui/theme/theme.h"
#include "gui/widgets/progress_bar/progress_bar.h"

namespace varnod::gui::widgets::screensaver {

struct ScreensaverData {
  double Progress = 0;  // 0 to 1
  bool IsPrinting = false;
  std::string PrintStatus;  // "Печать ", "Пауза " (with a trailing blank)
  std::string TaskName;
  std::string PrinterNetName;
  std::uint32_t PrinterType = 0;
  std::string TimeRemaining;  // empty: the clock is shown
};

class ScreenSaverWidget {
 public:
  std::shared_ptr<glimra::GridLayout> Create(std::shared_ptr<theme::Theme> theme);
  // Any task; the newest data is shown on the next frame of an active screensaver.
  void SetData(const ScreensaverData& data);
  void Update(double dt, glimra::Point2D screen, const glimra::ElementList& children);
  double GetScreensaverWidth() const;
  double GetScreensaverHeight() const;

  const std::shared_ptr<glimra::Text>& ProgressText() const { return progressText_; }
  const std::shared_ptr<glimra::Text>& NameLabel() const { return printerNetNameLabel_; }
  const std::shared_ptr<glimra::Text>& StateLabel() const { return printTaskStateLabel_; }
  const std::shared_ptr<glimra::Text>& TaskLabel() const { return printTaskNameLabel_; }
  const std::shared_ptr<glimra::Text>& TimeLabel() const { return timeLabel_; }
  const std::shared_ptr<progressbar::CircleProgressBar>& Ring() const { return progressBar_; }
  const std::shared_ptr<glimra::GImage>& Logo() const { return platformLogo_; }
  // What the first column shows now.
  glimra::ElementPtr Shown() const;

 private:
  void updateSize();
  void updatePrintTaskStateLayout(const std::string& state);

  std::shared_ptr<glimra::GridLayout> root_;
  std::shared_ptr<glimra::GImage> platformLogo_;
  std::uint32_t printerType_ = 0;
  std::shared_ptr<progressbar::CircleProgressBar> progressBar_;
  glimra::ElementList progressBarSlots_;
  std::shared_ptr<glimra::Text> progressText_;
  std::shared_ptr<glimra::Text> printerNetNameLabel_, printTaskStateLabel_, printTaskNameLabel_, timeLabel_;
  std::shared_ptr<glimra::GridLayout> printTaskLayout_;
  std::string timeRemaining_;
  std::atomic<bool> pendingUpdate_{false};
  std::mutex updateMu_;
  ScreensaverData updateData_;
};

class ScreenSaverOverlay {
 public:
  // Starts from scratch and leaves the overlay disabled with a 60 s time-out. The shell
  // places the root at z 10000.
  std::shared_ptr<glimra::GridLayout> Create(glimra::Point2D screen);
  // A time-out of 0 or less means 60 s. The idle clock starts over.
  void Configure(bool enabled, std::chrono::nanoseconds idle_timeout);
  // An invisible layer that reports every touch; the shell keeps it above at z 10001.
  glimra::ElementPtr CreateActivityLayer(glimra::Point2D size);
  void Update(double dt, glimra::Point2D screen, const glimra::ElementList& children);
  void SetData(const ScreensaverData& data) { ss_.SetData(data); }
  bool IsActive() const { return active_; }
  double GetScreensaverWidth() const { return ss_.GetScreensaverWidth(); }

  // A touch: restarts the idle clock; the touch that wakes the screensaver is consumed.
  void handleActivity(glimra::SimpleInputEvent* event);

  ScreenSaverWidget& Card() { return ss_; }
  const std::shared_ptr<glimra::GridLayout>& Root() const { return root_; }
  double Rotation() const { return curRotation_; }
  glimra::Point2D CardPosition() const { return {posX_, posY_}; }
  const std::shared_ptr<theme::Theme>& Theme() const { return theme_; }

 private:
  std::shared_ptr<glimra::GridLayout> root_;
  ScreenSaverWidget ss_;
  std::shared_ptr<glimra::GridLayout> ssEl_;
  double maxX_ = 0, posX_ = 0, xDir_ = -1;
  double maxY_ = 0, posY_ = 0, yDir_ = -1;
  std::shared_ptr<theme::Theme> theme_;
  theme::Color baseAccentColor_{}, baseColor_{};
  glimra::Point2D screenSize_;
  double curRotation_ = 0;
  common::Clock::TimePoint lastActivity_{};
  bool enabled_ = false;
  std::chrono::nanoseconds idleTimeout_ = std::chrono::seconds(60);
  bool active_ = false;
};

// min + (max - min) x u, u uniform in [0, 1) from the process's random source.
double randomFloat(double min, double max);

}  // namespace varnod::gui::widgets::screensaver

// The notification layer: modal messages over whatever screen is open. A white card
// with a title, a subtitle, a scrollable description and its buttons slides up from the
// bottom edge over a darkening full-screen blackout; the pressed button's index goes to
// the asker's channel. Any task may queue a notification; everything else runs on the
// render thread, which shows at most one new notification per frame.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/sync.h"
#include "gui/glimra/button.h"
#include "gui/glimra/glimra.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/tween.h"
#include "gui/theme/theme.h"

namespace varnod::gui::notifications {

struct Notification {
  std::string Title;
  std::string Subtitle;
  std::string Description;
  std::vector<std::string> Buttons;  // left to right
  // Receives the index of the pressed button (0 for the leftmost); may be absent. A press
  // whose index nothing takes within 100 ms is dropped; a notification replaced before
  // any press closes it.
  std::shared_ptr<common::Channel<int>> PressedCallbackChan;
};

class NotificationsManager {
 public:
  // Any task.
  void QueueNotify(Notification notification);

  // (Re)builds the layer for the screen size and theme and returns its root; a
  // notification on screen is rebuilt in the new theme. The shell places the root at z
  // 9999 in the toolkit's tree.
  glimra::ElementPtr Create(glimra::Point2D screen, theme::Theme theme, glimra::Glimra* glim);
  // Once per frame on the render thread; only the screen size is used.
  void Update(double dt, glimra::Point2D screen, const glimra::ElementList& children);

  bool IsActive() const { return isActive_; }
  const glimra::ElementPtr& CurrentCard() const { return currentNotify_; }
  const std::shared_ptr<glimra::Button>& Blackout() const { return blackout_; }

  // Internal steps, exposed for tests.
  std::optional<Notification> nextNotification();
  void bringNotification(const Notification& n);
  void startTransition(double target_y, double target_opacity);
  std::shared_ptr<glimra::GridLayout> buildNotify(const Notification& n);
  glimra::ElementPtr createButtons(const std::vector<std::string>& labels,
                                   const std::shared_ptr<common::Channel<int>>& channel);

 private:
  void replaceCard(const glimra::ElementPtr& next);

  std::mutex queueMutex_;
  std::deque<Notification> notificationQueue_;
  theme::Theme theme_;
  std::optional<glimra::Tween> colorOpacityTween_;
  std::optional<glimra::Tween> windowTween_;
  common::Clock::TimePoint tweenStartTime_{};
  glimra::Point2D screenSize_;
  glimra::Glimra* glim_ = nullptr;
  glimra::ElementPtr currentNotify_;
  std::optional<Notification> currentData_;
  std::shared_ptr<glimra::Button> blackout_;
  std::shared_ptr<glimra::GridLayout> root_;
  bool isActive_ = false;
  int framesToSkip_ = 0;
};

}  // namespace varnod::gui::notifications

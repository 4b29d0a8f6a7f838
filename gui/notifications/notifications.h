// The notification layer: modal messages over whatever screen is open. A white card
// with a title, a subtitle, a scrollable description and its buttons slides up from the
// bottom edge over a darkening full-screen blackout; the pressed button's index goes to
// the asker's channel. Any task may queue a notification; everything else runs on the
// render thread, which shows at most one new notification per frame.
//
// A question whose card another notice takes away was never answered: the layer closes
// its channel, and its asker learns it as `Answer::kReplaced`, which is no answer at all.
// No asker takes a branch that deletes or starts something on it; one that still needs
// the answer asks again once the layer is free (`AskUntilPressed`). A question may have a
// limit: when it passes with no press, the card is taken down and the asker learns it as
// `Answer::kTimedOut`, on which it does what its question does without an answer.
#pragma once

#include <chrono>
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

// Descriptions that several notices of a failed action share where the module gave no
// reason of its own.
inline constexpr char kTryAgainText[] = "Повторите попытку.";
inline constexpr char kPrintNotTakenText[] = "Принтер не принял задание. Повторите попытку.";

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

// What became of a question put on the layer.
class Answer {
 public:
  enum class End {
    kPressed,   // the user pressed a button
    kReplaced,  // another notice took the card away before any press
    kGivenUp,   // the asker stopped waiting (its screen was left); the card was taken down
    kTimedOut,  // the question's limit passed with no press; the card was taken down
  };
  static Answer Press(int button) { return Answer(End::kPressed, button); }
  static Answer Replacement() { return Answer(End::kReplaced, -1); }
  static Answer GiveUp() { return Answer(End::kGivenUp, -1); }
  static Answer TimeOut() { return Answer(End::kTimedOut, -1); }

  End Ending() const { return end_; }
  // The pressed button's index; none for a question that was not answered.
  std::optional<int> Pressed() const { return end_ == End::kPressed ? std::optional<int>(button_) : std::nullopt; }
  // Whether the user pressed exactly this button.
  bool Is(int button) const { return end_ == End::kPressed && button_ == button; }
  bool Replaced() const { return end_ == End::kReplaced; }
  bool GivenUp() const { return end_ == End::kGivenUp; }
  bool TimedOut() const { return end_ == End::kTimedOut; }

 private:
  Answer(End end, int button) : end_(end), button_(button) {}
  End end_;
  int button_;
};

// Any task: the answer on a question's channel once there is one (a press, or the
// replacement of its card), none while the card waits for a press. A press that came
// just before the card was replaced still counts.
std::optional<Answer> PollAnswer(common::Channel<int>& channel);

class NotificationsManager {
 public:
  // Any task.
  void QueueNotify(Notification notification);
  // Any task: no notification is on screen (or sliding in) and none is queued.
  bool Idle() const;
  // Any task but the render thread: waits until the layer is idle; false when `stop`
  // (when given) fired first or `until` (when given) passed.
  bool WaitIdle(const std::shared_ptr<common::Signal>& stop,
                std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) const;
  // Any task: the notification that answers on `channel` waits in the queue, not shown yet.
  bool Queued(const std::shared_ptr<common::Channel<int>>& channel) const;
  // Any task: takes down the notification that answers on `channel`, queued or shown,
  // without a press (the shown card slides out at the next frame). The channel is closed
  // once the card is down, so a press made before that is still found on it.
  void Withdraw(const std::shared_ptr<common::Channel<int>>& channel);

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
  // Slides the card out and forgets it, as a press does.
  void dismissCurrent();
  void setShown(bool shown);

  mutable std::mutex queueMutex_;
  std::deque<Notification> notificationQueue_;
  // Guarded by queueMutex_: a card is on screen or sliding in (set when the card is
  // taken from the queue, so the layer is never seen idle between the two); the channels
  // whose shown card goes at the next frame.
  bool shown_ = false;
  std::vector<std::shared_ptr<common::Channel<int>>> withdrawn_;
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

// Any task but the render thread: puts `question` up with an answer channel of its own
// and waits for the user's press. A card that another notice takes away is put up again
// once the layer is free, so the question is answered by a press or not at all. When
// `stop` (when given) fires first, the card is taken down and the answer is kGivenUp.
// With a `limit`, counted from the card's first showing (the time it waited in the queue
// behind other notices does not count; the time another notice held its place does): once
// it has passed with no press, the card is taken down (or not put up again) and the
// answer is kTimedOut.
Answer AskUntilPressed(NotificationsManager& layer, Notification question, const std::shared_ptr<common::Signal>& stop,
                       std::optional<std::chrono::nanoseconds> limit = std::nullopt);

// Any task but the render thread: waits on a question's channel for the press or the
// replacement of its card; when `stop` (when given) fires first, the card is taken down
// and the answer is kGivenUp.
Answer AwaitAnswer(NotificationsManager& layer, const std::shared_ptr<common::Channel<int>>& channel,
                   const std::shared_ptr<common::Signal>& stop);

}  // namespace varnod::gui::notifications

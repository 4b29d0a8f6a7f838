#include "gui/notifications/notifications.h"

#include <algorithm>
#include <thread>

#include "gui/glimra/scroll.h"
#include "gui/glimra/separator.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/text/text.h"

namespace varnod::gui::notifications {
namespace {

namespace g = glimra;
namespace text = widgets::text;

constexpr auto kTransition = std::chrono::milliseconds(120);
// How often a waiting asker looks at the layer and at its stop.
constexpr auto kLook = std::chrono::milliseconds(100);
// How long an asker that takes its card down waits for the frame that does it: a press
// made on the card until then is the answer. Without frames (the interface is ending) the
// asker goes on after this.
constexpr auto kTakeDownWait = std::chrono::milliseconds(250);

// The layer's root: the blackout and the card share the screen; the layer sizes both to
// it and moves the card itself, so a new layout pass never moves the card.
class LayerRoot : public g::GridLayout {
 public:
  void UpdateLayout() override {
    for (const auto& e : Elements) {
      if (!e) continue;
      if (e->GetSize() != Size) e->SetSize(Size);
      if (e == Elements.front()) e->SetPosition(Position);
    }
  }
};

}  // namespace

void NotificationsManager::QueueNotify(Notification notification) {
  std::lock_guard lock(queueMutex_);
  notificationQueue_.push_back(std::move(notification));
  g::RequestRedraw();
}

bool NotificationsManager::Idle() const {
  std::lock_guard lock(queueMutex_);
  return notificationQueue_.empty() && !shown_;
}

bool NotificationsManager::WaitIdle(const std::shared_ptr<common::Signal>& stop,
                                   std::optional<std::chrono::steady_clock::time_point> until) const {
  for (;;) {
    if (Idle()) return true;
    auto look = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kLook);
    if (until) {
      const auto left = *until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      look = std::min(look, left);
    }
    if (stop) {
      if (stop->WaitFor(look)) return false;
    } else {
      std::this_thread::sleep_for(look);
    }
  }
}

bool NotificationsManager::Queued(const std::shared_ptr<common::Channel<int>>& channel) const {
  std::lock_guard lock(queueMutex_);
  return std::any_of(notificationQueue_.begin(), notificationQueue_.end(),
                     [&](const Notification& n) { return n.PressedCallbackChan == channel; });
}

void NotificationsManager::Withdraw(const std::shared_ptr<common::Channel<int>>& channel) {
  if (!channel) return;
  std::lock_guard lock(queueMutex_);
  if (std::erase_if(notificationQueue_, [&](const Notification& n) { return n.PressedCallbackChan == channel; }) > 0) {
    // Never shown, so never pressed.
    channel->Close();
    return;
  }
  withdrawn_.push_back(channel);
  g::RequestRedraw();
}

void NotificationsManager::setShown(bool shown) {
  std::lock_guard lock(queueMutex_);
  shown_ = shown;
}

std::optional<Notification> NotificationsManager::nextNotification() {
  std::lock_guard lock(queueMutex_);
  if (notificationQueue_.empty()) return std::nullopt;
  Notification n = std::move(notificationQueue_.front());
  notificationQueue_.pop_front();
  shown_ = true;
  return n;
}

g::ElementPtr NotificationsManager::Create(g::Point2D screen, theme::Theme th, g::Glimra* glim) {
  theme_ = th;
  glim_ = glim;
  screenSize_ = screen;
  colorOpacityTween_.reset();
  windowTween_.reset();
  framesToSkip_ = 0;
  blackout_ = std::make_shared<g::Button>();
  blackout_->Color_ = th.Darkness;
  blackout_->SetSize(screen);
  if (isActive_ && currentData_) {
    blackout_->SetOpacity(1);
    currentNotify_ = buildNotify(*currentData_);
  } else {
    isActive_ = false;
    blackout_->SetOpacity(0);
    currentNotify_ = g::NewSeparator({}, screen);
  }
  setShown(isActive_);
  auto root = std::make_shared<LayerRoot>();
  root->Columns = {-1};
  root->Rows = {-1};
  root->Elements = {blackout_, currentNotify_};
  root->SetSize(screen);
  root_ = root;
  return root_;
}

void NotificationsManager::Update(double, g::Point2D screen, const g::ElementList&) {
  if (!root_) return;
  if (screen != screenSize_) {
    screenSize_ = screen;
    root_->SetSize(screen);
    blackout_->SetSize(screen);
    if (currentNotify_) currentNotify_->SetSize(screen);
  }
  if (auto n = nextNotification()) bringNotification(*n);
  std::vector<std::shared_ptr<common::Channel<int>>> withdrawn;
  {
    std::lock_guard lock(queueMutex_);
    withdrawn.swap(withdrawn_);
  }
  for (const auto& channel : withdrawn) {
    if (isActive_ && currentData_ && currentData_->PressedCallbackChan == channel) dismissCurrent();
    // The card is down: no press can come any more, and its asker stops waiting for one.
    channel->Close();
  }
  const auto now = g::ToolkitClock().Now();
  if (framesToSkip_ > 0) {
    --framesToSkip_;
    tweenStartTime_ = now;
    g::RequestRedraw();
    return;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - tweenStartTime_);
  if (colorOpacityTween_) {
    const auto [value, done] = colorOpacityTween_->At(elapsed);
    blackout_->SetOpacity(value);
    if (done) colorOpacityTween_.reset();
  }
  if (windowTween_) {
    const auto [value, done] = windowTween_->At(elapsed);
    if (currentNotify_) currentNotify_->SetPosition({0, value});
    if (done) windowTween_.reset();
  }
}

void NotificationsManager::replaceCard(const g::ElementPtr& next) {
  const g::ElementPtr old = currentNotify_;
  if (!old) {
    root_->Elements.push_back(next);
    return;
  }
  // The layer may not be in the toolkit's tree yet; then its own list holds the card.
  if (!glim_ || glim_->ReplaceElement(old, next) == 0) {
    next->SetSize(old->GetSize());
    next->SetPosition(old->GetPosition());
    g::ReplaceElementInSlice(root_->Elements, old, next);
  }
}

void NotificationsManager::bringNotification(const Notification& n) {
  if (!root_) return;
  double start = currentNotify_ ? currentNotify_->GetPosition().Y : screenSize_.Y;
  const double x = currentNotify_ ? currentNotify_->GetPosition().X : 0;
  if (!isActive_ && !windowTween_) start = screenSize_.Y;
  // A notification replaced before it was answered never will be: its asker's channel
  // is closed, so a task waiting for the answer ends instead of waiting for ever.
  if (isActive_ && currentData_ && currentData_->PressedCallbackChan) currentData_->PressedCallbackChan->Close();
  auto card = buildNotify(n);
  replaceCard(card);
  card->SetSize(screenSize_);
  card->SetPosition({x, start});
  card->RequestLayoutUpdate();
  blackout_->SetSize(screenSize_);
  currentNotify_ = card;
  currentData_ = n;
  isActive_ = true;
  startTransition(0, 1);
  framesToSkip_ = 1;
}

void NotificationsManager::dismissCurrent() {
  startTransition(screenSize_.Y, 0);
  isActive_ = false;
  currentData_.reset();
  setShown(false);
}

void NotificationsManager::startTransition(double target_y, double target_opacity) {
  tweenStartTime_ = g::ToolkitClock().Now();
  const double y = currentNotify_ ? currentNotify_->GetPosition().Y : 0;
  // The tweens run in single precision, as the transitions were tuned.
  windowTween_.emplace(static_cast<float>(y), static_cast<float>(target_y), kTransition, g::Tween::Easing::kSineInOut);
  colorOpacityTween_.emplace(static_cast<float>(blackout_ ? blackout_->GetOpacity() : 0),
                             static_cast<float>(target_opacity), kTransition, g::Tween::Easing::kSineInOut);
  g::RequestRedraw();
}

std::shared_ptr<g::GridLayout> NotificationsManager::buildNotify(const Notification& n) {
  auto description =
      text::NewText(n.Description, text::List2(), theme_.Back, g::AlignLeft, g::AlignTop, g::TextFitWrap);
  auto scroll = std::make_shared<g::ScrollElement>();
  scroll->ScrollDeceleration = 2000;
  scroll->SetElements({description});
  auto title = text::NewText(n.Title, text::Header1Header2(), theme_.Basic, g::AlignLeft, g::AlignMiddle,
                             g::TextFitEllipsis);
  auto subtitle =
      text::NewText(n.Subtitle, text::Keyboard(), theme_.Counter, g::AlignLeft, g::AlignMiddle, g::TextFitEllipsis);
  auto texts = g::NewGridLayout({title, nullptr, subtitle, nullptr, scroll}, {-1}, {47, 32, 28, 16, -1});
  auto margin = g::NewMarginLayout({texts}, {40, 80, 0, 80});
  auto card = g::NewGridLayout({margin, createButtons(n.Buttons, n.PressedCallbackChan), nullptr}, {-1}, {-1, 72, 40});
  card->Background = theme_.White;
  auto page = g::NewGridLayout({nullptr, card}, {-1}, {56, -1});
  page->SetSize(screenSize_);
  return page;
}

g::ElementPtr NotificationsManager::createButtons(const std::vector<std::string>& labels,
                                                  const std::shared_ptr<common::Channel<int>>& channel) {
  if (labels.empty()) return nullptr;
  auto action = [this, channel](int i) {
    return [this, channel, i](g::Button&) {
      if (!isActive_) return;  // sliding out
      if (channel) (void)channel->SendFor(i, std::chrono::milliseconds(100));
      dismissCurrent();
    };
  };
  if (labels.size() == 1) {
    return g::NewGridLayout({nullptr, widgets::buttons::CreatePrimaryButton(labels[0], theme_, action(0)), nullptr},
                            {176, -1, 176}, {72});
  }
  g::ElementList cells = {nullptr};
  std::vector<double> columns = {30};
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const bool last = i + 1 == labels.size();
    const int index = static_cast<int>(i);
    cells.push_back(last ? widgets::buttons::CreatePrimaryButton(labels[i], theme_, action(index))
                         : widgets::buttons::CreateOptionButton(labels[i], theme_, action(index)));
    cells.push_back(nullptr);
    columns.insert(columns.end(), {-1, 30});
  }
  return g::NewGridLayout(std::move(cells), std::move(columns), {72});
}

std::optional<Answer> PollAnswer(common::Channel<int>& channel) {
  if (auto pressed = channel.TryRecv()) return Answer::Press(*pressed);
  if (!channel.Closed()) return std::nullopt;
  // A press that came just before the close still counts.
  if (auto pressed = channel.TryRecv()) return Answer::Press(*pressed);
  return Answer::Replacement();
}

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// Takes the card down; a press that came before it was down is the answer, else `ending`.
Answer TakeDown(NotificationsManager& layer, const std::shared_ptr<common::Channel<int>>& channel, Answer ending) {
  layer.Withdraw(channel);
  if (auto pressed = channel->RecvFor(kTakeDownWait)) return Answer::Press(*pressed);
  return ending;
}

// Waits on the channel for the press or the replacement of its card, until `stop` fires
// or, with a `limit`, until it has passed since the card's first showing. `until` holds
// that end once the card has been seen shown (it may be set by an earlier showing).
Answer Await(NotificationsManager& layer, const std::shared_ptr<common::Channel<int>>& channel,
             const std::shared_ptr<common::Signal>& stop, std::optional<std::chrono::nanoseconds> limit,
             std::optional<TimePoint>& until) {
  for (;;) {
    if (stop && stop->Fired()) return TakeDown(layer, channel, Answer::GiveUp());
    const auto now = std::chrono::steady_clock::now();
    if (limit && !until && !layer.Queued(channel)) {
      until = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*limit);
    }
    if (until && now >= *until) return TakeDown(layer, channel, Answer::TimeOut());
    auto look = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kLook);
    if (until) look = std::min(look, *until - now);
    if (auto pressed = channel->RecvFor(look)) return Answer::Press(*pressed);
    if (auto answer = PollAnswer(*channel)) {
      // A replaced card was shown, if only for a frame between two looks.
      if (limit && !until) until = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*limit);
      return *answer;
    }
  }
}

}  // namespace

Answer AwaitAnswer(NotificationsManager& layer, const std::shared_ptr<common::Channel<int>>& channel,
                   const std::shared_ptr<common::Signal>& stop) {
  std::optional<TimePoint> until;
  return Await(layer, channel, stop, std::nullopt, until);
}

Answer AskUntilPressed(NotificationsManager& layer, Notification question, const std::shared_ptr<common::Signal>& stop,
                       std::optional<std::chrono::nanoseconds> limit) {
  std::optional<TimePoint> until;
  for (;;) {
    if (stop && stop->Fired()) return Answer::GiveUp();
    if (until && std::chrono::steady_clock::now() >= *until) return Answer::TimeOut();
    auto channel = std::make_shared<common::Channel<int>>(1);
    question.PressedCallbackChan = channel;
    layer.QueueNotify(question);
    const Answer answer = Await(layer, channel, stop, limit, until);
    if (!answer.Replaced()) return answer;
    // Asked again once the notice that took the card away is gone, while time is left.
    if (!layer.WaitIdle(stop, until)) return stop && stop->Fired() ? Answer::GiveUp() : Answer::TimeOut();
  }
}

}  // namespace varnod::gui::notifications

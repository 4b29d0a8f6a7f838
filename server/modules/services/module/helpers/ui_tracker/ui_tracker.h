// The meeting point of one running procedure and the outside world.
//
// The procedure's task writes the current form (layout and buttons) and progress here
// and blocks or polls for the user's answers; the module's HTTP handlers and form
// stream read the form and deliver answers. Every form change raises the change id by
// one; an answer carries the change id of the form the user saw and is looked up among
// the buttons of the form current when the run takes it: one to an older form is
// thrown away. Each run of a procedure starts with a fresh tracker.
//
// One answer may act on a later page than the one it was given on: a press of
// "cancel" while the current form offers it enabled. A run may set several pages
// before it next looks at the answers (a failed test of a search, the end of a tool
// switch), and the user asked to stop on the page they saw; the press is kept until a
// look of the run at a form that has a "cancel" button comes to it, which takes it as
// that form's cancel. It stays the wish to stop and nothing more, so it is dropped
// when the user gives any other answer to a later form (the moment that answer has its
// place among the waiting ones, whether the run has looked yet or not; an answer
// dropped for want of room leaves the press kept), when the run sets a page that only
// reports what was done (SetReportForm), and at a reset. A press on a form whose cancel a look
// has taken already repeats that answer and is not kept.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "server/modules/services/models/models.h"

namespace varnod::modules::services::ui_tracker {

// PollUserInput with no answer waiting.
inline constexpr common::ErrorKind kNoInput{"no input"};
// PollUserInput took an answer to an older form (the answer is used up).
inline constexpr common::ErrorKind kStale{"stale"};
// The id of the button that stops a run.
inline constexpr char kCancelId[] = "cancel";

// How many answers wait for the procedure, and how long a giver waits for room.
inline constexpr std::size_t kAnswerCapacity = 5;
inline constexpr std::chrono::milliseconds kAnswerSendWait{200};

// Rung at every form change of every tracker, and by the services module whenever its
// running procedure changes. What waits for "the next form" (the reply to an answer, a
// start's first page) sleeps on it instead of polling, and looks again at what it waits
// for after each ring: a ring for another tracker only wakes it early. The bell is one
// for the process because a start waits for a tracker that does not exist yet.
class FormBell {
 public:
  // How often the bell has rung; a waiter reads it before it looks at what it waits for.
  std::uint64_t Rings() const;
  void Ring();
  // Returns once the bell has rung since `seen` was read, or at the deadline.
  void WaitAfter(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable rung_;
  std::uint64_t rings_ = 0;
};
FormBell& FormChanges();

class ServiceUiTracker {
 public:
  // An empty layout, no buttons, no progress, not ready, change id 1.
  ServiceUiTracker();
  ServiceUiTracker(const ServiceUiTracker&) = delete;
  ServiceUiTracker& operator=(const ServiceUiTracker&) = delete;

  // ---- the form: each call raises the change id by one, even for an equal form, and
  // rings FormChanges() ----
  void SetFullForm(Layout layout, std::vector<Button> buttons);
  void SetLayout(Layout layout);
  void SetButtons(std::vector<Button> buttons);
  // SetFullForm for a page that only reports what the run did (its result, its end, why
  // it could not go on), with the work behind it done: a press of "cancel" kept from an
  // earlier page is dropped with it, so that it does not take the report away before
  // the user has seen it. The page's own buttons answer as on any other page.
  void SetReportForm(Layout layout, std::vector<Button> buttons);
  // Back to the state of a new tracker.
  void Reset();

  // True from the first form on, until a reset.
  bool IsReady() const { return ready_.load(); }
  std::int64_t GetUpdateID() const { return current_update_id_.load(); }
  Layout GetCurrentLayout() const;
  std::vector<Button> GetCurrentButtons() const;
  FullForm GetFullForm() const;
  // The wire record (stage progress in percent), or none before SetStagesAmount.
  std::optional<ProgressTracker> GetProgress() const;
  FullFormWithProgress GetFullFormWithProgress() const;

  // ---- progress: all but SetStagesAmount act only on an existing record ----
  void SetStagesAmount(std::int32_t n);
  void SetStage(std::int32_t i);
  void ProgressOneStage();
  void SetComplete();
  // The progress within the current stage as a fraction; clamped to 0..1.
  void SetProgress(double fraction);

  // ---- answers ----
  // Queues an answer; dropped without notice when no room frees within 200 ms. A press
  // of the current form's enabled "cancel" is also kept (see above), room or not,
  // unless a look took that form's cancel already; any other answer to a form later
  // than the kept press's drops the press once it is queued.
  void SendInteraction(std::string id, std::int64_t update_id);
  // Every look below takes the answers in the order they were given; a kept "cancel" is
  // taken, as the current form's cancel button, where its press comes up or when no
  // other answer waits, once the current form has a "cancel" button.
  //
  // Blocks until an answer to the current form names one of its buttons; other answers
  // are taken and dropped.
  Button WaitUserPressButton();
  // WaitUserPressButton without the wait: the button, or none while no answer naming
  // one of the current form's buttons waits (the others are taken and dropped).
  std::optional<Button> TryUserPressButton();
  // Blocks until an answer to the current form is `prefix` and standard base64 text
  // (returns the text and true) or the button "cancel" (empty text and false); other
  // buttons, other ids and text that is not base64 are dropped.
  std::pair<std::string, bool> WaitUserText(const std::string& prefix);
  // Never blocks: kNoInput with nothing waiting; kStale for an answer to an older form;
  // a known button; for an unknown id a button carrying only that id.
  common::Result<Button> PollUserInput();
  // PollUserInput for a page that sets itself anew on its own (a countdown): an answer
  // to any form from change id `oldest` to the current one counts as an answer to the
  // current form and is looked up among its buttons, so a press on the page shown a
  // moment before the refresh still acts. Answers to forms before `oldest` are stale.
  common::Result<Button> PollUserInputSince(std::int64_t oldest);
  // Takes a kept "cancel" only, as the looks above would, and leaves every other answer
  // waiting: for a run whose step failed, which must know whether the user had asked to
  // stop before it decides to go on.
  bool TakeCancelPress();

 private:
  struct interactRequest {
    std::string bId;
    std::int64_t updID = 0;
    std::uint64_t seq = 0;  // order of arrival, from 1
  };
  // The kept "cancel" as the current form's cancel button, when both are there.
  std::optional<Button> TakeKeptCancel();
  // An answer from the channel: the copy of a cancel taken already (used up), the copy
  // of the kept one, or any other.
  enum class Kind { kUsedUp, kKept, kOther };
  Kind KindOf(const interactRequest& r);
  // A look took `r` (as `button`, when it named one): an answer given after the kept
  // cancel drops it, the user having moved past it, and a cancel taken marks the
  // current form as answered so.
  void Taken(const interactRequest& r, const std::optional<Button>& button);
  // The next answer to look at, in the order given, or (in `cancel`) the kept cancel
  // when its copy comes up or nothing else waits; `wait` blocks for one.
  std::optional<interactRequest> Next(bool wait, std::optional<Button>* cancel);
  // The button of the next answer that names one of the current form's (the others are
  // taken and dropped), or the kept cancel; none when nothing is left to look at.
  std::optional<Button> PressedButton(bool wait);
  void SetLocked(const Layout* layout, std::vector<Button>* buttons, bool report = false);
  // The button of an answer to the current form (or, with `oldest`, to any form from
  // that change id on), looked up under the read lock.
  std::optional<Button> Lookup(const interactRequest& r, bool* current,
                               std::optional<std::int64_t> oldest = std::nullopt) const;
  common::Result<Button> Poll(std::optional<std::int64_t> oldest);

  mutable std::shared_mutex stateMu;
  mutable std::shared_mutex progressMu;
  Layout current_layout;
  std::map<std::string, Button> buttons_lookup_table;
  std::vector<Button> buttons;
  std::optional<ProgressTracker> progress;
  std::atomic<bool> ready_{false};
  common::Channel<interactRequest> rx{kAnswerCapacity};
  std::atomic<std::int64_t> current_update_id_{1};
  std::atomic<std::uint64_t> answers_{0};
  // Taken after stateMu when both are held.
  std::mutex keptMu;
  std::uint64_t kept_cancel_ = 0;   // the press kept, 0 for none
  std::int64_t kept_form_ = 0;      // the change id of the form it was made on
  std::uint64_t taken_cancel_ = 0;  // the last kept press taken: its copy, and those before, are used up
  std::int64_t taken_form_ = 0;     // the last form whose cancel a look took, 0 for none
  int superseding_ = 0;             // later answers on their way to replace the kept press
};

// A fresh tracker; procedures make one at the start of every run.
std::shared_ptr<ServiceUiTracker> NewServiceUiTracker();

}  // namespace varnod::modules::services::ui_tracker

namespace varnod::modules::services {
using ui_tracker::NewServiceUiTracker;
using ui_tracker::ServiceUiTracker;
}  // namespace varnod::modules::services

#include "server/modules/services/module/helpers/ui_tracker/ui_tracker.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "server/modules/fs_rw/models/models.h"

namespace varnod::modules::services::ui_tracker {

std::uint64_t FormBell::Rings() const {
  std::lock_guard lock(mu_);
  return rings_;
}

void FormBell::Ring() {
  {
    std::lock_guard lock(mu_);
    ++rings_;
  }
  rung_.notify_all();
}

void FormBell::WaitAfter(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  rung_.wait_until(lock, deadline, [&] { return rings_ != seen; });
}

FormBell& FormChanges() {
  // Never destroyed: a procedure's runner thread may still ring it while the process
  // exits, after the static destructors have run.
  static FormBell& bell = *new FormBell;
  return bell;
}

ServiceUiTracker::ServiceUiTracker() = default;

std::shared_ptr<ServiceUiTracker> NewServiceUiTracker() { return std::make_shared<ServiceUiTracker>(); }

void ServiceUiTracker::SetLocked(const Layout* layout, std::vector<Button>* new_buttons, bool report) {
  {
    std::unique_lock lock(stateMu);
    if (report) {
      // Under the state lock with the form itself: a press on the page before is to an
      // older form from here on and kept no more, one on the report is the user's own.
      std::lock_guard kept(keptMu);
      kept_cancel_ = 0;
    }
    if (new_buttons != nullptr) {
      buttons = std::move(*new_buttons);
      buttons_lookup_table.clear();
      for (const Button& b : buttons) buttons_lookup_table[b.id] = b;  // a later id wins
    }
    if (layout != nullptr) current_layout = *layout;
    ready_.store(true);
    current_update_id_.fetch_add(1);
  }
  FormChanges().Ring();
}

void ServiceUiTracker::SetFullForm(Layout layout, std::vector<Button> new_buttons) { SetLocked(&layout, &new_buttons); }
void ServiceUiTracker::SetLayout(Layout layout) { SetLocked(&layout, nullptr); }
void ServiceUiTracker::SetButtons(std::vector<Button> new_buttons) { SetLocked(nullptr, &new_buttons); }
void ServiceUiTracker::SetReportForm(Layout layout, std::vector<Button> new_buttons) {
  SetLocked(&layout, &new_buttons, true);
}

void ServiceUiTracker::Reset() {
  {
    std::unique_lock state(stateMu);
    std::unique_lock prog(progressMu);
    current_layout = Layout{};
    buttons.clear();
    buttons_lookup_table.clear();
    progress.reset();
    ready_.store(false);
    current_update_id_.store(1);
    std::lock_guard kept(keptMu);
    kept_cancel_ = 0;
    taken_form_ = 0;  // change ids start again at 1
  }
  FormChanges().Ring();
}

Layout ServiceUiTracker::GetCurrentLayout() const {
  std::shared_lock lock(stateMu);
  return current_layout;
}

std::vector<Button> ServiceUiTracker::GetCurrentButtons() const {
  std::shared_lock lock(stateMu);
  return buttons;
}

FullForm ServiceUiTracker::GetFullForm() const {
  std::shared_lock lock(stateMu);
  return FullForm{buttons, current_layout, static_cast<std::int32_t>(current_update_id_.load())};
}

std::optional<ProgressTracker> ServiceUiTracker::GetProgress() const {
  std::shared_lock lock(progressMu);
  return progress;
}

FullFormWithProgress ServiceUiTracker::GetFullFormWithProgress() const {
  FullForm form = GetFullForm();
  return FullFormWithProgress{std::move(form.buttons), std::move(form.layout), form.id, GetProgress()};
}

void ServiceUiTracker::SetStagesAmount(std::int32_t n) {
  std::unique_lock lock(progressMu);
  progress = ProgressTracker{0, n, 0};
}

void ServiceUiTracker::SetStage(std::int32_t i) {
  std::unique_lock lock(progressMu);
  if (!progress) return;
  progress->current_stage = i;
  progress->current_stage_progress = 0;
}

void ServiceUiTracker::ProgressOneStage() {
  std::unique_lock lock(progressMu);
  if (!progress) return;
  progress->current_stage += 1;
  progress->current_stage_progress = 0;
}

void ServiceUiTracker::SetComplete() {
  std::unique_lock lock(progressMu);
  if (!progress) return;
  progress->current_stage = progress->stages_amount;
  progress->current_stage_progress = 0;
}

void ServiceUiTracker::SetProgress(double fraction) {
  // Not a number counts as no progress rather than poisoning the record.
  const double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  std::unique_lock lock(progressMu);
  if (!progress) return;
  progress->current_stage_progress = clamped * 100.0;
}

void ServiceUiTracker::SendInteraction(std::string id, std::int64_t update_id) {
  const std::uint64_t seq = answers_.fetch_add(1) + 1;
  // The kept press this answer takes the place of, once it has its own place.
  std::uint64_t supersedes = 0;
  {
    std::shared_lock state(stateMu);
    const std::int64_t now = current_update_id_.load();
    std::lock_guard kept(keptMu);
    if (id != kCancelId) {
      // The user answered a page shown after the one they asked to stop on: that
      // answer is what they want now, and the run takes it even if it has not looked
      // since. A change id past the current one names no page anyone saw. It replaces
      // the press only once it is queued itself: dropped for want of room, it would
      // take the press with it and leave the user with neither. Until then no look
      // takes the press.
      if (kept_cancel_ != 0 && update_id > kept_form_ && update_id <= now) {
        supersedes = kept_cancel_;
        ++superseding_;
      }
    } else if (kept_cancel_ == 0 && update_id == now && update_id != taken_form_) {
      // A second tap on a page whose cancel was taken says it again; kept, it would stop
      // whatever the run does next on other pages.
      const auto it = buttons_lookup_table.find(id);
      if (it != buttons_lookup_table.end() && !it->second.disabled) {
        kept_cancel_ = seq;
        kept_form_ = update_id;
      }
    }
  }
  const bool queued = rx.SendFor(interactRequest{std::move(id), update_id, seq}, kAnswerSendWait);
  if (supersedes == 0) return;
  std::lock_guard kept(keptMu);
  --superseding_;
  // A look may have taken the answer already, and dropped the press with it.
  if (queued && kept_cancel_ == supersedes) kept_cancel_ = 0;
}

std::optional<Button> ServiceUiTracker::TakeKeptCancel() {
  std::shared_lock state(stateMu);
  std::lock_guard kept(keptMu);
  if (kept_cancel_ == 0 || superseding_ != 0) return std::nullopt;
  const auto it = buttons_lookup_table.find(kCancelId);
  if (it == buttons_lookup_table.end()) return std::nullopt;
  taken_cancel_ = kept_cancel_;
  kept_cancel_ = 0;
  taken_form_ = current_update_id_.load();
  return it->second;
}

ServiceUiTracker::Kind ServiceUiTracker::KindOf(const interactRequest& r) {
  std::lock_guard kept(keptMu);
  if (r.bId == kCancelId && r.seq <= taken_cancel_) return Kind::kUsedUp;
  if (r.seq == kept_cancel_) return Kind::kKept;
  return Kind::kOther;
}

void ServiceUiTracker::Taken(const interactRequest& r, const std::optional<Button>& button) {
  // Forms change on the run's task, the one that looks (a reset comes between runs):
  // the current change id is still the one the answer was looked up under.
  const std::int64_t now = current_update_id_.load();
  std::lock_guard kept(keptMu);
  if (kept_cancel_ != 0 && r.seq > kept_cancel_) kept_cancel_ = 0;
  if (button && button->id == kCancelId) taken_form_ = now;
}

std::optional<ServiceUiTracker::interactRequest> ServiceUiTracker::Next(bool wait, std::optional<Button>* cancel) {
  for (;;) {
    auto r = rx.TryRecv();
    if (!r) {
      // Nothing waits: a press kept while its copy is gone (no room for it, or spent on
      // a form without "cancel") is the answer now.
      if ((*cancel = TakeKeptCancel())) return std::nullopt;
      if (!wait) return std::nullopt;
      r = rx.Recv();
      if (!r) continue;  // never closed
    }
    switch (KindOf(*r)) {
      case Kind::kUsedUp:
        continue;
      case Kind::kKept:
        if ((*cancel = TakeKeptCancel())) return std::nullopt;
        break;  // a form without "cancel": kept on, this copy stale
      case Kind::kOther:
        break;
    }
    return r;
  }
}

bool ServiceUiTracker::TakeCancelPress() { return TakeKeptCancel().has_value(); }

std::optional<Button> ServiceUiTracker::Lookup(const interactRequest& r, bool* current,
                                              std::optional<std::int64_t> oldest) const {
  std::shared_lock lock(stateMu);
  const std::int64_t now = current_update_id_.load();
  *current = oldest ? r.updID >= *oldest && r.updID <= now : r.updID == now;
  if (!*current) return std::nullopt;
  auto it = buttons_lookup_table.find(r.bId);
  if (it == buttons_lookup_table.end()) return std::nullopt;
  return it->second;
}

std::optional<Button> ServiceUiTracker::PressedButton(bool wait) {
  for (;;) {
    std::optional<Button> cancel;
    auto r = Next(wait, &cancel);
    if (cancel) return cancel;
    if (!r) return std::nullopt;
    bool current = false;
    if (auto b = Lookup(*r, &current)) {
      Taken(*r, b);
      return b;
    }
  }
}

Button ServiceUiTracker::WaitUserPressButton() {
  for (;;) {
    if (auto b = PressedButton(true)) return *b;
  }
}

std::optional<Button> ServiceUiTracker::TryUserPressButton() { return PressedButton(false); }

std::pair<std::string, bool> ServiceUiTracker::WaitUserText(const std::string& prefix) {
  for (;;) {
    std::optional<Button> cancel;
    auto r = Next(true, &cancel);
    if (cancel) return {"", false};
    if (!r) continue;
    bool current = false;
    auto b = Lookup(*r, &current);
    if (!current) continue;
    if (b) {
      if (b->id != kCancelId) continue;
      Taken(*r, b);
      return {"", false};
    }
    if (!r->bId.starts_with(prefix)) continue;
    auto text = fs_rw::DecodeBase64(std::string_view(r->bId).substr(prefix.size()));
    if (!text) continue;
    Taken(*r, std::nullopt);
    return {std::move(*text), true};
  }
}

common::Result<Button> ServiceUiTracker::PollUserInput() { return Poll(std::nullopt); }

common::Result<Button> ServiceUiTracker::PollUserInputSince(std::int64_t oldest) { return Poll(oldest); }

common::Result<Button> ServiceUiTracker::Poll(std::optional<std::int64_t> oldest) {
  std::optional<Button> cancel;
  auto r = Next(false, &cancel);
  if (cancel) return *cancel;
  if (!r) return common::Fail(kNoInput, "no input");
  bool current = false;
  auto b = Lookup(*r, &current, oldest);
  if (!current) return common::Fail(kStale, "stale");
  Taken(*r, b);
  if (b) return *b;
  return Button{"", false, r->bId};
}

}  // namespace varnod::modules::services::ui_tracker

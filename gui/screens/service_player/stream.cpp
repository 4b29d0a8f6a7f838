#include "gui/screens/service_player/stream.h"

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "gui/glimra/renderer/log.h"
#include "gui/handover/handover.h"
#include "gui/screens/service_player/core/widget_data.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/core/requests/generic_request.h"
#include "server/core/requests/request_error.h"

namespace varnod::gui::screens::service_player {

namespace ms = modules::services;

double CalculateProgressPct(const ProgressTracker& progress) {
  if (progress.stages_amount <= 0) return 0;
  const double done = static_cast<double>(progress.current_stage) + progress.current_stage_progress / 100.0;
  return ClampProgress(done / static_cast<double>(progress.stages_amount) * 100.0);
}

StreamResult MergeStreamResults(StreamResult older, StreamResult newer) {
  if (older.Generation != newer.Generation) return newer;
  if (!newer.Form) newer.Form = std::move(older.Form);
  newer.NeedFallback = newer.NeedFallback || older.NeedFallback;
  if (newer.NoForm == NoFirstForm::kNone) newer.NoForm = older.NoForm;
  return newer;
}

StreamResults NewStreamResults() { return std::make_shared<common::Channel<StreamResult>>(1); }

void PostStreamResult(common::Channel<StreamResult>& results, StreamResult result) {
  (void)OfferNewest(results, std::move(result), MergeStreamResults);
}

// ---- StreamInbox ----

void StreamInbox::PostInteraction(Interaction interaction) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  if (interactions_.size() >= kInteractionsCapacity) interactions_.pop_front();
  interactions_.push_back(std::move(interaction));
  cv_.notify_all();
}

void StreamInbox::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  interactions_.clear();
  forms_.clear();
  AbortLocked();
  cv_.notify_all();
}

bool StreamInbox::IsStopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool StreamInbox::StoppedWithin(std::chrono::steady_clock::duration wait) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, wait, [&] { return stopped_; });
}

bool StreamInbox::PostForm(FullFormWithProgress form) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  firstFormDeadline_.reset();
  if (forms_.size() >= kFormQueueCapacity) forms_.pop_front();
  forms_.push_back(std::move(form));
  cv_.notify_all();
  return true;
}

void StreamInbox::PostError(common::Error error) {
  std::lock_guard lock(mu_);
  if (!error_) error_ = std::move(error);
  cv_.notify_all();
}

StreamInbox::Event StreamInbox::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_ || !interactions_.empty() || !forms_.empty() || error_; });
  if (stopped_) return Stopped{};
  if (!interactions_.empty()) {
    Interaction i = std::move(interactions_.front());
    interactions_.pop_front();
    return i;
  }
  if (!forms_.empty()) {
    FullFormWithProgress f = std::move(forms_.front());
    forms_.pop_front();
    return f;
  }
  return ReadFailed{*error_};
}

void StreamInbox::Attach(std::shared_ptr<ms::ServicesStream> stream) {
  std::lock_guard lock(mu_);
  stream_ = std::move(stream);
  if (stopped_) AbortLocked();
}

void StreamInbox::ArmWriteDeadline(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(mu_);
  writeDeadline_ = deadline;
  cv_.notify_all();
}

void StreamInbox::DisarmWriteDeadline() {
  std::lock_guard lock(mu_);
  writeDeadline_.reset();
}

void StreamInbox::ArmFirstFormDeadline(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(mu_);
  firstFormDeadline_ = deadline;
  firstFormWait_ = deadline - std::chrono::steady_clock::now();
  cv_.notify_all();
}

void StreamInbox::WatchDeadlines() {
  std::unique_lock lock(mu_);
  while (!stopped_ && !released_) {
    if (!writeDeadline_ && !firstFormDeadline_) {
      cv_.wait(lock);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (writeDeadline_ && now >= *writeDeadline_) {
      // The write is stuck (the peer reads nothing): ending the connection makes it fail.
      writeDeadline_.reset();
      AbortLocked();
      continue;
    }
    if (firstFormDeadline_ && now >= *firstFormDeadline_) {
      firstFormDeadline_.reset();
      if (!error_) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(firstFormWait_).count();
        error_ = common::Error(modules::services::kStreamError,
                               "the server sent no form within " + std::to_string(ms) + " ms");
      }
      AbortLocked();
      cv_.notify_all();
      continue;
    }
    auto next = writeDeadline_ ? *writeDeadline_ : *firstFormDeadline_;
    if (writeDeadline_ && firstFormDeadline_) next = std::min(*writeDeadline_, *firstFormDeadline_);
    cv_.wait_until(lock, next);
  }
}

void StreamInbox::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

std::size_t StreamInbox::PendingInteractions() const {
  std::lock_guard lock(mu_);
  return interactions_.size();
}

void StreamInbox::AbortLocked() {
  if (stream_) stream_->Abort();
}

// ---- the stream task ----

namespace {

void ReadForms(const std::shared_ptr<ms::ServicesStream>& stream, const std::shared_ptr<StreamInbox>& inbox) {
  for (;;) {
    auto form = stream->ReadForm();
    if (!form) {
      inbox->PostError(form.error());
      return;
    }
    if (!inbox->PostForm(std::move(*form))) return;
  }
}

// Asks the module for the change id of the running procedure's form until it gives one:
// the first form is there. Its 425 is a procedure without a form yet; any other failure
// (its 410: the procedure ended without a form; a module that cannot be reached) ends the
// wait, and so does `limit`. A stop ends it too (the caller looks at the inbox).
common::Status AwaitFirstForm(const ms::ServicesApiClient& api, StreamInbox& inbox, std::chrono::milliseconds limit,
                              std::chrono::milliseconds callLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto changeID = [&] {
      const requests::CallDeadline deadline(std::min(until, std::chrono::steady_clock::now() + callLimit));
      return api.GetCurrentChangeId();
    }();
    if (changeID) return common::Ok();
    if (requests::InitialCodeOf(changeID.error()) != 425) return common::Fail(changeID.error());
    if (std::chrono::steady_clock::now() >= until) {
      return common::Fail(ms::kStreamError, "the procedure showed no form within " +
                                                std::to_string(limit.count()) + " ms of its start");
    }
    if (inbox.StoppedWithin(kStartedFormPoll)) return common::Ok();
  }
}

}  // namespace

void RunFormStream(StreamConfig config, std::shared_ptr<StreamInbox> inbox, StreamResults results) {
  const std::uint64_t generation = config.Generation;
  // The player leaves its screen on a fallback; the log says why.
  auto fallback = [&](const std::string& why, NoFirstForm no_form = NoFirstForm::kNone) {
    glimra::GuiLog("service player: leaving, the form stream " + why);
    PostStreamResult(*results, StreamResult{generation, true, 0, std::nullopt, no_form});
  };

  // Neither the look-up nor the dial can be interrupted; a stop during them is seen when
  // they return, and the attempt then ends without a fallback. Each has its bound.
  // A look-up that gets no answer in time ends with it and is a failed connection: a
  // server that accepts and stalls must not keep the player on its first page, where the
  // user has no way out.
  ms::ServicesApiClient api{config.ServicesPort ? config.ServicesPort->Get(nullptr, config.LookUpTimeout)
                                                : ResolveWithin(ms::kModuleName, config.LookUpTimeout)};
  if (inbox->IsStopped()) return;
  if (config.AwaitFirstForm) {
    const auto ready = AwaitFirstForm(api, *inbox, *config.AwaitFirstForm, config.LookUpTimeout);
    if (inbox->IsStopped()) return;
    if (!ready) {
      const bool ended = requests::InitialCodeOf(ready.error()) == 410;
      if (config.ServicesPort && !ended) config.ServicesPort->Forget();
      fallback("was not opened: " + ready.error().Message(), ended ? NoFirstForm::kEnded : NoFirstForm::kNotShown);
      return;
    }
  }
  auto dialed = api.ConnectWebSocket(config.HandshakeTimeout);
  if (!dialed && config.ServicesPort) config.ServicesPort->Forget();
  if (!dialed) {
    if (!inbox->IsStopped()) fallback("could not be opened: " + dialed.error().Message());
    return;
  }
  std::shared_ptr<ms::ServicesStream> stream = std::move(*dialed);
  inbox->Attach(stream);
  if (inbox->IsStopped()) return;

  // A connection that stays open and sends nothing would keep the user on the player's
  // page, which has no way out of its own.
  inbox->ArmFirstFormDeadline(std::chrono::steady_clock::now() + config.FirstFormTimeout);
  widgets::tasks::Start("svc-reader", [stream, inbox] { ReadForms(stream, inbox); });
  widgets::tasks::Start("svc-deadlines", [inbox] { inbox->WatchDeadlines(); });

  std::int32_t last_id = config.InitialForm ? config.InitialForm->id : -1;
  double pct = 0;
  auto finish = [&](std::optional<std::string> failure) {
    if (failure && !inbox->IsStopped()) fallback(*failure);
    stream->Abort();
    inbox->Release();
  };
  for (;;) {
    StreamInbox::Event event = inbox->Wait();
    if (std::holds_alternative<StreamInbox::Stopped>(event)) return finish(std::nullopt);
    if (const auto* failed = std::get_if<StreamInbox::ReadFailed>(&event)) {
      return finish("ended: " + failed->error.Message());
    }
    if (auto* tap = std::get_if<Interaction>(&event)) {
      if (tap->ChangeID < 1) continue;  // made before any form was shown
      inbox->ArmWriteDeadline(std::chrono::steady_clock::now() + config.WriteDeadline);
      const auto written = stream->SendInteraction(tap->ID, tap->ChangeID);
      inbox->DisarmWriteDeadline();
      if (!written) return finish("took no answer: " + written.error().Message());
      continue;
    }
    auto& form = std::get<FullFormWithProgress>(event);
    if (form.progress) pct = CalculateProgressPct(*form.progress);
    StreamResult result{generation, false, pct, std::nullopt};
    if (last_id < 0 || form.id != last_id) {
      last_id = form.id;
      result.Form = FullForm{std::move(form.buttons), std::move(form.layout), form.id};
    }
    PostStreamResult(*results, std::move(result));
  }
}

}  // namespace varnod::gui::screens::service_player

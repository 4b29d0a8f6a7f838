#include "gui/serverside_notifications/serverside_notifications.h"

#include <chrono>

#include "common/json.h"
#include "gui/glimra/element.h"
#include "gui/log/log.h"
#include "gui/screens/screen_indexes/screen_indexes.h"
#include "gui/screens/screen_requests/screen_requests.h"
#include "gui/screens/service_player/start_request.h"
#include "gui/screens/tasks/file_retry.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"
#include "server/core/requests/request_error.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/notification_manager/api_client/notification_manager_api_client.h"
#include "server/modules/services/api_client/services_client.h"

namespace varnod::gui::serverside_notifications {

namespace {

namespace si = screens::screen_indexes;
using namespace std::chrono_literals;
using modules::notification_manager::NotificationManagerApiClient;

inline constexpr char kNotificationManager[] = "notification-manager";
inline constexpr std::chrono::milliseconds kPollInterval = 500ms;
// A manager that takes a poll and never answers must not end the polling: the poll is
// given up and made again.
inline constexpr std::chrono::seconds kPollCallLimit{5};
// What an answer sets off (the resolve, the print cancel, a procedure's start) waits at
// most this long, as a start from the procedure menus does; the file retry has a limit of
// its own (file_retry.h).
inline constexpr std::chrono::seconds kActionCallLimit{10};
inline constexpr char kPrintStart[] = "print_start:";
inline constexpr char kServices[] = "services:";
inline constexpr char kFileLostCancel[] = "file_lost:cancel";
inline constexpr char kFileLostSelect[] = "file_lost:select";

std::string RemoveAll(std::string text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

}  // namespace

std::shared_ptr<ServersideNotifications> ServersideNotifications::SetupAndRun(NotificationQueue notif,
                                                                              ScreenRequests* sm) {
  auto self = std::shared_ptr<ServersideNotifications>(new ServersideNotifications);
  self->pollResults_ = widgets::tasks::NewQueue<notificationList>();
  self->notif_ = std::move(notif);
  self->sm_ = sm;
  widgets::tasks::Start("notif poll", [self] { self->pollNotifications(); });
  widgets::tasks::Start("notif show", [self] { self->processNotificationManagerUpdates(); });
  return self;
}

void ServersideNotifications::pollNotifications() {
  common::Clock& clock = glimra::ToolkitClock();
  const auto within = [] { return requests::CallDeadline(std::chrono::steady_clock::now() + kPollCallLimit); };
  while (!stop_->Fired()) {
    const NotificationManagerApiClient client = [&] {
      const auto deadline = within();
      return NotificationManagerApiClient{modframe::ResolveModule(kNotificationManager)};
    }();
    for (;;) {
      auto list = [&] {
        const auto deadline = within();
        return client.GetNotifyList();
      }();
      if (list) (void)pollResults_->TrySend(notificationList{std::move(*list)});
      if (clock.SleepFor(kPollInterval, stop_.get())) return;
      if (!list) break;
    }
  }
}

void ServersideNotifications::processNotificationManagerUpdates() {
  common::Clock& clock = glimra::ToolkitClock();
  while (!stop_->Fired()) {
    auto list = pollResults_->TryRecv();
    if (!list) {
      if (clock.SleepFor(kPollInterval, stop_.get())) return;
      continue;
    }
    if (list->notifications.empty()) {
      remoteDisplayedId_.clear();
      continue;
    }
    const Notify first = list->notifications.front();
    if (first.Id == remoteDisplayedId_) {
      // On show or answered, unless its card went unanswered: then it comes back once the
      // layer is free.
      if (!takeReplaced(first.Id)) continue;
      if (!sm_->NoticesIdle()) {
        markReplaced(first.Id);
        if (clock.SleepFor(kPollInterval, stop_.get())) return;
        continue;
      }
    }
    remoteDisplayedId_ = first.Id;
    show(first);
    if (clock.SleepFor(kPollInterval, stop_.get())) return;
  }
}

void ServersideNotifications::show(const Notify& first) {
  {
    std::lock_guard lock(replacedMu_);
    replacedId_.clear();
  }
  auto answer = std::make_shared<common::Channel<int>>(1);
  notifications::Notification n{first.Title, first.SubTitle, first.Description, {}, answer};
  for (const auto& option : first.ResolveOptions.value_or(std::vector<modules::notification_manager::ResolveOption>{})) {
    n.Buttons.push_back(option.Title);
  }
  if (n.Buttons.empty()) n.Buttons.push_back("Закрыть");
  widgets::tasks::Start("notif answer", [self = shared_from_this(), first, answer] {
    // A press, or the close of the channel when another notice took the card away (no
    // press will come then).
    if (auto pressed = answer->Recv()) {
      self->answer(first, *pressed);
    } else {
      self->markReplaced(first.Id);
    }
  });
  notif_(std::move(n));
}

void ServersideNotifications::markReplaced(const std::string& id) {
  std::lock_guard lock(replacedMu_);
  replacedId_ = id;
}

bool ServersideNotifications::takeReplaced(const std::string& id) {
  std::lock_guard lock(replacedMu_);
  if (replacedId_.empty() || replacedId_ != id) return false;
  replacedId_.clear();
  return true;
}

void ServersideNotifications::answer(const Notify& shown, int index) {
  const requests::CallDeadline deadline(std::chrono::steady_clock::now() + kActionCallLimit);
  const NotificationManagerApiClient client{modframe::ResolveModule(kNotificationManager)};
  if (auto st = client.ResolveNotify(shown.Id); !st) {
    GUI_LOGF("[notif] unable to resolve %q: %v", shown.Id, st.error());
    // Gone from the server (404): nobody waits for its choice any more. Otherwise the
    // server still holds it, and behind it every later notification: the card comes
    // back for as long as it is first, so the press can be made again.
    if (requests::InitialCodeOf(st.error()) != 404) markReplaced(shown.Id);
    return;
  }
  const auto options = shown.ResolveOptions.value_or(std::vector<modules::notification_manager::ResolveOption>{});
  if (index < 0 || index >= static_cast<int>(options.size())) {
    GUI_LOGF("[notif] selected button is invalid");
    return;
  }
  const std::string& action = options[static_cast<std::size_t>(index)].Action;
  if (action.starts_with(kPrintStart)) {
    offerPrintAgain(action);
  } else if (action.starts_with(kServices)) {
    const std::string id = action.substr(std::string_view(kServices).size());
    modules::services::ServicesApiClient services;
    services.Resolve();
    auto form = services.StartServiceBySpecialID(id);
    // A procedure that runs without a form yet opens the player too, which waits for it.
    auto entry = screens::PlayerEntryAfterStart(form);
    if (!entry) {
      GUI_LOGF("[notif] unable to start service %q: %v", id, form.error());
      return;
    }
    sm_->RequestScreen(si::kServicePlayerMain, std::move(*entry));
  } else if (action == kFileLostCancel) {
    if (auto st = modules::gcode_player::CreateGCodePlayerApiClient().SendCancel(); !st) {
      GUI_LOGF("[notif] unable to cancel the print after file loss: %v", st.error());
    }
  } else if (action == kFileLostSelect) {
    retryLostFile();
  }
}

void ServersideNotifications::retryLostFile() {
  // The retry has a limit of its own, on a task of its own: this answer's calls end by
  // kActionCallLimit, far sooner than the player reads a large file. It tells the user
  // what came of it, and opens the print screen or the file list only while the user is
  // still where that concerns them.
  const screens::FileRetryShell shell{notif_,
                                      [this](int id, std::any data) { sm_->RequestScreen(id, std::move(data)); },
                                      [this] { return sm_->CurrentScreenId(); }, stop_};
  const auto outcome = screens::RetryLostFile({screens::FileRetryFrom::kNotice, ""}, shell);
  using End = screens::FileRetryOutcome::End;
  switch (outcome.end) {
    case End::kNotAwaited:
      GUI_LOGF("[notif] file retry is not possible: %v", outcome.error);
      return;
    case End::kNoAnswer:
      GUI_LOGF("[notif] no answer to the file retry yet: %v", outcome.error);
      return;
    case End::kRefused:
      if (const int code = requests::InitialCodeOf(outcome.error); code != 404 && code != 409) {
        GUI_LOGF("[notif] unable to retry the file after loss: %v", outcome.error);
      }
      return;
    default:
      return;
  }
}

void ServersideNotifications::offerPrintAgain(const std::string& action) {
  const auto parsed = common::JsonParseOrDiscarded(RemoveAll(action, kPrintStart));
  if (parsed.is_discarded()) {
    GUI_LOGF("[notif] startprint payload is not json");
    return;
  }
  modules::gcode_player::StartPlayback start;
  try {
    parsed.get_to(start);
  } catch (const std::exception&) {
    GUI_LOGF("[notif] startprint payload is not json");
    return;
  }
  const auto locale = sm_->GetLocale();
  const auto& dialogue = locale.TaskPreview.ClearPlatform;
  // Only the continue button prints again; a question another notice took away is asked
  // again once the layer is free.
  for (;;) {
    auto answer = std::make_shared<common::Channel<int>>(1);
    notif_(notifications::Notification{
        dialogue.Title,
        dialogue.SubTitle,
        dialogue.Description,
        {locale.Services.Common.CancelButtonLabel, locale.Services.Common.ContinueButtonLabel},
        answer});
    if (auto pressed = answer->Recv()) {
      if (*pressed != 1) return;
      break;
    }
    while (!sm_->NoticesIdle()) {
      if (stop_->WaitFor(kPollInterval)) return;
    }
  }
  sm_->RequestScreen(si::kTaskPreview, std::any(screens::screen_requests::PreviewOfPath(start.Path, start.Printlist)));
}

}  // namespace varnod::gui::serverside_notifications

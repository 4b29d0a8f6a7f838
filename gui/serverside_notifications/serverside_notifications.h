// The notifications that server modules raise (a finished print, a lost file, an error
// event) shown one at a time as the touchscreen's modal notifications, and the action of
// the button the user presses carried out: print a finished job again, start a service
// procedure, cancel a print or pick a lost file again. One task polls the notification
// manager every 500 ms; another shows the first pending notification once the previous
// one has left the server's list. A shown notification that a local notice replaced
// before the user answered it is shown again once the local notice is gone, for as long
// as it is the first of the server's list: its printer may still wait for the choice.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gui/notifications/notifications.h"
#include "gui/shared_localization/shared_localization.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/modules/notification_manager/models/notify.h"

namespace varnod::gui::serverside_notifications {

using modules::notification_manager::Notify;

// What the notifications ask of the screen manager.
class ScreenRequests {
 public:
  virtual ~ScreenRequests() = default;
  virtual int GetHomeScreen() = 0;
  virtual shared_localization::Record GetLocale() = 0;
  virtual void RequestHome() = 0;
  virtual void RequestScreen(int id, std::any data) = 0;
  // Any task: the notification layer shows nothing and has nothing queued.
  virtual bool NoticesIdle() = 0;
  // Any task: the screen the user is on.
  virtual int CurrentScreenId() const = 0;
};

using NotificationQueue = std::function<void(notifications::Notification)>;

struct notificationList {
  std::vector<Notify> notifications;
};

class ServersideNotifications : public std::enable_shared_from_this<ServersideNotifications> {
 public:
  // Starts the poll task and the display task and returns at once; they run until
  // Stop (the program never stops them).
  static std::shared_ptr<ServersideNotifications> SetupAndRun(NotificationQueue notif, ScreenRequests* sm);
  void Stop() { stop_->Fire(); }

  // The action of resolve option `index` of a shown notification, after the user's
  // press; runs on the answer task.
  void answer(const Notify& shown, int index);

 private:
  void pollNotifications();
  void processNotificationManagerUpdates();
  void offerPrintAgain(const std::string& action);
  // "file_lost:select": the lost file again, waited for as long as the player reads it.
  void retryLostFile();
  void show(const Notify& first);
  // The answer task's report that the card of notification `id` went unanswered.
  void markReplaced(const std::string& id);
  bool takeReplaced(const std::string& id);

  widgets::tasks::Queue<notificationList> pollResults_;
  std::string remoteDisplayedId_;
  std::mutex replacedMu_;
  std::string replacedId_;
  NotificationQueue notif_;
  ScreenRequests* sm_ = nullptr;
  widgets::tasks::Stop stop_ = widgets::tasks::NewStop();
};

}  // namespace varnod::gui::serverside_notifications

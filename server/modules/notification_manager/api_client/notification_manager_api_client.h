// The client through which producers and the touchscreen reach the notification
// manager. Its users fill the port from ResolveModule("notification-manager").
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "server/modules/notification_manager/models/notify.h"

namespace varnod::modules::notification_manager {

struct NotificationManagerApiClient {
  int Port = 0;
  common::Status QueueNotify(const Notify& n) const;
  common::Status ResolveNotify(const std::string& id) const;
  common::Result<std::vector<Notify>> GetNotifyList() const;
};

}  // namespace varnod::modules::notification_manager

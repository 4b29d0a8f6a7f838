// The notification manager ("notification-manager", module 27): the queue of user
// notifications that the touchscreen shows one at a time, front first, and the LED
// kept on the effect of the notification at the front. The LED never decides the
// queue: a notification is queued and resolved whatever the LED does, and an effect
// the LED did not take is sent again until it does.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "server/core/modframe/module.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/led_manager/models/led_models.h"
#include "server/modules/notification_manager/models/notify.h"

namespace varnod::modules::notification_manager {

inline constexpr char kModuleName[] = "notification-manager";
inline constexpr common::ErrorKind kNotificationNotFound{"notification not found"};
// How often an effect the LED did not take is sent again.
inline constexpr std::chrono::milliseconds kLedRetryInterval{1000};

class LedEffectSetter {
 public:
  virtual ~LedEffectSetter() = default;
  virtual common::Status SetEffect(const led_manager::SetEffectRequest& effect) = 0;
};

class NotificationManager : public modframe::IDravModule {
 public:
  // Without a setter, Start uses the LED manager's client.
  explicit NotificationManager(std::shared_ptr<LedEffectSetter> led = nullptr) : ledManager_(std::move(led)) {}
  ~NotificationManager() override;
  std::string GetName() const override { return kModuleName; }
  void Start(int port, env::Environment env) override;
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }

  // Both succeed whatever the LED answers; see the class comment.
  common::Status QueueNotify(const Notify& n);
  common::Status ResolveNotify(const std::string& id);
  std::vector<Notify> GetNotifyList() const;
  // The LED has not yet taken the effect of the front notification (or the white of an
  // empty queue).
  bool LedBehind() const;

 private:
  // Under ledMu_ and the write lock of mu_.
  void applyLocked(const led_manager::SetEffectRequest& effect);
  void retryLed();

  // Serialises every LED call, taken before mu_: whoever sends last sends the effect of
  // the front as it is then, so the LED ends on the front's effect whatever the order of
  // the calls. A retry holds only this one while it waits on the LED, so the list stays
  // readable.
  std::mutex ledMu_;
  mutable std::shared_mutex mu_;
  std::vector<Notify> notifications_;
  bool ledBehind_ = false;
  std::shared_ptr<LedEffectSetter> ledManager_;
  webengine::ModuleEngine engine_;
  common::Signal stop_;
  std::thread ledRetry_;
};

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::notification_manager

// The notification manager ("notification-manager", module 27): the queue of user
// notifications that the touchscreen shows one at a time, front first, and the LED
// kept on the effect of the notification at the front.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/core/modframe/module.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/led_manager/models/led_models.h"
#include "server/modules/notification_manager/models/notify.h"

namespace varnod::modules::notification_manager {

inline constexpr char kModuleName[] = "notification-manager";
inline constexpr common::ErrorKind kNotificationNotFound{"notification not found"};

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

  common::Status QueueNotify(const Notify& n);
  common::Status ResolveNotify(const std::string& id);
  std::vector<Notify> GetNotifyList() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<Notify> notifications_;
  std::shared_ptr<LedEffectSetter> ledManager_;
  webengine::ModuleEngine engine_;
};

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::notification_manager

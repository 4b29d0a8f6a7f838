#include "server/modules/notification_manager/module/notification_manager.h"

#include <algorithm>
#include <mutex>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/request_error.h"
#include "server/modules/led_manager/api_client/led_manager_api_client.h"

namespace varnod::modules::notification_manager {

namespace {

inline constexpr common::ErrorKind kNotificationError{"notification manager"};

// The LED manager's client. A port that could not be looked up at start (0) is looked
// up again before each call until it is known, so a resolver that was briefly down
// does not leave the LED unreachable for the life of the process.
class LedClientSetter : public LedEffectSetter {
 public:
  explicit LedClientSetter(led_manager::LedManagerApiClient client) : client_(client) {}
  common::Status SetEffect(const led_manager::SetEffectRequest& effect) override {
    if (client_.Port == 0) client_.Port = modframe::ResolveModule(led_manager::kLedManagerModuleName);
    return client_.SetEffect(effect);
  }

 private:
  led_manager::LedManagerApiClient client_;
};

const led_manager::SetEffectRequest& White() {
  static const led_manager::SetEffectRequest white = led_manager::SolidEffect({1.0, 1.0, 1.0}, 500);
  return white;
}

void Reply(webengine::Context& c, int code, std::string message) {
  c.Error(requests::RequestError{code, std::move(message), {}, nullptr}.ToError());
}

}  // namespace

NotificationManager::~NotificationManager() {
  stop_.Fire();
  if (ledRetry_.joinable()) ledRetry_.join();
  if (engine_.engine) engine_.engine->Close();
}

void NotificationManager::applyLocked(const led_manager::SetEffectRequest& effect) {
  common::Status st = ledManager_ ? ledManager_->SetEffect(effect)
                                  : common::Fail(kNotificationError, "LED manager is not configured");
  if (st) {
    ledBehind_ = false;
    return;
  }
  // Logged once per outage; the retry task sends the front's effect until it is taken.
  if (!ledBehind_) SERVER_LOGF("[NOTIFICATION_MANAGER] set notification LED effect: %v", st.error());
  ledBehind_ = true;
}

common::Status NotificationManager::QueueNotify(const Notify& n) {
  std::lock_guard led(ledMu_);
  std::unique_lock lock(mu_);
  // Into an empty queue the effect is sent before the notification shows in the list.
  if (notifications_.empty()) applyLocked(n.LedFX);
  notifications_.push_back(n);
  return common::Ok();
}

common::Status NotificationManager::ResolveNotify(const std::string& id) {
  std::lock_guard led(ledMu_);
  std::unique_lock lock(mu_);
  auto it = std::find_if(notifications_.begin(), notifications_.end(), [&](const Notify& n) { return n.Id == id; });
  if (it == notifications_.end()) return common::Fail(kNotificationNotFound, "notification not found");
  if (it == notifications_.begin()) applyLocked(notifications_.size() > 1 ? notifications_[1].LedFX : White());
  notifications_.erase(it);
  return common::Ok();
}

bool NotificationManager::LedBehind() const {
  std::shared_lock lock(mu_);
  return ledBehind_;
}

void NotificationManager::retryLed() {
  while (!stop_.WaitFor(kLedRetryInterval)) {
    std::lock_guard led(ledMu_);
    led_manager::SetEffectRequest front;
    {
      std::shared_lock lock(mu_);
      if (!ledBehind_) continue;
      front = notifications_.empty() ? White() : notifications_.front().LedFX;
    }
    // Queue and resolve wait on ledMu_, so the front cannot change before the outcome is
    // recorded.
    common::Status st = ledManager_->SetEffect(front);
    std::unique_lock lock(mu_);
    if (st) {
      SERVER_LOGF("[NOTIFICATION_MANAGER] LED effect of the front notification set again");
      ledBehind_ = false;
    }
  }
}

std::vector<Notify> NotificationManager::GetNotifyList() const {
  std::shared_lock lock(mu_);
  std::vector<Notify> out = notifications_;
  for (auto& n : out) {
    if (n.ResolveOptions && n.ResolveOptions->empty()) n.ResolveOptions.reset();
  }
  return out;
}

void NotificationManager::Start(int port, env::Environment) {
  if (!ledManager_) {
    ledManager_ = std::make_shared<LedClientSetter>(led_manager::CreateLedManagerApiClient());
  }
  ledRetry_ = common::StartThread("notif-led-retry", [this] { retryLed(); });
  engine_ = webengine::NewModuleEngine(GetName());
  using webengine::Docs;
  auto r = engine_.docs->Routes();
  r.POST("/", [this](webengine::Context& c) {
    Notify n;
    try {
      n = common::JsonParseOrDiscarded(c.Body()).get<Notify>();
    } catch (const std::exception&) {
      return Reply(c, 400, "invalid notification payload");
    }
    if (auto st = QueueNotify(n); !st) return Reply(c, 500, st.error().Message());
    c.Status(200);
  }, Docs::Doc("Queues a notification (Notify)", {{200, "queued"}, {400, "not a notification"}, {500, "not queued"}}));
  r.GET("/", [this](webengine::Context& c) {
    common::Json list = common::Json::array();
    for (const auto& n : GetNotifyList()) list.push_back(n);
    c.JSON(200, list);
  }, Docs::Doc("The queue, front first (list of Notify)", {{200, "list of Notify"}}));
  r.DELETE("/:notif_id", [this](webengine::Context& c) {
    auto st = ResolveNotify(c.Param("notif_id"));
    if (!st && st.error().Is(kNotificationNotFound)) return Reply(c, 404, "notification not found");
    if (!st) return Reply(c, 500, st.error().Message());
    c.Status(200);
  }, Docs::Doc("Resolves a notification by its id", {{200, "resolved"}, {404, "not found"}}));
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, GetName());
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kIPv4, port)); !st) {
    SERVER_LOGF("%s: %s", GetName(), st.error().Message());
  }
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<NotificationManager>(); }

}  // namespace varnod::modules::notification_manager

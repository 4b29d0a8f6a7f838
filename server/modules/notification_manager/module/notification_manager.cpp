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

common::Error Wrapped(const common::Error& e) {
  return common::Errorf(kNotificationError, "set notification LED effect: %w", e);
}

void Reply(webengine::Context& c, int code, std::string message) {
  c.Error(requests::RequestError{code, std::move(message), {}, nullptr}.ToError());
}

}  // namespace

NotificationManager::~NotificationManager() {
  if (engine_.engine) engine_.engine->Close();
}

common::Status NotificationManager::QueueNotify(const Notify& n) {
  std::unique_lock lock(mu_);
  if (!notifications_.empty()) {
    notifications_.push_back(n);
    return common::Ok();
  }
  if (!ledManager_) return common::Fail(kNotificationError, "LED manager is not configured");
  if (auto st = ledManager_->SetEffect(n.LedFX); !st) return common::Fail(Wrapped(st.error()));
  notifications_.push_back(n);
  return common::Ok();
}

common::Status NotificationManager::ResolveNotify(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(notifications_.begin(), notifications_.end(), [&](const Notify& n) { return n.Id == id; });
  if (it == notifications_.end()) return common::Fail(kNotificationNotFound, "notification not found");
  if (it == notifications_.begin()) {
    if (!ledManager_) return common::Fail(kNotificationError, "LED manager is not configured");
    const led_manager::SetEffectRequest next =
        notifications_.size() > 1 ? notifications_[1].LedFX : led_manager::SolidEffect({1.0, 1.0, 1.0}, 500);
    if (auto st = ledManager_->SetEffect(next); !st) return common::Fail(Wrapped(st.error()));
  }
  notifications_.erase(it);
  return common::Ok();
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
  }, Docs::Doc("Queues a notification (Notify)", {{200, "queued"}, {400, "not a notification"}, {500, "LED failed"}}));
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
  }, Docs::Doc("Resolves a notification by its id", {{200, "resolved"}, {404, "not found"}, {500, "LED failed"}}));
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, GetName());
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kIPv4, port)); !st) {
    SERVER_LOGF("%s: %s", GetName(), st.error().Message());
  }
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<NotificationManager>(); }

}  // namespace varnod::modules::notification_manager

#include "gui/screens/system/screen_calls.h"

#include <map>
#include <mutex>
#include <utility>

#include "common/format.h"
#include "gui/screens/screen_manager.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/request_error.h"

namespace varnod::gui::screens {

common::Error NoAnswerError(std::chrono::nanoseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  if (seconds >= 120) return common::Error(kNoAnswer, common::Sprintf("Сервер принтера не ответил за %d мин.", seconds / 60));
  return common::Error(kNoAnswer, common::Sprintf("Сервер принтера не ответил за %d с.", seconds));
}

int ModulePort(std::string_view name) {
  // Keyed by the resolver too: a test moves the resolver, and each resolver has its own
  // table.
  static std::mutex mu;
  static std::map<std::pair<int, std::string>, int, std::less<>> known;
  std::pair<int, std::string> key{modframe::ResolverPort(), std::string(name)};
  {
    std::lock_guard lock(mu);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  const int port = modframe::ResolveModule(name);
  if (port == 0) return 0;
  std::lock_guard lock(mu);
  known.emplace(std::move(key), port);
  return port;
}

common::Result<bool> MaintenanceAllowedWithin(ScreenManager& sm, std::chrono::nanoseconds limit) {
  return CallWithin<bool>(limit, "maintenance", [&sm]() -> common::Result<bool> { return sm.allowMaintenance(); });
}

std::string requestErrorMessage(const common::Error& err, const std::string& fallback) {
  const auto* detail = err.As<requests::RequestErrorDetail>();
  if (detail && detail->value.InitialCode >= 400 && detail->value.InitialCode <= 499 && !detail->value.Message.empty()) {
    return detail->value.Message;
  }
  return fallback;
}

std::optional<int> questionAnswer(common::Channel<int>& answer) {
  if (auto pressed = answer.TryRecv()) return pressed;
  if (!answer.Closed()) return std::nullopt;
  // A press that came just before the close still counts.
  if (auto pressed = answer.TryRecv()) return pressed;
  return kReplacedQuestion;
}

}  // namespace varnod::gui::screens

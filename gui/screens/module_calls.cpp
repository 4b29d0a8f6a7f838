/*
 * Bounds the waits of screens on the server's modules and turns failures into text for the user.
 * Timed calls pass through the CallWithin template, which asks the helpers here whether the
 * calling thread may wait and how a missed deadline is worded. Port look-ups build on the same
 * call: ModulePort picks a process-wide CachedPort, whose Get resolves the port and keeps it once
 * found. The message functions at the end choose between a module's own words and the screen's
 * fallback.
 */
#include "gui/screens/module_calls.h"

#include <map>
#include <mutex>

#include "common/format.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/request_error.h"

namespace varnod::gui::screens {

namespace {
std::atomic<std::int64_t> g_lookUpLimitNs{std::chrono::nanoseconds(std::chrono::seconds(5)).count()};
}  // namespace

common::Error NoAnswerError(std::chrono::nanoseconds limit) {
  // Rounding up keeps a limit below one second from reading as 0: 1.2 s shows 2 s, and 119.5 s
  // becomes 120 and shows 2 minutes. The minutes are then cut to whole ones, so 150 s also shows
  // 2.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
  if (seconds >= 120) return common::Error(kNoAnswer, common::Sprintf("Сервер принтера не ответил за %d мин.", seconds / 60));
  return common::Error(kNoAnswer, common::Sprintf("Сервер принтера не ответил за %d с.", seconds));
}

namespace module_calls_detail {

std::optional<requests::AllowedBlockingCall> CheckRenderThreadWait(const std::string& what) {
  if (!requests::BlockingCallsForbiddenHere()) return std::nullopt;
  if (std::find(kRenderThreadWaits.begin(), kRenderThreadWaits.end(), what) != kRenderThreadWaits.end()) {
    // Built in place so that the scope lives in the returned optional; the permission is meant to
    // last as long as the caller holds it. The name must match the list exactly.
    return std::optional<requests::AllowedBlockingCall>(std::in_place, what);
  }
  requests::CheckBlockingCall("timed call \"" + what + "\"");
  return std::nullopt;
}

common::Error AtDeadline(common::Error err, std::chrono::nanoseconds limit) {
  if (err.Is(requests::kCallDeadline)) return NoAnswerError(limit);
  return err;
}

}  // namespace module_calls_detail

common::Status CallWithin(std::chrono::nanoseconds limit, const widgets::tasks::Stop& visit, std::string what,
                          std::function<common::Status()> call) {
  // The bool only fills the value that Result needs; success or the error is all that is passed
  // on.
  auto r = CallWithin<bool>(limit, visit, std::move(what), [call = std::move(call)]() -> common::Result<bool> {
    if (auto st = call(); !st) return common::Fail(st.error());
    return true;
  });
  if (!r) return common::Fail(r.error());
  return common::Ok();
}

std::chrono::nanoseconds LookUpLimit() { return std::chrono::nanoseconds(g_lookUpLimitNs.load()); }
void SetLookUpLimitForTesting(std::chrono::nanoseconds limit) { g_lookUpLimitNs = limit.count(); }

int ResolveWithin(std::string_view module, std::chrono::nanoseconds limit) {
  return modframe::ResolveModule(module, std::chrono::steady_clock::now() + limit);
}

int CachedPort::Get(const widgets::tasks::Stop& visit, std::chrono::nanoseconds limit) {
  // A kept port asked for on the render thread is a look-up that waits whenever it is not
  // kept yet: reported the same either way (the render thread reads Known()).
  if (requests::BlockingCallsForbiddenHere()) requests::CheckBlockingCall("port look-up of " + module_);
  if (const int known = port_.load(); known != 0) return known;
  int port = 0;
  if (visit) {
    auto found = CallWithin<int>(limit, visit, "resolve " + module_,
                                 [module = module_, limit]() -> common::Result<int> { return ResolveWithin(module, limit); });
    port = found ? *found : 0;
  } else {
    port = ResolveWithin(module_, limit);
  }
  // Zero is not kept, so a failed look-up leaves the next Get free to try again.
  if (port != 0) port_.store(port);
  return port;
}

int ModulePort(std::string_view name) {
  static std::mutex mu;
  // Allocated once and not deleted, so tasks still running at process exit do not meet a destroyed
  // map.
  static auto* kept = new std::map<std::pair<int, std::string>, std::shared_ptr<CachedPort>, std::less<>>;
  std::shared_ptr<CachedPort> port;
  {
    std::lock_guard lock(mu);
    auto& slot = (*kept)[{modframe::ResolverPort(), std::string(name)}];
    if (!slot) slot = std::make_shared<CachedPort>(std::string(name));
    port = slot;
  }
  // Called after the lock is released: a slow look-up of one module does not hold up callers
  // asking for another.
  return port->Get();
}

std::string requestErrorMessage(const common::Error& err, const std::string& fallback) {
  const auto* detail = err.As<requests::RequestErrorDetail>();
  // With a module message, code 404 returns that message, while 500 gives `fallback`.
  if (detail && detail->value.InitialCode >= 400 && detail->value.InitialCode <= 499 && requests::HasModuleMessage(err)) {
    return detail->value.Message;
  }
  return fallback;
}

std::string errorNoticeText(const common::Error& err, const std::string& fallback) {
  return requests::ModuleMessageOr(err, fallback);
}

std::string errorNoticeText(std::string_view message, const std::string& fallback) {
  return requests::MessageOr(message, fallback);
}

std::optional<notifications::Answer> questionAnswer(common::Channel<int>& answer) {
  return notifications::PollAnswer(answer);
}

}  // namespace varnod::gui::screens

// Requests with a deadline, for screens whose clients have none of their own: the module
// calls wait for ever on a module that accepts and never answers. The call runs on a task
// of its own and the caller waits for it at most until the deadline, or until its visit
// ends; a late answer is dropped with the call's hand-over. The abandoned call still holds
// its task until the module answers or closes.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/format.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/core/modframe/resolver.h"

namespace varnod::gui::screens {

inline constexpr common::ErrorKind kNoAnswerError{"no answer"};
// What a visit's request may take: a list or a port lookup is quick, a save may wait for
// the modules the settings module asks in turn (the system manager alone takes up to 5 s).
inline constexpr std::chrono::milliseconds kReadDeadline{5000};
inline constexpr std::chrono::milliseconds kSaveDeadline{10000};

namespace deadline_detail {
inline std::atomic<std::int64_t> readMs{kReadDeadline.count()};
inline std::atomic<std::int64_t> saveMs{kSaveDeadline.count()};
}  // namespace deadline_detail
// The deadlines in force (the ones above unless a test shortened them).
inline std::chrono::milliseconds ReadDeadline() { return std::chrono::milliseconds(deadline_detail::readMs.load()); }
inline std::chrono::milliseconds SaveDeadline() { return std::chrono::milliseconds(deadline_detail::saveMs.load()); }
inline void SetRequestDeadlinesForTesting(std::chrono::milliseconds read, std::chrono::milliseconds save) {
  deadline_detail::readMs = read.count();
  deadline_detail::saveMs = save.count();
}

// `fn`'s result when it comes within `limit` and before `visit` fires (a null visit never
// does); else a kNoAnswerError naming `what`. Never call it on the render thread with a
// limit the frame cannot spare.
template <typename T>
common::Result<T> CallWithin(std::chrono::milliseconds limit, const widgets::tasks::Stop& visit,
                             const std::string& what, std::function<common::Result<T>()> fn) {
  // A promise rather than a channel: the result is handed over without an optional
  // around it, which GCC 12 takes for uninitialized when it moves a held error.
  auto answer = std::make_shared<std::promise<common::Result<T>>>();
  std::future<common::Result<T>> result = answer->get_future();
  widgets::tasks::Start("call " + what, [answer, fn = std::move(fn)] { answer->set_value(fn()); });
  const auto until = std::chrono::steady_clock::now() + limit;
  constexpr auto kLook = std::chrono::milliseconds(50);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) break;
    if (result.wait_for(std::min(left, kLook)) == std::future_status::ready) return result.get();
    if (visit && visit->Fired()) return common::Fail(kNoAnswerError, what + ": the screen was left");
  }
  return common::Fail(common::Error(
      kNoAnswerError, common::Sprintf("%s: no answer within %d s", what,
                                      static_cast<std::int64_t>(std::chrono::ceil<std::chrono::seconds>(limit).count()))));
}

// The same for a call that returns only its status.
inline common::Status CallWithin(std::chrono::milliseconds limit, const widgets::tasks::Stop& visit,
                                 const std::string& what, std::function<common::Status()> fn) {
  auto r = CallWithin<bool>(limit, visit, what, [fn = std::move(fn)]() -> common::Result<bool> {
    if (auto st = fn(); !st) return common::Fail(st.error());
    return true;
  });
  if (!r) return common::Fail(r.error());
  return common::Ok();
}

// A module's port, looked up on the first task that needs it and kept: a module keeps its
// port while the server runs, and the lookup is a request the render thread must not wait
// for. A failed lookup is tried again by the next task.
class CachedPort {
 public:
  explicit CachedPort(std::string module) : module_(std::move(module)) {}
  // Any task but the render thread: the port, or 0 when the lookup failed or took too long.
  int Get(const widgets::tasks::Stop& visit = nullptr) {
    if (const int known = port_.load(); known != 0) return known;
    auto found = CallWithin<int>(ReadDeadline(), visit, "resolve " + module_,
                                 [module = module_]() -> common::Result<int> { return modframe::ResolveModule(module); });
    const int port = found ? *found : 0;
    if (port != 0) port_.store(port);
    return port;
  }
  int Known() const { return port_.load(); }

 private:
  std::string module_;
  std::atomic<int> port_{0};
};

}  // namespace varnod::gui::screens

// How screens reach the server's modules without holding a frame or a user: a call has a
// time to answer in and counts as failed when it has not, and then ends by itself (its
// module requests carry the same deadline, so nothing of it outlives the limit); a
// module's port is looked up once, within a bound, and kept; a module's refusal is shown in
// its own words; a question whose card another notice took away is no answer at all
// (notifications::Answer tells it from every press).
//
// The render thread never waits here: a timed call made on it is reported as a blocking
// call (requests/blocking_calls.h), except the few waits named in kRenderThreadWaits.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/sync.h"
#include "gui/notifications/notifications.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/core/requests/blocking_calls.h"
#include "server/core/requests/generic_request.h"

namespace varnod::gui::screens {

// A module call that found no answer in its time, or whose screen was left first.
inline constexpr common::ErrorKind kNoAnswer{"no answer"};
// "Сервер принтера не ответил за %d с." (whole seconds, rounded up; in minutes from two
// minutes on).
common::Error NoAnswerError(std::chrono::nanoseconds limit);

// The timed calls that the render thread waits for on purpose, by their names: the user's
// tap waits for the system's answer before the screen goes on, at most 5 s each.
inline constexpr std::array<std::string_view, 3> kRenderThreadWaits = {
    "connect",       // joining a Wi-Fi network
    "disconnect",    // leaving it
    "set timezone",  // the time zone of a city just picked
};

namespace module_calls_detail {
// Reports a timed call made on the render thread unless it is one of kRenderThreadWaits,
// which it allows for the wait; the caller keeps the returned scope while it waits.
std::optional<requests::AllowedBlockingCall> CheckRenderThreadWait(const std::string& what);
// The error a call ended with at its deadline becomes the caller's kNoAnswer.
common::Error AtDeadline(common::Error err, std::chrono::nanoseconds limit);
}  // namespace module_calls_detail

// Runs `call` on a task of its own and waits for its result at most `limit`, and no
// longer than until `visit` fires (a null visit never does); then the result is kNoAnswer.
// Every module request of the call ends at the same deadline, so the task ends with it.
template <typename T>
common::Result<T> CallWithin(std::chrono::nanoseconds limit, const widgets::tasks::Stop& visit, std::string what,
                             std::function<common::Result<T>()> call) {
  const auto allowed = module_calls_detail::CheckRenderThreadWait(what);
  const auto until = std::chrono::steady_clock::now() + limit;
  // A promise rather than a channel: the result is handed over without an optional
  // around it, which GCC 12 takes for uninitialized when it moves a held error.
  auto answer = std::make_shared<std::promise<common::Result<T>>>();
  std::future<common::Result<T>> result = answer->get_future();
  widgets::tasks::Start("call " + what, [answer, until, call = std::move(call)] {
    const requests::CallDeadline deadline(until);
    answer->set_value(call());
  });
  constexpr auto kLook = std::chrono::milliseconds(50);
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) break;
    if (result.wait_for(visit ? std::min<std::chrono::nanoseconds>(left, kLook) : left) == std::future_status::ready) {
      common::Result<T> r = result.get();
      if (!r) return common::Fail(module_calls_detail::AtDeadline(r.error(), limit));
      return r;
    }
    if (visit && visit->Fired()) return common::Fail(kNoAnswer, what + ": the screen was left");
  }
  return common::Fail(NoAnswerError(limit));
}

template <typename T>
common::Result<T> CallWithin(std::chrono::nanoseconds limit, std::string what, std::function<common::Result<T>()> call) {
  return CallWithin<T>(limit, nullptr, std::move(what), std::move(call));
}

// The same for a call that returns only its status.
common::Status CallWithin(std::chrono::nanoseconds limit, const widgets::tasks::Stop& visit, std::string what,
                          std::function<common::Status()> call);

// How long a port look-up may take: 5 s unless a test shortened it.
std::chrono::nanoseconds LookUpLimit();
void SetLookUpLimitForTesting(std::chrono::nanoseconds limit);

// The port of `module` through the resolver within `limit`, or 0 (the resolver does not
// know it, cannot be reached, or did not answer in time).
int ResolveWithin(std::string_view module, std::chrono::nanoseconds limit);

// A module's port, looked up by the first task that needs it and kept: the module list
// fixes every port for the server's life. A failed look-up is tried again by the next.
class CachedPort {
 public:
  explicit CachedPort(std::string module) : module_(std::move(module)) {}
  // Any task but the render thread: the kept port, else one look-up within `limit` that
  // ends early when `visit` fires; 0 when it failed.
  int Get(const widgets::tasks::Stop& visit = nullptr, std::chrono::nanoseconds limit = LookUpLimit());
  // Any thread: the kept port, 0 before a look-up found it. Never waits.
  int Known() const { return port_.load(); }
  // After a call that could not reach the module: the next Get looks it up again.
  void Forget() { port_.store(0); }
  const std::string& Module() const { return module_; }

 private:
  std::string module_;
  std::atomic<int> port_{0};
};

// The kept port of a module, shared by every screen of the process (one per resolver, as
// a test may move it). Tasks only, as CachedPort::Get.
int ModulePort(std::string_view name);

// The message of a request error with a code from 400 to 499 and a message of the module
// (requests::HasModuleMessage), anywhere in the chain: a module's refusal, in its words;
// otherwise `fallback`. A bare refusal's made-up text is no message.
std::string requestErrorMessage(const common::Error& err, const std::string& fallback);

// The description of a notice that tells a failed call, whatever its code: the module's
// own message when its answer had one, else the screen's `fallback` (never the envelope
// "[:port/endpoint code message]", nor the text the request layer makes up for a bare
// answer); an error of the screen's own (the time the server let pass) in its words.
// requests::ModuleMessageOr, which the widgets below the screens call themselves.
std::string errorNoticeText(const common::Error& err, const std::string& fallback);
// The same for a module's message that crossed as text alone (the playback status's last
// error): the message, else `fallback` when it is empty or one of the request layer's own
// texts (requests::MessageOr).
std::string errorNoticeText(std::string_view message, const std::string& fallback);

// What the asker of a question reads each frame from the question's answer channel: the
// press, or the replacement once the notification layer closed the channel (another
// notice took the question's place, so no press will come); none while it is open. A
// replacement is no answer: the caller may end its wait on it, never take the branch of
// a button.
std::optional<notifications::Answer> questionAnswer(common::Channel<int>& answer);

}  // namespace varnod::gui::screens

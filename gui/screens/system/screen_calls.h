// How the system, log and firmware screens reach the server's modules without holding a
// frame or a user: a module's port is looked up once and kept, every call has a time to
// answer in and counts as failed when it has not, a module's refusal is shown in its own
// words, and a question whose card another notice took away counts as answered "no".
//
// The module transport itself has no time-out: a call given up on keeps its thread until
// the module answers or drops the connection. Its result then goes nowhere.
#pragma once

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
#include "gui/widgets/tasks/tasks.h"

namespace varnod::gui::screens {

class ScreenManager;

// A module call that found no answer in its time.
inline constexpr common::ErrorKind kNoAnswer{"no answer"};
// "Сервер принтера не ответил за %d с." (in minutes from two minutes on).
common::Error NoAnswerError(std::chrono::nanoseconds limit);

// The port of a module, looked up through the resolver at the first call that finds one
// and kept: the module list fixes every port for the server's life. 0 while the resolver
// does not know the module. May wait for the resolver: tasks only, never the render thread.
int ModulePort(std::string_view name);

// Runs `call` on a task of its own and waits at most `limit` for its result; after that
// the result is kNoAnswer, and the call's own result, whenever it comes, goes nowhere.
template <typename T>
common::Result<T> CallWithin(std::chrono::nanoseconds limit, std::string name,
                             std::function<common::Result<T>()> call) {
  // A promise rather than a channel: the result is handed over without an optional
  // around it, which GCC 12 takes for uninitialized when it moves a held error.
  auto promise = std::make_shared<std::promise<common::Result<T>>>();
  std::future<common::Result<T>> result = promise->get_future();
  widgets::tasks::Start(std::move(name), [promise, call = std::move(call)] { promise->set_value(call()); });
  if (result.wait_for(limit) != std::future_status::ready) return common::Fail(NoAnswerError(limit));
  return result.get();
}

// The manager's allowMaintenance (false with its notice while a job is loaded), asked on
// the calling task: kNoAnswer when the print player keeps it waiting longer than `limit`.
common::Result<bool> MaintenanceAllowedWithin(ScreenManager& sm, std::chrono::nanoseconds limit);

// The message of a request error with a code from 400 to 499 and a non-empty message,
// anywhere in the chain (a module's refusal, in its words); otherwise `fallback`.
std::string requestErrorMessage(const common::Error& err, const std::string& fallback);

// What the asker of a question reads each frame from the question's answer channel: the
// pressed button's index; kReplacedQuestion once the notification layer closed the channel
// (another notice took the question's place, so no press will come); none while it is open.
inline constexpr int kReplacedQuestion = -1;
std::optional<int> questionAnswer(common::Channel<int>& answer);

}  // namespace varnod::gui::screens

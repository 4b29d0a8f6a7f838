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
  auto out = std::make_shared<common::Channel<common::Result<T>>>(1);
  widgets::tasks::Start(std::move(name), [out, call = std::move(call)] { (void)out->TrySend(call()); });
  if (auto result = out->RecvFor(limit)) return std::move(*result);
  return common::Fail(NoAnswerError(limit));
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

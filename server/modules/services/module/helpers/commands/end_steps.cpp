/*
 * Runs lists of steps in which a failing one never stops the rest. Failures met in the destructor
 * go to a per-thread list, to be taken on that same thread; those of a shut-off go straight back
 * to its caller, returned or thrown.
 */
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "server/core/modframe/log.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/utils/utils.h"

namespace varnod::modules::services::commands {

namespace {

// One run is one task: what its end steps could not do waits here for the runner.
thread_local std::vector<common::Error> end_step_failures;

}  // namespace

EndSteps::~EndSteps() {
  for (const auto& step : steps_) {
    auto failure = utils::RunCatching(who_ + " end step failed", step);
    if (!failure) continue;
    // An exception leaving a destructor would terminate the process, so a failing push_back is
    // swallowed.
    try {
      end_step_failures.push_back(std::move(*failure));
    } catch (...) {  // no memory to keep it: logged, at least
    }
  }
}

std::vector<common::Error> TakeEndStepFailures() { return std::exchange(end_step_failures, {}); }

common::Status TryEveryStep(std::string_view who, const std::vector<std::function<common::Status()>>& steps) {
  common::Status failed = common::Ok();
  std::exception_ptr raised;
  std::size_t failures = 0;
  for (const auto& step : steps) {
    common::Status result = common::Ok();
    try {
      result = step();
    } catch (...) {
      if (!raised) raised = std::current_exception();
      result = common::Fail(common::ErrorFromException(std::current_exception()));
      SERVER_LOGF("%s: %v", who, result.error());
    }
    if (result) continue;
    ++failures;
    // An Ok `failed` adds nothing to the join: failures "a", then "b" give "a\nb".
    failed = gcode_handling::JoinErrors({failed, result});
  }
  // Returned failures count too: one returned plus one raised makes 2, so the joined error is
  // raised and the original exception type is lost.
  if (raised && failures == 1) std::rethrow_exception(raised);
  if (raised) common::Raise(failed.error());
  return failed;
}

}  // namespace varnod::modules::services::commands

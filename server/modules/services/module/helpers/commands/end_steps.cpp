#include <exception>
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
    try {
      end_step_failures.push_back(std::move(*failure));
    } catch (...) {  // no memory to keep it: logged, at least
    }
  }
}

std::vector<common::Error> TakeEndStepFailures() { return std::exchange(end_step_failures, {}); }

}  // namespace varnod::modules::services::commands

#include <exception>

#include "common/error.h"
#include "server/core/modframe/log.h"
#include "server/modules/services/module/helpers/commands/commands.h"

namespace varnod::modules::services::commands {

EndSteps::~EndSteps() {
  for (const auto& step : steps_) {
    try {
      step();
    } catch (const common::Panic& p) {
      SERVER_LOGF("%s end step failed: %s", who_, p.text());
    } catch (const std::exception& e) {
      SERVER_LOGF("%s end step failed: %s", who_, e.what());
    }
  }
}

}  // namespace varnod::modules::services::commands

/*
 * Gives the procedures a bounded way to regain the G-code queue, a list entry built from what a
 * service reports, a playback check and an exception guard. Taking the queue polls until ownership
 * is granted or the deadline passes; the errorless form runs the same wait and turns its failure
 * into a log line. Nothing here keeps state between calls.
 */
#include "server/modules/services/module/helpers/utils/utils.h"

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/requests/request_error.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"

namespace varnod::modules::services::utils {

common::Status TakeQueueBack(zelto_gcode_queue::GCodeQueue& queue, common::Clock& clock) {
  const auto deadline = clock.Now() + kTakeBackDeadline;
  for (;;) {
    // Asked before the deadline is checked, so even a late start gets one try. If the calls
    // themselves take no time, tries fall at 0, 0.2, ... 5.0 s, 26 in all.
    common::Status st = queue.AcquireOwnership(kQueueOwner);
    if (st) return common::Ok();
    // Only code 400 ends the loop as success; an error without request detail gives null here and
    // is retried like any other refusal.
    if (const auto* re = st.error().As<requests::RequestErrorDetail>(); re != nullptr && re->value.InitialCode == 400) {
      return common::Ok();  // the queue is ours already
    }
    if (clock.Now() >= deadline) {
      return common::Fail(common::Errorf(common::kGenericError, "take the gcode queue back after the template print: %w",
                                         st.error()));
    }
    clock.SleepFor(kTakeBackRetry);
  }
}

void TakeQueueBackErrorless(zelto_gcode_queue::GCodeQueue& queue, common::Clock& clock) {
  if (auto st = TakeQueueBack(queue, clock); !st) {
    modframe::LogLine("[services] cannot take the gcode queue back: " + st.error().Message());
  }
}

ServiceDescription GetServiceDescription(IService& service, const localization::Localization& loc) {
  ServiceDescription d;
  d.index = 0;
  d.name = service.GetTitle(loc);
  // The queue is checked first, so a service that needs none gets 2 whatever it says about pauses.
  if (!service.IsGCodeQueueRequired()) {
    d.print_availability = kAvailableDuringPrint;
  } else if (auto* pause = dynamic_cast<IServiceAvailableDuringPause*>(&service);
             pause != nullptr && pause->IsAvailableDuringPause()) {
    d.print_availability = kAvailableDuringPause;
  } else {
    d.print_availability = kUnavailableDuringPrint;
  }
  return d;
}

bool IsRunningDuringPause() {
  auto status = gcode_player::CreateGCodePlayerApiClient().GetStatus();
  return status && status->is_playing;
}

std::optional<common::Error> RunCatching(std::string_view what, const std::function<void()>& step) noexcept {
  try {
    step();
    return std::nullopt;
  } catch (...) {
    // Converting, formatting or logging the failure can throw as well, and an exception leaving a
    // noexcept function would terminate the process.
    try {
      common::Error failure = common::ErrorFromException(std::current_exception());
      SERVER_LOGF("%s: %v", what, failure);
      return failure;
    } catch (...) {
      return std::nullopt;
    }
  }
}

}  // namespace varnod::modules::services::utils

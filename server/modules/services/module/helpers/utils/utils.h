// Helpers of the procedures and the services module: the queue taken back after a
// template print, a procedure's entry in the list, whether a print is active, and the
// guard of what nothing may leave.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "common/format.h"
#include "server/modules/localization/models/localization.h"
#include "server/modules/services/models/models.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"
#include "server/modules/zelto_gcode_queue/models/gcode_queue.h"

namespace varnod::modules::services::utils {

// A text of the language record filled with its values. A text without any conversion
// (a record that names no value there) stands as it is: formatting it would append the
// values as a stray "%!(EXTRA ...)".
template <typename... Args>
std::string FillText(const std::string& text, const Args&... args) {
  if (text.find('%') == std::string::npos) return text;
  return common::Sprintf(text, args...);
}

// The owner name under which procedures hold the G-code queue.
inline constexpr char kQueueOwner[] = "services";
inline constexpr std::chrono::seconds kTakeBackDeadline{5};
inline constexpr std::chrono::milliseconds kTakeBackRetry{200};

// Takes the queue for "services" (already ours counts as success), asking again every
// 200 ms while another owner holds it; after 5 s the last refusal, wrapped as "take
// the gcode queue back after the template print: %w".
common::Status TakeQueueBack(zelto_gcode_queue::GCodeQueue& queue, common::Clock& clock = common::SystemClock());
// TakeQueueBack whose failure is only logged.
void TakeQueueBackErrorless(zelto_gcode_queue::GCodeQueue& queue, common::Clock& clock = common::SystemClock());

// The procedure's list entry: index 0 (the caller sets the position), its title in the
// language of `loc`, print availability 2 without queue, else 1 when it may run during
// a pause, else 0.
ServiceDescription GetServiceDescription(IService& service, const localization::Localization& loc);

// A print is active, paused or not (the playback's `is_playing`); false when the
// playback cannot be asked.
bool IsRunningDuringPause();

// Runs `step`; whatever it throws is logged as "<what>: <error>" and given back. Never
// throws itself: for destructors and the ends of runs, which nothing may leave. With no
// memory left to log or keep the failure, it is dropped.
std::optional<common::Error> RunCatching(std::string_view what, const std::function<void()>& step) noexcept;

}  // namespace varnod::modules::services::utils

// Turning an event into what the user reads: its texts in the language of a locale
// record, and the notification the touchscreen shows with its buttons and LED effect.
// Pure functions; the event log's notification task, the crash handler, the playback,
// the service procedures and the GUI's logs call them in-process.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "server/modules/localization/models/localization.h"
#include "server/modules/logger/models/event_code.h"
#include "server/modules/logger/models/logger_models.h"
#include "server/modules/notification_manager/models/notify.h"

namespace varnod::modules::logger {

// The additional data of a motion-host error event: {"classified_error", "arguments",
// "message", "state" (left out when empty)}; "arguments" null when they have no JSON form.
std::string ZeltorAdditionalData(std::int64_t classified_error, const common::RawJson& arguments,
                                 const std::string& message, const std::string& state);

// The event's title and description in the locale; the filled cause is merged into the
// description, so the result's Cause is always empty.
localization::LogBase LocalizeEvent(const std::string& additional_data, const EventCode& code,
                                    const localization::Localization& locale);

// The notification of an event: a new random id, the display code as title, the
// localized texts, the buttons of the event and the LED effect of its level. Only the
// event's code and additional data are read.
notification_manager::Notify CreateEventNotification(const LoggerEvent& event, const localization::Localization& locale);

// One description that begins with the cause: "Cause one, cause two. Description".
std::string describeErrorCause(std::string_view cause, std::string_view description);

// Arguments of a motion-host error as positional and named values; numbers keep their
// text.
struct ZeltorArguments {
  std::vector<common::RawJson> positional;
  std::map<std::string, common::RawJson> named;
};
std::optional<ZeltorArguments> decodeZeltorArguments(std::string_view raw);

// Fills "{0}" / "{name}" placeholders in one left-to-right pass. The flag is false when
// a placeholder could not be filled (it then stays as it is).
std::pair<std::string, bool> formatZeltorTemplate(std::string_view tmpl, const std::vector<common::RawJson>& positional,
                                                  const std::map<std::string, common::RawJson>& named,
                                                  const std::vector<std::string>& formats);

// One argument in the text its printf conversion asks for. The conversion is applied
// through the shared formatter by the value's own type, so a format that does not fit
// the value never reaches a raw printf; such a value is shown in its plain form.
std::string formatZeltorArgument(const common::RawJson& value, std::string_view format);

// The plain text form of a value: texts as they are, numbers as written, "<nil>",
// "[a b]", "map[k:v]".
std::string GenericText(const common::RawJson& value);

// The effect of a notification by its event's level.
led_manager::SetEffectRequest logLevelEffect(LogLevel level);

}  // namespace varnod::modules::logger

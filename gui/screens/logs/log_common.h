// What the event-log and operations-log screens share: the wall-clock start of a boot
// session read from the event log's RFC 3339 text, the texts of instants and durations
// they show, the log-text element of their rows, and the export of the logs to a USB
// drive with the message the user reads afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gui/glimra/text.h"
#include "gui/theme/theme.h"
#include "server/modules/logger/models/logger_models.h"

namespace varnod::gui::screens {

using SysTime = std::chrono::system_clock::time_point;

// The instant of an RFC 3339 text ("2024-12-31T23:59:58Z", with an optional fraction and
// a "Z" or "±hh:mm" zone; a blank instead of the "T" is read too), or none.
std::optional<SysTime> parseSessionTime(std::string_view text);
// True when the session has no wall-clock start: its timestamp is the Unix epoch, or a
// text that does not read as an instant (its times are then shown since boot).
bool hasNoWallClock(const modules::logger::LoggerSession& session);
// The session's start plus `ns` nanoseconds.
SysTime sessionInstant(const modules::logger::LoggerSession& session, std::int64_t ns);

// Local time as "2024-03-05 14:07:09".
std::string localDateTime(SysTime t);
// Local time as "05.03.2024 14:07:09".
std::string localDayMonthYear(SysTime t);
// Local time of day as "14:05:09".
std::string localClock(SysTime t);

// Nanoseconds rounded to whole seconds, halves away from zero.
std::int64_t roundToSeconds(std::int64_t ns);
// "%d д %02d:%02d:%02d": days, hours, minutes and seconds of a duration rounded to the
// second (1 д 02:03:04); a negative duration starts with "-".
std::string formatSinceBoot(std::int64_t ns);
// Whole hours, minutes and seconds with the letters "h", "m", "s", leading zero units left
// out (0s, 45s, 3m5s, 2h0m7s); a negative duration starts with "-". Rounded to the second.
std::string durationText(std::int64_t ns);

// One text of a log row: preset "Log String", left aligned, vertically centred, scrolling
// sideways when too long.
std::shared_ptr<glimra::Text> createLogText(const std::string& value, theme::Color color);

// `over` composited onto `under` with `over`'s alpha, opaque: each channel
// (over × a + under × (255 − a)) / 255 in integers.
theme::Color compositeOpaque(theme::Color over, theme::Color under);

// The export of the logs to the drive mounted at `path` (a mount the USB drive picker
// listed): the path is checked for links first, then the event log writes its archive
// there, within `limit`. The message: "Логи сохранены в " and the archive's file name, or
// "Не удалось сохранить логи: " and the failure's text.
std::string exportLogsTo(const std::string& path, std::chrono::nanoseconds limit);

}  // namespace varnod::gui::screens

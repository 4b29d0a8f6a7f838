// The offsets of one time zone from UTC, read from its file in the system's zone database
// (the TZif format: a table of transitions, and for the times after the last one the
// rule text of its footer, such as "CET-1CEST,M3.5.0,M10.5.0/3"). The interface keeps the
// zone the user picked in this form, in its own state, because the C library's zone can
// only be changed through `TZ`, and changing the environment while other threads read it
// is not safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace varnod::gui::screens {

inline constexpr common::ErrorKind kZoneFileError{"zone file"};
// A zone file larger than this is not one (the largest of the database is a few kB).
inline constexpr std::size_t kMaxZoneFileSize = 1 << 20;

// A POSIX zone rule: standard time, and daylight time between two dates of each year.
struct posixZoneRule {
  std::int64_t stdOffset = 0;  // seconds east of UTC
  std::int64_t dstOffset = 0;
  bool hasDst = false;
  // A date of the year: Jn (1..365, 29 February never counted), n (0..365, counted) or
  // Mm.w.d (day d of week w, 5 the last, of month m), and the local time of the change.
  struct date {
    enum Kind { kJulian, kZeroBased, kMonthWeekDay } kind = kMonthWeekDay;
    int n = 0;
    int month = 0, week = 0, weekday = 0;
    std::int64_t time = 7200;  // seconds after local midnight, may be negative or past a day
  };
  date start, end;

  std::int64_t OffsetAt(std::int64_t utc_seconds) const;
};
// Reads a footer rule; none when the text is not one.
std::optional<posixZoneRule> parsePosixZoneRule(std::string_view text);

class ZoneRules {
 public:
  // The rules of a zone file's contents.
  static common::Result<ZoneRules> Parse(std::string_view bytes);
  static common::Result<ZoneRules> ReadFile(const std::string& path);

  // Seconds east of UTC of local time at the instant `utc_seconds` after the epoch.
  std::int64_t OffsetAt(std::int64_t utc_seconds) const;

 private:
  std::vector<std::int64_t> transitions_;  // ascending
  std::vector<std::uint8_t> types_;        // the offset index in force from each transition
  std::vector<std::int64_t> offsets_;      // of each local time type
  std::optional<posixZoneRule> footer_;
};

}  // namespace varnod::gui::screens

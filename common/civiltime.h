// Local calendar dates and times of day of wall-clock instants, in 64-bit arithmetic.
//
// The printer's 32-bit board keeps time_t at 32 bits, which ends on 19 January 2038:
// localtime_r, mktime and stat cannot hold a later instant there. Log lines, archive
// names, backup names and stored records dated later must still come out right, so the
// calendar arithmetic here is std::chrono's.
//
// The local zone is, first, one the program installed (SetLocalZone). Else it is the
// system's: the zone file /etc/localtime (or the file that `TZ` names as ":/path"),
// which the system manager points at another file of the zone database when the user
// picks a zone. The C library reads that file once per process, so a long-running
// program (the server, the motion host) would keep the old zone until restarted; here
// the file's zone is looked up in the database, and again at the first use after the
// file changed (one stat per use tells). Only a `TZ` that holds a rule or a zone's name,
// or a file that is no zone of the database, is left to the C library, which is then
// asked only for the offset from UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace common {

struct CivilTime {
  int year = 1970;
  int month = 1;   // 1 to 12
  int day = 1;     // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 4;  // 0 is Sunday
  std::int64_t utc_offset = 0;  // seconds east of UTC

  bool operator==(const CivilTime&) const = default;
};

// The local time zone as a program may hold it itself, in place of the C library's `TZ`:
// the offset east of UTC, in seconds, at an instant given in seconds after the epoch. A
// program that changes its zone while other threads run cannot change `TZ` (setenv is not
// safe against a concurrent getenv), so it installs the zone here. Any thread; null goes
// back to the system's zone.
using UtcOffsetRule = std::function<std::int64_t(std::int64_t utc_seconds)>;
void SetLocalZone(std::shared_ptr<const UtcOffsetRule> zone);

// What a local clock and calendar show at `t`, to the whole second (rounded down).
CivilTime LocalCivilTime(std::chrono::system_clock::time_point t);

// For an instant outside what a 32-bit time_t holds (or after the last year that a zone
// file's table of transitions covers, 2037): the same moment of a year from 2010 to 2037
// whose calendar is the same (a leap year or not, 1 January on the same weekday), so
// that yearly rules such as "the last Sunday in March at 01:00 UTC" fall on the same day
// and hour. Seconds after the epoch, both ways.
std::int64_t SameMomentOfAYearInRange(std::int64_t seconds);

// The instant at which local time reads the given date and time. A day past the end of
// the month runs on into the next (day 32 of May is 1 June), so "the day after" is
// day + 1. A time that a daylight-saving change skips or repeats takes one of the
// offsets around the change.
std::chrono::system_clock::time_point FromLocalCivilTime(int year, int month, int day, int hour = 0,
                                                         int minute = 0, int second = 0);

}  // namespace common

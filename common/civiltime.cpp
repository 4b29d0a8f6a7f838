#include "common/civiltime.h"

#include <ctime>
#include <limits>
#include <mutex>

namespace common {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool FitsTimeT(std::int64_t seconds) {
  return seconds >= static_cast<std::int64_t>(std::numeric_limits<std::time_t>::min()) &&
         seconds <= static_cast<std::int64_t>(std::numeric_limits<std::time_t>::max());
}

std::mutex g_zone_mu;
std::shared_ptr<const UtcOffsetRule> g_zone;

std::shared_ptr<const UtcOffsetRule> LocalZone() {
  std::lock_guard lock(g_zone_mu);
  return g_zone;
}

// Seconds east of UTC of local time at the instant `seconds` after the epoch.
std::int64_t UtcOffsetAt(std::int64_t seconds) {
  if (const auto zone = LocalZone()) return (*zone)(seconds);
  if (!FitsTimeT(seconds)) seconds = SameMomentOfAYearInRange(seconds);
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

}  // namespace

// Such a year always exists among 28 consecutive years of the four-year cycle.
std::int64_t SameMomentOfAYearInRange(std::int64_t seconds) {
  const std::int64_t day_number = FloorDiv(seconds, kSecondsPerDay);
  const std::int64_t second_of_day = seconds - day_number * kSecondsPerDay;
  const sys_days day{days{day_number}};
  const std::chrono::year y = year_month_day{day}.year();
  const sys_days new_year{y / std::chrono::January / 1};
  const std::chrono::weekday first_weekday{new_year};
  for (int candidate = 2010; candidate <= 2037; ++candidate) {
    const std::chrono::year c{candidate};
    const sys_days c_new_year{c / std::chrono::January / 1};
    if (c.is_leap() == y.is_leap() && std::chrono::weekday{c_new_year} == first_weekday) {
      return (c_new_year + (day - new_year)).time_since_epoch().count() * kSecondsPerDay + second_of_day;
    }
  }
  return 0;  // unreachable: every combination occurs among those 28 years
}

void SetLocalZone(std::shared_ptr<const UtcOffsetRule> zone) {
  std::lock_guard lock(g_zone_mu);
  g_zone = std::move(zone);
}

CivilTime LocalCivilTime(std::chrono::system_clock::time_point t) {
  const std::int64_t utc = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  CivilTime c;
  c.utc_offset = UtcOffsetAt(utc);
  const std::int64_t local = utc + c.utc_offset;
  const std::int64_t day_number = FloorDiv(local, kSecondsPerDay);
  const std::int64_t second_of_day = local - day_number * kSecondsPerDay;
  const sys_days day{days{day_number}};
  const year_month_day ymd{day};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(second_of_day / 3600);
  c.minute = static_cast<int>(second_of_day / 60 % 60);
  c.second = static_cast<int>(second_of_day % 60);
  c.weekday = static_cast<int>(std::chrono::weekday{day}.c_encoding());
  return c;
}

std::chrono::system_clock::time_point FromLocalCivilTime(int year, int month, int day, int hour, int minute,
                                                         int second) {
  const sys_days first{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} / 1};
  const std::int64_t local = (first + days{day - 1}).time_since_epoch().count() * kSecondsPerDay +
                             std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
  // The offset belongs to the UTC instant sought: guess it from the local reading, then
  // take the offset at the guess, which settles everywhere but inside a skipped hour.
  std::int64_t utc = local - UtcOffsetAt(local);
  utc = local - UtcOffsetAt(utc);
  return std::chrono::system_clock::time_point(std::chrono::seconds(utc));
}

}  // namespace common

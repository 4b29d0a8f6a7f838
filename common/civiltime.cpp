#include "common/civiltime.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <date/tz.h>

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

// 1 January 2038, 00:00 UTC: the zone database's tables end before it.
constexpr std::int64_t kPastTheZoneTables = 2145916800;

// Which file, when the zone is the system's: `TZ` unset means the system's own,
// /etc/localtime; `TZ` may name a file as ":/path" or "/path". Any other `TZ` (a rule
// such as "CET-1CEST,M3.5.0,M10.5.0/3", or a zone's name) is the C library's.
std::optional<std::string> SystemZoneFile() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) return "/etc/localtime";
  if (tz[0] == ':' && tz[1] == '/') return std::string(tz + 1);
  if (tz[0] == '/') return std::string(tz);
  return std::nullopt;
}

// What tells one state of a file from another: the system manager changes the zone by
// pointing the link at another file of the database, or by writing the file anew.
struct FileIdentity {
  std::uint32_t dev_major = 0, dev_minor = 0;
  std::uint64_t inode = 0, size = 0;
  std::int64_t mtime_s = 0, ctime_s = 0;
  std::uint32_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME, &st) != 0) {
    return std::nullopt;
  }
  return FileIdentity{st.stx_dev_major,     st.stx_dev_minor,     st.stx_ino,          st.stx_size,
                      st.stx_mtime.tv_sec,  st.stx_ctime.tv_sec,  st.stx_mtime.tv_nsec, st.stx_ctime.tv_nsec};
}

// The zone of the system's zone file as last resolved, resolved again when the file is
// no longer the same: the C library reads it once for the life of the process, so a zone
// set while the program runs would not be seen. The system manager sets a zone by
// pointing the file, a link, at a file of the zone database; the zone is that file's
// name in the database, whose tables the date library reads.
struct SystemZone {
  std::string path;
  FileIdentity identity;
  const date::time_zone* zone = nullptr;  // null: the file is no zone of the database
};

std::mutex g_system_mu;
std::optional<SystemZone> g_system;

constexpr std::string_view kZoneDatabase = "/usr/share/zoneinfo/";

const date::time_zone* ZoneOfFile(const std::string& path) {
  std::error_code ec;
  const std::string target = std::filesystem::canonical(path, ec).string();
  if (ec || !target.starts_with(kZoneDatabase)) return nullptr;
  try {
    return date::locate_zone(target.substr(kZoneDatabase.size()));
  } catch (const std::exception&) {
    return nullptr;  // a file of the folder that is no zone the database lists
  }
}

const date::time_zone* SystemZoneOf() {
  const auto path = SystemZoneFile();
  if (!path) return nullptr;
  const auto identity = IdentityOf(*path);
  if (!identity) return nullptr;
  {
    std::lock_guard lock(g_system_mu);
    if (g_system && g_system->path == *path && g_system->identity == *identity) return g_system->zone;
  }
  const date::time_zone* zone = ZoneOfFile(*path);
  // A file that changed while it was resolved is resolved again at the next use.
  if (IdentityOf(*path) != identity) return zone;
  std::lock_guard lock(g_system_mu);
  g_system = SystemZone{*path, *identity, zone};
  return zone;
}

// The zone's offset; a zone's table ends in 2037, and later years take the offset of the
// same moment of a year in the table.
std::int64_t OffsetIn(const date::time_zone& zone, std::int64_t seconds) {
  if (seconds >= kPastTheZoneTables) seconds = SameMomentOfAYearInRange(seconds);
  const auto info = zone.get_info(date::sys_seconds{std::chrono::seconds{seconds}});
  return info.offset.count();
}

// Seconds east of UTC of local time at the instant `seconds` after the epoch.
std::int64_t UtcOffsetAt(std::int64_t seconds) {
  if (const auto zone = LocalZone()) return (*zone)(seconds);
  if (const auto* system = SystemZoneOf()) return OffsetIn(*system, seconds);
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

#include "common/civiltime.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// 1 January 2038, 00:00 UTC: the tables of transitions of the system's zone files end
// before it (the yearly rule for later years is not read here).
constexpr std::int64_t kPastTheZoneTables = 2145916800;

// The offsets of one zone file: its transitions in ascending order of instant and the
// offset from each on.
struct ZoneTable {
  std::vector<std::int64_t> at;
  std::vector<std::int32_t> offset;
  std::int32_t before = 0;  // before the first transition

  std::int64_t OffsetAt(std::int64_t utc) const {
    if (utc >= kPastTheZoneTables) utc = SameMomentOfAYearInRange(utc);
    const auto next = std::upper_bound(at.begin(), at.end(), utc);
    return next == at.begin() ? before : offset[static_cast<std::size_t>(next - at.begin() - 1)];
  }
};

std::uint32_t Big32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::int64_t Big64(const unsigned char* p) {
  return static_cast<std::int64_t>((std::uint64_t{Big32(p)} << 32) | Big32(p + 4));
}

// A zone file of the system's database (magic "TZif"): a header of counts, then the
// transitions, the index of each one's type and the types (offset, daylight flag, name
// index), then names and leap seconds that are not needed here. Version 2 and later
// repeat the whole with 64-bit instants after the 32-bit part, and end with the rule for
// the years after the table. Nothing for a file that is not one.
std::optional<ZoneTable> ParseZoneFile(const std::string& data) {
  constexpr std::size_t kHeader = 44;
  enum { kUtCount, kStdCount, kLeapCount, kTimeCount, kTypeCount, kCharCount };
  using Counts = std::array<std::uint64_t, 6>;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const auto header = [&](std::uint64_t at, Counts& c) {
    if (data.size() < at + kHeader || data.compare(at, 4, "TZif") != 0) return false;
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = Big32(bytes + at + 20 + 4 * i);
    return true;
  };
  const auto body_size = [](const Counts& c, std::uint64_t time_size) {
    return c[kTimeCount] * (time_size + 1) + c[kTypeCount] * 6 + c[kCharCount] + c[kLeapCount] * (time_size + 4) +
           c[kStdCount] + c[kUtCount];
  };
  Counts c{};
  if (!header(0, c)) return std::nullopt;
  const bool wide = data[4] >= '2';
  std::uint64_t body = kHeader;
  if (wide) {
    body += body_size(c, 4);
    if (!header(body, c)) return std::nullopt;
    body += kHeader;
  }
  const std::uint64_t time_size = wide ? 8 : 4;
  const std::uint64_t end = body + body_size(c, time_size);
  if (c[kTypeCount] == 0 || data.size() < end) return std::nullopt;

  const unsigned char* times = bytes + body;
  const unsigned char* type_of = times + c[kTimeCount] * time_size;
  const unsigned char* types = type_of + c[kTimeCount];
  const auto offset_of = [&](std::uint64_t type) { return static_cast<std::int32_t>(Big32(types + 6 * type)); };
  ZoneTable table;
  table.before = offset_of(0);
  for (std::uint64_t i = 0; i < c[kTimeCount]; ++i) {
    const std::int64_t at = wide ? Big64(times + 8 * i) : static_cast<std::int32_t>(Big32(times + 4 * i));
    if (type_of[i] >= c[kTypeCount] || (!table.at.empty() && at <= table.at.back())) return std::nullopt;
    table.at.push_back(at);
    table.offset.push_back(offset_of(type_of[i]));
  }
  // A file whose table stops short of 2037 while its zone keeps a daylight-saving rule
  // (a rule with a "," in the closing line) leaves that rule to the reader, which this one
  // is not: the C library reads such a file itself.
  if (wide && data.size() > end && data[end] == '\n') {
    const std::string rule = data.substr(end + 1, data.find('\n', end + 1) - end - 1);
    const std::int64_t last = table.at.empty() ? std::numeric_limits<std::int64_t>::min() : table.at.back();
    if (rule.find(',') != std::string::npos && last < kPastTheZoneTables - 366 * kSecondsPerDay) return std::nullopt;
  }
  return table;
}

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

// The system's zone file as last read, read again when it is no longer the same file:
// the C library reads it once for the life of the process, so a zone set while the
// program runs would not be seen.
struct SystemZone {
  std::string path;
  FileIdentity identity;
  std::shared_ptr<const ZoneTable> table;  // null: the file is not one this reader takes
};

std::mutex g_system_mu;
std::optional<SystemZone> g_system;

std::shared_ptr<const ZoneTable> ReadZoneFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return nullptr;
  const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto table = ParseZoneFile(data);
  return table ? std::make_shared<const ZoneTable>(std::move(*table)) : nullptr;
}

std::shared_ptr<const ZoneTable> SystemZoneTable() {
  const auto path = SystemZoneFile();
  if (!path) return nullptr;
  const auto identity = IdentityOf(*path);
  if (!identity) return nullptr;
  {
    std::lock_guard lock(g_system_mu);
    if (g_system && g_system->path == *path && g_system->identity == *identity) return g_system->table;
  }
  auto table = ReadZoneFile(*path);
  // A file that changed while it was read is read again at the next use.
  if (IdentityOf(*path) != identity) return table;
  std::lock_guard lock(g_system_mu);
  g_system = SystemZone{*path, *identity, table};
  return table;
}

// Seconds east of UTC of local time at the instant `seconds` after the epoch.
std::int64_t UtcOffsetAt(std::int64_t seconds) {
  if (const auto zone = LocalZone()) return (*zone)(seconds);
  if (const auto system = SystemZoneTable()) return system->OffsetAt(seconds);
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

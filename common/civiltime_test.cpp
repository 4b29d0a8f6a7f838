#include "common/civiltime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/civiltime_testing.h"
#include "common/fileutil.h"

namespace common {
namespace {

using WallTime = std::chrono::system_clock::time_point;

}  // namespace

void PrintTo(const CivilTime& c, std::ostream* os) {
  *os << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute << ":" << c.second
      << " weekday " << c.weekday << " offset " << c.utc_offset;
}

namespace {

WallTime At(std::int64_t seconds) { return WallTime(std::chrono::seconds(seconds)); }
std::int64_t Seconds(WallTime t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

// Central European time with its daylight-saving rule, as a rule string, so the test
// needs no time-zone files and covers both offsets.
class CivilTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
};

TEST_F(CivilTimeTest, LocalTimeBeforeAndPastTheEndOf32BitTime) {
  struct Case {
    std::int64_t utc;
    CivilTime want;
  };
  const Case cases[] = {
      {1709647407, {2024, 3, 5, 15, 3, 27, 2, 3600}},
      {2147483647, {2038, 1, 19, 4, 14, 7, 2, 3600}},   // the last second of a 32-bit time_t
      {2147483648, {2038, 1, 19, 4, 14, 8, 2, 3600}},   // the first past it
      {2224756800, {2040, 7, 1, 14, 0, 0, 0, 7200}},    // summer time, decades on
      {4294967296, {2106, 2, 7, 7, 28, 16, 0, 3600}},   // past 32 unsigned bits as well
      {4118126400, {2100, 7, 1, 14, 0, 0, 4, 7200}},    // 2100 is no leap year
      {7289654399, {2201, 1, 1, 0, 59, 59, 4, 3600}},   // the local new year an hour early
      {-1, {1970, 1, 1, 0, 59, 59, 4, 3600}},
  };
  for (const Case& c : cases) EXPECT_EQ(LocalCivilTime(At(c.utc)), c.want) << c.utc;
  // Sub-second parts round down, before the epoch as well.
  EXPECT_EQ(LocalCivilTime(At(-1) + std::chrono::milliseconds(999)).second, 59);
  EXPECT_EQ(LocalCivilTime(At(1709647407) + std::chrono::milliseconds(999)).second, 27);
}

TEST_F(CivilTimeTest, FromLocalTimeAcrossDaylightSavingAndMonthEnds) {
  struct Case {
    int year, month, day, hour;
    std::int64_t want;
  };
  const Case cases[] = {
      {2024, 3, 5, 15, 1709647200},
      {2040, 3, 25, 0, 2216242800},   // winter time, the day of the change
      {2040, 3, 26, 0, 2216325600},   // summer time from then on
      {2040, 10, 29, 0, 2235078000},  // winter time again
      {2040, 5, 32, 0, 2222114400},   // day 32 of May is 1 June
      {2100, 2, 29, 0, 4107538800},   // 2100 has no 29 February: 1 March
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Seconds(FromLocalCivilTime(c.year, c.month, c.day, c.hour)), c.want)
        << c.year << "-" << c.month << "-" << c.day;
  }
  const WallTime t = At(2224756800);
  const CivilTime local = LocalCivilTime(t);
  EXPECT_EQ(FromLocalCivilTime(local.year, local.month, local.day, local.hour, local.minute, local.second), t);
}

// The system manager points the system's zone file at another zone while conversions go
// on.
TEST(SystemZone, AZoneSetWhileTheProgramRunsIsFollowed) {
  const testing::SystemZoneLink link("Etc/UTC");
  const WallTime winter = At(1741323909);  // 7 March 2025, 05:05:09 UTC
  const WallTime summer = At(2224756800);  // 1 July 2040, 12:00 UTC, past the zone tables
  struct Step {
    std::string zone;  // the file of the database the link points at
    CivilTime want_winter, want_summer;
  };
  const Step steps[] = {
      {"Asia/Tokyo", {2025, 3, 7, 14, 5, 9, 5, 32400}, {2040, 7, 1, 21, 0, 0, 0, 32400}},
      {"Asia/Kolkata", {2025, 3, 7, 10, 35, 9, 5, 19800}, {2040, 7, 1, 17, 30, 0, 0, 19800}},
      {"America/New_York", {2025, 3, 7, 0, 5, 9, 5, -18000}, {2040, 7, 1, 8, 0, 0, 0, -14400}},
      {"Europe/Berlin", {2025, 3, 7, 6, 5, 9, 5, 3600}, {2040, 7, 1, 14, 0, 0, 0, 7200}},
      {"Etc/UTC", {2025, 3, 7, 5, 5, 9, 5, 0}, {2040, 7, 1, 12, 0, 0, 0, 0}},
  };
  for (const Step& step : steps) {
    link.PointAt(step.zone);
    EXPECT_EQ(LocalCivilTime(winter), step.want_winter) << step.zone;
    EXPECT_EQ(LocalCivilTime(summer), step.want_summer) << step.zone;
    EXPECT_EQ(FromLocalCivilTime(step.want_winter.year, step.want_winter.month, step.want_winter.day,
                                 step.want_winter.hour, step.want_winter.minute, step.want_winter.second),
              winter)
        << step.zone;
  }
  // A zone the program installed itself comes first, and the system's again once it is gone.
  SetLocalZone(std::make_shared<const UtcOffsetRule>([](std::int64_t) { return 3 * 3600; }));
  EXPECT_EQ(LocalCivilTime(winter).utc_offset, 3 * 3600);
  SetLocalZone(nullptr);
  link.PointAt("Asia/Tokyo");
  EXPECT_EQ(LocalCivilTime(winter).utc_offset, 32400);
}

// A file that is no zone of the database leaves the zone to the C library, and the next
// link into the database is followed again.
TEST(SystemZone, AFileOutsideTheDatabaseIsLeftToTheCLibrary) {
  const testing::SystemZoneLink link("Asia/Tokyo");
  EXPECT_EQ(LocalCivilTime(At(1741323909)).utc_offset, 32400);
  link.WriteFile("not a zone");
  (void)LocalCivilTime(At(1741323909));
  link.PointAt("No/SuchZone");
  (void)LocalCivilTime(At(1741323909));
  link.PointAt("Asia/Kolkata");
  EXPECT_EQ(LocalCivilTime(At(1741323909)).utc_offset, 19800);
}

// Sets a file's times with 64-bit seconds, which the C library's utimensat cannot take
// where time_t has 32 bits.
void SetModified(const std::string& path, std::int64_t seconds, bool follow_links) {
  const int flags = follow_links ? 0 : AT_SYMLINK_NOFOLLOW;
#ifdef SYS_utimensat_time64
  struct {
    std::int64_t sec;
    std::int64_t nsec;
  } times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::syscall(SYS_utimensat_time64, AT_FDCWD, path.c_str(), times, flags), 0) << path;
#else
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, flags), 0) << path;
#endif
}

TEST(StatFile, ModificationTimesPast2038AndTheLinkItself) {
  char tmpl[] = "/tmp/statfile-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string file = dir + "/log";
  const std::string link = dir + "/link";
  std::ofstream(file) << "12345";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  SetModified(file, 2224756800, true);
  SetModified(link, 1709647407, false);

  auto stamp = StatFile(file);
  ASSERT_TRUE(stamp.has_value()) << stamp.error().Message();
  EXPECT_EQ(Seconds(stamp->modified), 2224756800);
  EXPECT_EQ(stamp->size, 5);
  EXPECT_EQ(Seconds(StatFile(link)->modified), 2224756800);
  EXPECT_EQ(Seconds(StatFile(link, false)->modified), 1709647407);

  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Seconds(StatFile(fd)->modified), 2224756800);
  ::close(fd);

  auto missing = StatFile(dir + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kFileError));
  EXPECT_NE(missing.error().Message().find("/none"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace common

/*
 * Exercises the log writer against real files in a temporary directory, with a fake wall clock
 * deciding what day it is. A test creates a listener on the fixture's path, queues records, and
 * then either stops the listener, after which the file is complete, or polls the file until a
 * record shows up and only then moves the clock. That order matters because the writer runs on its
 * own thread and could otherwise meet the new time before the old record.
 */
#include "motionhost/internal/queuelogger/queuelogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace zelto::queuelogger {
namespace {

using WallTime = common::Clock::WallTime;

// 2024-05-17 00:00:00 UTC plus the given time of day.
WallTime May17(int hours, int minutes = 0, int seconds = 0) {
  // Hours outside 0 to 23 reach neighbouring days: -2 gives 16 May 22:00 and 24 gives 18 May
  // 00:00.
  return WallTime(std::chrono::seconds(1715904000 + hours * 3600 + minutes * 60 + seconds));
}

class QueueLoggerTest : public ::testing::Test {
 protected:
  // Local time is pinned to UTC, since the expected archive names and header texts are written for
  // it; the setting holds for the whole process.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/zelto-log-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/mechanic.log";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A file that cannot be opened reads as an empty string.
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Touch(const std::string& path, const std::string& text, WallTime mtime) {
    // The temporary stream closes at the end of this statement; a flush after utimensat would
    // overwrite the modification time set below.
    std::ofstream(path, std::ios::binary) << text;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count();
    struct timespec ts[2] = {{static_cast<std::time_t>(secs), 0}, {static_cast<std::time_t>(secs), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  // Waits until the writer has put `text` into the file: records are taken in order,
  // so everything queued before it is written too.
  void WaitFor(const std::string& text) {
    // Gives up after 2000 sleeps of at least 1 ms, so a record that never arrives fails the test
    // after two seconds or more.
    for (int i = 0; i < 2000; ++i) {
      if (Read(path_).find(text) != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "never written: " << text;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(QueueLoggerTest, StopWritesEverythingQueuedAndDropsLaterRecords) {
  common::FakeClock clock(May17(10));
  auto l = QueueListener::Create(path_, clock);
  ASSERT_TRUE(l.has_value());
  for (int i = 0; i < 500; ++i) (*l)->Write("line " + std::to_string(i) + "\n");
  (*l)->Stop();
  (*l)->Write("late\n");
  (*l)->Stop();
  std::string text = Read(path_);
  EXPECT_EQ(text.find("late"), std::string::npos);
  EXPECT_TRUE(text.starts_with("line 0\nline 1\n"));
  EXPECT_TRUE(text.ends_with("line 499\n"));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // umask can only be read by setting it: the call returns the mask in force until now, under
  // which the file was created. With a mask of 022 the expected mode is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(::umask(022)));
}

TEST_F(QueueLoggerTest, YesterdaysFileIsArchivedAtTheFirstRecord) {
  Touch(path_, "old day\n", May17(-2));  // 16 May, 22:00
  common::FakeClock clock(May17(9, 5, 7));
  auto l = QueueListener::Create(path_, clock);
  ASSERT_TRUE(l.has_value());
  (*l)->SetRolloverInfo("toolhead", "max_velocity: 300");
  (*l)->SetRolloverInfo("mcu", "MCU 'mcu' config: ...");
  (*l)->SetRolloverInfo("gone", "x");
  (*l)->SetRolloverInfo("gone", "");  // an empty text removes the entry
  (*l)->Write("today\n");
  (*l)->Stop();
  // The archive takes the date of the file's last modification, 16 May, not the date of the
  // rollover.
  EXPECT_EQ(Read(path_ + ".2024-05-16"), "old day\n");
  // The entries come out in the order of their names, mcu before toolhead, although they were set
  // the other way round, because rollover_info_ is a sorted map.
  EXPECT_EQ(Read(path_),
            "MCU 'mcu' config: ...\nmax_velocity: 300\n"
            "=============== Log rollover at Fri May 17 09:05:07 2024 ===============\n"
            "today\n");
}

TEST_F(QueueLoggerTest, RecordsAroundMidnightAndArchivePruning) {
  // Six archives, one of them of the day about to be archived, plus look-alikes.
  for (const char* d : {"2024-05-10", "2024-05-11", "2024-05-12", "2024-05-13", "2024-05-14", "2024-05-17"}) {
    Touch(path_ + "." + d, d, May17(0));
  }
  Touch(path_ + ".old", "keep", May17(0));
  Touch(path_ + ".2024-5-9", "keep", May17(0));
  Touch(path_, "", May17(23));  // last written today
  common::FakeClock clock(May17(23, 59, 59));
  auto l = QueueListener::Create(path_, clock);
  ASSERT_TRUE(l.has_value());
  (*l)->Write("before midnight\n");
  // The record has to be on disk before the clock moves, or it might land in the new day's file.
  WaitFor("before midnight");
  clock.SetWall(May17(24));
  (*l)->Write("after midnight\n");
  (*l)->Stop();

  EXPECT_EQ(Read(path_ + ".2024-05-17"), "before midnight\n") << "the archive of the same name is replaced";
  EXPECT_EQ(Read(path_),
            "=============== Log rollover at Sat May 18 00:00:00 2024 ===============\nafter midnight\n");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
  // Directory iteration has no defined order.
  std::sort(names.begin(), names.end());
  // Replacing the 17 May archive leaves six dated ones, so the oldest, 10 May, goes and five
  // remain. The two look-alikes lack the full date form and are neither counted nor removed.
  EXPECT_EQ(names, (std::vector<std::string>{"mechanic.log", "mechanic.log.2024-05-11", "mechanic.log.2024-05-12",
                                             "mechanic.log.2024-05-13", "mechanic.log.2024-05-14",
                                             "mechanic.log.2024-05-17", "mechanic.log.2024-5-9", "mechanic.log.old"}));
}

TEST_F(QueueLoggerTest, NeverOpensThroughALink) {
  std::string target = dir_ + "/target";
  std::ofstream(target) << "precious\n";
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  common::FakeClock clock(May17(10));
  auto l = QueueListener::Create(path_, clock);
  EXPECT_FALSE(l.has_value());
  EXPECT_EQ(Read(target), "precious\n");
}

TEST_F(QueueLoggerTest, DaysPast2038RollOverOnTheirOwnDates) {
  // Past 2147483648, where a signed 32-bit count of seconds overflows. Adding 11 hours stays
  // within the day at 23:00; adding 12 reaches midnight exactly, which already belongs to 2 July.
  const WallTime july1 = WallTime(std::chrono::seconds(2224756800));  // 2040-07-01 12:00:00 UTC
  common::FakeClock clock(july1);
  auto l = QueueListener::Create(path_, clock);
  ASSERT_TRUE(l.has_value());
  (*l)->Write("first day\n");
  WaitFor("first day");
  clock.SetWall(july1 + std::chrono::hours(11));
  (*l)->Write("same day\n");
  WaitFor("same day");
  clock.SetWall(july1 + std::chrono::hours(12));
  (*l)->Write("next day\n");
  (*l)->Stop();
  EXPECT_TRUE(Read(path_ + ".2040-07-01").ends_with(
      "=============== Log rollover at Sun Jul  1 12:00:00 2040 ===============\nfirst day\nsame day\n"));
  EXPECT_EQ(Read(path_), "=============== Log rollover at Mon Jul  2 00:00:00 2040 ===============\nnext day\n");
}

TEST(QueueLoggerTime, TextsAndMidnights) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(TimeText(WallTime(std::chrono::seconds(1709647407))), "Tue Mar  5 14:03:27 2024");
  EXPECT_EQ(DateText(May17(23, 59, 59)), "2024-05-17");
  // Midnight maps to the following one, not to itself.
  EXPECT_EQ(NextLocalMidnight(May17(0)), May17(24));
  EXPECT_EQ(NextLocalMidnight(May17(23, 59, 59)), May17(24));
  // 2^32, which an unsigned 32-bit count would wrap to zero.
  const WallTime past2038 = WallTime(std::chrono::seconds(4294967296));  // 2106-02-07 06:28:16 UTC
  EXPECT_EQ(TimeText(past2038), "Sun Feb  7 06:28:16 2106");
  EXPECT_EQ(DateText(past2038), "2106-02-07");
  // 63104 seconds are 17:31:44, which takes 06:28:16 to 24:00:00.
  EXPECT_EQ(NextLocalMidnight(past2038), WallTime(std::chrono::seconds(4294967296 + 63104)));
}

}  // namespace
}  // namespace zelto::queuelogger

// The background log writer: log calls only queue finished records; one writer thread
// writes them to the log file, starts a new file at local midnight (archiving the old
// one under its date, keeping five archives) and begins every new file with the
// rollover header.
#pragma once

#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/error.h"
#include "common/sync.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::queuelogger {

inline constexpr common::ErrorKind kLogFileError{"logfile"};

// The number of dated archives kept beside the log file.
inline constexpr int kMaxArchives = 5;

// "Tue Mar  5 14:03:27 2024" in local time.
std::string TimeText(common::Clock::WallTime t);
// "2024-05-17": the local date of `t`.
std::string DateText(common::Clock::WallTime t);
// 00:00:00 local time of the calendar day after t's local date.
common::Clock::WallTime NextLocalMidnight(common::Clock::WallTime t);

class QueueListener : public logging::Writer {
 public:
  // Opens (or creates, mode 0644, never through a symbolic link) the log file and
  // starts the writer thread. `clock` must outlive the listener.
  static common::Result<std::shared_ptr<QueueListener>> Create(std::string filename,
                                                               common::Clock& clock);
  ~QueueListener() override;

  QueueListener(const QueueListener&) = delete;
  QueueListener& operator=(const QueueListener&) = delete;

  // Queues one record; never blocks on the disk. Dropped after Stop.
  void Write(std::string_view text) override;

  // Stores standing information repeated at the top of every new file; an empty text
  // removes the entry.
  void SetRolloverInfo(const std::string& name, const std::string& text);
  void ClearRolloverInfo();

  // Writes everything queued, closes the file and ends the writer; a second call only
  // waits.
  void Stop();

  const std::string& filename() const { return filename_; }

 private:
  QueueListener(std::string filename, common::Clock& clock, int fd,
                common::Clock::WallTime rollover_at);

  void Run();
  void WriteRecord(const std::string& text);
  void Rollover(common::Clock::WallTime now);
  void PruneArchives();
  static void Report(std::string_view error);

  const std::string filename_;
  common::Clock& clock_;

  std::mutex mu_;
  std::condition_variable cond_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  common::Signal done_;

  // Touched by the writer thread only.
  int fd_ = -1;
  common::Clock::WallTime rollover_at_;

  std::mutex info_mu_;
  std::map<std::string, std::string> rollover_info_;

  std::mutex stop_mu_;
  std::thread writer_;
};

// Starts the background writer on `filename` with the system clock, installs it as the
// logger's output and sets the logging level.
common::Result<std::shared_ptr<QueueListener>> SetupBGLogging(const std::string& filename, int level);

}  // namespace zelto::queuelogger

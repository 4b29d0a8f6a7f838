/*
 * Writes log records to a file from a thread of its own, so that callers only append to a queue
 * and do not wait for the disk. Write queues a text, Run takes the records out one at a time, and
 * WriteRecord first starts a new file if local midnight has passed. A rollover renames the file
 * after the day it covers, deletes surplus archives and begins the new file with the stored info
 * texts. The descriptor and the rollover time belong to the writer thread once it runs and need no
 * lock; the queue and the info texts each have their own. Stop lets the queue drain before the
 * file is closed.
 */
#include "motionhost/internal/queuelogger/queuelogger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/civiltime.h"
#include "common/fileutil.h"
#include "common/format.h"

namespace zelto::queuelogger {
namespace {

using WallTime = common::Clock::WallTime;

// fmt is a keyword, not a strftime pattern: "time" gives a text like "Wed May  1 09:05:00 2024",
// with the day padded by a space, and anything else gives "2024-05-01".
std::string Strftime(const char* fmt, WallTime t) {
  const common::CivilTime tm = common::LocalCivilTime(t);
  // English names whatever the locale: the texts are parsed by people and tools.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  if (std::strcmp(fmt, "time") == 0) {
    std::snprintf(buf, sizeof buf, "%s %s %2d %02d:%02d:%02d %04d", kDays[tm.weekday], kMonths[tm.month - 1], tm.day,
                  tm.hour, tm.minute, tm.second, tm.year);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.year, tm.month, tm.day);
  }
  return buf;
}

std::string ErrnoText(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

// Log files live in shared directories such as /tmp: never open one through a link.
int OpenLogFile(const std::string& path) {
  // An existing log is continued at its end, not truncated. O_CLOEXEC keeps the descriptor from
  // passing to programs the host starts.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// Accepts base plus 11 characters, a dot and a date, as in "host.log.2024-05-01". In that tail the
// dashes sit at 5 and 8 and the rest must be digits. The live file has no tail and never matches,
// so pruning cannot pick it.
bool IsArchiveName(std::string_view name, std::string_view base) {
  if (name.size() != base.size() + 11 || name.substr(0, base.size()) != base) return false;
  std::string_view rest = name.substr(base.size());
  if (rest[0] != '.') return false;
  for (int i = 1; i <= 10; ++i) {
    char c = rest[i];
    bool dash = (i == 5 || i == 8);
    if (dash ? c != '-' : (c < '0' || c > '9')) return false;
  }
  return true;
}

// "/tmp/a.log" gives "/tmp" and "a.log", "/a.log" gives "/" and "a.log", and a bare "a.log" gives
// "." so that the directory can be opened.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

std::string TimeText(WallTime t) { return Strftime("time", t); }
std::string DateText(WallTime t) { return Strftime("date", t); }

WallTime NextLocalMidnight(WallTime t) {
  const common::CivilTime today = common::LocalCivilTime(t);
  // The day may run past the end of the month, 31 January giving day 32, so FromLocalCivilTime has
  // to carry it into the next month. Adding 24 hours instead would miss midnight on days when the
  // clocks change.
  return common::FromLocalCivilTime(today.year, today.month, today.day + 1);
}

common::Result<std::shared_ptr<QueueListener>> QueueListener::Create(std::string filename,
                                                                     common::Clock& clock) {
  int fd = OpenLogFile(filename);
  if (fd < 0) {
    return common::Fail(kLogFileError, "open " + filename + ": " + std::strerror(errno));
  }
  WallTime base = clock.WallNow();
  // Counting from the last change of the file makes a log left over from an earlier day roll over
  // at the first new record, under its own date. Without a file time the current time serves.
  if (auto stamp = common::StatFile(fd)) base = stamp->modified;
  std::shared_ptr<QueueListener> listener(
      new QueueListener(std::move(filename), clock, fd, NextLocalMidnight(base)));
  // The thread gets a plain pointer on purpose of lifetime: a shared one would keep the listener
  // alive for as long as the thread runs, and the destructor that stops the thread would not be
  // reached.
  listener->writer_ = common::StartThread("zelto-log", [l = listener.get()] { l->Run(); });
  return listener;
}

QueueListener::QueueListener(std::string filename, common::Clock& clock, int fd, WallTime rollover_at)
    : filename_(std::move(filename)), clock_(clock), fd_(fd), rollover_at_(rollover_at) {}

QueueListener::~QueueListener() { Stop(); }

void QueueListener::Write(std::string_view text) {
  std::lock_guard lock(mu_);
  // Records that arrive after Stop are dropped, as the writer may already have closed the file.
  if (stopping_) return;
  queue_.emplace_back(text);
  cond_.notify_one();
}

void QueueListener::SetRolloverInfo(const std::string& name, const std::string& text) {
  std::lock_guard lock(info_mu_);
  // An empty text removes the entry, so it no longer appears at the top of new files.
  if (text.empty()) {
    rollover_info_.erase(name);
  } else {
    rollover_info_[name] = text;
  }
}

void QueueListener::ClearRolloverInfo() {
  std::lock_guard lock(info_mu_);
  rollover_info_.clear();
}

void QueueListener::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cond_.notify_all();
  }
  done_.Wait();
  // Several threads may call Stop, and the destructor calls it again. The lock and the joinable
  // test make sure the thread is joined once.
  std::lock_guard lock(stop_mu_);
  if (writer_.joinable()) writer_.join();
}

void QueueListener::Run() {
  for (;;) {
    std::string record;
    {
      std::unique_lock lock(mu_);
      cond_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      // Empty here means that stopping was requested and nothing is left. Records queued before
      // Stop are therefore still written.
      if (queue_.empty()) break;
      record = std::move(queue_.front());
      queue_.pop_front();
    }
    // Done without holding the queue lock, so a slow disk does not block Write.
    WriteRecord(record);
  }
  if (fd_ >= 0) {
    if (::close(fd_) != 0) Report(ErrnoText("close", filename_, errno));
    fd_ = -1;
  }
  done_.Fire();
}

// Goes straight to standard error, because a message sent through the logger could come back into
// this same queue.
void QueueListener::Report(std::string_view error) {
  std::string text = common::Sprintf("--- Logging error ---\n%v\n", std::string(error));
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

void QueueListener::WriteRecord(const std::string& text) {
  WallTime now = clock_.WallNow();
  // Checked before writing, so the first record after midnight lands in the new file. The
  // descriptor is tested only afterwards, since a rollover may have reopened a file that could not
  // be opened before.
  if (now >= rollover_at_) Rollover(now);
  if (fd_ < 0) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same rest is tried
      // again. Other errors are reported and drop the remainder of this record.
      if (errno == EINTR) continue;
      Report(ErrnoText("write", filename_, errno));
      return;
    }
    // write may take only part of the text; the loop goes on with what is left.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void QueueListener::Rollover(WallTime now) {
  if (fd_ >= 0) {
    if (::close(fd_) != 0) Report(ErrnoText("close", filename_, errno));
    fd_ = -1;
  }
  // The file holds the records of the day that ended at rollover_at_.
  std::string archive = filename_ + "." + DateText(rollover_at_ - std::chrono::hours(12));
  struct stat st {};
  if (::lstat(archive.c_str(), &st) == 0 && ::unlink(archive.c_str()) != 0) {
    Report(ErrnoText("remove", archive, errno));
  }
  if (::lstat(filename_.c_str(), &st) == 0 && ::rename(filename_.c_str(), archive.c_str()) != 0) {
    Report(ErrnoText("rename", filename_, errno));
  }
  PruneArchives();
  fd_ = OpenLogFile(filename_);
  if (fd_ < 0) Report(ErrnoText("open", filename_, errno));
  // Must be set before the header is written: WriteRecord compares the time with it and would
  // otherwise start another rollover.
  rollover_at_ = NextLocalMidnight(now);

  std::vector<std::string> parts;
  {
    std::lock_guard lock(info_mu_);
    for (const auto& [name, text] : rollover_info_) parts.push_back(text);
  }
  parts.push_back(common::Sprintf("=============== Log rollover at %s ===============", TimeText(now)));
  std::string header;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) header += "\n";
    header += parts[i];
  }
  WriteRecord(header + "\n");
}

void QueueListener::PruneArchives() {
  auto [dir, base] = SplitPath(filename_);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> archives;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!IsArchiveName(name, base)) continue;
    struct stat st {};
    std::string path = dir + "/" + name;
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    archives.push_back(name);
  }
  ::closedir(d);
  // The names differ only in a date written year first, so sorting by name puts the oldest
  // archives first, and those are the ones deleted below.
  std::sort(archives.begin(), archives.end());
  std::size_t excess = archives.size() > static_cast<std::size_t>(kMaxArchives)
                           ? archives.size() - kMaxArchives
                           : 0;
  for (std::size_t i = 0; i < excess; ++i) {
    std::string path = dir + "/" + archives[i];
    if (::unlink(path.c_str()) != 0) Report(ErrnoText("remove", path, errno));
  }
}

// On failure the logging output and level stay as they were and the caller gets the error.
common::Result<std::shared_ptr<QueueListener>> SetupBGLogging(const std::string& filename, int level) {
  auto listener = QueueListener::Create(filename, common::SystemClock());
  if (!listener) return listener;
  logging::SetOutput(*listener);
  logging::SetLevel(level);
  return listener;
}

}  // namespace zelto::queuelogger

// The diagnostic archive: copies of the settings store and the event log, both also as
// CSV tables, the system manager's journal and the log files of every program, packed
// into one ZIP in a private temporary directory and published only after it has been
// written through, synced and read back.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/civiltime.h"
#include "common/format.h"
#include "server/core/childproc/child_process.h"
#include "server/core/modframe/log.h"
#include "server/core/modframe/resolver.h"
#include "server/core/pathutil/path_util.h"
#include "server/core/requests/generic_request.h"
#include "server/core/storage/storage.h"
#include "server/modules/helpers/slip_trace/slip_trace.h"
#include "server/modules/logger/models/event_code.h"
#include "server/modules/logger/module/logger.h"

namespace varnod::modules::logger {

namespace {

namespace fs = std::filesystem;

inline constexpr common::ErrorKind kExportError{"event log export"};
// A kind of its own lets exportLogs tell a log file that does not exist, which it skips, from one
// that cannot be read, which ends the export.
inline constexpr common::ErrorKind kMissingFile{"event log export: file missing"};

// Takes its reason from errno at the moment of the call, so it has to run before another call can
// change that value.
common::Error Errno(const std::string& what) {
  return common::Errorf(kExportError, "%s: %s", what, std::string(std::strerror(errno)));
}

// An empty TMPDIR counts as unset; otherwise the directory template would become relative to the
// working directory.
std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
}

// Removes the export's temporary directory whatever the outcome.
struct TempDir {
  std::string path;
  // The path is set only after mkdtemp has succeeded, so a failed creation removes nothing. The
  // error_code form keeps remove_all from reporting its failures by exception, which must not
  // leave a destructor.
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// ---- CSV ----

class CsvWriter {
 public:
  // Borrows the stream, which writeCSV opens and closes. Single writes are not checked: stdio
  // keeps an error flag on the stream, and writeCSV looks at it once after the last row.
  explicit CsvWriter(FILE* f) : f_(f) {}
  void Row(const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) std::fputc(',', f_);
      Field(fields[i]);
    }
    std::fputc('\n', f_);
  }

 private:
  // Quotes a field only when it holds a comma, a quote or a line break, or begins with white space
  // that a reader might trim. Quotes inside are doubled: a"b is written as "a""b".
  void Field(const std::string& s) {
    const bool quote = s.find_first_of(",\"\r\n") != std::string::npos ||
                       (!s.empty() && std::isspace(static_cast<unsigned char>(s[0])));
    if (!quote) {
      std::fwrite(s.data(), 1, s.size(), f_);
      return;
    }
    std::fputc('"', f_);
    for (char c : s) {
      if (c == '"') std::fputc('"', f_);
      std::fputc(c, f_);
    }
    std::fputc('"', f_);
  }
  FILE* f_;
};

// Writes the mark, the header and then whatever `rows` produces. An error from `rows` wins over a
// write error, since it is the earlier cause; a file cut short by a failure stays for the caller's
// directory clean-up.
common::Status writeCSV(const std::string& path, const std::vector<std::string>& header,
                        const std::function<common::Status(CsvWriter&)>& rows) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return common::Fail(Errno("open " + path));
  FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) {
    ::close(fd);
    return common::Fail(Errno("open " + path));
  }
  // stdio uses this buffer until fclose, so it must outlive the stream, and each thread needs its
  // own. A `rows` callback must not call writeCSV itself, as both streams would then share one
  // buffer.
  static thread_local char buffer[4096];
  std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
  // The byte-order mark makes spreadsheets read the tables as UTF-8: the data is often
  // Russian, which they otherwise show garbled. The columns after it are unchanged.
  std::fputs("\xEF\xBB\xBF", f);
  CsvWriter w(f);
  w.Row(header);
  auto st = rows(w);
  // Read before fclose, after which the stream may not be touched. fclose is checked as well
  // because the last buffered bytes are written only there, where a full disk may first show.
  const bool failed = std::ferror(f) != 0;
  if (std::fclose(f) != 0 && st) return common::Fail(Errno("write " + path));
  if (failed && st) return common::Fail(common::Errorf(kExportError, "write %s: failed", path));
  return st;
}

// Free text that a spreadsheet would run as a formula (it begins with "=", "+", "-" or
// "@") gets a leading apostrophe, which spreadsheets show as text and do not run.
std::string NotAFormula(std::string text) {
  // Only the first character decides: "-5 C" becomes "'-5 C", while "5-3" and an empty text stay
  // as they are.
  if (text.empty() || (text[0] != '=' && text[0] != '+' && text[0] != '-' && text[0] != '@')) return text;
  // Built anew rather than inserted at the front: GCC 12's optimizer warns about an
  // overlap that an insert at the front cannot have.
  std::string shown;
  shown.reserve(text.size() + 1);
  shown.push_back('\'');
  shown.append(text);
  return shown;
}

// ---- Times ----

struct SessionRow {
  // Events with an id above lastLogID belong to this session, up to and including the lastLogID of
  // the next one.
  std::uint64_t id = 0, lastLogID = 0;
  std::optional<std::time_t> timestamp;  // none when the stored text does not read
  std::string bootID;
  std::int64_t uptime = 0;
};

std::optional<std::time_t> ParseUtc(const std::string& text) {
  std::tm tm{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // Fewer than six numbers means the text is not a time. The row is still kept, with no start, so
  // that its events can be assigned to it.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) return std::nullopt;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC; mktime would shift the result by the zone set on the printer.
  return ::timegm(&tm);
}

int YearOf(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm.tm_year + 1900;
}

std::string Layout(const std::tm& tm) {
  return common::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                         tm.tm_min, tm.tm_sec);
}

std::string UtcText(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return Layout(tm);
}

// In the zone the printer is set to at the export, which may have changed since the
// server started.
std::string LocalText(std::time_t t) {
  const common::CivilTime c = common::LocalCivilTime(std::chrono::system_clock::from_time_t(t));
  return common::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Nanoseconds to seconds with three decimals: 1234567890 gives "1.235".
std::string Seconds3(std::int64_t ns) { return common::Sprintf("%.3f", static_cast<double>(ns) / 1e9); }

// The order by id matters to writeEventsCSV, which walks the sessions once alongside the events.
common::Result<std::vector<SessionRow>> readSessions(Database& db) {
  std::vector<SessionRow> out;
  RETURN_IF_ERROR(db.With([&](Connection& c) -> common::Status {
    auto st = TRY(c.Prepare("SELECT id, last_log_id, timestamp, boot_id, uptime FROM sessions ORDER BY id"));
    while (TRY(st.Step())) {
      out.push_back(SessionRow{static_cast<std::uint64_t>(st.Int(0)), static_cast<std::uint64_t>(st.Int(1)),
                               ParseUtc(st.Text(2)), st.Text(3), st.Int(4)});
    }
    return common::Ok();
  }));
  return out;
}

// The unknown start is stored as 1970, so a start before 2021 counts as not known. The CSV tables
// then leave its time columns empty instead of showing a wrong date.
bool Dated(const SessionRow& s) { return s.timestamp && YearOf(*s.timestamp) >= 2021; }

common::Status writeSessionsCSV(const std::vector<SessionRow>& sessions, const std::string& path) {
  return writeCSV(path, {"id", "last_log_id", "time_utc", "time_local", "boot_id", "uptime_s"}, [&](CsvWriter& w) {
    for (const auto& s : sessions) {
      w.Row({std::to_string(s.id), std::to_string(s.lastLogID), Dated(s) ? UtcText(*s.timestamp) : "",
             Dated(s) ? LocalText(*s.timestamp) : "", s.bootID, Seconds3(s.uptime)});
    }
    return common::Ok();
  });
}

common::Status writeEventsCSV(Database& db, const std::vector<SessionRow>& sessions, const std::string& path) {
  return writeCSV(path, {"id", "session_id", "time_local", "elapsed_s", "source", "code", "code_name", "data"},
                  [&](CsvWriter& w) {
                    return db.With([&](Connection& c) -> common::Status {
                      auto st = TRY(c.Prepare("SELECT id, timestamp, source, code, additional_data FROM logs ORDER BY id"));
                      // Events and sessions both come in ascending order, so one index that only
                      // moves forward finds the session of each event. With sessions after ids 0
                      // and 5, event 5 still belongs to the first and event 6 moves on to the
                      // second.
                      std::size_t index = 0;
                      while (TRY(st.Step())) {
                        const auto id = static_cast<std::uint64_t>(st.Int(0));
                        const std::int64_t ts = st.Int(1);
                        const auto code = static_cast<std::uint32_t>(st.Int(3));
                        while (index + 1 < sessions.size() && sessions[index + 1].lastLogID < id) ++index;
                        // An event at or below the first session's bound is older than any session
                        // kept. It is still written, with the session and local time columns
                        // empty.
                        const SessionRow* session =
                            !sessions.empty() && sessions[0].lastLogID < id ? &sessions[index] : nullptr;
                        std::string local;
                        if (session != nullptr && Dated(*session)) {
                          // An event's time counts from its session's start, so the wall-clock
                          // time is the sum of both, in whole seconds: a start at 10:00:00 and
                          // 2500000000 ns give 10:00:02. The exact offset is in elapsed_s.
                          local = LocalText(*session->timestamp + static_cast<std::time_t>(ts / 1'000'000'000));
                        }
                        w.Row({std::to_string(id), session != nullptr ? std::to_string(session->id) : "", local,
                               Seconds3(ts), std::to_string(st.Int(2)), common::Sprintf("0x%08X", code),
                               CodeToString(ParseEventCode(code)), NotAFormula(st.Text(4))});
                      }
                      return common::Ok();
                    });
                  });
}

common::Status writeLogCSVs(const std::string& copy, const std::string& events_csv, const std::string& sessions_csv) {
  auto db = TRY(Database::Open(copy));
  auto sessions = readSessions(*db);
  common::Status st = sessions ? writeSessionsCSV(*sessions, sessions_csv) : common::Fail(sessions.error());
  // The status is good only if the sessions were read, which is what makes the dereference valid.
  if (st) st = writeEventsCSV(*db, *sessions, events_csv);
  // Closed on every path, but a failure to close is reported only when nothing failed earlier.
  auto closed = db->Close();
  if (!st) return st;
  return closed;
}

// Stored values are JSON text: "abc" in quotes is shown as abc and null as an empty field.
// Numbers, objects and bytes that do not parse are shown exactly as stored.
std::string formatSetting(const std::string& bytes) {
  auto parsed = common::JsonParse(bytes);
  if (parsed && parsed->is_string()) return parsed->get<std::string>();
  if (parsed && parsed->is_null()) return "";
  return bytes;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char shifted right would index before the digit table.
  // The byte 0x1F becomes "1f".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

common::Status writeStorageCSVs(const std::string& copy, const std::string& values_csv, const std::string& metadata_csv) {
  auto contents = storage::readBackup(copy);
  if (!contents) return common::Fail(contents.error());
  auto values = contents->find("values");
  // Both buckets are looked up before the first table is written, so a backup lacking either one
  // fails without producing half the output.
  if (values == contents->end()) return common::Fail(kExportError, "storage bucket values not found");
  auto metadata = contents->find("metadata");
  if (metadata == contents->end()) return common::Fail(kExportError, "storage bucket metadata not found");
  RETURN_IF_ERROR(writeCSV(values_csv, {"key", "value"}, [&](CsvWriter& w) {
    for (const auto& [k, v] : values->second) w.Row({k, formatSetting(v)});
    return common::Ok();
  }));
  return writeCSV(metadata_csv, {"key", "value_hex"}, [&](CsvWriter& w) {
    for (const auto& [k, v] : metadata->second) w.Row({k, Hex(v)});
    return common::Ok();
  });
}

// ---- ZIP ----

common::Error ZipError(zip_t* za, const std::string& what) {
  return common::Errorf(kExportError, "%s: %s", what, std::string(zip_strerror(za)));
}

// Queues one file as an archive member. Its contents are read only in zip_close, so the file must
// stay in place and the stream open until then. Ownership moves in steps: descriptor to stream,
// stream to source, source to archive; each failure releases just what has not been handed on yet.
common::Status addLogFile(zip_t* za, const std::string& path, const std::string& name) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is examined and its text taken before the messages are built. The missing case gets
    // its own kind, with the system's reason wrapped inside.
    const bool missing = errno == ENOENT;
    common::Error cause(kExportError, std::strerror(errno));
    if (missing) return common::Fail(common::Errorf(kMissingFile, "open %s: %w", path, cause));
    return common::Fail(common::Errorf(kExportError, "open %s: %w", path, cause));
  }
  struct stat st {};
  // Asks the open descriptor and not the path, so the type, size and time belong to the very file
  // that will be packed.
  if (::fstat(fd, &st) != 0) {
    // The error is built before close, which may change errno.
    auto e = Errno("stat " + path);
    ::close(fd);
    return common::Fail(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return common::Fail(common::Errorf(kExportError, "%s is not a regular file", path));
  }
  FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    auto e = Errno("open " + path);
    ::close(fd);
    return common::Fail(e);
  }
  // The member is read when the archive is finished; a file that grows meanwhile is
  // cut at the size it had now.
  zip_source_t* src = zip_source_filep(za, f, 0, static_cast<zip_int64_t>(st.st_size));
  // Without a source nobody has taken over the stream, so it is closed here; afterwards the source
  // closes it.
  if (src == nullptr) {
    std::fclose(f);
    return common::Fail(ZipError(za, "add " + name));
  }
  const zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    // A source that was not added still belongs to the caller. Once zip_file_add has succeeded the
    // archive owns it, so the failures below must not free it.
    zip_source_free(src);
    return common::Fail(ZipError(za, "add " + name));
  }
  if (zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_mtime(za, static_cast<zip_uint64_t>(index), st.st_mtime, 0) != 0) {
    return common::Fail(ZipError(za, "add " + name));
  }
  return common::Ok();
}

// Opens the archive with libzip's consistency checks and reads each member to its end, because the
// checksum of a member is compared only when its last byte has been read. An archive without
// members counts as a failure.
common::Status verifyArchive(const std::string& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (za == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    auto e = common::Errorf(kExportError, "open %s: %s", path, std::string(zip_error_strerror(&ze)));
    zip_error_fini(&ze);
    return common::Fail(e);
  }
  const zip_int64_t n = zip_get_num_entries(za, 0);
  common::Status result = common::Ok();
  if (n <= 0) result = common::Fail(common::Errorf(kExportError, "%s has no entries", path));
  char buf[65536];
  for (zip_int64_t i = 0; result && i < n; ++i) {
    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (zf == nullptr) {
      result = common::Fail(ZipError(za, "read " + path));
      break;
    }
    zip_int64_t got = 0;
    while ((got = zip_fread(zf, buf, sizeof buf)) > 0) {
    }
    if (got < 0) result = common::Fail(common::Errorf(kExportError, "read %s: %s", path, std::string(zip_file_strerror(zf))));
    zip_fclose(zf);
  }
  // Discard closes the archive without any attempt to write, which is all a read-only handle
  // needs.
  zip_discard(za);
  return result;
}

// Copies the finished archive to its destination and syncs it. `device` is the file system the
// destination must lie on; without a value that check is left out.
common::Status copyArchive(const std::string& source, const std::string& destination, const env::Environment& env,
                           std::optional<std::uint64_t> device) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return common::Fail(Errno("open " + source));
  // The destination comes from the request: it must lie under the storage roots, and it
  // is always a new file, so a link or a file put in its place is never overwritten.
  pathutil::DravserverPathUtil paths(env);
  auto out = paths.OpenAllowed(destination, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (!out) {
    ::close(in);
    return common::Fail(common::Errorf(kExportError, "open %s: %w", destination, out.error()));
  }
  // A directory swapped for a link after the drive was checked would lead elsewhere.
  struct stat opened {};
  // Compares the file actually opened with the drive found earlier. This also refuses a directory
  // below the mount point that lies on another file system.
  if (device && (::fstat(out->get(), &opened) != 0 || static_cast<std::uint64_t>(opened.st_dev) != *device)) {
    ::close(in);
    return common::Fail(kExportPathRefused, "Path is not allowed: " + destination);
  }
  char buf[65536];
  common::Status st = common::Ok();
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = common::Fail(Errno("read " + source));
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked, so the rest is sent again from the offset reached. An
    // interrupted call is repeated and does not count as an error.
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out->get(), buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        st = common::Fail(Errno("write " + destination));
        break;
      }
      off += w;
    }
    if (!st) break;
  }
  ::close(in);
  // write reports success once the data is in the kernel's cache; fsync makes it reach the drive,
  // which the user may pull out soon after.
  if (st && ::fsync(out->get()) != 0) st = common::Fail(Errno("sync " + destination));
  // The descriptor is released from its owner and closed by hand, because a close in the
  // destructor could not report a late write error.
  if (::close(out->release()) != 0 && st) st = common::Fail(Errno("close " + destination));
  return st;
}

// Syncing a file does not cover its name in the directory, so a new file could be gone after a
// power loss without this.
common::Status syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return common::Fail(Errno("open " + dir));
  common::Status st = common::Ok();
  if (::fsync(fd) != 0) st = common::Fail(Errno("sync " + dir));
  ::close(fd);
  return st;
}

common::Status publishArchive(const std::string& temporary, const std::string& destination, const env::Environment& env,
                              std::optional<std::uint64_t> device) {
  common::Status st = copyArchive(temporary, destination, env, device);
  // Comes after the file's own sync, so the name is made durable only once the contents are.
  if (st) st = syncDirectory(fs::path(destination).parent_path().string());
  if (st) st = verifyArchive(destination);
  if (!st) ::unlink(destination.c_str());
  return st;
}

// Runs journalctl with its output into `out_fd`, killed after 30 s.
common::Status RunJournal(int out_fd) {
  pid_t pid = 0;
  // Spawn returns an error number instead of setting errno, hence strerror(rc) below rather than
  // Errno.
  const int rc = childproc::Spawn(
      {.program = "journalctl", .args = {"-u", "dravik-manager", "--no-pager"}, .stdout_fd = out_fd, .stdin_null = true},
      pid);
  if (rc != 0) return common::Fail(common::Errorf(kExportError, "exec: \"journalctl\": %s", std::string(std::strerror(rc))));
  // A steady clock, so a wall clock set during the wait neither shortens nor extends the 30
  // seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child still runs; the loop then sleeps 20 ms and asks again,
    // which lets it notice the deadline.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return common::Fail(Errno("wait journalctl"));
    // After the kill, a blocking waitpid collects the child, so that no zombie process stays
    // behind.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return common::Fail(kExportError, "signal: killed");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return common::Ok();
  if (WIFEXITED(status)) return common::Fail(common::Errorf(kExportError, "exit status %d", WEXITSTATUS(status)));
  return common::Fail(kExportError, "signal: killed");
}

// Local time, day first, with the nanoseconds of the second so that two exports within one second
// get different names: dravik-logs-05-03-2024_07-08-09.000001234.zip. The destination is opened as
// a new file only, so an equal name would make the export fail.
std::string ArchiveName() {
  const auto now = std::chrono::system_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1'000'000'000;
  const common::CivilTime t = common::LocalCivilTime(now);
  return common::Sprintf("dravik-logs-%02d-%02d-%04d_%02d-%02d-%02d.%09d.zip", t.day, t.month, t.year, t.hour, t.minute,
                         t.second, static_cast<long long>(ns));
}

// The mount points the USB mounter lists now.
common::Result<std::vector<std::string>> usbMountPoints() {
  const int port = modframe::ResolveModule("usb-mounter");
  common::Json reply;
  if (auto st = requests::GenericRequest(port, "/mounts", "GET", std::nullopt, nullptr, &reply); !st) {
    return common::Fail(common::Errorf(kExportError, "read the USB drives: %w", st.error()));
  }
  std::vector<std::string> out;
  // A reply of another shape gives an empty list and not an error, which makes usbExportDirectory
  // refuse every directory.
  if (!reply.is_object() || !reply.contains("mounts") || !reply["mounts"].is_array()) return out;
  for (const auto& m : reply["mounts"]) {
    if (m.is_object() && m.contains("mountpoint") && m["mountpoint"].is_string()) {
      out.push_back(m["mountpoint"].get<std::string>());
    }
  }
  return out;
}

struct exportDirectory {
  std::string path;      // canonical
  std::uint64_t device;  // the drive's file system
};

// The archive holds the whole settings store and the event log, so it may only go onto
// a drive the user can take away: a directory at or below a mount point the USB mounter
// lists now, judged after every link is resolved.
common::Result<exportDirectory> usbExportDirectory(const std::string& directory) {
  // One and the same refusal for a malformed path, one that does not resolve and one outside the
  // drives. Only a failed query of the USB mounter is passed on as an error of its own.
  const common::Error refused(kExportPathRefused, "Path is not allowed: " + directory);
  if (directory.empty() || directory.front() != '/' || !pathutil::CheckPathText(directory)) return common::Fail(refused);
  auto canonical = pathutil::CanonicalPath(directory, true);
  if (!canonical) return common::Fail(refused);
  for (const auto& mount : TRY(usbMountPoints())) {
    if (mount.empty() || mount.front() != '/') continue;
    auto root = pathutil::CanonicalPath(mount, true);
    // Each absolute path lies below "/", so accepting it as a mount point would allow the whole
    // file system.
    if (!root || *root == "/") continue;
    // The slash is added before comparing so that only whole path components match: with /mnt/usb
    // listed, /mnt/usb/logs is accepted and /mnt/usb2 is not.
    if (*canonical != *root && !canonical->starts_with(*root + "/")) continue;
    struct stat st {};
    if (::stat(root->c_str(), &st) != 0) continue;
    // Hands on the resolved path, not the one requested, together with the drive's device number,
    // which copyArchive checks again on the opened file.
    return exportDirectory{*canonical, static_cast<std::uint64_t>(st.st_dev)};
  }
  return common::Fail(refused);
}

}  // namespace

std::pair<std::string, common::Status> Logger::saveLogs(const std::string& directory) {
  auto dir = usbExportDirectory(directory);
  // A path is returned with the refusal too, built from the directory as requested, so the caller
  // has a name to show beside the error.
  if (!dir) return {(fs::path(directory) / ArchiveName()).string(), common::Fail(dir.error())};
  const std::string path = (fs::path(dir->path) / ArchiveName()).string();
  return {path, exportLogs(path, dir->device)};
}

// Gathers everything in a private temporary directory, packs it there and only then publishes the
// result. A failure of the settings store or the event log ends the export, while an absent log
// file or a failed journal is only noted in the server's log. `tmp` is declared first, so its
// files outlive the archive that reads them.
common::Status Logger::exportLogs(const std::string& destination, std::optional<std::uint64_t> device) {
  TempDir tmp;
  {
    std::string tmpl = (fs::path(TempRoot()) / "dravik-logs-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return common::Fail(Errno("mkdtemp"));
    tmp.path = tmpl;
  }
  auto in_tmp = [&](const char* name) { return (fs::path(tmp.path) / name).string(); };

  // The tables are made from the backup just taken, so they show the same state as the storage.db
  // in the archive.
  RETURN_IF_ERROR(storage::SharedStorage().Backup(in_tmp("storage.db")));
  RETURN_IF_ERROR(writeStorageCSVs(in_tmp("storage.db"), in_tmp("storage_csv.csv"), in_tmp("storage_metadata_csv.csv")));

  bool with_log = false;
  // Without an open event log the export still goes on, and the archive then lacks the log's three
  // members.
  if (auto database = db()) {
    RETURN_IF_ERROR(database->With([&](Connection& c) -> common::Status {
      // VACUUM INTO writes one consistent copy of the database, including what is still in its
      // journal, while the log stays in use. Copying the file itself could miss those
      // transactions.
      auto st = TRY(c.Prepare("VACUUM INTO ?"));
      st.BindAll(in_tmp("log.db"));
      return st.Run();
    }));
    RETURN_IF_ERROR(writeLogCSVs(in_tmp("log.db"), in_tmp("log_csv.csv"), in_tmp("log_sessions_csv.csv")));
    with_log = true;
  }

  std::string archive = (fs::path(tmp.path) / "dravik-logs-XXXXXX.zip").string();
  // The 4 is the length of ".zip", which mkstemps keeps behind the random part. The descriptor is
  // closed at once, as libzip opens the archive by name.
  const int afd = ::mkstemps(archive.data(), 4);
  if (afd < 0) return common::Fail(Errno("create archive"));
  ::close(afd);
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_TRUNCATE, &err);
  if (za == nullptr) return common::Fail(common::Errorf(kExportError, "create archive %s: error %d", archive, err));
  // Each early return after zip_open goes through here, since the open archive and the sources it
  // has taken over must be released.
  auto fail = [&](common::Error e) {
    zip_discard(za);
    return common::Fail(std::move(e));
  };

  std::vector<std::pair<std::string, std::string>> members = {
      {in_tmp("storage.db"), "storage.db"},
      {in_tmp("storage_csv.csv"), "storage_csv.csv"},
      {in_tmp("storage_metadata_csv.csv"), "storage_metadata_csv.csv"}};
  if (with_log) {
    members.push_back({in_tmp("log.db"), "log.db"});
    members.push_back({in_tmp("log_csv.csv"), "log_csv.csv"});
    members.push_back({in_tmp("log_sessions_csv.csv"), "log_sessions_csv.csv"});
  }
  for (const auto& [path, name] : members) {
    if (auto st = addLogFile(za, path, name); !st) return fail(st.error());
  }

  const std::string journal = in_tmp("dravik-manager.log");
  const int jfd = ::open(journal.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (jfd < 0) return fail(Errno("create " + journal));
  // A hook, when set, supplies the journal instead of journalctl. Either way the output goes
  // straight into the file, so there is no pipe that could fill up and block the child.
  auto ran = hooks_.journal ? hooks_.journal(jfd) : RunJournal(jfd);
  if (!ran) {
    ::close(jfd);
    SERVER_LOGF("[LOGGER] skipping dravik-manager journal: %v", ran.error());
  } else {
    // Closed before the file is queued, so that a late write error is noticed and the size taken
    // by addLogFile is final.
    if (::close(jfd) != 0) return fail(Errno("close " + journal));
    if (auto st = addLogFile(za, journal, "dravik-manager.log"); !st) return fail(st.error());
  }

  const std::string persistent = env_.Storage.PersistantPath;
  // Pairs of the path on the printer and the name in the archive. Logs with equal file names get
  // different folders there, because a member added under a name already present would replace the
  // earlier one.
  const std::vector<std::pair<std::string, std::string>> logs = {
      {"/tmp/dravserver.log", "tmp/dravserver.log"},
      {env_.ZeltoSettings.ZeltoLogPath, "tmp/mechanic.log"},
      {(fs::path(persistent) / "logs" / "dravserver.log").string(), "storage/logs/dravserver.log"},
      {(fs::path(persistent) / "logs" / "mechanic.log").string(), "storage/logs/mechanic.log"},
      {pathutil::kCrashFilePath, "tmp/dravserver-horrible-crash.log"},
      // Where the slip check writes its trace, and the part it rotated out.
      {slip_trace::SlipTracePath(env_.Storage.TempPath), "tmp/fss_trace.log"},
      {slip_trace::SlipTracePreviousPath(env_.Storage.TempPath), "tmp/fss_trace.log.1"},
      {GuiLogPath(), "drav-gui.log"},
      {"/storage/settings/dravik-manager.log", "dravik-manager-file.log"},
  };
  for (const auto& [path, name] : logs) {
    auto st = addLogFile(za, path, name);
    if (st) continue;
    // Only a missing file is skipped. One that exists but cannot be opened, or is not a regular
    // file, ends the whole export.
    if (!st.error().Is(kMissingFile)) return fail(st.error());
    SERVER_LOGF("[LOGGER] skipping %s: %v", path, st.error());
  }

  // The members are read, compressed and written here, so read errors of the queued files first
  // show at this point. A failed zip_close leaves the archive open, hence the discard; the error
  // text is taken before it, as it lives in the handle.
  if (zip_close(za) != 0) {
    auto e = ZipError(za, "write archive");
    zip_discard(za);
    return common::Fail(e);
  }
  return publishArchive(archive, destination, env_, device);
}

void Logger::exportCrashLogs() {
  // Lowers the running flag on each way out, including the early returns below; if it stayed
  // raised, the export would go on looking as if it were running.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{crashExportRunning_};
  const int port = modframe::ResolveModule("usb-mounter");
  common::Json reply;
  auto st = requests::GenericRequest(port, "/current", "GET", std::nullopt, nullptr, &reply);
  if (!st) {
    SERVER_LOGF("[LOGGER] cannot find USB for crash logs: %v", st.error());
    return;
  }
  std::string dir;
  if (reply.is_object()) {
    // A missing field or one of another type leaves `dir` empty, which is handled below as no
    // drive being mounted.
    if (auto it = reply.find("current_dir"); it != reply.end() && it->is_string()) dir = it->get<std::string>();
  }
  if (dir.empty()) {
    SERVER_LOGF("[LOGGER] crash logs were not exported: no USB mounted");
    return;
  }
  // Goes through saveLogs and not exportLogs, so the directory from the reply is checked against
  // the mounted drives like a requested one.
  auto [file, saved] = saveLogs(dir);
  if (!saved) {
    SERVER_LOGF("[LOGGER] failed to export crash logs: %v", saved.error());
    return;
  }
  SERVER_LOGF("[LOGGER] crash logs saved to %s", file);
}

}  // namespace varnod::modules::logger

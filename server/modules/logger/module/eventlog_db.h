// The event log's database file "log.db": its schema and the conversion of older
// layouts, the boot sessions with their clock handling, and the crash handler's append.
//
// Table logs: one row per event (id, timestamp = nanoseconds since its session's module
// start on the monotonic clock, source byte, packed code, additional data).
// Table sessions: one row per start of the event-log module (id, last_log_id = the
// largest logs id when it began, timestamp = wall-clock start in UTC text or
// "1970-01-01 00:00:00" while unknown, boot_id, uptime = boot-time clock at its start).
// The events of session S are the ids above S.last_log_id up to the next session's.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include "common/error.h"
#include "server/modules/logger/module/sqlite_db.h"

namespace varnod::modules::logger {

inline constexpr common::ErrorKind kEventLogError{"event log"};
// The file's pages do not hold together (the page check found them unsound), or a
// rebuild of it was cut short.
inline constexpr common::ErrorKind kLogDamaged{"event log damaged"};
// The file's journal holds transactions past a frame that does not check out.
inline constexpr common::ErrorKind kJournalDamaged{"event log journal damaged"};
// The name of the log a rebuild makes before it takes the damaged one's place.
inline constexpr char kRebuildSuffix[] = ".rebuild";
inline constexpr char kDbFileName[] = "log.db";
inline constexpr char kUnknownSessionStart[] = "1970-01-01 00:00:00";

// Creates the file when it is missing: empty, mode 0600, never through a link.
common::Status CreateDbFile(const std::string& path);
// Opens the file: busy time-out 5000 ms, WAL, synchronous FULL, one connection.
common::Result<std::shared_ptr<Database>> openLoggerDB(const std::string& path);

// Brings the schema up to date in one transaction, converting the layout without
// codes (id, level, source, message, description) and the one with 16-bit codes.
common::Status InitializeDB(Database& db);
// The column names of a table; empty for an unknown table.
common::Result<std::set<std::string>> tableColumns(Connection& c, const std::string& table);

// The kernel's boot id, or "" when it cannot be read.
std::string bootID();
// CLOCK_BOOTTIME in nanoseconds, or 0.
std::int64_t uptime();
// Whether the kernel's clock error bound says the wall clock has been set.
bool isClockSynchronized();

// Inserts this start's session: last log id, the unknown start, the boot id and the
// boot-time clock at `module_uptime`. Gives the new session's id.
common::Result<std::int64_t> InsertSession(Database& db, const std::string& boot_id, std::int64_t module_uptime);
// Sets the start of every session of boot `boot_id` from the boot time `boot_time_s`
// (seconds since the epoch) and each session's uptime.
common::Status SetSessionStarts(Database& db, const std::string& boot_id, double boot_time_s);

// Deletes the oldest events until no more than `max_events` are left: the oldest sessions
// whole, each with its events, but never the newest two (this start's and the last
// run's); when the last run alone holds too many (an event storm before a crash, say),
// its oldest events go instead, all but its fatal errors, so the storm costs its
// beginning and never the crash. The events of the sessions kept stay exactly theirs.
// Gives the number of events deleted.
common::Result<std::int64_t> PruneOldestSessions(Database& db, std::int64_t max_events);

// Appends one event to the last session of the database at `path`, after every event
// that session already has. Used by the crash handler in its own process.
common::Status AppendCrashEvent(const std::string& path, std::uint8_t source, std::uint32_t code,
                                const std::string& additional_data);
// The same with the boot id and boot-time clock given (for tests).
common::Status AppendCrashEventAt(const std::string& path, std::uint8_t source, std::uint32_t code,
                                  const std::string& additional_data, const std::string& boot_id, std::int64_t now_uptime);

// Whether the file's pages hold together ("PRAGMA quick_check"): a log whose page was
// overwritten opens fine and fails only at the insert that reaches the page. Unsound
// pages are of the kind kLogDamaged.
common::Status CheckPages(Database& db);
// Whether a failure to open or write the log shows the file itself unsound (not a
// database, malformed, a failed page check, a layout that cannot be brought up to date),
// rather than the storage or the moment: a full or read-only storage, a file another
// process holds, a read error. Only a file shown unsound is set aside.
bool ShowsDamage(const common::Error& error);
// How many transactions of the journal ("-wal") of the log at `path` SQLite will not read
// back: those after a frame whose checksum fails (SQLite reads the journal only up to
// there, without a word). Zero without a journal.
common::Result<std::int64_t> UnreadableJournalTransactions(const std::string& path);
// The free name "<path>.damaged-YYYYMMDDTHHMMSSZ" (UTC; "-2", "-3"... when taken) under
// which a damaged log is kept.
std::string DamagedLogName(const std::string& path, std::chrono::system_clock::time_point now);
// Renames a log and its "-wal" and "-shm" companions, the journal first, so nothing of it
// is lost and SQLite still finds its journal; a companion that is not there is no error.
common::Status MoveLog(const std::string& from, const std::string& to);
// What a rebuild carried over from a damaged log.
struct Salvaged {
  std::int64_t events = 0;
  std::int64_t sessions = 0;
};
// Creates (when missing) and opens the file at `path` and brings its schema up to date.
common::Result<std::shared_ptr<Database>> OpenInitialized(const std::string& path);
// Copies what can still be read of the damaged log at `damaged`, which stays unchanged,
// into the fresh log `fresh`: the events read up to a damaged page from both ends of the table, and the
// sessions whose events have not been lost past the last one kept. Ids are kept, so
// sessions still bound their events.
Salvaged SalvageDamagedLog(Database& fresh, const std::string& damaged);

// Closes nothing; deletes the file and its "-wal" and "-shm" companions (missing ones
// are no error), all errors joined.
common::Status DeleteDbFiles(const std::string& path);

}  // namespace varnod::modules::logger

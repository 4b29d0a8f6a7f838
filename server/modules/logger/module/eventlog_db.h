// The event log's database ("log.db"): one row per boot session and one row per event,
// each event belonging to a session. This is the least the server needs before the
// event-log subsystem brings its full schema: a start-up event per boot and the crash
// handler's fatal events.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

struct sqlite3;

namespace varnod::modules::logger {

inline constexpr common::ErrorKind kEventLogError{"event log"};

// Event codes are packed: bits 30-31 level, 14-29 number, 8-13 origin, 0-7 specification.
constexpr std::uint32_t PackCode(std::uint32_t level, std::uint32_t number, std::uint32_t origin,
                                 std::uint32_t specification) {
  return (level & 0x3u) << 30 | (number & 0xFFFFu) << 14 | (origin & 0x3Fu) << 8 | (specification & 0xFFu);
}

// The server started: level 0 (information), number 1, origin 0 (the server), no
// specification; recorded with source 0 (the server itself).
inline constexpr std::uint32_t kStartupEventCode = PackCode(0, 1, 0, 0);
inline constexpr std::uint8_t kServerEventSource = 0;

// An open event-log database; closes it when destroyed.
class EventLogDb {
 public:
  EventLogDb() = default;
  EventLogDb(const EventLogDb&) = delete;
  EventLogDb& operator=(const EventLogDb&) = delete;
  EventLogDb(EventLogDb&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  EventLogDb& operator=(EventLogDb&& other) noexcept;
  ~EventLogDb();

  // Creates the file when missing (mode 0644), opens it (busy time-out 5000 ms, WAL,
  // synchronous FULL) and prepares the schema. Throws common::Panic on any failure:
  // without its log the server must not run.
  static EventLogDb OpenOrCreate(const std::string& path);

  // Opens a new boot session and records its start-up event in one transaction.
  // Throws common::Panic on failure. Returns the new session's id.
  std::int64_t StartSession();

  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Records one event in the latest boot session of the database at `db_path`, later
// than every event that session already has. Never creates the database: a log that
// the server never opened has no session to record into.
common::Status AppendCrashEvent(const std::string& db_path, std::uint8_t source, std::uint32_t code,
                                const std::string& additional_data);

}  // namespace varnod::modules::logger

// The records of the event-log API, shared by the module, its client and the GUI.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace varnod::modules::logger {

// Who added an event: an ASCII capital. The operations view relies on 80 and 83.
inline constexpr std::uint8_t kSourceStorage = 68;    // "D": damaged stored data: settings, print lists
inline constexpr std::uint8_t kSourceLogger = 76;     // "L": the event log's own start-up event
inline constexpr std::uint8_t kSourceMigration = 77;  // "M": legacy migration and profile import
inline constexpr std::uint8_t kSourcePlayback = 80;   // "P": playback and the crash handler
inline constexpr std::uint8_t kSourceServices = 83;   // "S": service procedures, probe calibration

struct CreateEventRequest {
  std::uint8_t source = 0;
  std::uint32_t code = 0;
  std::string additional_data;
};

struct LoggerEvent {
  std::uint64_t id = 0;
  std::int64_t timestamp = 0;  // nanoseconds since the start of the event's session
  std::uint8_t source = 0;
  std::uint32_t code = 0;
  std::string additional_data;
  bool operator==(const LoggerEvent&) const = default;
};

struct LoggerSession {
  std::uint64_t id = 0;
  std::uint64_t last_log_id = 0;
  std::string timestamp;  // UTC, RFC 3339 ("2024-12-31T23:59:58Z")
  std::int64_t uptime = 0;  // nanoseconds since boot at the session's start
  bool operator==(const LoggerSession&) const = default;
};

struct GetEventsRequest {
  std::uint64_t limit = 0;
  std::int64_t offset = 0;
  std::string order_by;
  std::string order_dir;
};

struct GetEventsFromIDRequest {
  std::uint64_t id = 0;
};

struct GetSessionEventsRequest {
  std::uint64_t session_id = 0;
  std::int64_t offset = 0;
  std::uint64_t limit = 0;
};

struct GetEventsResponse {
  std::vector<LoggerEvent> events;
  std::int64_t total = 0;
  std::int64_t offset = 0;
  std::uint64_t limit = 0;
};

struct GetSessionRequest {
  std::uint64_t id = 0;
};

struct GetSessionResponse {
  LoggerSession session;
};

struct GetSessionsResponse {
  std::vector<LoggerSession> sessions;
};

struct ExportRequest {
  std::string path;
};

struct ExportResponse {
  std::string file;
};

// One print rebuilt from the playback's start and end events.
struct OperationPrint {
  std::uint64_t ID = 0;
  LoggerSession Session;
  std::string Name;
  std::int64_t Start = 0;              // nanoseconds on the session's event scale
  std::optional<std::int64_t> End;     // none while printing
  std::string State;
  std::uint64_t EndID = 0;             // not part of the JSON
};

struct OperationSample {
  std::int64_t timestamp = 0;
  std::optional<double> t1, t2, bed, chamber, speed;
  bool operator==(const OperationSample&) const = default;
};

struct OperationRow {
  std::int64_t timestamp = 0;
  std::optional<OperationSample> sample;
  std::optional<LoggerEvent> event;
};

struct OperationPrintsRequest {
  std::uint64_t before = 0;
};

struct OperationPrintsResponse {
  std::vector<OperationPrint> prints;
  bool more = false;
};

struct OperationSamplesRequest {
  std::uint64_t print_id = 0;
  std::string cursor;
};

struct OperationSamplesResponse {
  OperationPrint print;
  std::vector<OperationRow> rows;
  bool available = false;
  bool more = false;
  std::string cursor;
};

#define VARNOD_LOGGER_JSON(Type)                 \
  void to_json(common::Json& j, const Type& v);  \
  void from_json(const common::Json& j, Type& v);
VARNOD_LOGGER_JSON(CreateEventRequest)
VARNOD_LOGGER_JSON(LoggerEvent)
VARNOD_LOGGER_JSON(LoggerSession)
VARNOD_LOGGER_JSON(GetEventsRequest)
VARNOD_LOGGER_JSON(GetEventsFromIDRequest)
VARNOD_LOGGER_JSON(GetSessionEventsRequest)
VARNOD_LOGGER_JSON(GetEventsResponse)
VARNOD_LOGGER_JSON(GetSessionRequest)
VARNOD_LOGGER_JSON(GetSessionResponse)
VARNOD_LOGGER_JSON(GetSessionsResponse)
VARNOD_LOGGER_JSON(ExportRequest)
VARNOD_LOGGER_JSON(ExportResponse)
VARNOD_LOGGER_JSON(OperationPrint)
VARNOD_LOGGER_JSON(OperationSample)
VARNOD_LOGGER_JSON(OperationRow)
VARNOD_LOGGER_JSON(OperationPrintsRequest)
VARNOD_LOGGER_JSON(OperationPrintsResponse)
VARNOD_LOGGER_JSON(OperationSamplesRequest)
VARNOD_LOGGER_JSON(OperationSamplesResponse)
#undef VARNOD_LOGGER_JSON

// Reads a request record from a body: a JSON object whose members have the record's
// types, integers within their field's range. Anything else is an error, so an
// out-of-range source byte or code is refused instead of being cut to its width.
template <typename T>
common::Result<T> DecodeRecord(std::string_view body);

}  // namespace varnod::modules::logger

/*
 * Converts the logger's records to and from JSON and decodes request and response bodies into
 * them. DecodeRecord parses a body, starts from a default record and lets the matching from_json
 * fill it through the small readers at the top, which throw on a bad member; DecodeRecord turns
 * that throw into a failed result. The JSON library finds each to_json and from_json by argument
 * type, so they must stay in the namespace of their records.
 */
#include "server/modules/logger/models/logger_models.h"

#include <limits>
#include <stdexcept>

namespace varnod::modules::logger {

namespace {

// A member read into an integer field: absent or null keeps the default; a number
// outside the field's range or with a fraction is refused.
template <typename T>
void Int(const common::Json& j, const char* key, T& out) {
  // The key doubles as the exception text, so the message of a failed decode names the member that
  // was refused.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // This check must come first: the library's is_number_integer is also true for unsigned values,
  // and one above the signed 64-bit range would turn negative if read as signed.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) throw std::out_of_range(key);
    out = static_cast<T>(v);
  } else if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    // Split at compile time so that signed and unsigned are not compared directly. For an unsigned
    // field the test for v < 0 runs before the cast, which would turn -1 into a huge positive
    // number.
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) throw std::out_of_range(key);
    } else {
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        throw std::out_of_range(key);
      }
    }
    out = static_cast<T>(v);
  } else {
    // Texts and booleans end here, and so does 5.0, because the parser stores it as floating point
    // even though its fraction is zero.
    throw std::invalid_argument(key);
  }
}

void Text(const common::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) throw std::invalid_argument(key);
  out = it->get<std::string>();
}

void Bool(const common::Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_boolean()) throw std::invalid_argument(key);
  out = it->get<bool>();
}

// An absent or null list leaves the vector as it is, while a present one replaces its contents, so
// [] empties it. An item that fails to convert throws and leaves the earlier items in the vector;
// DecodeRecord then discards the whole record.
template <typename T>
void List(const common::Json& j, const char* key, std::vector<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) throw std::invalid_argument(key);
  out.clear();
  for (const auto& item : *it) out.push_back(item.get<T>());
}

// Needed because the library's find returns end() on anything but an object: without this check a
// body such as [] or 5 would pass as a record with all defaults.
void Object(const common::Json& j) {
  if (!j.is_object()) throw std::invalid_argument("not an object");
}

// An empty optional becomes an explicit null, so the member is still present in the output; the
// readers treat null like an absent member.
template <typename T>
common::Json Opt(const std::optional<T>& v) {
  return v ? common::Json(*v) : common::Json(nullptr);
}

// Whole numbers are accepted as well as fractions; for a value that is not a number the library's
// own exception is thrown, so the message does not come from the key.
void OptDouble(const common::Json& j, const char* key, std::optional<double>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<double>();
}

}  // namespace

void to_json(common::Json& j, const CreateEventRequest& v) {
  j = common::Json{{"source", v.source}, {"code", v.code}, {"additional_data", v.additional_data}};
}
void from_json(const common::Json& j, CreateEventRequest& v) {
  Object(j);
  Int(j, "source", v.source);
  Int(j, "code", v.code);
  Text(j, "additional_data", v.additional_data);
}

void to_json(common::Json& j, const LoggerEvent& v) {
  j = common::Json{{"id", v.id}, {"timestamp", v.timestamp}, {"source", v.source}, {"code", v.code},
                   {"additional_data", v.additional_data}};
}
void from_json(const common::Json& j, LoggerEvent& v) {
  Object(j);
  Int(j, "id", v.id);
  Int(j, "timestamp", v.timestamp);
  Int(j, "source", v.source);
  Int(j, "code", v.code);
  Text(j, "additional_data", v.additional_data);
}

void to_json(common::Json& j, const LoggerSession& v) {
  j = common::Json{{"id", v.id}, {"last_log_id", v.last_log_id}, {"timestamp", v.timestamp}, {"uptime", v.uptime}};
}
void from_json(const common::Json& j, LoggerSession& v) {
  Object(j);
  Int(j, "id", v.id);
  Int(j, "last_log_id", v.last_log_id);
  // A session's timestamp is text, unlike the integer timestamp of an event.
  Text(j, "timestamp", v.timestamp);
  Int(j, "uptime", v.uptime);
}

void to_json(common::Json& j, const GetEventsRequest& v) {
  j = common::Json{{"limit", v.limit}, {"offset", v.offset}, {"order_by", v.order_by}, {"order_dir", v.order_dir}};
}
void from_json(const common::Json& j, GetEventsRequest& v) {
  Object(j);
  Int(j, "limit", v.limit);
  Int(j, "offset", v.offset);
  Text(j, "order_by", v.order_by);
  Text(j, "order_dir", v.order_dir);
}

void to_json(common::Json& j, const GetEventsFromIDRequest& v) { j = common::Json{{"id", v.id}}; }
void from_json(const common::Json& j, GetEventsFromIDRequest& v) {
  Object(j);
  Int(j, "id", v.id);
}

void to_json(common::Json& j, const GetSessionEventsRequest& v) {
  j = common::Json{{"session_id", v.session_id}, {"offset", v.offset}, {"limit", v.limit}};
}
void from_json(const common::Json& j, GetSessionEventsRequest& v) {
  Object(j);
  Int(j, "session_id", v.session_id);
  Int(j, "offset", v.offset);
  Int(j, "limit", v.limit);
}

void to_json(common::Json& j, const GetEventsResponse& v) {
  j = common::Json{{"events", v.events}, {"total", v.total}, {"offset", v.offset}, {"limit", v.limit}};
  if (v.events.empty()) j["events"] = common::Json::array();
}
void from_json(const common::Json& j, GetEventsResponse& v) {
  Object(j);
  List(j, "events", v.events);
  Int(j, "total", v.total);
  Int(j, "offset", v.offset);
  Int(j, "limit", v.limit);
}

void to_json(common::Json& j, const GetSessionRequest& v) { j = common::Json{{"id", v.id}}; }
void from_json(const common::Json& j, GetSessionRequest& v) {
  Object(j);
  Int(j, "id", v.id);
}

void to_json(common::Json& j, const GetSessionResponse& v) { j = common::Json{{"session", v.session}}; }
void from_json(const common::Json& j, GetSessionResponse& v) {
  Object(j);
  // get_to fills the session already in the record, so members missing from the nested object keep
  // the values they had.
  if (auto it = j.find("session"); it != j.end() && !it->is_null()) it->get_to(v.session);
}

void to_json(common::Json& j, const GetSessionsResponse& v) {
  // The array is created before the loop so that an empty list is written as [] and the member is
  // not missing.
  j = common::Json{{"sessions", common::Json::array()}};
  for (const auto& s : v.sessions) j["sessions"].push_back(s);
}
void from_json(const common::Json& j, GetSessionsResponse& v) {
  Object(j);
  List(j, "sessions", v.sessions);
}

void to_json(common::Json& j, const ExportRequest& v) { j = common::Json{{"path", v.path}}; }
void from_json(const common::Json& j, ExportRequest& v) {
  Object(j);
  Text(j, "path", v.path);
}

void to_json(common::Json& j, const ExportResponse& v) { j = common::Json{{"file", v.file}}; }
void from_json(const common::Json& j, ExportResponse& v) {
  Object(j);
  Text(j, "file", v.file);
}

void to_json(common::Json& j, const OperationPrint& v) {
  j = common::Json{{"id", v.ID},       {"session", v.Session}, {"name", v.Name},
                   {"start", v.Start}, {"end", Opt(v.End)},     {"state", v.State}};
}
void from_json(const common::Json& j, OperationPrint& v) {
  Object(j);
  Int(j, "id", v.ID);
  if (auto it = j.find("session"); it != j.end() && !it->is_null()) it->get_to(v.Session);
  Text(j, "name", v.Name);
  Int(j, "start", v.Start);
  // Int works on a plain integer, so the value passes through a local and End is set only once it
  // has been accepted. An absent or null "end" leaves End untouched, which matches the null that
  // to_json writes for a print without one.
  if (auto it = j.find("end"); it != j.end() && !it->is_null()) {
    std::int64_t end = 0;
    Int(j, "end", end);
    v.End = end;
  }
  Text(j, "state", v.State);
}

void to_json(common::Json& j, const OperationSample& v) {
  j = common::Json{{"timestamp", v.timestamp}, {"t1", Opt(v.t1)},           {"t2", Opt(v.t2)},
                   {"bed", Opt(v.bed)},        {"chamber", Opt(v.chamber)}, {"speed", Opt(v.speed)}};
}
void from_json(const common::Json& j, OperationSample& v) {
  Object(j);
  Int(j, "timestamp", v.timestamp);
  OptDouble(j, "t1", v.t1);
  OptDouble(j, "t2", v.t2);
  OptDouble(j, "bed", v.bed);
  OptDouble(j, "chamber", v.chamber);
  OptDouble(j, "speed", v.speed);
}

void to_json(common::Json& j, const OperationRow& v) {
  j = common::Json{{"timestamp", v.timestamp}};
  // A missing sample or event is left out altogether, unlike the nulls inside a sample. Reading
  // accepts both forms, as well as a row with neither.
  if (v.sample) j["sample"] = *v.sample;
  if (v.event) j["event"] = *v.event;
}
void from_json(const common::Json& j, OperationRow& v) {
  Object(j);
  Int(j, "timestamp", v.timestamp);
  // get builds a new sample from defaults and puts it in the optional, which may hold nothing to
  // fill in place.
  if (auto it = j.find("sample"); it != j.end() && !it->is_null()) v.sample = it->get<OperationSample>();
  if (auto it = j.find("event"); it != j.end() && !it->is_null()) v.event = it->get<LoggerEvent>();
}

void to_json(common::Json& j, const OperationPrintsRequest& v) { j = common::Json{{"before", v.before}}; }
void from_json(const common::Json& j, OperationPrintsRequest& v) {
  Object(j);
  Int(j, "before", v.before);
}

void to_json(common::Json& j, const OperationPrintsResponse& v) {
  j = common::Json{{"prints", common::Json::array()}, {"more", v.more}};
  for (const auto& p : v.prints) j["prints"].push_back(p);
}
void from_json(const common::Json& j, OperationPrintsResponse& v) {
  Object(j);
  List(j, "prints", v.prints);
  Bool(j, "more", v.more);
}

void to_json(common::Json& j, const OperationSamplesRequest& v) {
  j = common::Json{{"print_id", v.print_id}, {"cursor", v.cursor}};
}
void from_json(const common::Json& j, OperationSamplesRequest& v) {
  Object(j);
  Int(j, "print_id", v.print_id);
  Text(j, "cursor", v.cursor);
}

void to_json(common::Json& j, const OperationSamplesResponse& v) {
  j = common::Json{{"print", v.print}, {"rows", common::Json::array()}, {"available", v.available},
                   {"more", v.more},   {"cursor", v.cursor}};
  for (const auto& r : v.rows) j["rows"].push_back(r);
}
void from_json(const common::Json& j, OperationSamplesResponse& v) {
  Object(j);
  // As with a session, the nested print is filled in place and must be an object if it is given.
  if (auto it = j.find("print"); it != j.end() && !it->is_null()) it->get_to(v.print);
  List(j, "rows", v.rows);
  Bool(j, "available", v.available);
  Bool(j, "more", v.more);
  Text(j, "cursor", v.cursor);
}

// A syntax error passes on the parser's own error; a member that does not fit becomes
// kGenericError with the exception's text. For example, {"limit":"5"} read as GetEventsRequest
// fails with the message "limit", and [] fails with "not an object". No partly filled record gets
// out, because out is returned only after the whole conversion succeeded.
template <typename T>
common::Result<T> DecodeRecord(std::string_view body) {
  auto parsed = common::JsonParse(body);
  if (!parsed) return common::Fail(parsed.error());
  try {
    // The braces give members without an initializer a zero value, so what the body leaves out is
    // still defined.
    T out{};
    parsed->get_to(out);
    return out;
  } catch (const std::exception& e) {
    return common::Fail(common::kGenericError, e.what());
  }
}

// The template's body is in this source file, so other sources can link only against the types
// instantiated here. A further record type to be decoded elsewhere needs its own line, or the
// build fails at link time.
template common::Result<CreateEventRequest> DecodeRecord(std::string_view);
template common::Result<GetEventsRequest> DecodeRecord(std::string_view);
template common::Result<GetEventsFromIDRequest> DecodeRecord(std::string_view);
template common::Result<GetSessionEventsRequest> DecodeRecord(std::string_view);
template common::Result<GetSessionRequest> DecodeRecord(std::string_view);
template common::Result<ExportRequest> DecodeRecord(std::string_view);
template common::Result<OperationPrintsRequest> DecodeRecord(std::string_view);
template common::Result<OperationSamplesRequest> DecodeRecord(std::string_view);
template common::Result<GetEventsResponse> DecodeRecord(std::string_view);
template common::Result<GetSessionsResponse> DecodeRecord(std::string_view);
template common::Result<GetSessionResponse> DecodeRecord(std::string_view);
template common::Result<ExportResponse> DecodeRecord(std::string_view);

}  // namespace varnod::modules::logger

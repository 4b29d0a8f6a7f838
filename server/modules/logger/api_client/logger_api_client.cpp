/*
 * Turns each logger operation into one HTTP request to the module's port and its reply into a
 * typed result. Most calls collect the reply as text and pass it to Decode, which reports bad JSON
 * and a wrong shape as errors of one kind. The two operation queries instead let GenericRequest
 * fill the typed record, so they can return it together with an error. NamedLoggerApiClient wraps
 * this client, adds a fixed source byte to its events and finds the port when it has none.
 */
#include "server/modules/logger/api_client/logger_api_client.h"

#include "server/core/modframe/log.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"
#include "server/core/requests/request_error.h"

namespace varnod::modules::logger {

namespace {

// Gives callers one error path: a parse failure and an exception thrown while converting to T both
// come back as a failed Result, with `what` in front of the cause.
template <typename T>
common::Result<T> Decode(const std::string& body, const char* what) {
  auto parsed = common::JsonParse(body);
  if (!parsed) return common::Fail(common::Errorf(kLoggerClientError, "%s: %w", what, parsed.error()));
  try {
    return parsed->get<T>();
  } catch (const std::exception& e) {
    return common::Fail(
        common::Errorf(kLoggerClientError, "%s: %w", what, common::Error(kLoggerClientError, e.what())));
  }
}

}  // namespace

common::Result<fileutil::ModuleStatus> LoggerApiClient::Status(const std::string&) const {
  std::string body;
  RETURN_IF_ERROR(requests::GenericRequest(Port, "/", "GET", std::nullopt, nullptr, &body));
  auto parsed = common::JsonParse(body);
  if (parsed && parsed->is_object()) {
    try {
      // The conversion throws on a field of the wrong type. The empty handler lets that case fall
      // through to the same 400 error as a reply that is not a JSON object.
      return parsed->get<fileutil::ModuleStatus>();
    } catch (const std::exception&) {
    }
  }
  return common::Fail(requests::RequestError{400, "failed to parse status request", {}, nullptr}.ToError());
}

common::Status LoggerApiClient::AddEvent(std::uint8_t source, std::uint32_t code, const std::string& additional_data) const {
  std::string body;
  // The reply text is received but not looked at; success rests on the request's status alone.
  return requests::GenericRequest(Port, "/add_event", "PUT", std::optional<common::Json>(CreateEventRequest{source, code, additional_data}),
                                  nullptr, &body);
}

// Shared by the event queries, which differ only in path and request body and all expect a
// GetEventsResponse.
common::Result<GetEventsResponse> LoggerApiClient::getEvents(const std::string& path, const common::Json& body) const {
  std::string reply;
  RETURN_IF_ERROR(requests::GenericRequest(Port, path, "PUT", std::optional<common::Json>(body), nullptr, &reply));
  return Decode<GetEventsResponse>(reply, "failed to parse logger events response");
}

common::Result<GetEventsResponse> LoggerApiClient::GetEvents(std::uint64_t limit, std::int64_t offset,
                                                             const std::string& order_by, const std::string& order_dir) const {
  // The limit comes before the offset here, while GetSessionEventsRequest takes the offset first.
  // Both are integers, so a swap could compile unnoticed.
  return getEvents("/get_events", GetEventsRequest{limit, offset, order_by, order_dir});
}

common::Result<GetEventsResponse> LoggerApiClient::GetEventsFromID(std::uint64_t id) const {
  return getEvents("/get_events_from_id", GetEventsFromIDRequest{id});
}

common::Result<GetEventsResponse> LoggerApiClient::GetSessionEvents(std::uint64_t session_id) const {
  // Uses the same route as the paged call, with 0 for both offset and limit.
  return getEvents("/get_session_events", GetSessionEventsRequest{session_id, 0, 0});
}

common::Result<GetEventsResponse> LoggerApiClient::GetSessionEventsPage(std::uint64_t session_id, std::int64_t offset,
                                                                        std::uint64_t limit) const {
  return getEvents("/get_session_events", GetSessionEventsRequest{session_id, offset, limit});
}

common::Result<GetSessionsResponse> LoggerApiClient::GetSessions() const {
  std::string reply;
  RETURN_IF_ERROR(requests::GenericRequest(Port, "/get_sessions", "GET", std::nullopt, nullptr, &reply));
  return Decode<GetSessionsResponse>(reply, "failed to parse get sessions response");
}

common::Result<LoggerSession> LoggerApiClient::GetSession(std::uint64_t id) const {
  std::string reply;
  RETURN_IF_ERROR(requests::GenericRequest(Port, "/get_session", "PUT", std::optional<common::Json>(GetSessionRequest{id}), nullptr, &reply));
  // The session arrives wrapped in a response object, so it is decoded first and then unwrapped.
  auto decoded = Decode<GetSessionResponse>(reply, "failed to parse get session response");
  if (!decoded) return common::Fail(decoded.error());
  return decoded->session;
}

common::Status LoggerApiClient::Drop() const {
  requests::Headers headers;
  // With an empty token the header is left out altogether, not sent blank.
  if (!Token.empty()) headers["Token"] = {Token};
  std::string reply;
  return requests::GenericRequest(Port, "/drop", "PUT", std::nullopt, &headers, &reply);
}

common::Result<std::string> LoggerApiClient::Export(const std::string& directory) const {
  std::string reply;
  RETURN_IF_ERROR(requests::GenericRequest(Port, "/export", "POST", std::optional<common::Json>(ExportRequest{directory}), nullptr, &reply));
  auto decoded = Decode<ExportResponse>(reply, "failed to parse export response");
  if (!decoded) return common::Fail(decoded.error());
  return decoded->file;
}

std::pair<OperationPrintsResponse, common::Status> LoggerApiClient::GetOperationPrints(std::uint64_t before) const {
  OperationPrintsResponse out;
  auto st = requests::GenericRequest(Port, "/operation_prints", "POST", std::optional<common::Json>(OperationPrintsRequest{before}), nullptr,
                                     &out);
  // The record is returned even when the status is an error, so a caller must check the status
  // before treating the record as complete.
  return {std::move(out), st};
}

std::pair<OperationSamplesResponse, common::Status> LoggerApiClient::GetOperationSamples(std::uint64_t print_id,
                                                                                         const std::string& cursor) const {
  OperationSamplesResponse out;
  auto st = requests::GenericRequest(Port, "/operation_samples", "POST",
                                     common::Json(OperationSamplesRequest{print_id, cursor}), nullptr, &out);
  return {std::move(out), st};
}

LoggerApiClient& NamedLoggerApiClient::Client() {
  // Port 0 means not found yet. Once a lookup gives another value it is kept, and later calls skip
  // the resolver.
  if (client_.Port == 0) client_.Port = modframe::ResolveModule("logger");
  return client_;
}

common::Status NamedLoggerApiClient::AddEvent(std::uint32_t code, const std::string& additional_data) {
  return Client().AddEvent(source_, code, additional_data);
}

NamedLoggerApiClient CreateNamedLoggerApiClient(std::uint8_t source) {
  // The token stays empty, so a Drop made through this client sends no Token header.
  return NamedLoggerApiClient(LoggerApiClient{modframe::ResolveModule("logger"), {}}, source);
}

}  // namespace varnod::modules::logger

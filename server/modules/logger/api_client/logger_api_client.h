// The client through which other modules and the GUI reach the event-log module.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "server/core/fileutil/misc.h"
#include "server/modules/logger/models/logger_models.h"

namespace varnod::modules::logger {

inline constexpr common::ErrorKind kLoggerClientError{"logger client"};

struct LoggerApiClient {
  int Port = 0;
  // The process's private token, sent with Drop; only the server's own modules hold it.
  std::string Token;

  common::Result<fileutil::ModuleStatus> Status(const std::string& name) const;
  common::Status AddEvent(std::uint8_t source, std::uint32_t code, const std::string& additional_data) const;
  common::Result<GetEventsResponse> GetEvents(std::uint64_t limit, std::int64_t offset, const std::string& order_by,
                                              const std::string& order_dir) const;
  common::Result<GetEventsResponse> GetEventsFromID(std::uint64_t id) const;
  common::Result<GetEventsResponse> GetSessionEvents(std::uint64_t session_id) const;
  common::Result<GetEventsResponse> GetSessionEventsPage(std::uint64_t session_id, std::int64_t offset,
                                                         std::uint64_t limit) const;
  common::Result<GetSessionsResponse> GetSessions() const;
  common::Result<LoggerSession> GetSession(std::uint64_t id) const;
  common::Status Drop() const;
  // The path of the archive that the module wrote.
  common::Result<std::string> Export(const std::string& directory) const;
  // The record as far as the reply could be read, with the call's error.
  std::pair<OperationPrintsResponse, common::Status> GetOperationPrints(std::uint64_t before) const;
  std::pair<OperationSamplesResponse, common::Status> GetOperationSamples(std::uint64_t print_id,
                                                                          const std::string& cursor) const;

 private:
  common::Result<GetEventsResponse> getEvents(const std::string& path, const common::Json& body) const;
};

// A client that adds its events under one source byte. Its port is looked up at
// creation and, while that lookup failed (port 0), again before each call, so a
// client made while the resolver was down starts working once it answers.
class NamedLoggerApiClient {
 public:
  NamedLoggerApiClient(LoggerApiClient client, std::uint8_t source) : client_(std::move(client)), source_(source) {}
  common::Status AddEvent(std::uint32_t code, const std::string& additional_data);
  // Every other operation, on the current port.
  LoggerApiClient& Client();
  std::uint8_t source() const { return source_; }

 private:
  LoggerApiClient client_;
  std::uint8_t source_;
};

NamedLoggerApiClient CreateNamedLoggerApiClient(std::uint8_t source);

}  // namespace varnod::modules::logger

#include "gui/module_clients/server_state.h"

#include "server/core/requests/generic_request.h"

namespace varnod::gui::module_clients {

inline constexpr common::ErrorKind kCrashTextError{"crash text"};

common::Result<std::int64_t> GetCurrentChangeId(int services_port) {
  common::Json j;
  RETURN_IF_ERROR(requests::GenericRequest(services_port, "/current_change_id", "GET", std::nullopt, nullptr, &j));
  if (auto id = j.find("id"); j.is_object() && id != j.end() && id->is_number_integer()) return id->get<std::int64_t>();
  return 0;
}

common::Result<SlicerLinkStatus> GetSlicerLinkStatus(int port) {
  SlicerLinkStatus status;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/", "GET", std::nullopt, nullptr, &status));
  return status;
}

common::Result<std::string> CalculatePrintTimeBeyondReadingIDWithCacheKey(int port, const std::string& reading_id,
                                                                          const std::string& cache_key) {
  std::string endpoint = "/calculate_duration_beyond_readingId";
  if (!cache_key.empty()) endpoint += "?cache_key=" + requests::QueryEscape(cache_key);
  common::Json id;
  RETURN_IF_ERROR(requests::GenericRequest(port, endpoint, "POST",
                                           std::optional<common::Json>(common::Json(reading_id)), nullptr, &id));
  return id.is_string() ? id.get<std::string>() : std::string();
}

common::Result<std::string> GetCrashText(int port) {
  common::Json text;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/", "GET", std::nullopt, nullptr, &text));
  if (!text.is_string()) return common::Fail(kCrashTextError, "the crash handler answered no crash text");
  return text.get<std::string>();
}

}  // namespace varnod::gui::module_clients

#include "server/modules/notification_manager/api_client/notification_manager_api_client.h"

#include "server/core/requests/generic_request.h"

namespace varnod::modules::notification_manager {

namespace {

// The id as one URL path segment: everything but the unreserved characters escaped.
std::string PathSegment(const std::string& id) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

common::Status NotificationManagerApiClient::QueueNotify(const Notify& n) const {
  return requests::GenericRequest(Port, "/", "POST", std::optional<common::Json>(n));
}

common::Status NotificationManagerApiClient::ResolveNotify(const std::string& id) const {
  return requests::GenericRequest(Port, "/" + PathSegment(id), "DELETE");
}

common::Result<std::vector<Notify>> NotificationManagerApiClient::GetNotifyList() const {
  std::vector<Notify> out;
  RETURN_IF_ERROR(requests::GenericRequest(Port, "/", "GET", std::nullopt, nullptr, &out));
  return out;
}

}  // namespace varnod::modules::notification_manager

#include "gui/module_clients/server_state.h"

#include "common/json.h"
#include "server/core/requests/generic_request.h"

namespace varnod::gui::module_clients {

inline constexpr common::ErrorKind kCrashTextError{"crash text"};

common::Result<std::string> GetCrashText(int port) {
  common::Json text;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/", "GET", std::nullopt, nullptr, &text));
  if (!text.is_string()) return common::Fail(kCrashTextError, "the crash handler answered no crash text");
  return text.get<std::string>();
}

}  // namespace varnod::gui::module_clients

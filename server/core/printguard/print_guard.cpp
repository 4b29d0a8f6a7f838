/*
 * Finds the port of the gcode-player module, asks it for its status and writes the refusal into
 * the context itself, so a caller has nothing to add after false.
 */
#include "server/core/printguard/print_guard.h"

#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"

namespace varnod::printguard {

bool Allow(webengine::Context& c) {
  const int port = modframe::ResolveModule("gcode-player");
  common::Json status;
  if (auto st = requests::GenericRequest(port, "/", "POST", std::nullopt, nullptr, &status); !st) {
    c.Error(requests::RequestError{503, kCannotDetermine, {}, nullptr}.ToError());
    return false;
  }
  std::string reading_id;
  if (status.is_object()) {
    auto it = status.find("reading_id");
    if (it != status.end() && it->is_string()) reading_id = it->get<std::string>();
  }
  // A loaded job shows as a non-empty reading_id, whatever else the status says.
  if (!reading_id.empty()) {
    c.Error(requests::RequestError{409, kUnavailableWhilePrinting, {}, nullptr}.ToError());
    return false;
  }
  return true;
}

}  // namespace varnod::printguard

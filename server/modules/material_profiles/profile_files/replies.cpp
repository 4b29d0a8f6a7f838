/*
 * Builds the module API's error envelope, sends it through the request context, and gives clients
 * the same envelope when a status reply cannot be decoded.
 */
#include "server/modules/material_profiles/profile_files/replies.h"

#include "server/core/requests/request_error.h"

namespace varnod::modules::profile_files {

common::Error Envelope(int code, std::string message) {
  return requests::RequestError{code, std::move(message), {}, nullptr}.ToError();
}

void Reply(webengine::Context& c, int code, std::string message) { c.Error(Envelope(code, std::move(message))); }

common::Result<fileutil::ModuleStatus> DecodeStatusReply(const std::string& raw) {
  auto status = DecodeReply<fileutil::ModuleStatus>(raw, "status request");
  // The decoder's detail is dropped, so bad JSON and a wrong shape give the same text.
  if (!status) return common::Fail(Envelope(400, "failed to parse status request"));
  return status;
}

}  // namespace varnod::modules::profile_files

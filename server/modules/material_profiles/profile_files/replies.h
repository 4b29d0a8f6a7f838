// The replies both profile modules and their clients share: the error envelope a route
// answers with, and the decoding of a route's reply on the client side.
#pragma once

#include <string>

#include "common/error.h"
#include "common/format.h"
#include "common/json.h"
#include "server/core/fileutil/misc.h"
#include "server/core/webengine/engine.h"

namespace varnod::modules::profile_files {

// The module API's error envelope with this code and message and no hops yet.
common::Error Envelope(int code, std::string message);
// Answers the request with that envelope.
void Reply(webengine::Context& c, int code, std::string message);

// A reply's body decoded as T, or "failed to parse <what>: <the decoder's error>".
template <typename T>
common::Result<T> DecodeReply(const std::string& raw, const char* what) {
  try {
    return common::Json::parse(raw).get<T>();
  } catch (const common::RaisedError& e) {
    return common::Fail(common::Errorf("failed to parse %s: %w", what, e.error()));
  } catch (const std::exception& e) {
    return common::Fail(common::Errorf("failed to parse %s: %w", what, common::Error(e.what())));
  }
}

// A status route's reply, or the envelope 400 "failed to parse status request".
common::Result<fileutil::ModuleStatus> DecodeStatusReply(const std::string& raw);

}  // namespace varnod::modules::profile_files

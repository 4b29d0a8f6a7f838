/*
 * Serves the build's version and build time as one JSON text, made at start from the built-in
 * values and sent for each GET of "/".
 */
#include "server/modules/build_metadata/module/build_metadata.h"

#include "server/core/modframe/log.h"

namespace varnod::modules::build_metadata {

env::BuildMetadata Current() { return {env::BuildVersion(), env::BuildTime()}; }

void BuildMetadata::Start(int port, env::Environment) {
  engine_ = webengine::NewModuleEngine(kModuleName);
  // The text never changes while the program runs, so it is made once.
  const std::string reply = common::JsonMarshal(common::Json(Current())).value_or("{}");
  // The handler captures its own copy of the text, because reply is a local of Start.
  engine_.docs->Routes().GET(
      "/", [reply](webengine::Context& c) { c.Data(200, "application/json; charset=utf-8", reply); },
      webengine::Docs::Doc("the build's version and build time",
                           {{200, "BuildMetadata {\"Version\": text, \"BuildTime\": text}"}}));
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, kModuleName);
  // Start returns nothing, so a failure to serve reaches the caller only as this log line.
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kAll, port)); !st) {
    modframe::LogLine(std::string(kModuleName) + ": " + st.error().Message());
  }
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<BuildMetadata>(); }

}  // namespace varnod::modules::build_metadata

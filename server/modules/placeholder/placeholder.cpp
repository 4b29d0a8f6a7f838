/*
 * Starts a module from its Shape alone: the checks that can keep it from listening come first,
 * then the engine is built, fitted and served.
 */
#include "server/modules/placeholder/placeholder.h"

#include "server/core/modframe/log.h"
#include "server/core/storage/storage.h"

namespace varnod::modules::placeholder {

void PlaceholderModule::Start(int port, env::Environment env) {
  env_ = std::move(env);
  if (shape_.listen == modframe::Listen::kNone) return;
  if (shape_.camera) {
    auto on = storage::SharedStorage().GetCameraStreamerState();
    // A setting that can't be read counts as off.
    if (!on || !*on) {
      modframe::LogLine("usb camera support not enabled");
      return;
    }
  }
  engine_ = webengine::NewModuleEngine(shape_.name);
  if (shape_.private_token) {
    // Added before Serve, so that it is in place for the first request.
    engine_.engine->Use(webengine::PrivateAuthValidator(env_.Communication.PrivateCommsToken));
  }
  if (shape_.described) webengine::WriteSchemaToFileIfNeeded(*engine_.docs, shape_.name);
  // A failure to listen is only logged; Start returns normally either way.
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(shape_.listen, port)); !st) {
    modframe::LogLine(shape_.name + ": " + st.error().Message());
  }
}

std::shared_ptr<modframe::IDravModule> New(Shape shape) {
  return std::make_shared<PlaceholderModule>(std::move(shape));
}

}  // namespace varnod::modules::placeholder

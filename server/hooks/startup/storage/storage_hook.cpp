#include "server/hooks/startup/storage/storage_hook.h"

#include "server/core/storage/storage.h"

namespace varnod::hooks {

common::Status StorageInitialization::OnStart(env::Environment& env) {
  const env::StorageEnv paths = env.Storage;
  auto store = storage::Initialize(paths.PersistantPath);
  if (!store) return common::Fail(store.error());
  return common::Ok();
}

}  // namespace varnod::hooks

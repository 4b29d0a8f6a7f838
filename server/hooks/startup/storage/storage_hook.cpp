#include "server/hooks/startup/storage/storage_hook.h"

#include "common/fileutil.h"
#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/storage/storage.h"

namespace varnod::hooks {

namespace {

// How far below the persistent and temporary paths the sweep looks: the profile, print
// list and settings folders lie one or two levels down, and fs-rw makes at most 64.
constexpr int kSweepDepth = 64;

}  // namespace

void RemoveStaleSaveTemporaries(const env::StorageEnv& paths) {
  for (const std::string& dir : {paths.PersistantPath, paths.TempPath}) {
    if (dir.empty()) continue;
    auto removed = common::RemoveStaleTemporaries(dir, kSweepDepth);
    if (!removed) {
      modframe::LogLine(common::Sprintf("storage: temporaries of interrupted saves in %s: %v", dir, removed.error()));
    } else if (*removed > 0) {
      modframe::LogLine(common::Sprintf("storage: removed %d temporaries of interrupted saves in %s", *removed, dir));
    }
  }
}

common::Status StorageInitialization::OnStart(env::Environment& env) {
  const env::StorageEnv paths = env.Storage;
  RemoveStaleSaveTemporaries(paths);
  auto store = storage::Initialize(paths.PersistantPath);
  if (!store) return common::Fail(store.error());
  return common::Ok();
}

}  // namespace varnod::hooks

/*
 * Passes one environment through the hooks by reference, so changes made before a failure stay in
 * it; an empty list succeeds.
 */
#include "server/hooks/startup/hook/hook.h"

namespace varnod::hooks {

common::Status RunStartupHooks(const HookList& hooks, env::Environment& env) {
  for (const auto& hook : hooks) RETURN_IF_ERROR(hook->OnStart(env));
  return common::Ok();
}

}  // namespace varnod::hooks

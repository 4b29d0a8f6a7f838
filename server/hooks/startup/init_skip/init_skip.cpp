/*
 * Keeps one process-wide switch, set by the option or directly, and when it is on replaces the
 * environment by a testing one with a fixed printer model.
 */
#include "server/hooks/startup/init_skip/init_skip.h"

#include <atomic>

#include "server/core/hwdata/printer_factory.h"
#include "server/core/modframe/log.h"

namespace varnod::hooks {

namespace {
bool g_skip = false;
}  // namespace

void RegisterSkipMechanicFlag(common::FlagSet& flags) { flags.Bool("skip-mechanic-init", &g_skip, false, ""); }
bool SkipMechanicInit() { return g_skip; }
void SetSkipMechanicInit(bool on) { g_skip = on; }

common::Status InitSkip::OnStart(env::Environment& env) {
  if (!g_skip) return common::Ok();
  modframe::LogLine("initiating 'skip mechanic' route");
  // Overwrites the whole environment, including what earlier hooks changed, so the path clearing
  // and the printer model have to come after it.
  env = env::TestingEnv();
  env.ZeltoSettings.ZeltoPath.clear();
  env.ZeltoSettings.ZeltoStartPath.clear();
  const auto& factories = hwdata::PrinterFactories();
  auto it = factories.find(14);
  // A missing factory ends in a panic rather than in a returned error.
  if (it == factories.end()) common::PanicWith("invalid printer type!");
  env.Printer = it->second();
  return common::Ok();
}

}  // namespace varnod::hooks

#include "server/modules/meridan_connect/protocol/log.h"

namespace varnod::modules::meridan_connect::protocol {

void ModuleLog::SetSink(Sink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
  enabled_.store(static_cast<bool>(sink_), std::memory_order_relaxed);
}

void ModuleLog::Write(std::string text) {
  std::lock_guard lock(mu_);
  if (!sink_) return;
  sink_("meridan_connect: " + text + "\n");
}

}  // namespace varnod::modules::meridan_connect::protocol

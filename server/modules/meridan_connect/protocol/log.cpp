#include "server/modules/meridan_connect/protocol/log.h"

namespace varnod::modules::meridan_connect::protocol {

void ModuleLog::SetSink(Sink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
  enabled_.store(static_cast<bool>(sink_), std::memory_order_relaxed);
}

void ModuleLog::Write(std::string text) { Emit("meridan_connect: " + text + "\n"); }

void ModuleLog::Unprefixed(std::string_view text) {
  if (!enabled_.load(std::memory_order_relaxed)) return;
  Emit(std::string(text) + "\n");
}

void ModuleLog::Emit(const std::string& line) {
  std::lock_guard lock(mu_);
  if (sink_) sink_(line);
}

}  // namespace varnod::modules::meridan_connect::protocol

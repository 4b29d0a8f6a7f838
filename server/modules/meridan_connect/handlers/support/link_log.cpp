#include "server/modules/meridan_connect/handlers/support/link_log.h"

namespace varnod::meridan_connect {

void LinkLog::SetSink(Sink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

bool LinkLog::enabled() {
  std::lock_guard lock(mu_);
  return static_cast<bool>(sink_);
}

void LinkLog::Write(std::string line) {
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(mu_);
  if (sink_) sink_(line);
}

LinkLog& Log() {
  static LinkLog log;
  return log;
}

}  // namespace varnod::meridan_connect

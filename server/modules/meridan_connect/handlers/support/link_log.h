// The slicer link's own log: every line starts with "meridan_connect: " (the callers'
// formats carry it) and ends with a newline. The module points it at a sink that
// discards it; tests capture it to see what a failure logged.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/format.h"

namespace varnod::meridan_connect {

class LinkLog {
 public:
  using Sink = std::function<void(const std::string& line)>;

  // Null discards every line.
  void SetSink(Sink sink);

  template <typename... Args>
  void Printf(std::string_view format, const Args&... args) {
    if (!enabled()) return;
    Write(common::Sprintf(format, args...));
  }

 private:
  bool enabled();
  void Write(std::string line);

  std::mutex mu_;
  Sink sink_;
};

// The one log of the slicer link.
LinkLog& Log();

}  // namespace varnod::meridan_connect

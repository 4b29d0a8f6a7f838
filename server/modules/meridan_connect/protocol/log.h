// The slicer link's diagnostic log: every line starts with "meridan_connect: " and ends with
// a newline; Printf adds both, so callers write the text alone. The module points it at a discarding sink; tests install one that keeps lines.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/format.h"
#include "server/modules/meridan_connect/protocol/protocol.h"

namespace varnod::modules::meridan_connect::protocol {

class ModuleLog {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // A null sink discards.
  void SetSink(Sink sink);

  template <typename... Args>
  void Printf(std::string_view format, const Args&... args) {
    if (!enabled_.load(std::memory_order_relaxed)) return;  // nobody reads it: skip the formatting
    Write(common::Sprintf(format, args...));
  }

  // A line without the module prefix.
  void Unprefixed(std::string_view text);

  // The first line of every command handler: "<name> request: %+v raw=% X".
  template <typename Record>
  void Request(std::string_view name, const Record& record, ByteView packet) {
    Printf("%s request: %+v raw=% X", name, record, Bytes(packet.begin(), packet.end()));
  }

 private:
  void Write(std::string text);
  void Emit(const std::string& line);

  std::atomic<bool> enabled_{false};
  std::mutex mu_;
  Sink sink_;
};

}  // namespace varnod::modules::meridan_connect::protocol

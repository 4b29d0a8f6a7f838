// The command server of bootstrap mode: one request line per connection on
// 127.0.0.1:7655, from the system manager, which sets and reads the view and finally asks
// the touchscreen to leave bootstrap mode.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "gui/bootstrap/protocol.h"

namespace varnod::gui::bootstrap {

// The end of Serve on "bootstrap_launch_app"; the entry tells it from other ends by kind.
inline constexpr common::ErrorKind kExitIntoGui{"bootstrap exit"};
common::Error ExitIntoGuiError();  // "bootstrap was asked to be exited into gui"

// The current view and the one waiting for the render thread. Command handlers write and
// read it from their own tasks; the render thread takes the waiting view once a frame.
// A newer view replaces one that still waits, so two views within a frame show only the
// second.
class ViewStore {
 public:
  void SetView(const BootstrapView& v);
  BootstrapView CurrentView() const;
  // The waiting view, if any (stored as the current view under the same lock).
  std::optional<BootstrapView> TakePending();

 private:
  mutable std::shared_mutex mu_;
  BootstrapView current_;
  std::optional<BootstrapView> pending_;
};

// The reply to one request line (without its line feed), and whether the line asked to
// leave bootstrap mode.
struct HandledLine {
  std::string reply;
  bool exit = false;
};
HandledLine HandleRequestLine(std::string_view line, ViewStore& views);

class BootstrapCommandServer {
 public:
  BootstrapCommandServer(std::string address, std::shared_ptr<ViewStore> views);
  ~BootstrapCommandServer();
  BootstrapCommandServer(const BootstrapCommandServer&) = delete;
  BootstrapCommandServer& operator=(const BootstrapCommandServer&) = delete;

  // Opens the listener (Serve opens it when this was not called); tests listen on port 0
  // and read the port.
  common::Status Listen();
  int Port() const { return port_; }
  // Runs until the listener fails or a handler takes "bootstrap_launch_app", then closes
  // the listener and returns that error (ExitIntoGuiError for the exit request).
  common::Status Serve();

 private:
  struct Shared;
  std::string address_;
  std::shared_ptr<Shared> shared_;
  int listener_ = -1;
  int port_ = 0;
};

}  // namespace varnod::gui::bootstrap

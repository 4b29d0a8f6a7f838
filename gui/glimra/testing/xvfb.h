// A private X server for tests of the real window: Xvfb on a display number that it picks
// itself (so tests never collide with each other or depend on a display from outside),
// with Mesa's software renderer behind EGL.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "common/error.h"

namespace varnod::gui::glimra::testing {

class Xvfb {
 public:
  // Starts the server and waits until it accepts clients. Sets DISPLAY (and an address
  // without a session bus) for this process and the children it starts.
  static common::Result<std::unique_ptr<Xvfb>> Start(int width = 1024, int height = 768);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& Display() const { return display_; }

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

// A display for this process's windows: the one DISPLAY names, else a private server
// started on first use and kept until the process ends (a benchmark's cases share it).
common::Status EnsureDisplay();

}  // namespace varnod::gui::glimra::testing

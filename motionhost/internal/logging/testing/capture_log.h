#pragma once

// A log output that keeps everything written, for tests that check what was logged.

#include <mutex>
#include <string>
#include <string_view>

#include "motionhost/internal/logging/logging.h"

namespace zelto::logging::testing {

class CaptureLog : public Writer {
 public:
  void Write(std::string_view text) override {
    std::lock_guard lock(mu);
    lines += text;
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::string lines;  // read directly only where no other thread logs
};

}  // namespace zelto::logging::testing

// The host's log, captured for a test to read.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "motionhost/internal/logging/logging.h"

namespace zelto::trigger_analog::testing {

// The host's log lines, kept for the test to read.
class CaptureLog final : public logging::Writer {
 public:
  void Write(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_ += text;
    text_ += "\n";
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  int Count(const std::string& s) const {
    const std::string t = Text();
    int n = 0;
    for (auto at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) ++n;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace zelto::trigger_analog::testing

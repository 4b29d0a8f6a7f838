// For tests: a log output that keeps every message, safe to write from any thread
// while the test reads it.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "motionhost/internal/logging/logging.h"

namespace zelto::logging {

class LogCapture final : public Writer {
 public:
  void Write(std::string_view text) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(text);
  }
  // Every message, one per entry, each ending with its line feed.
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // All messages as one text.
  std::string Text() const {
    std::string out;
    for (const std::string& l : Lines()) out += l;
    return out;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }
  // How many messages contain `needle`.
  int Count(std::string_view needle) const {
    const std::vector<std::string> lines = Lines();
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace zelto::logging

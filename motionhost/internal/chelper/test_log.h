// Captures the error reports of the step-generation layer during one test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "motionhost/internal/chelper/errorlog.h"

namespace zelto::chelper {

// Collects reported texts in a static list through a callback installed on construction and
// removed on destruction. The list and its mutex are shared by all instances; constructing one
// empties it, while take() returns a copy and leaves it unchanged.
class LogCapture {
 public:
  LogCapture() {
    lines().clear();
    set_log_callback(&LogCapture::record);
  }
  ~LogCapture() { set_log_callback(nullptr); }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lk(mu());
    return lines();
  }

 private:
  static void record(const char* text) {
    std::lock_guard<std::mutex> lk(mu());
    lines().emplace_back(text);
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
};

}  // namespace zelto::chelper

#pragma once

// The server log (standard error) captured in a temporary file for the life of the
// object, for tests that check what a module or hook wrote.

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/core/modframe/log.h"

namespace varnod::modframe::testing {

class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/server-log-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    path_ = tmpl;
    saved_ = ::dup(2);
    SetLogFd(fd);
    ::close(fd);
  }
  ~LogCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::unlink(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The texts of the lines, without their source prefix.
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      auto sep = line.find(": ");
      out.push_back(sep == std::string::npos ? line : line.substr(sep + 2));
    }
    return out;
  }
  // Whether `text` stands anywhere in the log.
  bool Has(const std::string& text) const { return Text().find(text) != std::string::npos; }
  // Whether one line, without its prefix, is exactly `text`.
  bool HasLine(const std::string& text) const {
    for (const auto& l : Lines()) {
      if (l == text) return true;
    }
    return false;
  }
  int Count(const std::string& needle) const {
    const std::string text = Text();
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace varnod::modframe::testing

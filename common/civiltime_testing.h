// For tests: the system's zone as a private link that a test points at one file of the
// system's zone database after another while the program runs, as the system manager
// does when the user picks a zone. `TZ` names the link as the system's zone file for as
// long as the object lives; make it before the threads that read local time start.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace common::testing {

class SystemZoneLink {
 public:
  // Points at `zone` (a name of the database, such as "Asia/Tokyo") from the start.
  explicit SystemZoneLink(const std::string& zone) {
    char tmpl[] = "/tmp/systemzone-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    link_ = dir_ + "/localtime";
    PointAt(zone);
    ::setenv("TZ", (":" + link_).c_str(), 1);
    ::tzset();
  }
  ~SystemZoneLink() {
    ::unsetenv("TZ");
    ::tzset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  SystemZoneLink(const SystemZoneLink&) = delete;
  SystemZoneLink& operator=(const SystemZoneLink&) = delete;

  // Replaces the link at once, as a rename does, so that no reader finds it missing.
  void PointAt(const std::string& zone) const {
    const std::string fresh = dir_ + "/fresh";
    if (::symlink(("/usr/share/zoneinfo/" + zone).c_str(), fresh.c_str()) != 0 ||
        ::rename(fresh.c_str(), link_.c_str()) != 0) {
      throw std::runtime_error("cannot point the zone link at " + zone);
    }
  }
  // Puts `bytes` in place of the link, as a file of its own.
  void WriteFile(const std::string& bytes) const {
    const std::string fresh = dir_ + "/fresh";
    { std::ofstream(fresh, std::ios::binary) << bytes; }
    if (::rename(fresh.c_str(), link_.c_str()) != 0) throw std::runtime_error("cannot replace the zone file");
  }
 private:
  std::string dir_, link_;
};

}  // namespace common::testing

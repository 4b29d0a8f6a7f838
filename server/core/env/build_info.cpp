#include <string>
#include <utility>

#include "server/core/env/environment.h"

#ifndef VARNOD_BUILD_VERSION
#define VARNOD_BUILD_VERSION "0.0.0-unknown"
#endif

namespace varnod::env {

namespace {

std::string& StoredBuildTime() {
  static std::string time;
  return time;
}

}  // namespace

const std::string& BuildVersion() {
  static const std::string version = VARNOD_BUILD_VERSION;
  return version;
}

const std::string& BuildTime() { return StoredBuildTime(); }

void SetBuildTime(std::string time) { StoredBuildTime() = std::move(time); }

}  // namespace varnod::env

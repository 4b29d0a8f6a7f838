#include <string>

#include "server/core/env/environment.h"

#ifndef VARNOD_BUILD_VERSION
#define VARNOD_BUILD_VERSION "0.0.0-unknown"
#endif
#ifndef VARNOD_BUILD_TIME
#define VARNOD_BUILD_TIME ""
#endif

namespace varnod::env {

const std::string& BuildVersion() {
  static const std::string version = VARNOD_BUILD_VERSION;
  return version;
}

const std::string& BuildTime() {
  static const std::string time = VARNOD_BUILD_TIME;
  return time;
}

}  // namespace varnod::env

#include "common/stacktrace.h"

#include <sstream>

#include <boost/stacktrace.hpp>

namespace common {

std::string CurrentStackTrace(int skip) {
  // One more frame for this function itself.
  boost::stacktrace::stacktrace trace(static_cast<std::size_t>(skip) + 1, static_cast<std::size_t>(-1));
  std::ostringstream out;
  out << trace;
  return out.str();
}

}  // namespace common

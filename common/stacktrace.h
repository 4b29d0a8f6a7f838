// Stack traces for crash texts.
#pragma once

#include <string>

namespace common {

// The calling thread's stack, one frame per line, skipping `skip` innermost frames.
std::string CurrentStackTrace(int skip = 0);

}  // namespace common

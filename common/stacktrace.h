// Stack traces for crash texts and error logs.
#pragma once

#include <string>

namespace common {

// The calling thread's stack, one frame per line, skipping `skip` innermost frames:
// " 0# function at file:line", numbered from the innermost; a frame without a line
// names the object file it lies in ("function in /lib/libc.so.6"), a frame without a
// name its address. The first trace of the process reads the program's debug
// information (a few tens of megabytes, a fraction of a second); every later trace
// uses what that one read, from any thread, and adds nothing that stays.
std::string CurrentStackTrace(int skip = 0);

}  // namespace common

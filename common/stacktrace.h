// Stack traces for crash texts and error logs.
#pragma once

#include <string>

namespace common {

// The calling thread's stack, one frame per line, skipping `skip` innermost frames:
// " 0# function at file:line", numbered from the innermost; a frame of inlined code is
// the function it was compiled into, at the line of the outermost inlined call. A frame
// without a line names the object file it lies in ("function in /lib/libc.so.6"; the
// system's libraries are named from their symbol tables only), a frame without a name
// its address. Safe from any thread.
//
// A frame seen for the first time is read from the program's symbol table and from
// the one compilation unit it falls in (milliseconds; tens for a trace through a large
// unit), and what was read is freed when the trace is written: a trace leaves no
// tables of the debug information behind. The frame's line is kept among the last
// thousand frames' lines (a few hundred kilobytes at most), so a trace that repeats
// known frames costs well under a millisecond. A program whose debug sections are
// compressed (the Test and Tsan builds) is read whole at its first trace and kept.
std::string CurrentStackTrace(int skip = 0);

}  // namespace common

// Stack traces for crash texts and error logs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace common {

// The most frames a trace holds. A runaway recursion, or a stack corrupted into a cycle
// that the unwinder would follow for ever, ends there; the trace then says so in its
// last line, "...# more frames left out".
inline constexpr std::size_t kMaxStackFrames = 256;

// The calling thread's stack, one frame per line, skipping `skip` innermost frames:
// " 0# function at file:line", numbered from the innermost; a frame of inlined code is
// the function it was compiled into, at the line of the outermost inlined call. A frame
// without a line names the object file it lies in ("function in /lib/libc.so.6"; the
// system's libraries are named from their symbol tables only), a frame without a name
// its address. At most kMaxStackFrames frames. Safe from any thread.
//
// A frame seen for the first time is read from the program's symbol table and from
// the one compilation unit it falls in (milliseconds; tens for a trace through a large
// unit), and what was read is freed when the trace is written: a trace leaves no
// tables of the debug information behind. The frame's line is kept among the last
// thousand frames' lines (a few hundred kilobytes at most), so a trace that repeats
// known frames costs well under a millisecond. A program whose debug sections are
// compressed (the Test and Tsan builds) is read whole at its first trace and kept.
std::string CurrentStackTrace(int skip = 0);

// One frame of a captured stack.
struct StackFrame {
  std::uintptr_t address = 0;  // the return address, written when nothing names it
  std::uintptr_t lookup = 0;   // an address inside the call, for its line
};

struct CapturedStack {
  std::size_t frames = 0;  // how many were filled in
  bool more = false;       // the stack went on past the room given
};

// CurrentStackTrace in two steps, for the crash output, which captures the stack of the
// failing thread and has the text made on a thread of its own (with stack to spare and
// a deadline). The capture allocates nothing and takes a few kilobytes of stack; the
// text is made from any thread. `skip` as in CurrentStackTrace.
CapturedStack CaptureStackFrames(std::span<StackFrame> frames, int skip = 0);

// The stack where a panic was made (common::Panic::raised_at).
struct RaisedAt {
  std::array<StackFrame, kMaxStackFrames> frames{};
  CapturedStack captured{};
};
std::string DescribeStackFrames(std::span<const StackFrame> frames, bool more = false);

// Called when the debug-information library's own allocation fails during a trace, in
// place of that library's handler, which would end the process with exit status 1 on
// the spot ("libdw: Cannot allocate memory"). When it returns (or none is set, the
// default), the trace is given up: it reads "stack trace unavailable: out of memory
// reading the debug information". The crash output installs one, which keeps its
// tracer's thread there.
using StackTraceOutOfMemory = void (*)();
void SetStackTraceOutOfMemoryHandler(StackTraceOutOfMemory handler);

// Faults a test makes the next trace meet, once, inside the real trace: where it reads
// what the first frame's module says of it (its debug information, or its symbol table
// alone), where it unwinds the stack, or where it keeps a line in the frame cache.
enum class StackTraceFault {
  kNone,
  kLibraryOutOfMemory,  // an allocation of the debug-information library fails
  kAbort,               // the C library aborts there, as it does on finding its heap damaged
  kHoldReading,         // the reading is held for good, as by a lock nobody releases
  kHoldUnwinding,       // so is the unwinding (CaptureStackFrames)
  kCacheOutOfMemory,    // keeping a line throws std::bad_alloc with the cache's lock taken
};
void InjectStackTraceFaultForTesting(StackTraceFault fault);

}  // namespace common

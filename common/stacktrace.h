// Stack traces for crash texts and error logs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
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

// The stack where an exception was made (common::Panic::raised_at,
// common::RaisedError::raised_at, ThrownAt).
struct RaisedAt {
  std::array<StackFrame, kMaxStackFrames> frames{};
  CapturedStack captured{};
};
std::string DescribeStackFrames(std::span<const StackFrame> frames, bool more = false);

// The stack of a thread that a signal stopped, from the instruction it stopped at, for
// a fatal signal's handler: `context` is the handler's third argument (SA_SIGINFO). The
// frames of the handler and of the signal's return path are left out. Where the unwinder
// does not get past the handler (the board's stops at every function the compiler knows
// cannot throw, and so cannot unwind), the stack is the stopped instruction alone.
// Allocates nothing.
CapturedStack CaptureSignalStackFrames(std::span<StackFrame> frames, const void* context);

// From the call on, every throw keeps the stack where it was thrown, for the crash
// output: an exception that nothing catches reaches the terminate handler after the
// search for a handler has failed, and from there the board's unwinder sees nothing of
// the code that threw (see CaptureSignalStackFrames), while on any build an exception
// that left a function that may not throw has been unwound up to that function. The
// stack is taken at the C++ runtime's throw entry, so that the library's own throws
// (std::map::at, std::vector::at, a failed conversion) keep theirs too. Each thread keeps
// its last two throws' (8 KiB on this machine, 4 on the board, from its first throw to
// its end); Panic and RaisedError keep theirs in themselves and are left out. Until the
// call, a throw only looks at a flag.
void KeepThrownFrames();
// Where `ex` was thrown, when the calling thread threw it and is not two throws past it
// since; null otherwise (also for a Panic or a RaisedError: see their raised_at). Valid
// until the thread's next throw.
const RaisedAt* ThrownAt(const std::exception_ptr& ex);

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

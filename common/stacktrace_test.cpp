#include "common/stacktrace.h"

#include "common/error.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// The C library's registration of a thread_local's destructor, refused on a thread that
// says so, as the C library refuses it when memory has run out: it then ends the process.
constinit thread_local bool t_refuse_registration = false;

extern "C" int __cxa_thread_atexit_impl(void (*destroy)(void*), void* object, void* dso) {
  using Registration = int (*)(void (*)(void*), void*, void*);
  static const auto next = reinterpret_cast<Registration>(::dlsym(RTLD_NEXT, "__cxa_thread_atexit_impl"));
  if (t_refuse_registration) {
    std::fputs("failed to register a thread's destructor: out of memory\n", stderr);
    std::abort();
  }
  return next(destroy, object, dso);
}

namespace common {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int g_trace_line = 0;

[[gnu::noinline]] std::string TraceHere(int skip) {
  g_trace_line = __LINE__ + 1;
  std::string trace = CurrentStackTrace(skip);
  asm volatile("");  // keeps the call from becoming a jump, which would lose this frame
  return trace;
}

[[gnu::noinline]] std::string TraceBelowCaller() {
  std::string trace = TraceHere(1);
  asm volatile("");
  return trace;
}

[[gnu::noinline]] std::string TraceAtDepth(int depth) {
  std::string trace = depth == 0 ? CurrentStackTrace() : TraceAtDepth(depth - 1);
  asm volatile("");
  return trace;
}

TEST(StackTrace, NamesEachFrameWithItsFileAndTheLineOfTheCall) {
  const auto lines = Lines(TraceHere(0));
  ASSERT_GE(lines.size(), 2u);
  // The line is the call's own, not the statement after it. How the path is spelt
  // depends on the build folder and the compiler cache's base, so only the file's name
  // is compared.
  const std::string frame = " 0# common::(anonymous namespace)::TraceHere(int) at ";
  ASSERT_TRUE(lines[0].starts_with(frame)) << lines[0];
  const std::string place = lines[0].substr(frame.size());
  const auto colon = place.rfind(':');
  ASSERT_NE(colon, std::string::npos) << lines[0];
  EXPECT_EQ(std::filesystem::path(place.substr(0, colon)).filename(), "stacktrace_test.cpp") << lines[0];
  EXPECT_EQ(place.substr(colon + 1), std::to_string(g_trace_line)) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(" 1# common::(anonymous namespace)::StackTrace_"
                                   "NamesEachFrameWithItsFileAndTheLineOfTheCall_Test::TestBody() at "))
      << lines[1];
  // A frame without line information names the object file it lies in.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string number = (i < 10 ? " " : "") + std::to_string(i) + "# ";
    const auto at = line.rfind(" at "), colon = line.rfind(':');
    const bool with_line = at != std::string::npos && colon > at && colon + 1 < line.size() &&
                           line.find_first_not_of("0123456789", colon + 1) == std::string::npos;
    EXPECT_TRUE(line.starts_with(number) && (with_line || line.find(" in ") != std::string::npos)) << line;
  }
}

int g_outer_call_line = 0;

[[gnu::always_inline]] inline std::string TraceInlinedInner() {
  std::string trace = CurrentStackTrace();
  asm volatile("");
  return trace;
}

[[gnu::always_inline]] inline std::string TraceInlinedOuter() { return TraceInlinedInner(); }

[[gnu::noinline]] std::string TraceThroughInlinedCalls() {
  g_outer_call_line = __LINE__ + 1;
  std::string trace = TraceInlinedOuter();
  asm volatile("");
  return trace;
}

// A frame whose code was inlined from other functions, two deep here, is the function
// it was compiled into, at the line of the outermost inlined call: not the line inside
// an inlined function, which may lie in another file.
TEST(StackTrace, NamesAFrameOfInlinedCodeByTheLineOfTheOutermostCall) {
  const auto lines = Lines(TraceThroughInlinedCalls());
  ASSERT_FALSE(lines.empty());
  const std::string frame = " 0# common::(anonymous namespace)::TraceThroughInlinedCalls() at ";
  ASSERT_TRUE(lines[0].starts_with(frame)) << lines[0];
  const std::string place = lines[0].substr(frame.size());
  const auto colon = place.rfind(':');
  ASSERT_NE(colon, std::string::npos) << lines[0];
  EXPECT_EQ(std::filesystem::path(place.substr(0, colon)).filename(), "stacktrace_test.cpp") << lines[0];
  EXPECT_EQ(place.substr(colon + 1), std::to_string(g_outer_call_line)) << lines[0];
}

TEST(StackTrace, SkipsTheInnermostFrames) {
  const auto lines = Lines(TraceBelowCaller());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with(" 0# common::(anonymous namespace)::TraceBelowCaller() at ")) << lines[0];
}

TEST(StackTrace, NumbersFramesPastTenWithoutThePad) {
  const auto lines = Lines(TraceAtDepth(12));
  ASSERT_GT(lines.size(), 11u);
  EXPECT_TRUE(lines[9].starts_with(" 9# common::(anonymous namespace)::TraceAtDepth(int) at ")) << lines[9];
  EXPECT_TRUE(lines[10].starts_with("10# common::(anonymous namespace)::TraceAtDepth(int) at ")) << lines[10];
}

// A runaway recursion, or a stack corrupted into a cycle, ends the trace at its most
// frames, and its last line says that more were left out.
TEST(StackTrace, EndsAtItsMostFramesAndSaysSo) {
  const auto lines = Lines(TraceAtDepth(static_cast<int>(kMaxStackFrames) + 50));
  ASSERT_EQ(lines.size(), kMaxStackFrames + 1);
  EXPECT_TRUE(lines[kMaxStackFrames - 1].starts_with(std::to_string(kMaxStackFrames - 1) +
                                                     "# common::(anonymous namespace)::TraceAtDepth(int) at "))
      << lines[kMaxStackFrames - 1];
  EXPECT_EQ(lines.back(), "...# more frames left out");
  EXPECT_EQ(Lines(TraceAtDepth(3)).back().find("more frames"), std::string::npos);
}

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The thread checker keeps records of each thread it saw, which would count here.
#ifdef __SANITIZE_THREAD__
constexpr bool kCountsOwnMemory = false;
#else
constexpr bool kCountsOwnMemory = true;
#endif

[[gnu::noinline]] std::string TraceOnThread() {
  std::string trace = CurrentStackTrace();
  asm volatile("");
  return trace;
}

// Every thread may trace, the programs' connection and worker threads among them:
// traces on many short-lived threads, several at a time, cost no memory that stays, and
// each names its own frames.
// A logged trace whose reading of the debug information runs out of memory gives itself
// up, as the crash output's does, instead of ending the process; the next trace is whole.
TEST(StackTrace, ALoggedTraceOutOfMemoryIsGivenUp) {
  InjectStackTraceFaultForTesting(StackTraceFault::kLibraryOutOfMemory);
  EXPECT_EQ(CurrentStackTrace(), "stack trace unavailable: out of memory reading the debug information\n");
  const std::string whole = CurrentStackTrace();
  EXPECT_TRUE(whole.starts_with(" 0# ")) << whole;
  EXPECT_NE(whole.find("ALoggedTraceOutOfMemoryIsGivenUp"), std::string::npos) << whole;
}

TEST(StackTrace, TracesOnManyThreadsAtOnceKeepNoMemory) {
  CurrentStackTrace();  // a program whose debug sections are compressed reads them here, once
  const long before = ResidentKiB();
  constexpr int kRounds = 8, kThreads = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> traces(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&traces, i] { traces[i] = TraceOnThread(); });
    for (auto& t : threads) t.join();
    for (const auto& trace : traces) {
      EXPECT_TRUE(trace.starts_with(" 0# common::(anonymous namespace)::TraceOnThread() at ")) << trace;
    }
  }
  if (kCountsOwnMemory) {
    EXPECT_LT(ResidentKiB() - before, 10 * 1024) << "KiB before: " << before;
  }
}

// Where a thrown exception came from, as the crash output reads it: the throw's own
// stack, for our throws and the C++ library's, also after a later throw caught in
// between and a rethrow; nothing for an exception this thread did not throw, nor for
// the exceptions that keep their stack in themselves.
[[noreturn, gnu::noinline]] void ThrowFromTheParser() { throw std::runtime_error("bad line"); }
[[gnu::noinline]] int LookUpAMissingKey() {
  static const std::map<int, int> table = {{1, 2}};
  return table.at(3);
}

std::exception_ptr Caught(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(StackTrace, AThrownExceptionKeepsTheStackOfItsThrow) {
  KeepThrownFrames();
  const auto trace = [](const std::exception_ptr& ex) {
    const RaisedAt* at = ThrownAt(ex);
    return at == nullptr ? std::string() : DescribeStackFrames(std::span(at->frames).first(at->captured.frames));
  };
  const std::string thrown = trace(Caught(ThrowFromTheParser));
  EXPECT_TRUE(thrown.starts_with(" 0# common::(anonymous namespace)::ThrowFromTheParser() at ")) << thrown;
  const std::string missing = trace(Caught([] { (void)LookUpAMissingKey(); }));
  EXPECT_NE(missing.find("# common::(anonymous namespace)::LookUpAMissingKey() at "), std::string::npos) << missing;
  // Rethrown after another exception was thrown and caught in its handler.
  const std::exception_ptr rethrown = Caught([] {
    try {
      ThrowFromTheParser();
    } catch (...) {
      (void)Caught([] { throw 7; });
      throw;
    }
  });
  EXPECT_TRUE(trace(rethrown).starts_with(" 0# common::(anonymous namespace)::ThrowFromTheParser() at ")) << trace(rethrown);

  std::exception_ptr elsewhere;
  std::thread([&] { elsewhere = Caught(ThrowFromTheParser); }).join();
  EXPECT_EQ(ThrownAt(elsewhere), nullptr) << "another thread's throw";
  EXPECT_EQ(ThrownAt(Caught([] { PanicWith("no motion host"); })), nullptr);
  const std::exception_ptr raised = Caught([] { Raise(Error("no printer")); });
  EXPECT_EQ(ThrownAt(raised), nullptr);
  try {
    std::rethrow_exception(raised);
  } catch (const RaisedError& e) {
    ASSERT_NE(e.raised_at(), nullptr);
    const std::string own = DescribeStackFrames(std::span(e.raised_at()->frames).first(e.raised_at()->captured.frames));
    EXPECT_TRUE(own.starts_with(" 0# common::Raise(common::Error) at ")) << own;
  }
  EXPECT_EQ(ThrownAt(nullptr), nullptr);
}

// A thread's first throw once memory has run out: keeping its stack registers nothing
// with the C library, which would end the process instead of the throw going on.
TEST(StackTrace, AThreadsFirstThrowOutOfMemoryIsThrownAndKept) {
  KeepThrownFrames();
  bool kept = false;
  std::thread([&] {
    t_refuse_registration = true;
    const std::exception_ptr thrown = Caught([] { throw std::bad_alloc(); });
    t_refuse_registration = false;
    kept = thrown != nullptr && ThrownAt(thrown) != nullptr;
  }).join();
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace common

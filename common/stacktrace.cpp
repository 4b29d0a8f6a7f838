#include "common/stacktrace.h"

// libbacktrace: its header comes with the compiler, its code with Boost's stacktrace
// library, which is built on it.
#include <backtrace.h>
#include <dlfcn.h>
#include <unwind.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include <boost/core/demangle.hpp>

namespace common {
namespace {

struct Frame {
  std::uintptr_t address;  // the return address, as written when nothing names it
  std::uintptr_t lookup;   // an address inside the call instruction, for its line
};

struct Capture {
  std::size_t skip;
  std::vector<Frame> frames;
};

_Unwind_Reason_Code OnUnwindFrame(_Unwind_Context* context, void* data) {
  auto& capture = *static_cast<Capture*>(data);
  int before_instruction = 0;
  const std::uintptr_t ip = _Unwind_GetIPInfo(context, &before_instruction);
  if (ip == 0) return _URC_END_OF_STACK;
  if (capture.skip > 0) {
    --capture.skip;
    return _URC_NO_REASON;
  }
  // A return address can belong to the next line (or the next function); one byte back
  // is still the call. A signal frame's address is the faulting instruction itself.
  try {
    capture.frames.push_back({ip, before_instruction != 0 ? ip : ip - 1});
  } catch (...) {
    return _URC_END_OF_STACK;  // out of memory: the frames so far, rather than no trace
  }
  return _URC_NO_REASON;
}

// What the program's debug information and symbol tables say of one address. Filled in
// libbacktrace's callbacks, which must not throw: an allocation failure leaves a field
// empty.
struct Location {
  std::string function;
  std::string file;
  int line = 0;
};

void OnBacktraceError(void*, const char*, int) {}

// For an inlined call libbacktrace reports the innermost function first and the
// function the code was compiled into last, with the line of the call in it: the last
// report is the frame as the reader of the trace knows it.
int OnPcInfo(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto& loc = *static_cast<Location*>(data);
  try {
    if (file != nullptr) loc.file = file;
    if (function != nullptr) loc.function = function;
  } catch (...) {
  }
  loc.line = line;
  return 0;
}

void OnSymInfo(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  auto& loc = *static_cast<Location*>(data);
  try {
    if (symbol != nullptr) loc.function = symbol;
  } catch (...) {
  }
}

// The symbolizer: one state for the whole process, made at the first trace. It reads
// the debug information of the program and its libraries once and keeps what it read
// for every later trace; libbacktrace can never free a state, so a state per thread or
// per trace would cost that memory again each time. The state is made for use by one
// thread at a time, and this lock serialises every lookup in it.
class Symbolizer {
 public:
  static Symbolizer& Get() {
    static auto* symbolizer = new Symbolizer();  // never destroyed: threads trace until exit
    return *symbolizer;
  }

  Location Resolve(std::uintptr_t pc) {
    Location loc;
    std::lock_guard lock(mu_);
    if (state_ == nullptr) state_ = ::backtrace_create_state(nullptr, 0, OnBacktraceError, nullptr);
    if (state_ == nullptr) return loc;
    ::backtrace_pcinfo(state_, pc, OnPcInfo, OnBacktraceError, &loc);
    // The symbol's name wins where there is one: the debug information names a member
    // function without its class and parameters.
    ::backtrace_syminfo(state_, pc, OnSymInfo, OnBacktraceError, &loc);
    return loc;
  }

 private:
  Symbolizer() = default;
  std::mutex mu_;
  backtrace_state* state_ = nullptr;
};

std::string HexAddress(std::uintptr_t address) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(2 + 2 * sizeof address, '0');
  text[1] = 'x';
  for (std::size_t i = text.size(); i > 2; --i, address >>= 4) text[i - 1] = kDigits[address & 0xF];
  return text;
}

// One line of the trace, without its number: "function at file:line", or the function
// (or the address) "in" the object file holding it when there is no line.
std::string DescribeFrame(const Frame& frame) {
  Location loc = Symbolizer::Get().Resolve(frame.lookup);
  std::string text = loc.function.empty() ? HexAddress(frame.address) : boost::core::demangle(loc.function.c_str());
  if (!loc.file.empty() && loc.line > 0) {
    text += " at " + loc.file + ":" + std::to_string(loc.line);
    return text;
  }
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(frame.lookup), &info) != 0 && info.dli_fname != nullptr) {
    text += " in ";
    text += info.dli_fname;
  }
  return text;
}

}  // namespace

[[gnu::noinline]] std::string CurrentStackTrace(int skip) {
  // The unwinder's first frame is this function's own.
  Capture capture{static_cast<std::size_t>(skip < 0 ? 0 : skip) + 1, {}};
  _Unwind_Backtrace(OnUnwindFrame, &capture);
  std::string out;
  out.reserve(128 * capture.frames.size());
  for (std::size_t i = 0; i < capture.frames.size(); ++i) {
    if (i < 10) out += ' ';
    out += std::to_string(i) + "# " + DescribeFrame(capture.frames[i]) + "\n";
  }
  return out;
}

}  // namespace common

/*
 * Keeps one process-wide threshold and output, and passes every finished message through Write,
 * which holds the lock while the text goes out. The level is atomic so that Enabled can turn a
 * message away without taking that lock.
 */
#include "motionhost/internal/logging/logging.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "common/stacktrace.h"
#include "motionhost/internal/errors/errors.h"

namespace zelto::logging {
namespace {

struct LoggerState {
  std::mutex mu;
  std::atomic<int> level{kInfo};
  std::shared_ptr<Writer> out;
};

LoggerState& State() {
  static LoggerState* state = new LoggerState();  // never destroyed: threads log until exit
  return *state;
}

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    // A write may take only part of the text, so the loop goes on with the rest. An interrupted
    // call is repeated; any other error drops what is left.
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string_view LevelName(int level) {
  switch (level) {
    case kDebug: return "DEBUG";
    case kInfo: return "INFO";
    case kWarning: return "WARNING";
    case kError: return "ERROR";
    case kCritical: return "CRITICAL";
    default: return "";
  }
}

void SetOutput(std::shared_ptr<Writer> writer) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.out = std::move(writer);
}

void SetLevel(int level) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.level.store(level);
}

int GetLevel() { return State().level.load(); }

bool Enabled(int level) { return level >= State().level.load(std::memory_order_relaxed); }

std::string SprintfArgs(std::string_view format, std::span<const common::FmtArg> args) {
  // Formats without the verb skip the rewriting step.
  if (format.find("%r") == std::string_view::npos) return common::SprintfArgs(format, args);
  return common::SprintfArgs(errors::ReplaceReprVerb(format), args);
}

void Write(int level, std::string_view message) {
  auto& s = State();
  std::string text(message);
  if (text.empty() || text.back() != '\n') text += '\n';
  std::lock_guard lock(s.mu);
  // Checked again under the lock: direct callers may not have asked Enabled, and the level may
  // have changed since.
  if (level < s.level.load()) return;
  if (s.out) {
    // The writer runs with the lock held, so it must not log through this module: the mutex is not
    // recursive.
    s.out->Write(text);
  } else {
    WriteStderr(text);
  }
}

void ExceptionMessage(const std::string& message) {
  std::string trace = common::CurrentStackTrace(1);
  // Cut first, then strip, so a cut that lands just after a line feed leaves none behind.
  if (trace.size() > kMaxTraceBytes) trace.resize(kMaxTraceBytes);
  while (!trace.empty() && trace.back() == '\n') trace.pop_back();
  Write(kError, message + "\n" + trace);
}

}  // namespace zelto::logging

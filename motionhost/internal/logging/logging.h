// The motion host's process-wide levelled logger.
//
// A log line is the formatted message alone: no time stamp, level name or source
// position. Messages below the threshold are neither formatted nor written. Writes are
// serialised by one lock, so whole messages never interleave; the output is standard
// error until a writer (the background log writer) is installed.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/format.h"

namespace zelto::logging {

enum Level : int {
  kDebug = 10,
  kInfo = 20,
  kWarning = 30,
  kError = 40,
  kCritical = 50,
};

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"; empty for other numbers.
std::string_view LevelName(int level);

// Where finished log lines go. Write receives one whole message (ending with a line
// feed) per call.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view text) = 0;
};

// Installs the output; null means standard error.
void SetOutput(std::shared_ptr<Writer> writer);
void SetLevel(int level);
int GetLevel();
bool Enabled(int level);

// The logger's formatting: "%r" prints as "%v", the rest as the shared formatter does.
std::string SprintfArgs(std::string_view format, std::span<const common::FmtArg> args);
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return ::zelto::logging::SprintfArgs(format, {});
  } else {
    const common::FmtArg list[] = {common::FmtArg(args)...};
    return ::zelto::logging::SprintfArgs(format, std::span<const common::FmtArg>(list));
  }
}

// Writes an already formatted message at `level` (a line feed is added unless it ends
// with one).
void Write(int level, std::string_view message);

template <typename... Args>
void Logf(int level, std::string_view format, const Args&... args) {
  if (!Enabled(level)) return;
  Write(level, ::zelto::logging::Sprintf(format, args...));
}

template <typename... Args>
void Debugf(std::string_view format, const Args&... args) { Logf(kDebug, format, args...); }
template <typename... Args>
void Infof(std::string_view format, const Args&... args) { Logf(kInfo, format, args...); }
template <typename... Args>
void Warningf(std::string_view format, const Args&... args) { Logf(kWarning, format, args...); }
template <typename... Args>
void Errorf(std::string_view format, const Args&... args) { Logf(kError, format, args...); }

// Logs at error level the message, a line feed and the stack trace of the calling
// context, the trace cut at 16384 bytes and stripped of trailing line feeds.
void ExceptionMessage(const std::string& message);
template <typename... Args>
void Exceptionf(std::string_view format, const Args&... args) {
  if (!Enabled(kError)) return;
  ExceptionMessage(::zelto::logging::Sprintf(format, args...));
}

// The upper bound of the trace that Exceptionf writes.
inline constexpr std::size_t kMaxTraceBytes = 16384;

}  // namespace zelto::logging

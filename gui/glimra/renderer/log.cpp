/*
 * Passes GUI log entries and drawing failures each to a replaceable sink, or to standard error
 * while none is set. One mutex guards both sinks.
 */
#include "gui/glimra/renderer/log.h"

#include <cstdio>
#include <mutex>

namespace varnod::gui::glimra {
namespace {

struct Sinks {
  std::mutex mu;
  LogSink log;
  LogSink draw;
};

Sinks& Get() {
  static Sinks s;
  return s;
}

void WriteStderr(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void GuiLog(std::string_view text) {
  LogSink sink;
  {
    // The lock covers only the copy: a sink that logs or replaces itself would otherwise block on
    // the mutex its own caller holds.
    std::lock_guard lock(Get().mu);
    sink = Get().log;
  }
  if (sink) {
    sink(text);
  } else {
    WriteStderr(text);
  }
}

LogSink SetGuiLogSink(LogSink sink) {
  std::lock_guard lock(Get().mu);
  std::swap(Get().log, sink);
  return sink;
}

void ReportDrawFailure(std::string_view line) {
  LogSink sink;
  {
    std::lock_guard lock(Get().mu);
    sink = Get().draw;
  }
  if (sink) {
    sink(line);
  } else {
    WriteStderr(line);
  }
}

LogSink SetDrawFailureSink(LogSink sink) {
  std::lock_guard lock(Get().mu);
  std::swap(Get().draw, sink);
  return sink;
}

}  // namespace varnod::gui::glimra

// The trace of the filament slip check: one line per measurement of a running print,
// written by the playback's slip check and collected by the logger's support archive.
//
// The file lives in the server's temporary folder (env.Storage.TempPath), which is
// RAM-backed, so it is bounded: when the next line would take it past kSlipTraceMaxBytes
// the file becomes the previous one (".1", replacing the one before) and a new file is
// begun. At most twice the bound is held, and the newest lines are always kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"

namespace varnod::modules::slip_trace {

inline constexpr char kSlipTraceFileName[] = "fss_trace.log";
// The check writes about 1.3 MB per printing hour; one file holds the last ~45 minutes.
inline constexpr std::uint64_t kSlipTraceMaxBytes = 1024 * 1024;

// The trace file in `temp_dir`, and the previous one that rotation keeps.
inline std::string SlipTracePath(std::string_view temp_dir) {
  return (std::filesystem::path(temp_dir) / kSlipTraceFileName).string();
}
inline std::string SlipTracePreviousPath(std::string_view temp_dir) { return SlipTracePath(temp_dir) + ".1"; }

// An append-only file of whole lines, bounded by rotation to one previous file; shared
// by the slip check's watch task and its hooks.
class TraceFile {
 public:
  explicit TraceFile(std::uint64_t max_bytes = kSlipTraceMaxBytes) : maxBytes_(max_bytes) {}
  ~TraceFile();
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  // Opens `path` for appending (created 0644), never through a link; the error when it
  // cannot. The previous file is closed. An existing file over the bound is rotated at
  // the next line.
  common::Status Open(const std::string& path);
  void Close();
  // Appends `line` and a newline; a failed write only costs the trace.
  void WriteLine(const std::string& line);

 private:
  // Moves the file to its ".1" name and begins a new one; inside mu_.
  void rotate();

  const std::uint64_t maxBytes_;
  std::mutex mu_;
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace varnod::modules::slip_trace

// One open reading of a text file, handed out a line at a time, and the guard that ties
// it to its token.
//
// A reading keeps the number of complete lines it returned and the byte position just
// after the last of them. A last fragment without a line feed is never returned, and it
// is not consumed either: a job that is still being written (an upload in progress, a
// drive that delivers slowly) is read again from the start of that line once more bytes
// arrived, so the fragment can never come back as the tail of a cut line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/error.h"
#include "server/core/pathutil/path_util.h"

namespace varnod::modules::fs_streamer {

// The end of the file was met before a line feed.
inline constexpr common::ErrorKind kEndOfFile{"fs_streamer end of file"};
inline constexpr common::ErrorKind kReadError{"fs_streamer read"};

// Bytes read from the file at a time.
inline constexpr std::size_t kReadBufferSize = 131072;

// Opens a path for reading, with whatever rules the owner applies to paths.
using Opener = std::function<common::Result<pathutil::UniqueFd>(const std::string& path)>;

class TextStream {
 public:
  // A reading of `path` from its start, over an open file.
  TextStream(pathutil::UniqueFd file, std::string path);

  // The next complete line without its line feed. kEndOfFile at the end of the file
  // (also when a fragment without line feed remains), kReadError when reading fails;
  // neither moves the reading.
  common::Result<std::string> ReadLine();

  std::string GetFilePath() const;
  std::uint32_t GetCurrentLine() const { return current_line_.load(std::memory_order_relaxed); }
  bool IsEof() const { return is_eof_.load(std::memory_order_relaxed); }
  // The byte position just after the last complete line returned.
  std::int64_t GoodOffset() const;

  // Continues on `file`, now known as `path`, just after the last complete line
  // returned, with the same line number. On failure the reading stays as it was.
  common::Status Reopen(pathutil::UniqueFd file, std::string path);
  // A new, independent reading of the same path at the same position and line number.
  common::Result<std::shared_ptr<TextStream>> Fork(const Opener& open) const;
  // Closes the file; a read that is in progress completes first.
  void Close();

 private:
  static common::Status Seek(int fd, std::int64_t offset, const std::string& path);

  mutable std::mutex m_;
  pathutil::UniqueFd file_;
  std::string path_;
  std::unique_ptr<char[]> buffer_;
  std::size_t pos_ = 0;  // next unread byte of buffer_
  std::size_t end_ = 0;  // end of the valid bytes of buffer_
  // Bytes of a line that the file has not ended yet; they are read before buffer_.
  std::string pending_;
  std::int64_t good_offset_ = 0;
  bool closed_ = false;
  std::atomic<std::uint32_t> current_line_{0};
  std::atomic<bool> is_eof_{false};
};

// Opens `path` with `open` and makes a reading of it from its start.
common::Result<std::shared_ptr<TextStream>> CreateNewReading(const std::string& path, const Opener& open);

// A reading that only the holder of its token may read, reattach or close.
class TextStreamGuard {
 public:
  TextStreamGuard(std::string token, std::shared_ptr<TextStream> reading)
      : token_(std::move(token)), r_(std::move(reading)) {}

  // The reading when `token` is this guard's token (compared in constant time).
  std::shared_ptr<TextStream> GetReading(const std::string& token) const;
  std::uint32_t GetCurrentLine() const { return r_->GetCurrentLine(); }
  std::string GetFilePath() const { return r_->GetFilePath(); }
  // A fork of the reading under a new token.
  common::Result<std::pair<std::string, std::shared_ptr<TextStreamGuard>>> Fork(const Opener& open) const;

 private:
  std::string token_;
  std::shared_ptr<TextStream> r_;
};

// A new reading of `path` under a new token.
common::Result<std::pair<std::string, std::shared_ptr<TextStreamGuard>>> CreateNewGuardedReading(
    const std::string& path, const Opener& open);

}  // namespace varnod::modules::fs_streamer

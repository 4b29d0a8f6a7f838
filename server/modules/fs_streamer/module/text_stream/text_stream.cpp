/*
 * Reads a file in large blocks and cuts it into lines, keeping apart how far the file was read and
 * how far lines were handed out. Only the second position, good_offset_, is used to resume or
 * fork, since the descriptor usually stands further ahead. One mutex covers the file, buffer and
 * offsets; the line count and end flag are atomics, so they can be asked while a read blocks. The
 * guard functions at the end pair a reading with a random token.
 */
#include "server/modules/fs_streamer/module/text_stream/text_stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/format.h"
#include "server/core/fileutil/misc.h"

namespace varnod::modules::fs_streamer {

namespace {

constexpr std::size_t kTokenBytes = 16;

// Takes errno as an argument, so the caller has to pick it up before another call can change it.
common::Error ReadFailure(const char* op, const std::string& path, int err) {
  return common::Errorf(kReadError, "%s %s: %s", op, path, std::strerror(err));
}

// An empty string from the random source becomes an error, so no guard is made with an empty
// token.
common::Result<std::string> NewToken() {
  std::string token = fileutil::RandToken(kTokenBytes);
  if (token.empty()) return common::Fail(kReadError, "the random source failed");
  return token;
}

}  // namespace

TextStream::TextStream(pathutil::UniqueFd file, std::string path)
    : file_(std::move(file)), path_(std::move(path)), buffer_(new char[kReadBufferSize]) {}

common::Status TextStream::Seek(int fd, std::int64_t offset, const std::string& path) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return common::Fail(ReadFailure("seek", path, errno));
  return common::Ok();
}

// Joins pending_ with buffered bytes up to the next line feed and refills the buffer as often as
// needed, so a line may span several blocks.
common::Result<std::string> TextStream::ReadLine() {
  std::lock_guard lock(m_);
  if (closed_) return common::Fail(common::Errorf(kReadError, "read %s: file already closed", path_));
  std::string line = std::move(pending_);
  pending_.clear();
  for (;;) {
    if (pos_ < end_) {
      const char* start = buffer_.get() + pos_;
      const std::size_t avail = end_ - pos_;
      if (const void* nl = std::memchr(start, '\n', avail)) {
        const std::size_t len = static_cast<const char*>(nl) - start;
        line.append(start, len);
        pos_ += len + 1;
        // Counts the whole line, its pending part included, plus the line feed: "G28" moves the
        // offset from 0 to 4.
        good_offset_ += static_cast<std::int64_t>(line.size()) + 1;
        current_line_.fetch_add(1, std::memory_order_relaxed);
        return line;
      }
      line.append(start, avail);
      pos_ = end_;
    }
    ssize_t n;
    do {
      n = ::read(file_.get(), buffer_.get(), kReadBufferSize);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // Saved first, since the calls below may overwrite errno.
      const int err = errno;
      // The fragment waits for the rest of its line; the reading stays where it was.
      pending_ = std::move(line);
      if (n == 0) {
        is_eof_.store(true, std::memory_order_relaxed);
        return common::Fail(kEndOfFile, "EOF");
      }
      return common::Fail(ReadFailure("read", path_, err));
    }
    pos_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
}

std::string TextStream::GetFilePath() const {
  std::lock_guard lock(m_);
  return path_;
}

std::int64_t TextStream::GoodOffset() const {
  std::lock_guard lock(m_);
  return good_offset_;
}

common::Status TextStream::Reopen(pathutil::UniqueFd file, std::string path) {
  std::lock_guard lock(m_);
  // The seek comes before any member changes, so a failure leaves the old file and position in
  // use.
  RETURN_IF_ERROR(Seek(file.get(), good_offset_, path));
  file_ = std::move(file);  // closes the old file
  path_ = std::move(path);
  // Buffered and pending bytes belong to the old file. The seek went back to the start of the
  // fragment, so keeping "3 cut" would put it twice into the next line.
  pos_ = end_ = 0;
  pending_.clear();
  closed_ = false;
  is_eof_.store(false, std::memory_order_relaxed);
  return common::Ok();
}

// Opens the path anew, because a duplicated descriptor would share its file position with the
// source. The opener runs under m_, so it must not call a locking method of this reading.
common::Result<std::shared_ptr<TextStream>> TextStream::Fork(const Opener& open) const {
  std::lock_guard lock(m_);
  pathutil::UniqueFd file = TRY(open(path_));
  RETURN_IF_ERROR(Seek(file.get(), good_offset_, path_));
  auto fork = std::make_shared<TextStream>(std::move(file), path_);
  fork->good_offset_ = good_offset_;
  fork->current_line_.store(GetCurrentLine(), std::memory_order_relaxed);
  fork->is_eof_.store(IsEof(), std::memory_order_relaxed);
  return fork;
}

// Lines still in the buffer are not handed out after this, as ReadLine checks closed_ first.
// Reopen makes the reading usable again.
void TextStream::Close() {
  std::lock_guard lock(m_);
  file_ = pathutil::UniqueFd();
  closed_ = true;
}

common::Result<std::shared_ptr<TextStream>> CreateNewReading(const std::string& path, const Opener& open) {
  pathutil::UniqueFd file = TRY(open(path));
  return std::make_shared<TextStream>(std::move(file), path);
}

std::shared_ptr<TextStream> TextStreamGuard::GetReading(const std::string& token) const {
  return fileutil::TokensEqual(token, token_) ? r_ : nullptr;
}

// The token is drawn before the file is opened, so a failing random source opens nothing.
common::Result<std::pair<std::string, std::shared_ptr<TextStreamGuard>>> TextStreamGuard::Fork(
    const Opener& open) const {
  std::string token = TRY(NewToken());
  auto fork = TRY(r_->Fork(open));
  return std::pair{token, std::make_shared<TextStreamGuard>(token, std::move(fork))};
}

common::Result<std::pair<std::string, std::shared_ptr<TextStreamGuard>>> CreateNewGuardedReading(
    const std::string& path, const Opener& open) {
  auto reading = TRY(CreateNewReading(path, open));
  std::string token = TRY(NewToken());
  return std::pair{token, std::make_shared<TextStreamGuard>(token, std::move(reading))};
}

}  // namespace varnod::modules::fs_streamer

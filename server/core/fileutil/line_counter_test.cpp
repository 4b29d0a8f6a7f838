/*
 * Runs both Count overloads, over a stream and over a descriptor, with buffers small enough that
 * separators fall across reads. FailingBuf gives the stream overload a source that breaks after
 * one delivery, to check that a partial count and an error come back together.
 */
#include "server/core/fileutil/line_counter.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <streambuf>

#include <gtest/gtest.h>

namespace varnod::fileutil {
namespace {

TEST(LineCounterTest, CountsSeparators) {
  struct Case {
    std::string data;
    std::size_t buffer;
    std::string separator;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"a\nb\nc", 0, "", 2},
      {"a\nb\n", 0, "", 2},
      {"", 0, "", 0},
      {"\n\n\n", 1, "", 3},
      {"a\r\nb\r\nc", 0, "\r\n", 2},
      // Separators that straddle a chunk boundary still count.
      {"a\r\nb\r\nc\r\n", 2, "\r\n", 3},
      {"xx--END--yy--END--", 3, "--END--", 2},
      // Non-overlapping: "aaaa" holds two "aa".
      {"aaaaa", 2, "aa", 2},
      {"aaaaa", 1, "aa", 2},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.data);
    LineCounter counter{c.buffer, c.separator};
    LineCount got = counter.Count(in);
    EXPECT_FALSE(got.error.has_value());
    EXPECT_EQ(got.count, c.want) << "buffer " << c.buffer << " data " << c.data;
  }
}

TEST(LineCounterTest, CountsAFileDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string data = "one\ntwo\nthree\nfour";
  // These 18 bytes fit in the pipe's buffer, so the write completes with no reader running. The
  // write end must then be closed, or Count would wait for more input instead of seeing the end.
  ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fds[1]);
  LineCount got = LineCounter{3, ""}.Count(fds[0]);
  ::close(fds[0]);
  EXPECT_EQ(got.count, 3);
  EXPECT_FALSE(got.error.has_value());

  // No open descriptor has the number -1, so the first read fails before anything is counted.
  got = LineCounter{}.Count(-1);
  EXPECT_EQ(got.count, 0);
  EXPECT_TRUE(got.error.has_value());
}

// A stream that delivers its bytes and then fails.
class FailingBuf : public std::streambuf {
 public:
  explicit FailingBuf(std::string data) : data_(std::move(data)) {}

 protected:
  int_type underflow() override {
    // istream::read catches this and sets badbit, since the stream's exception mask is empty;
    // Count then sees in.bad().
    if (served_) throw std::runtime_error("device gone");
    served_ = true;
    setg(data_.data(), data_.data(), data_.data() + data_.size());
    return traits_type::to_int_type(data_[0]);
  }

 private:
  std::string data_;
  bool served_ = false;
};

TEST(LineCounterTest, ReadErrorKeepsTheCountSoFar) {
  FailingBuf buf("a\nb\nc");
  std::istream in(&buf);
  // The first 4 bytes, "a\nb\n", give 2. The failure comes when the second read wants more after
  // "c".
  LineCount got = LineCounter{4, ""}.Count(in);
  EXPECT_EQ(got.count, 2);
  EXPECT_TRUE(got.error.has_value());
}

}  // namespace
}  // namespace varnod::fileutil

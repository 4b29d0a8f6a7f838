/*
 * Tests a reading and its guard on real files, without the module, its path rules or its clients.
 * Most tests write a small file, open it through PlainOpen, drain it and compare the lines, the
 * count and the byte offset. Several change the file between reads, by appending, removing or
 * replacing it, since resuming at the right byte is what the class has to get right.
 */
#include "server/modules/fs_streamer/module/text_stream/text_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace varnod::modules::fs_streamer {
namespace {

namespace fs = std::filesystem;

// The simplest opener: it applies no path rules and fails only when the system cannot open the
// file.
common::Result<pathutil::UniqueFd> PlainOpen(const std::string& path) {
  pathutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return common::Fail(common::Error(std::string("cannot open ") + path));
  return fd;
}

class TextStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/text-stream-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content, bool append = false) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << content;
    return path;
  }
  // Returns null after recording a failure, so a test that goes on would dereference null.
  std::shared_ptr<TextStream> Open(const std::string& path) {
    auto r = CreateNewReading(path, PlainOpen);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : nullptr;
  }
  // Every line up to the end of the file.
  static std::vector<std::string> Drain(TextStream& s) {
    std::vector<std::string> out;
    // Stops at any error, not just the end of the file; tests that care check IsEof or the error
    // kind as well.
    for (auto line = s.ReadLine(); line; line = s.ReadLine()) out.push_back(*line);
    return out;
  }

  std::string dir_;
};

TEST_F(TextStreamTest, ReturnsCompleteLinesOnlyAndCountsThem) {
  struct Case {
    std::string content;
    std::vector<std::string> lines;
  } cases[] = {
      {"G28\nG1 X10\n", {"G28", "G1 X10"}},
      {"G28\n\nM84", {"G28", ""}},                      // an empty line counts; a last fragment never comes back
      {"G1 X1\r\n\tM104 \n", {"G1 X1\r", "\tM104 "}},  // nothing is trimmed
      {"", {}},
      {"no line feed at all", {}},
  };
  for (const auto& c : cases) {
    auto s = Open(Write("job.gcode", c.content));
    EXPECT_EQ(Drain(*s), c.lines) << c.content;
    EXPECT_EQ(s->GetCurrentLine(), c.lines.size());
    EXPECT_TRUE(s->IsEof());
    // The end stays the end.
    auto again = s->ReadLine();
    ASSERT_FALSE(again);
    // The kind matters: a read error would also stop Drain, but it is not the end of the file.
    EXPECT_TRUE(again.error().Is(kEndOfFile));
    EXPECT_EQ(s->GetCurrentLine(), c.lines.size());
  }
}

TEST_F(TextStreamTest, LinesLongerThanTheBufferComeBackWhole) {
  // Two full buffers and 17 bytes more, 262161 in all, so at least three reads are needed to
  // complete the line.
  const std::string longLine(kReadBufferSize * 2 + 17, 'x');
  auto s = Open(Write("long.gcode", "a\n" + longLine + "\nb\n"));
  EXPECT_EQ(Drain(*s), (std::vector<std::string>{"a", longLine, "b"}));
  // The 5 is "a" and its line feed, the line feed of the long line, and "b" with its own.
  EXPECT_EQ(s->GoodOffset(), static_cast<std::int64_t>(longLine.size() + 5));
}

TEST_F(TextStreamTest, AFragmentAtTheEndOfAGrowingFileComesBackWholeOnceItsLineEnds) {
  // The job is still being written: its last line is cut in the middle.
  const std::string path = Write("upload.gcode", "G28\nG1 X1");
  auto s = Open(path);
  ASSERT_EQ(*s->ReadLine(), "G28");
  ASSERT_FALSE(s->ReadLine());
  // "G28" and its line feed make 4 bytes; the five bytes of "G1 X1" were read but are not counted.
  EXPECT_EQ(s->GoodOffset(), 4) << "the fragment must not be consumed";

  Write("upload.gcode", "0 Y20\nM84\n", /*append=*/true);
  // The waiting "G1 X1" and the appended "0 Y20" form one line, without a seek.
  EXPECT_EQ(Drain(*s), (std::vector<std::string>{"G1 X10 Y20", "M84"}));
  EXPECT_EQ(s->GetCurrentLine(), 3u);

  // A fork made while the fragment waited starts with the whole line too.
  const std::string other = Write("other.gcode", "A\nB");
  auto t = Open(other);
  ASSERT_EQ(*t->ReadLine(), "A");
  ASSERT_FALSE(t->ReadLine());
  Write("other.gcode", "C\n", true);
  // The source holds "B" as pending, but the fork does not take that over. It starts at byte 2 and
  // reads "BC" from the file; its count goes from 1 to 2.
  auto fork = t->Fork(PlainOpen);
  ASSERT_TRUE(fork);
  EXPECT_EQ(Drain(**fork), (std::vector<std::string>{"BC"}));
  EXPECT_EQ((*fork)->GetCurrentLine(), 2u);
}

TEST_F(TextStreamTest, ForkStartsAfterTheSourcesLastLineAndGoesOnIndependently) {
  auto s = Open(Write("job.gcode", "1\n2\n3\n4\n"));
  ASSERT_EQ(*s->ReadLine(), "1");
  ASSERT_EQ(*s->ReadLine(), "2");
  auto fork = s->Fork(PlainOpen);
  ASSERT_TRUE(fork);
  EXPECT_EQ((*fork)->GetCurrentLine(), 2u);
  EXPECT_EQ(Drain(**fork), (std::vector<std::string>{"3", "4"}));
  // The source did not move.
  EXPECT_EQ(s->GetCurrentLine(), 2u);
  // The fork has read to the end by now, so getting "3" here shows that the two do not share a
  // file position.
  EXPECT_EQ(*s->ReadLine(), "3");

  // A fork of a reading at the end of its file is at the end too.
  Drain(*s);
  // The end flag is copied, so IsEof is true before the fork has read anything.
  auto atEnd = s->Fork(PlainOpen);
  ASSERT_TRUE(atEnd);
  EXPECT_TRUE((*atEnd)->IsEof());
  EXPECT_FALSE((*atEnd)->ReadLine());
  EXPECT_EQ((*atEnd)->GetCurrentLine(), 4u);

  // A fork whose file went away is refused.
  fs::remove(dir_ + "/job.gcode");
  // The source still has its file open, but a fork needs the path.
  EXPECT_FALSE(s->Fork(PlainOpen));
}

TEST_F(TextStreamTest, ReopenResumesAfterTheLastCompleteLineOfTheNewFile) {
  const std::string content = "1\n2\n3 cut";
  auto s = Open(Write("job.gcode", content));
  ASSERT_EQ(*s->ReadLine(), "1");
  ASSERT_EQ(*s->ReadLine(), "2");
  ASSERT_FALSE(s->ReadLine());  // the drive went away in the middle of line 3

  // Found again, whole, under another name.
  const std::string copy = Write("found.gcode", "1\n2\n3 cut short\n4\n");
  auto file = PlainOpen(copy);
  ASSERT_TRUE(s->Reopen(std::move(*file), copy));
  EXPECT_FALSE(s->IsEof());
  EXPECT_EQ(s->GetFilePath(), copy);
  EXPECT_EQ(Drain(*s), (std::vector<std::string>{"3 cut short", "4"}));
  EXPECT_EQ(s->GetCurrentLine(), 4u);
}

// A line was still there to read, so the failure comes from the close and not from the end of the
// file.
TEST_F(TextStreamTest, ReadingAClosedStreamFails) {
  auto s = Open(Write("job.gcode", "1\n"));
  s->Close();
  auto line = s->ReadLine();
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().Is(kReadError));
  EXPECT_NE(line.error().Message().find("file already closed"), std::string::npos);
}

TEST_F(TextStreamTest, GuardHandsTheReadingOnlyToItsToken) {
  auto guarded = CreateNewGuardedReading(Write("job.gcode", "1\n"), PlainOpen);
  ASSERT_TRUE(guarded);
  auto& [token, guard] = *guarded;
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(guard->GetReading(token), nullptr);
  EXPECT_EQ(guard->GetReading(""), nullptr);
  // Changes only the last character, to one that surely differs, so a token of the right length
  // with 31 right characters is still refused.
  EXPECT_EQ(guard->GetReading(token.substr(0, 31) + (token.back() == '0' ? "1" : "0")), nullptr);
  auto fork = guard->Fork(PlainOpen);
  ASSERT_TRUE(fork);
  EXPECT_NE(fork->first, token);
  // Neither token opens the other's reading: the fork refuses the token of its source and takes
  // its own.
  EXPECT_EQ(fork->second->GetReading(token), nullptr);
  EXPECT_NE(fork->second->GetReading(fork->first), nullptr);
}

}  // namespace
}  // namespace varnod::modules::fs_streamer

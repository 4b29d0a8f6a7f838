#include "server/modules/helpers/slip_trace/slip_trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace varnod::modules::slip_trace {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "slip-trace-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TraceFileTest, APlantedLinkIsNotFollowedAndTheFileIsAppended) {
  TempDir dir;
  const fs::path victim = fs::path(dir.path) / "victim";
  { std::ofstream(victim) << "keep\n"; }
  const fs::path trace = SlipTracePath(dir.path);
  fs::create_symlink(victim, trace);
  TraceFile file;
  EXPECT_FALSE(file.Open(trace.string()));
  file.WriteLine("never");
  EXPECT_EQ(ReadFile(victim), "keep\n");

  fs::remove(trace);
  ASSERT_TRUE(file.Open(trace.string()));
  file.WriteLine("one");
  ASSERT_TRUE(file.Open(trace.string()));  // a new start appends
  file.WriteLine("two");
  file.Close();
  EXPECT_EQ(ReadFile(trace), "one\ntwo\n");
  EXPECT_EQ(fs::status(trace).permissions() & fs::perms::others_write, fs::perms::none);
}

// A long print: the trace never holds more than the current file at the bound and one
// previous file, and the newest lines are always in the current one.
TEST(TraceFileTest, ALongPrintKeepsTheNewestLinesWithinTheBound) {
  TempDir dir;
  const std::string path = SlipTracePath(dir.path);
  const std::string previous = SlipTracePreviousPath(dir.path);
  constexpr std::uint64_t kBound = 100;
  TraceFile file(kBound);
  ASSERT_TRUE(file.Open(path));
  for (int i = 0; i < 1000; ++i) {
    file.WriteLine("line " + std::to_string(i));  // 7 to 9 bytes with the newline
    ASSERT_LE(fs::file_size(path), kBound) << i;
    if (fs::exists(previous)) {
      ASSERT_LE(fs::file_size(previous), kBound) << i;
    }
  }
  const std::string current = ReadFile(path);
  EXPECT_TRUE(current.ends_with("line 999\n")) << current;
  // The previous file ends where the current one begins: nothing in between is lost.
  const std::string before = ReadFile(previous);
  const std::string first_current = current.substr(0, current.find('\n'));
  const int first = std::stoi(first_current.substr(5));
  EXPECT_TRUE(before.ends_with("line " + std::to_string(first - 1) + "\n")) << before << "|" << current;
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path)) ++files;
  EXPECT_EQ(files, 2u);

  // A file left over the bound by an earlier run is rotated at the first new line, and
  // a previous file that is a planted link is replaced, not written through.
  file.Close();
  { std::ofstream(path, std::ios::app) << std::string(2 * kBound, 'x') << "\n"; }
  const fs::path victim = fs::path(dir.path) / "victim";
  { std::ofstream(victim) << "keep\n"; }
  fs::remove(previous);
  fs::create_symlink(victim, previous);
  ASSERT_TRUE(file.Open(path));
  file.WriteLine("new start");
  file.Close();
  EXPECT_EQ(ReadFile(path), "new start\n");
  EXPECT_FALSE(fs::is_symlink(previous));
  EXPECT_EQ(ReadFile(victim), "keep\n");
}

TEST(TraceFileTest, TheWriterAndTheArchiveNameTheSameFile) {
  EXPECT_EQ(SlipTracePath("/tmp/dravserver/"), "/tmp/dravserver/fss_trace.log");
  EXPECT_EQ(SlipTracePath("/tmp/dravserver"), "/tmp/dravserver/fss_trace.log");
  EXPECT_EQ(SlipTracePreviousPath("/tmp/dravserver/"), "/tmp/dravserver/fss_trace.log.1");
}

}  // namespace
}  // namespace varnod::modules::slip_trace

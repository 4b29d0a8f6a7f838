/*
 * Runs a started streamer against small job files in a fresh temporary directory and checks lines,
 * counts, error codes and messages. Reading, forking, reattaching and closing go through the
 * in-process client, which works on the module that the fixture started; the last test also asks
 * the two routes over loopback. The Failure overloads turn a failed call into a pair of code and
 * message, so that one comparison covers both.
 */
#include "server/modules/fs_streamer/module/fs_streamer.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "common/format.h"
#include "server/core/requests/request_error.h"
#include "server/modules/fs_streamer/api_client/fs_streamer_client.h"

namespace varnod::modules::fs_streamer {
namespace {

namespace fs = std::filesystem;

// The code and message of a failed call.
std::pair<int, std::string> Failure(const common::Error& err) {
  auto e = requests::CastToRequestError(err);
  return {e.InitialCode, e.Message};
}
// A call that succeeds against expectation gives code 0, so the comparison fails with a readable
// value instead of asking a good result for its error.
template <typename T>
std::pair<int, std::string> Failure(const common::Result<T>& r) {
  if (r) return {0, "succeeded"};
  return Failure(r.error());
}

// Gives each test its own directory and its own started module; the directory and all job files in
// it go away afterwards.
class FsStreamerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fs-streamer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    env::Environment env = env::TestingEnv();
    // Only the temporary directory is in reach, besides "/tmp/" itself.
    for (std::string* root : {&env.Storage.MediaPath, &env.Storage.CompatStoragePath,
                              &env.Storage.PersistantPath, &env.Storage.TempPath, &env.Storage.ReadOnly}) {
      *root = dir_ + "/";
    }
    module_ = std::make_shared<FsStreamer>();
    // Start comes before any use of local_, because it sets the process's line streamer. Port 0
    // takes a free port, so runs side by side do not collide.
    module_->Start(0, env);
    ASSERT_GT(module_->Port(), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Records a failure but does not stop the test: the caller then goes on with empty credentials.
  ReaderCredentials Open(const std::string& path) {
    auto c = local_.OpenFile(path);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : ReaderCredentials{};
  }

  std::string dir_;
  std::shared_ptr<FsStreamer> module_;
  LocalFsStreamerApiClient local_;
};

// Follows the line count through a whole job, including NUL bytes, a carriage return, an empty
// line and a last fragment.
TEST_F(FsStreamerTest, StreamsAJobLineByLineUntil410) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL bytes, where a plain literal would end at the first one.
  // The expected lines come back without them: the line of three NULs becomes an empty line and
  // still counts, while the carriage return stays.
  const auto creds = Open(Write("job.gcode", "\0\0G1 X10\r\n\0\0\0\nM84\n\nlast"s));
  EXPECT_EQ(creds.ID.size(), 32u);
  EXPECT_EQ(creds.Token.size(), 32u);
  EXPECT_EQ(*local_.GetCurrentLine(creds.ID), 0u);

  const std::vector<std::string> want = {"G1 X10\r", "", "M84", ""};
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto line = local_.PopNextLine(creds);
    ASSERT_TRUE(line) << line.error().Message();
    EXPECT_EQ(*line, want[i]);
    EXPECT_EQ(*local_.GetCurrentLine(creds.ID), i + 1);
  }
  // Asked twice, because the end must repeat. The fragment "last" has no line feed, so it is
  // neither returned nor counted and the count stays at 4.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Failure(local_.PopNextLine(creds)), std::pair(410, std::string("EOF")));
  EXPECT_EQ(*local_.GetCurrentLine(creds.ID), 4u);
}

// Checks which refusal each wrong token, id or path gets, and that a refused call leaves the
// reading where it was.
TEST_F(FsStreamerTest, TokensIdsAndPathRules) {
  const std::string job = Write("job.gcode", "1\n2\n");
  const auto creds = Open(job);

  // A wrong token neither reads nor moves the reading; the id alone tells the line.
  EXPECT_EQ(Failure(local_.PopNextLine({(creds.Token[0] == '0' ? "1" : "0") + creds.Token.substr(1), creds.ID})), std::pair(403, std::string(kWrongCredentials)));
  EXPECT_EQ(Failure(local_.PopNextLine({creds.Token, "nope"})), std::pair(404, std::string(kUnableToFindReading)));
  EXPECT_EQ(*local_.PopNextLine(creds), "1");

  // The code is 403 in all three cases; the message tells a path outside the roots, or a relative
  // one, from a file that is not there.
  struct Refusal {
    std::string path;
    std::pair<int, std::string> want;
  } refusals[] = {
      {"/etc/hostname", {403, kPathNotValid}},
      {"relative/job.gcode", {403, kPathNotValid}},
      {dir_ + "/missing.gcode", {403, kUnableToCreateReading}},
  };
  // A link inside the roots that leads out of them is judged by where it leads, when
  // the file is opened.
  fs::create_symlink("/etc/hostname", dir_ + "/escape.gcode");
  for (const auto& r : refusals) EXPECT_EQ(Failure(local_.OpenFile(r.path)), r.want) << r.path;
  // The link itself lies inside the roots and its target exists, so this refusal can only come
  // from judging the target.
  EXPECT_EQ(Failure(local_.OpenFile(dir_ + "/escape.gcode")), std::pair(403, std::string(kPathNotValid)));

  // Reattach: refused paths, missing files; the reading goes on with its old file.
  EXPECT_EQ(Failure(local_.ReattachFile(creds, "/etc/hostname")), std::pair(403, std::string(kPathNotValid)));
  EXPECT_EQ(Failure(local_.ReattachFile(creds, dir_ + "/escape.gcode")), std::pair(403, std::string(kPathNotValid)));
  // A missing file gives 500 here, while opening one gives 403.
  EXPECT_EQ(Failure(local_.ReattachFile(creds, dir_ + "/missing.gcode")).first, 500);
  // The path is a good one, so the 403 comes from the empty token.
  EXPECT_EQ(Failure(local_.ReattachFile({"", creds.ID}, job)), std::pair(403, std::string(kWrongCredentials)));
  // A NUL byte would cut the path short at the system, onto the job itself.
  const std::string cut = job + std::string("\0.txt", 5);
  // The length 5 given for cut keeps the NUL and the four characters after it. The message quotes
  // the path with %q, so the NUL shows up in escaped form.
  const auto nul = std::pair(400, "Path contains a NUL byte: " + common::Sprintf("%q", cut));
  EXPECT_EQ(Failure(local_.OpenFile(cut)), nul);
  EXPECT_EQ(Failure(local_.ReattachFile(creds, cut)), nul);
  EXPECT_EQ(*local_.PopNextLine(creds), "2");

  // Closing needs the token, and happens once.
  EXPECT_EQ(Failure(local_.CloseFile({"", creds.ID})), std::pair(403, std::string(kWrongCredentials)));
  ASSERT_TRUE(local_.CloseFile(creds));
  // The right token gets 404 and not 403: after the close the id is unknown, so there is nothing
  // left to compare the token with.
  EXPECT_EQ(Failure(local_.CloseFile(creds)), std::pair(404, std::string(kUnableToFindReading)));
  EXPECT_EQ(Failure(local_.PopNextLine(creds)), std::pair(404, std::string(kUnableToFindReading)));
  EXPECT_EQ(Failure(local_.GetCurrentLine(creds.ID)), std::pair(404, std::string(kUnableToFindReading)));
}

// Plays a print with a look-ahead reader, then moves the job to another directory in the middle of
// it.
TEST_F(FsStreamerTest, ForkNeedsOnlyTheIdAndReattachResumesWhereTheJobStopped) {
  const std::string job = Write("job.gcode", "1\n2\n3\n4\n");
  const auto playback = Open(job);
  ASSERT_EQ(*local_.PopNextLine(playback), "1");
  ASSERT_EQ(*local_.PopNextLine(playback), "2");

  auto lookAhead = local_.ForkReading(playback.ID);
  ASSERT_TRUE(lookAhead);
  EXPECT_NE(lookAhead->ID, playback.ID);
  EXPECT_EQ(*local_.GetCurrentLine(lookAhead->ID), 2u);
  EXPECT_EQ(*local_.PopNextLine(*lookAhead), "3");
  // The fork has a token of its own; that of its source does not open it.
  EXPECT_EQ(Failure(local_.PopNextLine({playback.Token, lookAhead->ID})), std::pair(403, std::string(kWrongCredentials)));
  ASSERT_TRUE(local_.CloseFile(*lookAhead));
  EXPECT_EQ(Failure(local_.ForkReading("nope")), std::pair(404, std::string(kUnableToFindReading)));

  // The drive went away and came back under another mount point.
  fs::create_directories(dir_ + "/usb2");
  fs::copy_file(job, dir_ + "/usb2/job.gcode");
  fs::remove(job);
  // A fork opens the path again, so it fails once the file is gone, even though the source still
  // holds its open file.
  EXPECT_EQ(Failure(local_.ForkReading(playback.ID)), std::pair(403, std::string(kUnableToCreateReading)));
  // Two lines of two bytes each were returned, so the reading goes on at byte 4 of the copy. The
  // next line is "3" and the count becomes 3, not 1.
  ASSERT_TRUE(local_.ReattachFile(playback, dir_ + "/usb2/job.gcode"));
  EXPECT_EQ(*local_.PopNextLine(playback), "3");
  EXPECT_EQ(*local_.GetCurrentLine(playback.ID), 3u);
}

// Compares the status and the whole reply text, so a change in field names, field order or the
// null callstack shows up here.
TEST_F(FsStreamerTest, RoutesTellTheLineAndFileOfAReading) {
  const std::string job = Write("job.gcode", "1\n2\n");
  const auto creds = Open(job);
  // One line is read first, so that the expected count 1 differs from that of a fresh reading,
  // which is 0.
  ASSERT_TRUE(local_.PopNextLine(creds));

  FsStreamerApiClient client{module_->Port()};
  EXPECT_EQ(*client.GetCurrentLine(creds.ID), 1u);
  EXPECT_EQ(*client.GetFilePath(creds.ID), job);

  httplib::Client http("127.0.0.1", module_->Port());
  // The two routes word their 404 differently: /file_path adds the id it looked for, which leaves
  // a trailing space when that id is empty.
  struct Case {
    std::string path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"/current_line", R"({"id":")" + creds.ID + R"("})", 200, R"({"current_line":1})"},
      {"/file_path", R"({"id":")" + creds.ID + R"("})", 200, R"({"file_path":")" + job + R"("})"},
      {"/current_line", R"({"id":"abc"})", 404, R"({"initial_code":404,"message":"Unable to find reading.","callstack":null})"},
      {"/file_path", R"({"id":"abc"})", 404,
       R"({"initial_code":404,"message":"Unable to find reading with id abc","callstack":null})"},
      // A body that does not decode looks up the empty id.
      {"/current_line", "not json", 404, R"({"initial_code":404,"message":"Unable to find reading.","callstack":null})"},
      {"/file_path", R"({"id":7})", 404,
       R"({"initial_code":404,"message":"Unable to find reading with id ","callstack":null})"},
  };
  for (const auto& c : cases) {
    auto r = http.Post(c.path, c.body, "application/json");
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r->body, c.reply) << c.path << " " << c.body;
  }
  // The client must hand on the 404 of the reply as the code of its own error.
  auto missing = client.GetCurrentLine("abc");
  ASSERT_FALSE(missing);
  EXPECT_EQ(Failure(missing.error()).first, 404);
}

}  // namespace
}  // namespace varnod::modules::fs_streamer

/*
 * Drives the fs-rw module over real HTTP on loopback and then looks at the disk directly, so an
 * answer and its effect are checked apart. The fixture gives a test its own temporary folder,
 * which serves as the storage roots, with the read-only base nested inside it. Calls go either
 * through the typed client, when the result is what matters, or through raw requests, when the
 * exact status and error body or a malformed body does. Two hooks passed to the constructor stand
 * in for the system's `sync` and trace the folder syncs. Files set up or read back by the tests
 * bypass the module.
 */
#include "server/modules/fs_rw/module/fs_rw.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/fileutil.h"
#include "common/format.h"

#include "server/core/requests/request_error.h"
#include "server/modules/fs_rw/api_client/fs_rw_client.h"

namespace varnod::modules::fs_rw {
namespace {

namespace fs = std::filesystem;
using common::Json;

// Builds the expected body with RequestError itself, so a case can compare the whole reply while
// spelling out just the status and the message.
std::string Envelope(int code, const std::string& message) {
  return requests::RequestError{code, message, {}, nullptr}.JsonText();
}

// The folders the module synced, in order, by inode: what a power cut would keep.
std::mutex synced_mu;
// Guarded by synced_mu: the test's thread blocks in its HTTP call while the module syncs on
// another one. It is global because TraceDirSync is a free function without access to the fixture.
std::vector<ino_t> synced_dirs;
// Notes the folder, then does the real sync and returns its status, so tracing does not change how
// the module behaves. The note is taken first: a sync that failed would still appear in the trace.
common::Status TraceDirSync(int dirfd) {
  struct stat st {};
  ::fstat(dirfd, &st);
  {
    // The lock covers the push alone and is released before the sync, which may be slow.
    std::lock_guard lock(synced_mu);
    synced_dirs.push_back(st.st_ino);
  }
  return common::SyncDirectoryAt(dirfd);
}
// Returns the trace and empties it under one lock, so a later call sees just the syncs made since
// this one.
std::vector<ino_t> TakeSyncedDirs() {
  std::lock_guard lock(synced_mu);
  return std::exchange(synced_dirs, {});
}
// Follows links, and gives 0 for a path that cannot be read, so call it after the folder has been
// made.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// GoogleTest builds a new fixture for every test, so tests share no folder, module, port or
// counters. The exception is the global sync trace, which a test must empty before relying on it.
class FsRwTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fs-rw-XXXXXX";
    // mkdtemp writes the final name over the X's in `tmpl`, which is why it is a writable array
    // and is read only after the call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_ = dir_ + "/base";
    fs::create_directories(base_);
    env::Environment env = env::TestingEnv();
    // The four storage paths all name the same folder, so whatever lies under dir_ is allowed and
    // "/etc" serves as the outside.
    for (std::string* root : {&env.Storage.MediaPath, &env.Storage.CompatStoragePath, &env.Storage.PersistantPath,
                              &env.Storage.TempPath}) {
      *root = dir_ + "/";
    }
    // Nested in the roots on purpose: a path here passes the check of allowed places, so a refusal
    // comes from the read-only rule and its own message.
    env.Storage.ReadOnly = base_ + "/";
    // Taken from the same environment that Start receives; the tests that force a change must show
    // this value.
    token_ = env.Communication.PrivateCommsToken;
    // Counts the syncs instead of running the system's program, and reports failure once a test
    // sets sync_fails_.
    module_ = std::make_shared<FsReadWrite>(
        [this] {
          ++syncs_;
          return !sync_fails_;
        },
        TraceDirSync);
    // Port 0 asks for a free port, so test runs side by side do not collide. The number is known
    // only after Start, hence the client is pointed at it last.
    module_->Start(0, env);
    ASSERT_GT(module_->Port(), 0);
    client_.Port = module_->Port();
  }
  // Runs before the members are destroyed, so the module is still up while its folder goes.
  void TearDown() override { fs::remove_all(dir_); }

  // Puts a file on disk without the module, making its parent folders, and returns the full path.
  // The unnamed stream closes at the end of its statement, so the content is on disk for any call
  // that follows.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // A file that cannot be opened reads as an empty string. Comparing with non-empty content
  // therefore also proves that the file exists; for an empty file use stat.
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Sends any method but "POST" as a PUT.
  httplib::Result Call(const std::string& method, const std::string& route, const Json& body,
                       const httplib::Headers& headers = {}) {
    httplib::Client http("127.0.0.1", module_->Port());
    // A string body goes out as it stands. Dumped, "not json" would gain quotes and become valid
    // JSON, and the parse error would not be tested.
    const std::string text = body.is_string() ? body.get<std::string>() : body.dump();
    if (method == "POST") return http.Post(route, headers, text, "application/json");
    return http.Put(route, headers, text, "application/json");
  }
  // The status and body of a call.
  std::pair<int, std::string> Answer(const std::string& method, const std::string& route, const Json& body,
                                     const httplib::Headers& headers = {}) {
    auto r = Call(method, route, body, headers);
    // With no reply the status is 0, so a comparison fails with a readable message instead of
    // reading an empty result.
    if (!r) return {0, "no reply"};
    return {r->status, r->body};
  }
  // Builds the body through the SaveFile model, because the `file` field travels as base64 and not
  // as plain text.
  static Json Save(const std::string& path, const std::string& bytes) { return Json(SaveFile{path, bytes}); }

  std::string dir_, base_, token_;
  // Atomic, as the module's sync callback touches these two from a serving thread while the test
  // reads or sets them.
  std::atomic<int> syncs_{0};
  std::atomic<bool> sync_fails_{false};
  // Declared after the two atomics, so it is destroyed before them: its sync callback reaches both
  // through `this`.
  std::shared_ptr<FsReadWrite> module_;
  FsReaderApiClient client_;
};

TEST_F(FsRwTest, StatusAndListing) {
  auto status = client_.Status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Status, 1);
  EXPECT_EQ(status->Message, "fs-rw");

  fs::create_directories(dir_ + "/empty");
  Write("d/b.gcode", "G28\n");
  fs::create_directories(dir_ + "/d/a-dir");
  fs::create_directory_symlink(dir_ + "/d/a-dir", dir_ + "/d/c-link");
  Write("base/profile.json", "{}");

  EXPECT_EQ(Answer("POST", "/list", {{"path", dir_ + "/empty"}}), std::pair(200, std::string(R"({"content":[]})")));
  // A folder that does not exist lists as empty with 200, just like the empty one above; callers
  // cannot tell the two apart by the answer.
  EXPECT_EQ(Answer("POST", "/list", {{"path", dir_ + "/missing"}}), std::pair(200, std::string(R"({"content":[]})")));

  auto entries = client_.ListDir(dir_ + "/d/");
  ASSERT_TRUE(entries);
  // The checks below go by index and rely on entries sorted by name: "a-dir", "b.gcode", "c-link".
  ASSERT_EQ(entries->size(), 3u);
  const auto& e = *entries;
  EXPECT_EQ(e[0].Name, "a-dir");
  EXPECT_TRUE(e[0].IsDir && !e[0].IsFile && !e[0].IsSymlink);
  EXPECT_EQ(e[1].Name, "b.gcode");
  EXPECT_EQ(e[1].Path, dir_ + "/d/b.gcode");
  EXPECT_TRUE(e[1].IsFile && !e[1].IsDir);
  EXPECT_GT(e[1].Timestamp, 1700000000);
  EXPECT_EQ(e[2].Name, "c-link");
  EXPECT_TRUE(e[2].IsSymlink && !e[2].IsDir && !e[2].IsFile) << "a link to a directory is no directory";
  for (const auto& entry : e) EXPECT_FALSE(entry.ReadOnly);

  Write("base/sub/pla.json", "{}");
  // The base is tried with and without its final slash. The module keeps the read-only root with a
  // slash at the end, so "base" itself does not begin with that root, yet its entries must still
  // be marked.
  for (const std::string& dir : {base_, base_ + "/", base_ + "/sub"}) {
    auto readonly = client_.ListDir(dir);
    ASSERT_TRUE(readonly);
    // An empty listing would let the loop below pass without checking anything.
    ASSERT_FALSE(readonly->empty());
    for (const auto& entry : *readonly) EXPECT_TRUE(entry.ReadOnly) << dir << " " << entry.Name;
  }

  EXPECT_EQ(Answer("POST", "/list", {{"path", "/etc"}}), std::pair(403, Envelope(403, "Path is not allowed: /etc")));
  // A missing path, a path of the wrong type and a body that is not JSON are all the caller's
  // error, 400.
  EXPECT_EQ(Answer("POST", "/list", Json::object()).first, 400);
  EXPECT_EQ(Answer("POST", "/list", {{"path", 5}}).first, 400);
  EXPECT_EQ(Answer("POST", "/list", "not json").first, 400);
}

TEST_F(FsRwTest, FetchServesAllowedFilesOnly) {
  const std::string job = Write("job.gcode", "G28\nG1 X10\n");
  auto bytes = client_.FetchFile(job);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "G28\nG1 X10\n");

  // The file has 11 bytes: "G28\n" is 0 to 3 and "G1 X10\n" is 4 to 10. So "4-" yields the second
  // line and "bytes 4-10/11", "-4" yields the last four bytes, 7 to 10, and "40-" starts past the
  // end and gets 416.
  auto r = Call("POST", "/fetch", {{"path", job}}, {{"Range", "bytes=4-"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, "G1 X10\n");
  EXPECT_EQ(r->get_header_value("Content-Range"), "bytes 4-10/11");
  EXPECT_EQ(Call("POST", "/fetch", {{"path", job}}, {{"Range", "bytes=-4"}})->body, "X10\n");
  EXPECT_EQ(Call("POST", "/fetch", {{"path", job}}, {{"Range", "bytes=40-"}})->status, 416);
  // The file was written just now, long after the date in the header, so the precondition fails.
  EXPECT_EQ(Call("POST", "/fetch", {{"path", job}}, {{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}})->status, 412);

  // A link planted in a root, even in "/tmp/", is judged by where it leads when it is
  // opened.
  fs::create_symlink("/etc/hostname", dir_ + "/planted");
  // The path is refused whether it names the outside file directly, through a link or by climbing:
  // dir_ is two levels deep, so "/../../" reaches the root. The message repeats the path as it was
  // sent, not where it leads. A missing file inside the roots is 404 instead.
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/etc/hostname", 403, Envelope(403, "Path is not allowed: /etc/hostname")},
      {dir_ + "/planted", 403, Envelope(403, "Path is not allowed: " + dir_ + "/planted")},
      {dir_ + "/missing", 404, Envelope(404, "File not exist: " + dir_ + "/missing")},
      {dir_ + "/../../etc/hostname", 403, Envelope(403, "Path is not allowed: " + dir_ + "/../../etc/hostname")},
  };
  for (const auto& c : cases) EXPECT_EQ(Answer("POST", "/fetch", {{"path", c.path}}), std::pair(c.status, c.body)) << c.path;
}

TEST_F(FsRwTest, SavesPublishWholeFilesAndRespectTheReadOnlyBase) {
  // A save replaces the file whole, with mode 0644, and ends with sync.
  const std::string profile = Write("profiles/pla.json", "old");
  // The length is given because the literal holds a NUL, at which a plain conversion to
  // std::string would stop: 3 + 1 + 5 = 9 bytes.
  ASSERT_TRUE(client_.SaveFile(profile, std::string("new\0bytes", 9)));
  EXPECT_EQ(Read(profile), std::string("new\0bytes", 9));
  ASSERT_TRUE(client_.SaveFile(dir_ + "/new/dirs/made.txt", ""));
  struct stat st {};
  // The file is empty, so Read could not tell it from a missing one.
  ASSERT_EQ(::stat((dir_ + "/new/dirs/made.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Two saves so far, one sync for each.
  EXPECT_EQ(syncs_, 2);
  // Walks the disk itself, since the module's own listing would skip a leftover temporary.
  for (const auto& entry : fs::directory_iterator(dir_ + "/profiles")) {
    EXPECT_EQ(entry.path().filename(), "pla.json") << "a temporary file was left behind";
  }

  // The read-only base: refused without the token, written with it; a link beside the
  // base does not reach into it.
  const std::string ro = base_ + "/pla.json";
  EXPECT_EQ(Answer("PUT", "/save", Save(ro, "x")), std::pair(403, Envelope(403, "Path " + ro + " is readonly")));
  EXPECT_EQ(Answer("PUT", "/force_save", Save(ro, "x")), std::pair(403, Envelope(403, "Force save forbidden: " + ro)));
  EXPECT_EQ(Answer("PUT", "/force_save", Save(ro, "x"), {{"Token", "wrong"}}).first, 403);
  ASSERT_TRUE(client_.ForceSaveFile(ro, "built-in", token_));
  EXPECT_EQ(Read(ro), "built-in");
  // The link lies outside the base but leads into it. A save writes where a link leads, so both
  // ends are judged and the target decides here.
  fs::create_symlink(ro, dir_ + "/beside");
  EXPECT_EQ(Answer("PUT", "/save", Save(dir_ + "/beside", "x")).first, 403);
  EXPECT_EQ(Read(ro), "built-in");

  // Bad input is refused without touching the file; a failing sync is reported.
  EXPECT_EQ(Answer("PUT", "/save", Json{{"path", profile}, {"file", "not base64!"}}).first, 400);
  EXPECT_EQ(Read(profile), std::string("new\0bytes", 9));
  EXPECT_EQ(Answer("PUT", "/save", Save("/etc/x", "")), std::pair(403, Envelope(403, "Path is not allowed: /etc/x")));
  // The sync is the last step of a save, so a 500 for it does not mean that the old content is
  // still in place.
  sync_fails_ = true;
  EXPECT_EQ(Answer("PUT", "/save", Save(profile, "y")), std::pair(500, Envelope(500, "sync failed")));
}

TEST_F(FsRwTest, SaveIncrementTakesTheFirstFreeName) {
  Write("a.gcode", "1");
  Write("a-001.gcode", "2");
  // The cases run in order and build on each other: the second "notes" finds the first one's file.
  // The number goes before the last extension, so with "a.gcode" and "a-001.gcode" taken the
  // result is "a-002.gcode". In ".config" the whole name counts as extension, which gives
  // "-001.config". The returned path is cleaned of "/./" and "//".
  struct Case {
    std::string requested, saved;
  } cases[] = {
      {dir_ + "/a.gcode", dir_ + "/a-002.gcode"},
      {dir_ + "/notes", dir_ + "/notes"},
      {dir_ + "/notes", dir_ + "/notes-001"},
      {dir_ + "/.config", dir_ + "/.config"},
      {dir_ + "/.config", dir_ + "/-001.config"},
      {dir_ + "/./sub//b.txt", dir_ + "/sub/b.txt"},
  };
  for (const auto& c : cases) {
    auto saved = client_.SaveFileIncrementIfExistPath(c.requested, "data");
    ASSERT_TRUE(saved) << saved.error().Message();
    EXPECT_EQ(*saved, c.saved);
    EXPECT_EQ(Read(c.saved), "data");
  }
  // The file that held the requested name keeps its content.
  EXPECT_EQ(Read(dir_ + "/a.gcode"), "1");
  EXPECT_EQ(Answer("PUT", "/save_increment_if_exist", "not json").first, 400);
  EXPECT_EQ(Answer("PUT", "/save_increment_if_exist", Save(base_ + "/x", "")).first, 403);
}

TEST_F(FsRwTest, ChecksumCountsLineFeeds) {
  // Lines are counted by their line feeds, so "abc" without one counts 0 and "abc\n" counts 1.
  struct Case {
    std::string content;
    std::string checksum;
    std::int64_t lines;
  } cases[] = {
      {"abc", "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0=", 0},
      {"abc\n", "7eqv8_F3StKIhnN3DG1kCX45G8Ni19b7NJgt3w79GMs=", 1},
  };
  for (const auto& c : cases) {
    // Both cases reuse one file name, so the second also shows that the sum follows the content
    // and is not remembered by path.
    const std::string path = Write("sum.gcode", c.content);
    auto sum = client_.CalculateChecksum(path);
    ASSERT_TRUE(sum) << sum.error().Message();
    EXPECT_EQ(sum->first, c.checksum);
    EXPECT_EQ(sum->second, c.lines);
  }
  EXPECT_EQ(Answer("PUT", "/checksum", {{"path", dir_ + "/missing"}}).first, 404);
  EXPECT_EQ(Answer("PUT", "/checksum", {{"path", "/etc/hostname"}}).first, 403);
}

TEST_F(FsRwTest, CopyPublishesTheDestinationWhole) {
  const std::string src = Write("src.gcode", "G28\n");
  // The folder "usb" does not exist yet; the copy makes it.
  ASSERT_TRUE(client_.CopyFile(src, dir_ + "/usb/copy.gcode"));
  EXPECT_EQ(Read(dir_ + "/usb/copy.gcode"), "G28\n");
  EXPECT_FALSE(fs::exists(dir_ + "/usb/copy.gcode.tmp"));
  fs::create_directories(dir_ + "/adir");
  // "/./" and "//" are other spellings of the same file, and the copy must notice that. A
  // directory is refused at either end, with 400 as the source and 409 as the destination.
  struct Case {
    Json body;
    int status;
    std::string message;
  } cases[] = {
      {{{"source", src}, {"destination", dir_ + "/./src.gcode"}}, 400, "Source and destination are the same file"},
      {{{"source", dir_ + "//src.gcode"}, {"destination", src}}, 400, "Source and destination are the same file"},
      {{{"source", dir_ + "/adir"}, {"destination", dir_ + "/x"}}, 400, "Source is not a regular file"},
      {{{"source", src}, {"destination", dir_ + "/adir"}}, 409, "Destination is a directory"},
      {{{"source", src}, {"destination", base_ + "/x"}}, 403, "Path " + base_ + "/x is readonly"},
      {{{"source", "/etc/hostname"}, {"destination", dir_ + "/x"}}, 403, "Path is not allowed: /etc/hostname"},
  };
  for (const auto& c : cases) EXPECT_EQ(Answer("PUT", "/copy", c.body), std::pair(c.status, Envelope(c.status, c.message))) << c.body;
  EXPECT_EQ(Answer("PUT", "/copy", {{"source", dir_ + "/missing"}, {"destination", dir_ + "/x"}}).first, 404);
  EXPECT_EQ(Answer("PUT", "/copy", {{"source", src}}).first, 400);
}

TEST_F(FsRwTest, DeleteAndSymlinks) {
  // A link into the read-only base: refused without the token; with it the link goes,
  // its target stays.
  const std::string target = Write("base/builtin.json", "{}");
  // Making a link that points into the read-only base needs no token, because only the link's own
  // place is changed.
  ASSERT_TRUE(client_.CreateSymlink(dir_ + "/link.json", target));
  EXPECT_EQ(fs::read_symlink(dir_ + "/link.json"), target);
  // A delete is judged by where the link leads, hence the 403 although the link lies outside the
  // base.
  EXPECT_EQ(Answer("PUT", "/delete", {{"path", dir_ + "/link.json"}}).first, 403);
  ASSERT_TRUE(client_.ForceDeleteFile(dir_ + "/link.json", token_));
  EXPECT_FALSE(fs::is_symlink(dir_ + "/link.json"));
  EXPECT_TRUE(fs::exists(target));

  // A link over an existing file replaces the file.
  const std::string file = Write("plain.txt", "x");
  // From here on `file` is itself a link to `target`, and the cases below use it as an existing
  // target.
  ASSERT_TRUE(client_.CreateSymlink(file, target));
  EXPECT_TRUE(fs::is_symlink(file));

  Write("full/inside", "x");
  // A missing link target answers 403, whereas deleting a missing file answers 404. A folder with
  // content is not deleted, and the system's reason is passed on in the message.
  struct Case {
    std::string route;
    Json body;
    int status;
    std::string message;
  } cases[] = {
      {"/delete", {{"path", dir_ + "/gone"}}, 404, "File not found"},
      {"/delete", {{"path", dir_ + "/full"}}, 500, "Failed to delete file: remove " + dir_ + "/full: Directory not empty"},
      {"/delete", {{"path", "/etc/hostname"}}, 403, "Path is not allowed: /etc/hostname"},
      {"/create_symlink", {{"targetpath", dir_ + "/none"}, {"symlinkpath", dir_ + "/l"}}, 403, "Target not found: " + dir_ + "/none"},
      {"/create_symlink", {{"targetpath", file}, {"symlinkpath", "/etc/l"}}, 403, "Invalid path for symlink: " + file},
      {"/create_symlink", {{"targetpath", "/etc/hostname"}, {"symlinkpath", dir_ + "/l"}}, 403, "Path is not allowed: /etc/hostname"},
      {"/create_symlink", {{"targetpath", file}, {"symlinkpath", base_ + "/l"}}, 403, "Path " + base_ + "/l is readonly"},
  };
  for (const auto& c : cases) EXPECT_EQ(Answer("PUT", c.route, c.body), std::pair(c.status, Envelope(c.status, c.message))) << c.body;

  // Delete does not descend into folders, so the content has to go first.
  ASSERT_TRUE(client_.DeleteFile(dir_ + "/full/inside"));
  ASSERT_TRUE(client_.DeleteFile(dir_ + "/full"));
  EXPECT_FALSE(fs::exists(dir_ + "/full"));
}

// A path with a NUL byte would reach the system cut at that byte, a different file from
// the one that was judged; every route refuses it before it touches anything.
TEST_F(FsRwTest, APathWithANulByteIsRefusedByEveryRoute) {
  // This is the file that the path below would name if it were cut at its NUL.
  const std::string job = Write("report.gcode", "G28\n");
  // The length keeps the bytes behind the NUL: 13 for "/report.gcode", 1 for the NUL and 4 for
  // ".txt" make 18.
  const std::string nul = dir_ + std::string("/report.gcode\0.txt", 18);
  const std::string refused = Envelope(400, "Path contains a NUL byte: " + common::Sprintf("%q", nul));
  struct Case {
    std::string method, route;
    Json body;
  } cases[] = {
      {"PUT", "/save", Save(nul, "lost")},
      {"PUT", "/force_save", Save(nul, "lost")},
      {"PUT", "/save_increment_if_exist", Save(nul, "lost")},
      {"POST", "/fetch", {{"path", nul}}},
      {"POST", "/list", {{"path", nul}}},
      {"PUT", "/delete", {{"path", nul}}},
      {"PUT", "/checksum", {{"path", nul}}},
      {"PUT", "/copy", {{"source", nul}, {"destination", dir_ + "/copy.gcode"}}},
      {"PUT", "/copy", {{"source", job}, {"destination", nul}}},
      {"PUT", "/create_symlink", {{"targetpath", job}, {"symlinkpath", nul}}},
      {"PUT", "/create_symlink", {{"targetpath", nul}, {"symlinkpath", dir_ + "/link"}}},
  };
  for (const auto& c : cases) {
    // The valid token goes along with each call, so that /force_save cannot answer 403 for lack of
    // it and hide the check of the path.
    EXPECT_EQ(Answer(c.method, c.route, c.body, {{"Token", token_}}), std::pair(400, refused)) << c.route << " " << c.body;
  }
  // A save or a delete that acted on the cut path would have overwritten or removed this file.
  EXPECT_EQ(Read(job), "G28\n");
  for (const char* made : {"/copy.gcode", "/link", "/report.gcode-001"}) EXPECT_FALSE(fs::exists(dir_ + made)) << made;
}

// Missing directories are checked once and made downward, so a deep save costs what its
// depth costs; a save that would make a tree deeper than the bound is refused whole.
TEST_F(FsRwTest, SavesMakeMissingDirectoriesUpToABoundedDepth) {
  // The directory of the file is the bound's 64th level.
  std::string deep = dir_;
  while (std::count(deep.begin(), deep.end(), '/') < 64) deep += "/d";
  ASSERT_TRUE(client_.SaveFile(deep + "/at-the-bound.txt", "x"));
  EXPECT_EQ(Read(deep + "/at-the-bound.txt"), "x");

  // 2 + 1 + 800 = 803 levels, far above the bound.
  std::string too_deep = dir_ + "/t";
  for (int i = 0; i < 800; ++i) too_deep += "/a";
  auto [status, body] = Answer("PUT", "/save", Save(too_deep + "/f.txt", "x"));
  EXPECT_EQ(status, 403) << body;
  EXPECT_NE(body.find("more than 64 levels"), std::string::npos) << body;
  EXPECT_FALSE(fs::exists(dir_ + "/t")) << "nothing of a refused tree is made";
  // The same bound shows as 500 from a copy, while a save answers 403. Here too no folder may be
  // left behind.
  EXPECT_EQ(Answer("PUT", "/copy", {{"source", deep + "/at-the-bound.txt"}, {"destination", too_deep + "/f.txt"}}).first, 500);
  EXPECT_FALSE(fs::exists(dir_ + "/t"));

  // A link planted where a directory is to be made is not followed out of the roots.
  fs::create_directory_symlink("/etc", dir_ + "/planted");
  EXPECT_EQ(Answer("PUT", "/save", Save(dir_ + "/planted/new/f.txt", "x")).first, 403);
  EXPECT_FALSE(fs::exists("/etc/new"));
}

// Before a save into new folders is answered, each new folder's parent has been synced
// after the folder was made in it, top down, and then the folder of the file.
TEST_F(FsRwTest, SavesIntoNewFoldersAreAnsweredOnceTheFoldersAreDurable) {
  const std::string source = Write("source.txt", "x");
  struct Case {
    std::string method, route;
    Json body;
    std::string folder;  // made by the call, two levels below dir_
  };
  const Case cases[] = {
      {"PUT", "/save", Save(dir_ + "/saved/in/f.gcode", "G28"), dir_ + "/saved/in"},
      {"PUT", "/copy", Json{{"source", source}, {"destination", dir_ + "/copied/in/f.txt"}}, dir_ + "/copied/in"},
  };
  for (const Case& c : cases) {
    // Drops what the previous case traced, so the comparison below sees this call alone.
    TakeSyncedDirs();
    auto [status, body] = Answer(c.method, c.route, c.body);
    ASSERT_EQ(status, 200) << c.route << ": " << body;
    const std::string above = fs::path(c.folder).parent_path().string();
    // For "/saved/in" the order is dir_ (it gained "saved"), "saved" (it gained "in"), then "in"
    // (it gained the file). The inodes are looked up after the call, since two of the folders did
    // not exist before. Comparing whole vectors also rejects an extra or repeated sync.
    EXPECT_EQ(TakeSyncedDirs(), (std::vector<ino_t>{Inode(dir_), Inode(above), Inode(c.folder)})) << c.route;
  }
}

// A link is replaced by renaming a new link over it: a reader never finds the name
// missing, as it would between removing the old link and making the new one.
TEST_F(FsRwTest, ReplacingALinkNeverLeavesTheNameMissing) {
  const std::string a = Write("pla.json", "{}"), b = Write("petg.json", "{}");
  const std::string link = dir_ + "/tool-0";
  // The link must exist before the reader starts, or its first looks would count as missing.
  ASSERT_TRUE(client_.CreateSymlink(link, a));
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::thread reader([&] {
    while (!done) {
      struct stat st {};
      // lstat looks at the link's own name; stat would follow it and judge the target instead.
      if (::lstat(link.c_str(), &st) != 0) ++missing;
    }
  });
  // The targets alternate so that every round changes the link. The last round, i = 299, is odd
  // and leaves it at `a`, as checked below.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(client_.CreateSymlink(link, i % 2 ? a : b));
  // The reader loops until this is set, so it has to come before the join.
  done = true;
  reader.join();
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(fs::read_symlink(link), a);
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(common::IsTemporaryName(entry.path().filename().string())) << entry.path();
  }
  // An empty directory in its place is still replaced; a full one is not.
  fs::create_directories(dir_ + "/was-dir");
  // A rename cannot put a link over a directory, so this case needs more than the plain
  // replacement above.
  ASSERT_TRUE(client_.CreateSymlink(dir_ + "/was-dir", a));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/was-dir"));
  Write("full/inside", "x");
  EXPECT_EQ(Answer("PUT", "/create_symlink", {{"targetpath", a}, {"symlinkpath", dir_ + "/full"}}).first, 500);
  EXPECT_TRUE(fs::exists(dir_ + "/full/inside"));
}

// Saves cut short before this start leave temporaries in the persistent and temporary
// folders; the module sweeps them when it starts, and touches nothing else.
TEST_F(FsRwTest, StartSweepsTemporariesOfInterruptedSaves) {
  // Generated once and reused, so the files planted below and the checks after Start speak of the
  // same name.
  const std::string left = common::TemporaryName("PLA.json");
  const std::string persistent = dir_ + "/persistent", temp = dir_ + "/temp";
  // Temporaries lie at different depths of the two swept folders. Next to them are a finished save
  // and a hidden file without the temporary form, which must stay, and a temporary on the media
  // path, which is not swept.
  for (const std::string& f : {persistent + "/materials/" + left, persistent + "/materials/PLA.json",
                               persistent + "/speeds/deep/" + left, temp + "/" + left, temp + "/.hidden",
                               dir_ + "/media/" + left}) {
    // Write puts dir_ and a slash in front again, so both are cut off here.
    Write(f.substr(dir_.size() + 1), "{}");
  }
  env::Environment env = env::TestingEnv();
  env.Storage.PersistantPath = persistent + "/";
  env.Storage.TempPath = temp + "/";
  env.Storage.MediaPath = dir_ + "/media/";
  // A second module is needed: the fixture's own one did its sweep in SetUp, before these files
  // existed.
  FsReadWrite other([] { return true; });
  // The sweep must be finished when Start returns, because the checks follow without waiting.
  other.Start(0, env);
  for (const std::string& gone : {persistent + "/materials/" + left, persistent + "/speeds/deep/" + left, temp + "/" + left}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  for (const std::string& kept : {persistent + "/materials/PLA.json", temp + "/.hidden", dir_ + "/media/" + left}) {
    EXPECT_TRUE(fs::exists(kept)) << kept << " (a drive's files are the user's)";
  }
}

// Saves in progress (or cut short) are never listed, and their temporaries carry the
// one hidden name the start-up sweep knows.
TEST_F(FsRwTest, TemporariesOfSavesAreNotListed) {
  Write("profiles/pla.json", "{}");
  Write("profiles/" + common::TemporaryName("petg.json"), "{\"half");
  // Proves that the listing skips the temporary form alone and not every name that begins with a
  // dot.
  Write("profiles/.hidden-user-file", "");
  auto entries = client_.ListDir(dir_ + "/profiles");
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.Name);
  // Compares the whole list, so the half-written file may not show up under any name. "." sorts
  // before "p".
  EXPECT_EQ(names, (std::vector<std::string>{".hidden-user-file", "pla.json"}));
}

}  // namespace
}  // namespace varnod::modules::fs_rw

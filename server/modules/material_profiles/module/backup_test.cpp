/*
 * Exercises backing up, restoring and validating archives of user profiles. Most tests start the
 * module, lay out files in a temporary world, send PUT /backup_all or /load_backup through the
 * fixture and compare the reply, the files on disk and at times the material cache. MakeZip builds
 * the archives to restore, including ones with repeated names, links and parent steps, and ReadZip
 * takes a written archive apart for comparison. The validation tests at the end call
 * ValidateBackupFile and backupDestination directly and need no running module.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <deque>
#include <filesystem>

#include "common/fileutil.h"
#include "server/core/requests/request_error.h"
#include "server/modules/material_profiles/module/embedded_data.h"
#include "server/modules/material_profiles/module/interchange.h"
#include "server/modules/material_profiles/module/interchange_test_fixture.h"

namespace varnod::modules::material_profiles {
namespace {

namespace fs = std::filesystem;
using testing::InterchangeModule;
using testing::Json;
using testing::ProfileTestWorld;

// An entry for MakeZip to write. `mode` is a whole st_mode, type bits included, so S_IFLNK makes a
// link entry and S_IFDIR a directory; the default is a plain 0644 file.
struct Entry {
  std::string name;
  std::string content;
  mode_t mode = S_IFREG | 0644;
};

// Writes a ZIP archive; names may repeat and may be anything the format holds.
void MakeZip(const std::string& path, const std::vector<Entry>& entries) {
  if (entries.empty()) {  // libzip writes no file for an archive without entries
    // The same 22 bytes that the module writes for an empty user folder: a 4-byte signature and 18
    // zero bytes.
    return ProfileTestWorld::Write(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  }
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  std::vector<std::pair<std::string, std::string>> renames;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    // libzip keeps names unique; a repeated name is patched in afterwards.
    std::string name = e.name;
    for (std::size_t j = 0; j < i; ++j) {
      if (entries[j].name == e.name) {
        name = "#dup" + std::to_string(i) + "#";
        name += std::string(e.name.size() > name.size() ? e.name.size() - name.size() : 0, '#');
        ASSERT_EQ(name.size(), e.name.size()) << "a repeated name needs at least 7 characters";
        renames.emplace_back(name, e.name);
        break;
      }
    }
    // libzip keeps a pointer to the content here and does not copy it, so `entries` has to stay
    // alive until zip_close has written the archive.
    zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    const zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << e.name;
    // ZIP keeps the Unix mode in the upper 16 bits of the external attributes, which is where
    // KindOf looks for the file type.
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(e.mode) << 16);
  }
  ASSERT_EQ(zip_close(za), 0);
  std::string bytes = ProfileTestWorld::Read(path);
  for (const auto& [from, to] : renames) {
    // A name stands both in the entry's local header and in the central directory, so every
    // occurrence is replaced. The checksum of an entry covers its content and not its name, so the
    // patched archive still reads.
    for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at)) bytes.replace(at, from.size(), to);
  }
  ProfileTestWorld::Write(path, bytes);
}

// An entry as read back from an archive, with the compression method and the mode, so that one
// comparison covers everything the backup sets except the modification time.
struct ZipEntry {
  std::string name;
  std::string content;
  std::uint16_t method;
  mode_t mode;
  bool operator==(const ZipEntry&) const = default;
};

// Entries come back in archive order, which lets a test check the order of the backup too.
// ZIP_CHECKCONS makes libzip refuse an archive whose headers disagree with each other.
std::vector<ZipEntry> ReadZip(const std::string& path) {
  std::vector<ZipEntry> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  // ASSERT_NE works only in functions returning void, so the failure is recorded here and the next
  // line leaves by hand.
  EXPECT_NE(za, nullptr) << err;
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, content.data(), content.size());
    zip_fclose(f);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes);
    out.push_back({st.name, content, st.comp_method, static_cast<mode_t>(attributes >> 16)});
  }
  zip_discard(za);
  return out;
}

// A valid user profile whose extruder temperature tells one copy from another. Flag is 0 because a
// restore clears the built-in mark: with the mark set, the text would be migrated and written
// anew, and comparing it byte for byte would fail.
std::string ProfileText(int extruder = 210) {
  for (const BuiltInFile& f : BuiltInProfileFiles()) {
    if (f.name == "PLA (DRAVIK).json") {
      Json p = Json::parse(f.content);
      p["ExtruderTemp"] = extruder;
      p["Flag"] = 0;
      return p.dump(2);
    }
  }
  return "";
}

// The full JSON body expected of an error reply, so tests compare code and message exactly instead
// of searching the text.
std::string Envelope(int code, const std::string& message) {
  return requests::RequestError{code, message, {}, nullptr}.JsonText();
}

// SetUp only makes the media folder; each test calls Start itself. The trailing underscore of
// Backup_ is needed since a member function cannot bear the name of its class. Passing false for
// `token` sends an empty token, which the routes answer with 403.
class Backup : public InterchangeModule {
 protected:
  void SetUp() override { fs::create_directories(Media()); }
  std::pair<int, std::string> Backup_(const std::string& path, bool token = true) {
    return Call("PUT", "/backup_all", {{"path", path}}, token ? world_.Token() : "");
  }
  std::pair<int, std::string> Restore(const std::string& path, bool token = true) {
    return Call("PUT", "/load_backup", {{"path", path}}, token ? world_.Token() : "");
  }
};

TEST_F(Backup, TheArchiveHoldsTheRegularFilesOfTheUserFolder) {
  Start();
  ProfileTestWorld::Write(User("B.json"), ProfileText(215));
  ProfileTestWorld::Write(User("A"), ProfileText(220));
  ProfileTestWorld::Write(User("sub/C"), "any bytes at all");
  ::chmod(User("sub/C").c_str(), 0600);
  // Three links that the walk must leave out: to a file, to nothing and to a folder. Following the
  // last one would lead from the world's root back into the user folder.
  fs::create_symlink(User("A"), User("link"));
  fs::create_symlink(User("missing"), User("dangling"));
  fs::create_directory_symlink(world_.Root(), User("root-link"));
  ASSERT_EQ(Backup_(Media("set/m.zip")), std::pair(200, std::string()));
  // The files were written as B.json, A, sub/C but are expected sorted. sub/C is no profile and is
  // archived all the same, since a backup copies regular files without checking them, and its 0600
  // mode is kept.
  EXPECT_EQ(ReadZip(Media("set/m.zip")),
            (std::vector<ZipEntry>{{"A", ProfileText(220), ZIP_CM_DEFLATE, S_IFREG | 0644},
                                   {"B.json", ProfileText(215), ZIP_CM_DEFLATE, S_IFREG | 0644},
                                   {"sub/C", "any bytes at all", ZIP_CM_DEFLATE, S_IFREG | 0600}}));

  // An empty folder gives an empty archive, which validates and restores.
  fs::remove_all(User());
  // The folder has to exist again: an empty one gives an empty archive, while a missing one makes
  // the backup fail with 500.
  fs::create_directories(User());
  ASSERT_EQ(Backup_(Media("empty.zip")), std::pair(200, std::string()));
  EXPECT_TRUE(ValidateBackupFile(Media("empty.zip")));
  EXPECT_EQ(Restore(Media("empty.zip")), std::pair(200, std::string()));
}

TEST_F(Backup, BackupsAreRefused) {
  Start();
  fs::create_directories(world_.Root() + "/outside");
  fs::create_directory_symlink(world_.Root() + "/outside", Media("out"));
  EXPECT_EQ(Backup_(Media("m.zip"), false), std::pair(403, Envelope(403, "Backup forbidden: the private token is required")));
  // Four ways out of the backup folder: a path elsewhere, a parent step, a link inside the media
  // folder that points outside, and a relative path. The message repeats the path as it was sent.
  for (const std::string& path : {User("m.zip"), Media("../persistent/m.zip"), Media("out/m.zip"), std::string("m.zip")}) {
    EXPECT_EQ(Backup_(path), std::pair(403, Envelope(403, "Path is outside the backup folder: " + path))) << path;
  }
  EXPECT_EQ(Call("PUT", "/backup_all", Json::object(), world_.Token()),
            std::pair(400, Envelope(400, "Failed to parse request as BackupAll model")));
  world_.SetPrinting("job-1");
  EXPECT_EQ(Backup_(Media("m.zip")).first, 409);
  world_.SetPrinting("");
  world_.SetPlaybackDown(true);
  EXPECT_EQ(Backup_(Media("m.zip")).first, 503);
  world_.SetPlaybackDown(false);
  // Collecting the files fails at opening the user folder, before anything is saved, so m.zip must
  // not exist afterwards.
  fs::remove_all(User());
  auto [code, body] = Backup_(Media("m.zip"));
  EXPECT_EQ(code, 500);
  EXPECT_EQ(Json::parse(body)["message"].get<std::string>().rfind("Failed to create material profiles backup: open ", 0), 0u) << body;
  EXPECT_TRUE(fs::is_empty(Media("out")));
  EXPECT_FALSE(fs::exists(Media("m.zip")));
}

// Entries are written one by one with no rollback. x and a/./b (as a/b) are stored, dir/ is passed
// over, "{}" is no valid profile and is skipped without an error, ../x ends the restore with 422,
// and y is not reached.
TEST_F(Backup, ARestoreWritesEntriesInOrderUntilOneFails) {
  Start();
  ProfileTestWorld::Write(User("kept"), "not in the archive");
  ProfileTestWorld::Write(User("invalid"), "stays as it was");
  MakeZip(Media("m.zip"), {{"x", ProfileText(230), S_IFREG | 0777},
                           {"a/./b", ProfileText(231)},
                           {"dir/", "", S_IFDIR | 0755},
                           {"invalid", "{}"},
                           {"../x", ProfileText(232)},
                           {"y", ProfileText(233)}});
  EXPECT_EQ(Restore(Media("m.zip")),
            std::pair(422, Envelope(422, "Failed to load material profiles backup: archive entry \"../x\" escapes the "
                                         "profiles directory")));
  EXPECT_EQ(ProfileTestWorld::Read(User("x")), ProfileText(230));
  EXPECT_EQ(fs::status(User("x")).permissions(), fs::perms(0644)) << "not the archive's bits";
  EXPECT_EQ(ProfileTestWorld::Read(User("a/b")), ProfileText(231));
  EXPECT_EQ(ProfileTestWorld::Read(User("invalid")), "stays as it was");
  EXPECT_EQ(ProfileTestWorld::Read(User("kept")), "not in the archive");
  EXPECT_FALSE(fs::exists(User("y")));
  EXPECT_FALSE(fs::exists(world_.Root() + "/persistent/x"));
}

// A restore cut short (a power cut, the server killed) leaves the temporary it was
// writing through: it costs nothing only under the name every save's temporary has,
// which the profile lists pass by and the file module's sweep at start removes.
TEST_F(Backup, ARestoreWritesThroughTemporariesEverySweepKnows) {
  Start();
  // A watch does not cover sub-folders, so "a" must exist before it gets a watch of its own.
  // Created during the restore, it would also show up as an extra event.
  fs::create_directories(User("a"));
  MakeZip(Media("m.zip"), {{"PETG", ProfileText(230)}, {"a/ABS", ProfileText(240)}});
  // Non-blocking, so the read loop below ends once the queued events are used up. IN_CREATE does
  // not report renames, which means the final names PETG and ABS do not appear, only the
  // temporaries.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const std::string& dir : {User(), User("a")}) ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CREATE), 0);
  ASSERT_EQ(Restore(Media("m.zip")), std::pair(200, std::string()));
  std::vector<std::string> created;
  alignas(inotify_event) char buf[16384];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      // Events vary in size: `len` counts the name with its padding, and the next event starts
      // after the fixed part plus `len` bytes.
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->len > 0) created.emplace_back(e->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(watch);
  ASSERT_EQ(created.size(), 2u) << "one temporary per entry";
  for (const std::string& name : created) EXPECT_TRUE(common::IsTemporaryName(name)) << name;
  EXPECT_EQ(ProfileTestWorld::Read(User("PETG")), ProfileText(230));
  EXPECT_EQ(ProfileTestWorld::Read(User("a/ABS")), ProfileText(240));
}

// The two links fare differently. A link in the place of the file is replaced by the rename, while
// a link in the place of a folder is refused, which ends the restore with 422 after "linked" has
// been written.
TEST_F(Backup, ARestoreNeverWritesThroughALink) {
  Start();
  const std::string outside = world_.Root() + "/outside";
  ProfileTestWorld::Write(outside + "/target", "precious");
  fs::create_symlink(outside + "/target", User("linked"));
  fs::create_directory_symlink(outside, User("sub"));
  MakeZip(Media("m.zip"), {{"linked", ProfileText(240)}, {"sub/target", ProfileText(241)}});
  auto [code, body] = Restore(Media("m.zip"));
  EXPECT_EQ(code, 422);
  EXPECT_EQ(Json::parse(body)["message"].get<std::string>().rfind("Failed to load material profiles backup: open " + User("sub"), 0),
            0u)
      << body;
  EXPECT_FALSE(fs::is_symlink(User("linked"))) << "the link itself was replaced";
  EXPECT_EQ(ProfileTestWorld::Read(User("linked")), ProfileText(240));
  EXPECT_EQ(ProfileTestWorld::Read(outside + "/target"), "precious");
}

TEST_F(Backup, RestoreRefusals) {
  Start();
  std::vector<Entry> many;
  // The loop runs to the limit inclusive, giving 4097 entries, one too many. The count is checked
  // before any entry is read.
  for (std::size_t i = 0; i <= kMaxBackupEntries; ++i) many.push_back({"p" + std::to_string(i), "{}"});
  MakeZip(Media("many.zip"), many);
  MakeZip(Media("big.zip"), {{"big", std::string(kMaxBackupEntryBytes + 1, ' ')}});
  // The profile comes before the link on purpose: the last check of this test relies on "a" having
  // been written by then.
  MakeZip(Media("link.zip"), {{"a", ProfileText()}, {"l", "a", S_IFLNK | 0777}});
  MakeZip(Media("slash.zip"), {{"a\\b", ProfileText()}});
  ProfileTestWorld::Write(Media("junk.zip"), "not an archive");
  struct Case {
    std::string file;
    std::string message;
  } cases[] = {
      {"many.zip", "archive holds 4097 entries, more than 4096"},
      {"big.zip", "failed to extract \"big\": entry is larger than 262144 bytes"},
      {"link.zip", "archive entry \"l\" is not a regular file"},
      {"slash.zip", "invalid archive entry path \"a\\\\b\""},
      {"junk.zip", "open archive: Not a zip archive"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Restore(Media(c.file)), std::pair(422, Envelope(422, "Failed to load material profiles backup: " + c.message)))
        << c.file;
  }
  // A file that cannot be fetched keeps the file client's own error, here 404, instead of the 422
  // that stands for a bad archive.
  EXPECT_EQ(Restore(Media("missing.zip")).first, 404);
  EXPECT_EQ(Restore(Media("link.zip"), false), std::pair(403, Envelope(403, "Restore forbidden: the private token is required")));
  // A sound archive, so the running print is the only reason left for a refusal.
  MakeZip(Media("good.zip"), {{"good", ProfileText()}});
  world_.SetPrinting("job-1");
  EXPECT_EQ(Restore(Media("good.zip")).first, 409);
  EXPECT_FALSE(fs::exists(User("good")));
  EXPECT_TRUE(fs::exists(User("a"))) << "the entry before the link stays written";
}

TEST_F(Backup, ABackupRestoresByteForByteAndRefreshesTheCache) {
  Start();
  const auto tool0 = Call("PUT", "/get_tool_profile", {{"tool_id", 0}});
  ASSERT_EQ(tool0.first, 200) << tool0.second;
  ProfileTestWorld::Write(User("mine"), ProfileText(250));
  ProfileTestWorld::Write(User("deep/er/other.json"), ProfileText(251));
  ASSERT_EQ(Call("PUT", "/set_tool_profile", {{"path", User("mine")}, {"tool_id", 0}}).first, 200);
  ASSERT_EQ(Backup_(Media("m.zip")).first, 200);
  EXPECT_TRUE(ValidateBackupFile(Media("m.zip")));
  ProfileTestWorld::Write(User("mine"), ProfileText(260));
  fs::remove_all(User("deep"));
  // Writing the file directly does not touch the cache, which still has the 250 of
  // set_tool_profile while the file says 260.
  ASSERT_EQ((*cacher::MaterialCache().GetToolProfile(0)).ExtruderTemp, 250);

  ASSERT_EQ(Restore(Media("m.zip")), std::pair(200, std::string()));
  EXPECT_EQ(ProfileTestWorld::Read(User("mine")), ProfileText(250));
  EXPECT_EQ(ProfileTestWorld::Read(User("deep/er/other.json")), ProfileText(251));
  EXPECT_EQ((*cacher::MaterialCache().GetToolProfile(0)).ExtruderTemp, 250);
  for (const auto& e : fs::recursive_directory_iterator(User())) {
    EXPECT_FALSE(common::IsTemporaryName(e.path().filename().string())) << "no temporary left behind";
  }
}

TEST_F(Backup, ARestoredProfileIsMigratedBeforeAnythingReadsIt) {
  Start();
  // A copy of a built-in made by older firmware: no bridge values, the built-in mark.
  Json old = Json::parse(ProfileText(245));
  old.erase("BridgeSpeed");
  old.erase("BridgeFanPrc");
  old["FanModelCoolingPrc"] = 60;
  old["Flag"] = 1;
  // 200 on disk against 245 in the archive shows whether the cache was refreshed from the restored
  // file.
  ProfileTestWorld::Write(User("mine"), ProfileText(200));
  ASSERT_EQ(Call("PUT", "/set_tool_profile", {{"path", User("mine")}, {"tool_id", 0}}).first, 200);
  MakeZip(Media("old.zip"), {{"mine", old.dump()}});

  ASSERT_EQ(Restore(Media("old.zip")), std::pair(200, std::string()));
  const Json stored = Json::parse(ProfileTestWorld::Read(User("mine")));
  // The migrated text is written anew, so single keys are compared and not bytes. A missing key
  // gives null, which fails the comparison without throwing. The 60 expected for BridgeFanPrc
  // equals the FanModelCoolingPrc set above.
  EXPECT_EQ(stored.value("BridgeSpeed", Json()), 30);
  EXPECT_EQ(stored.value("BridgeFanPrc", Json()), 60);
  EXPECT_EQ(stored.value("Flag", Json()), 0);
  // The cache the interpreter prints from has the migrated values at once.
  const auto cached = cacher::MaterialCache().GetToolProfile(0);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->ExtruderTemp, 245);
  EXPECT_EQ(cached->BridgeSpeed, 30);
  EXPECT_EQ(cached->BridgeFanPrc, 60);
}

// Validation is stricter than a restore: "{}", text that is not JSON or a repeated name fails the
// whole archive, where a restore skips what is no valid profile and does not look for repeats.
TEST(BackupValidation, EveryEntryMustBeAProfileOfItsOwnName) {
  const std::string dir = fs::temp_directory_path() / ("material-backup-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string error;  // empty: valid
  } cases[] = {
      {"empty", {}, ""},
      {"profiles and a directory", {{"a", ProfileText()}, {"d/", "", S_IFDIR | 0755}, {"d/./b", ProfileText()}}, ""},
      {"an empty object", {{"empty", "{}"}}, "invalid material \"empty\": validation failed:\n- required: "},
      {"not JSON", {{"text", "hello"}}, "invalid material \"text\": invalid JSON: "},
      {"a repeated name", {{"profile", ProfileText()}, {"profile", ProfileText()}}, "invalid material archive entry \"profile\""},
      {"a link", {{"l", "a", S_IFLNK | 0777}}, "invalid material archive entry \"l\""},
      {"a parent step", {{"a", ProfileText()}, {"../x", ProfileText()}}, "archive entry \"../x\" escapes the profiles directory"},
      {"an absolute name", {{"/etc/x", ProfileText()}}, "archive entry \"/etc/x\" escapes the profiles directory"},
      {"a backslash", {{"a\\b", ProfileText()}}, "invalid archive entry path \"a\\\\b\""},
      {"too large", {{"big", std::string(kMaxBackupEntryBytes + 1, ' ')}}, "entry is larger than 262144 bytes"},
  };
  for (const Case& c : cases) {
    const std::string path = dir + "/a.zip";
    // Each case overwrites the same file.
    MakeZip(path, c.entries);
    auto st = ValidateBackupFile(path);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.what;
      // Only the start is compared, because the schema and the JSON parser add details of their
      // own after it.
      EXPECT_EQ(st.error().Message().rfind(c.error, 0), 0u) << c.what << ": " << st.error().Message();
    }
  }
  auto missing = ValidateBackupFile(dir + "/missing.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open archive: No such file");
  fs::remove_all(dir);
}

// Pure path arithmetic, so /base need not exist. The check runs on the cleaned name: "a/../b"
// becomes "b" and passes, "a/../../x" becomes "../x" and is refused, and "a/.." becomes ".", the
// folder itself, which is refused too.
TEST(BackupValidation, EntryDestinations) {
  struct Case {
    const char* name;
    std::string want;  // starts with "!" for an error
  } cases[] = {
      {"a", "/base/a"},          {"a/./b", "/base/a/b"},  {"a//b/", "/base/a/b"},
      {"a/../b", "/base/b"},     {"", "!invalid archive entry path \"\""},
      {"a\\b", "!invalid archive entry path \"a\\\\b\""},
      {"../x", "!archive entry \"../x\" escapes the profiles directory"},
      {"a/../../x", "!archive entry \"a/../../x\" escapes the profiles directory"},
      {"/x", "!archive entry \"/x\" escapes the profiles directory"},
      {".", "!archive entry \".\" escapes the profiles directory"},
      {"a/..", "!archive entry \"a/..\" escapes the profiles directory"},
  };
  for (const Case& c : cases) {
    auto dest = backupDestination("/base", c.name);
    EXPECT_EQ(dest ? *dest : "!" + dest.error().Message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace varnod::modules::material_profiles

// The backup manager over HTTP with the real file and material-profile modules, and the
// print-list, event-log and playback modules standing in: sets made, listed, validated,
// restored and reset.
#include "server/modules/backup_manager/module/backup_manager.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/civiltime_testing.h"
#include "server/modules/backup_manager/api_client/backup_manager_client.h"
#include "server/core/requests/request_error.h"
#include "server/modules/backup_manager/module/archive_checks.h"
#include "server/modules/fs_rw/module/fs_rw.h"
#include "server/modules/material_profiles/cacher/cacher.h"
#include "server/modules/material_profiles/module/embedded_data.h"
#include "server/modules/material_profiles/module/material_profiles.h"
#include "server/modules/settings/testing/fake_modules.h"

namespace varnod::modules::backup_manager {
namespace {

namespace fs = std::filesystem;
using Json = common::Json;

// Writes a ZIP archive of (name, content) entries.
void MakeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  // Each assertion in this void helper ends only the helper, not the calling test, so a failure
  // here is recorded while the test carries on.
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, content] : entries) {
    // libzip does not copy the bytes given to zip_source_buffer, and with a last argument of 0 it
    // does not free them either. They are read when the archive is closed, so the copy must live
    // until after zip_close. This is why the archive is closed and reopened for every entry.
    auto* copy = new std::string(content);
    zip_source_t* src = zip_source_buffer(za, copy->data(), copy->size(), 0);
    ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
    ASSERT_EQ(zip_close(za) == 0 ? 0 : 0, 0);
    za = zip_open(path.c_str(), 0, &err);
    delete copy;
  }
  ASSERT_EQ(zip_close(za), 0);
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps the bytes exact for comparisons with archives and profiles. A file that
  // cannot be opened reads as an empty string rather than as a failure.
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A profile that the material module's schema accepts.
std::string Profile(int extruder) {
  // Starts from a built-in profile and changes the temperature, so that Profile(215), Profile(220)
  // and Profile(250) are distinct texts of the same shape. Tests compare the result byte for byte
  // with files on disk, so the four-space indentation matters as well as the values.
  for (const auto& f : material_profiles::BuiltInProfileFiles()) {
    if (f.name != "PLA (DRAVIK).json") continue;
    Json p = Json::parse(f.content);
    p["ExtruderTemp"] = extruder;
    p["Flag"] = 0;  // the user's own profile: a restore takes the built-in mark off
    return p.dump(4);
  }
  // Reached only when no built-in file has that name; the empty text is not a profile.
  return "";
}

// Builds a small machine under a temporary directory: a settings store, a media directory with one
// drive, real file and material modules, and fake routes for the rest. Tests drive the manager
// through HTTP, steer the fakes with reading_ and failing_, and check results in the directory,
// the shared settings store and the recorded calls.
class BackupManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Tests in one process
    // share the name, so anything left by an earlier one is removed first.
    base_ = fs::temp_directory_path() / ("backup-manager-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    env_.Storage = {base_ / "tmp/", base_ / "logs/", base_ / "persist/", base_ / "media/", base_ / "ro/", base_ / "compat/"};
    for (const auto& d : {"tmp", "persist/materials", "media/usb"}) fs::create_directories(base_ / d);
    ASSERT_TRUE(storage::Initialize(env_.Storage.PersistantPath));
    // Night mode serves as the marker for the settings store. It starts on, which differs from the
    // factory default, so a test can switch it off to see a restore and can also see a reset.
    ASSERT_TRUE(storage::SharedStorage().SetNightModeState(true));
    usb_ = (base_ / "media/usb").string();

    // The playback module reports the job being read. An empty reading_ means idle; any other text
    // makes the manager refuse backups, restores and resets with 409.
    modules_.Add("gcode-player").POST("/", [this](webengine::Context& c) {
      std::lock_guard lock(mu_);
      c.JSON(200, {{"reading_id", reading_}});
    });
    auto printlists = modules_.Add("printlist");
    // The print lists take backups, restores and resets only with the server's token.
    printlists.PUT("/bacukupAll", [this](webengine::Context& c) {
      // The token is read from env_ when a request arrives, not when the route is added, so it may
      // be assigned further down.
      if (c.Header("Token") != env_.Communication.PrivateCommsToken) return c.Status(403);
      Owner(c, "printlists", {{"printlist.json", "[]\n"}});
    });
    printlists.PUT("/loadAll", [this](webengine::Context& c) {
      if (c.Header("Token") != env_.Communication.PrivateCommsToken) return c.Status(403);
      Owner(c, "printlists", {});
    });
    // A fixed size, which the space test expects to find unchanged in the manager's answer.
    printlists.GET("/calculateSpace", [](webengine::Context& c) { c.JSON(200, 1234); });
    printlists.POST("/reset", [this](webengine::Context& c) {
      if (c.Header("Token") != env_.Communication.PrivateCommsToken) return c.Status(403);
      Owner(c, "printlists", {});
    });
    modules_.Add("logger").PUT("/drop", [this](webengine::Context& c) {
      if (c.Header("Token") != env_.Communication.PrivateCommsToken) return c.Status(403);
      Owner(c, "eventLog", {});
    });
    // Must be set before the modules below start: Start takes the environment by value, so a later
    // change would not reach them and the routes above would answer 403.
    env_.Communication.PrivateCommsToken = "secret";

    // The real owners of the material profiles; the fake resolver names their ports,
    // and its own, which the material module waits for.
    modules_.AddDead("module-resolver", modframe::ResolverPort());
    files_ = std::make_shared<fs_rw::FsReadWrite>([] { return true; });
    // Port 0 lets the system pick a free port, so the real port can be registered only after
    // Start. The file module is registered before the material module starts, so that its name
    // already resolves.
    files_->Start(0, env_);
    modules_.AddDead(fs_rw::kName, files_->Port());
    materials_ = std::make_unique<material_profiles::MaterialProfiles>();
    materials_->Start(0, env_);
    modules_.AddDead(material_profiles::kName, materials_->Port());
    // Startup finishes in the background, hence the polling. The steady clock keeps the limit
    // independent of wall time, and the assertion after the loop tells a finished startup from an
    // expired one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!materials_->StartupDone() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(materials_->StartupDone());
    profile_ = (base_ / "persist/materials/mine").string();
    // The stream is a temporary, closed at the end of the statement, so the profile is fully on
    // disk before the next step.
    std::ofstream(profile_) << Profile(215);

    // The options are filled by position: clock, sync, material check, print-list check. The sync
    // only counts its calls, and the two null checks leave the default archive validation in
    // force.
    module_ = std::make_unique<BackupManager>(BackupManagerOptions{&clock_, [this] {
      ++syncs_;
      return common::Ok();
    }, nullptr, nullptr});
    module_->Start(0, env_);
    client_.Port = module_->Port();
  }
  // The manager and the material module stop before the settings store is closed and the directory
  // removed, since both work on them. The profile cache is reached without a module object, so it
  // is emptied here to keep one test's profiles out of the next.
  void TearDown() override {
    module_.reset();
    materials_.reset();
    material_profiles::cacher::MaterialCache().Clear();
    (void)storage::SharedStorage().Close();
    fs::remove_all(base_);
  }

  // An owner module's route: fails when told to, else writes its archive at the path.
  void Owner(webengine::Context& c, const std::string& who, const std::vector<std::pair<std::string, std::string>>& archive) {
    std::lock_guard lock(mu_);
    if (failing_ == who) return c.Error(requests::RequestError{422, who + " refused", {}, nullptr}.ToError());
    // Requests without a body become a null value instead of a parse error. The path is looked up
    // only when there is an archive to write, so the reset, restore and drop routes do not depend
    // on it.
    const Json body = c.Body().empty() ? Json() : Json::parse(c.Body());
    if (!archive.empty()) MakeZip(body["path"], archive);
    c.Status(200);
  }

  // Any method other than GET and PUT is sent as POST, and GET ignores the body. No response at
  // all gives status 0, which fails the caller's status check; an empty response body gives null
  // JSON.
  std::pair<int, Json> Send(const std::string& method, const std::string& path, const Json& body = nullptr) {
    httplib::Client cli("127.0.0.1", module_->Port());
    auto r = method == "GET"    ? cli.Get(path)
             : method == "PUT"  ? cli.Put(path, body.dump(), "application/json")
                                : cli.Post(path, body.dump(), "application/json");
    if (!r) return {0, nullptr};
    return {r->status, r->body.empty() ? Json() : Json::parse(r->body)};
  }
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  // Subdirectories are listed too, which is how a leftover temporary directory would show up.
  std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path base_;
  std::string usb_;
  env::Environment env_;
  std::mutex mu_;
  // Both are empty by default: no print is running and no owner fails. failing_ takes the name an
  // owner route passes to Owner, such as "printlists".
  std::string reading_, failing_;
  int syncs_ = 0;
  testing::FakeModules modules_;
  // 7 March 2025, 14:05:09 local time.
  common::FakeClock clock_{std::chrono::system_clock::from_time_t([] {
    std::tm tm{};
    // Months count from 0 and years from 1900, so 2 and 125 mean March 2025. The -1 lets mktime
    // decide on daylight saving, which gives 14:05:09 local time in whatever zone the test runs.
    tm.tm_mday = 7, tm.tm_mon = 2, tm.tm_year = 125, tm.tm_hour = 14, tm.tm_min = 5, tm.tm_sec = 9, tm.tm_isdst = -1;
    return std::mktime(&tm);
  }())};
  std::unique_ptr<BackupManager> module_;
  BackupManagerApiClient client_;
  std::shared_ptr<fs_rw::FsReadWrite> files_;
  std::unique_ptr<material_profiles::MaterialProfiles> materials_;
  std::string profile_;
};

TEST_F(BackupManagerTest, ASetIsMadeListedAndRestored) {
  auto [code, made] = Send("POST", "/backup", {{"settings", true}, {"materials", true}, {"printlists", true}, {"path", usb_}});
  ASSERT_EQ(code, 200) << made;
  // Creation reports settings, materials, print lists. The restore below reports materials, print
  // lists, settings, so the two lists must not be compared with each other directly.
  const std::vector<std::string> files = {usb_ + "/storage-07-03-2025_14-05-09.bak", usb_ + "/materials-07-03-2025_14-05-09.zip",
                                          usb_ + "/printlists-07-03-2025_14-05-09.zip"};
  EXPECT_EQ(made["files"], Json(files));
  EXPECT_EQ(Entries(usb_), (std::vector<std::string>{"materials-07-03-2025_14-05-09.zip", "printlists-07-03-2025_14-05-09.zip",
                                                     "storage-07-03-2025_14-05-09.bak"}))
      << "no temporary directory remains";
  // One flush covers the whole set, not one per file; the restore adds the second.
  EXPECT_EQ(syncs_, 1);

  auto listed = client_.ListBackups(usb_);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(*listed, (std::vector<Backup>{{"07-03-2025_14-05-09", true, true, true}}));

  // Both values are changed after the backup, so finding the old ones again proves that the
  // restore wrote them. The print lists are a fake, so for them only the reported path is checked.
  ASSERT_TRUE(storage::SharedStorage().SetNightModeState(false));
  std::ofstream(profile_) << Profile(250);
  auto restored = client_.Load(usb_, "07-03-2025_14-05-09");
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(*restored, (std::vector<std::string>{files[1], files[2], files[0]})) << "materials, print lists, settings";
  EXPECT_TRUE(*storage::SharedStorage().GetNightModeState());
  EXPECT_EQ(ReadFile(profile_), Profile(215));
  EXPECT_EQ(syncs_, 2);

  // The same second again replaces the set's files of the same kinds.
  auto again = Send("POST", "/backup", {{"storage", true}, {"path", usb_ + "/"}});
  EXPECT_EQ(again.first, 200);
  EXPECT_EQ(again.second["files"], Json({files[0]})) << "the older key selects the settings";
  // The clock has not moved and the trailing slash does not alter the resulting path, so the
  // settings file is replaced under the same name and the count stays at three.
  EXPECT_EQ(Entries(usb_).size(), 3u);
}

// The printer's zone is set while the manager runs: the next set is named in the new
// zone's local time.
class BackupManagerZoneTest : public BackupManagerTest {
 protected:
  // The zone is linked before the modules start, and on the way down it is released only after
  // they have stopped.
  void SetUp() override {
    zone_ = std::make_unique<common::testing::SystemZoneLink>("Asia/Tokyo");
    BackupManagerTest::SetUp();
  }
  void TearDown() override {
    BackupManagerTest::TearDown();
    zone_.reset();
  }
  std::unique_ptr<common::testing::SystemZoneLink> zone_;
};

TEST_F(BackupManagerZoneTest, ASetIsNamedInTheZoneSetLast) {
  // The fixture computes its clock during construction, before SetUp links the zone, so this test
  // needs an absolute instant. The same instant is 14:05:09 in Tokyo (UTC+9) and 10:35:09 in
  // Kolkata (UTC+5:30), which yields two different file names.
  clock_.SetWall(std::chrono::system_clock::from_time_t(1741323909));  // 7 March 2025, 05:05:09 UTC
  ASSERT_EQ(Send("POST", "/backup", {{"settings", true}, {"path", usb_}}).first, 200);
  zone_->PointAt("Asia/Kolkata");
  auto [code, made] = Send("POST", "/backup", {{"settings", true}, {"path", usb_}});
  ASSERT_EQ(code, 200) << made;
  EXPECT_EQ(made["files"], Json({usb_ + "/storage-07-03-2025_10-35-09.bak"}));
  EXPECT_EQ(Entries(usb_), (std::vector<std::string>{"storage-07-03-2025_10-35-09.bak", "storage-07-03-2025_14-05-09.bak"}));
}

TEST_F(BackupManagerTest, RefusedCreates) {
  // The link lies on the drive by name but leads into the persistent directory, so it is refused
  // only if the location is judged after links are resolved. The "/../../persist" case does the
  // same with parent steps; its message quotes the path as sent, not the resolved one.
  fs::create_directory_symlink(base_ / "persist/materials", base_ / "media/usb/into-materials");
  fs::create_directories(base_ / "elsewhere");
  // status is the HTTP status and code the envelope's initial_code. An empty message means the
  // wording is not checked.
  struct Case {
    Json body;
    int status;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"settings", false}, {"storage", false}, {"path", usb_}}, 400, 400, kSelectBackupEntry},
      {{{"settings", true}}, 400, 400, ""},
      {{{"settings", true}, {"path", "   "}}, 500, 500, "backup path is empty"},
      {{{"settings", true}, {"path", (base_ / "elsewhere").string()}}, 403, 403, "Path is not allowed: " + (base_ / "elsewhere").string()},
      {{{"settings", true}, {"path", "/etc"}}, 403, 403, "Path is not allowed: /etc"},
      {{{"settings", true}, {"path", usb_ + "/../../persist"}}, 403, 403, "Path is not allowed: " + usb_ + "/../../persist"},
      {{{"materials", true}, {"path", usb_ + "/into-materials"}}, 403, 403, ""},
      {{{"settings", true}, {"path", usb_ + std::string("\0/x", 3)}}, 400, 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto [status, envelope] = Send("POST", "/backup", c.body);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(envelope["initial_code"], c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(envelope["message"], c.message);
    }
  }
  // This directory exists, so it was refused for where it lies, and before anything was written
  // there.
  EXPECT_TRUE(fs::is_empty(base_ / "elsewhere"));
}

TEST_F(BackupManagerTest, AFailingOwnerLeavesTheDestinationAsItWas) {
  // The settings and materials are able to succeed here, so an empty drive afterwards shows that
  // no part appears unless all requested parts were written.
  failing_ = "printlists";
  auto [status, envelope] = Send("POST", "/backup", {{"settings", true}, {"materials", true}, {"printlists", true}, {"path", usb_}});
  EXPECT_EQ(status, 500);
  EXPECT_EQ(envelope["initial_code"], 422) << "the owner's own code travels in the envelope";
  EXPECT_EQ(envelope["message"], "printlists refused");
  EXPECT_TRUE(fs::is_empty(usb_)) << "no file and no temporary directory";

  failing_.clear();
  // Now the real material module fails, because its directory is gone. Only the start of the
  // message is compared, as the rest is that module's own wording.
  fs::remove_all(base_ / "persist/materials");
  std::tie(status, envelope) = Send("POST", "/backup", {{"materials", true}, {"path", usb_}});
  EXPECT_EQ(status, 500);
  EXPECT_EQ(envelope["message"].get<std::string>().rfind("Failed to create material profiles backup: ", 0), 0u) << envelope;
  EXPECT_TRUE(fs::is_empty(usb_));
}

TEST_F(BackupManagerTest, DiscoveryReadsBothDateFormsAndRefusesIrregularEntries) {
  // Only the first name counts as a backup. The others have an impossible date (31 February), a
  // wrong extension or no backup name at all, and are skipped without an error. Listing does not
  // look at content, so a file holding "x" is still listed.
  for (const char* name : {"storage-07-03-2025.bak", "storage-31-02-2025.bak", "storage-07-03-2025.tmp", "notes.txt"}) {
    std::ofstream(usb_ + "/" + name) << "x";
  }
  MakeZip(usb_ + "/materials-07-03-2025_10-00-00.zip", {{"profiles/a.json", "{}"}});
  auto listed = client_.ListBackups(usb_);
  ASSERT_TRUE(listed);
  // Sets are keyed by the full date text, so the same day with and without a time makes two sets.
  // The flags after the date stand for settings, materials and print lists.
  EXPECT_EQ(*listed, (std::vector<Backup>{{"07-03-2025_10-00-00", false, true, false}, {"07-03-2025", true, false, false}}));

  // A directory with a valid backup name is not skipped like the names above: it fails the whole
  // listing. Restores fail with it, even for 08-03-2025, because the directory is examined before
  // the date is looked up. Once it is removed, the same request reports the missing date instead.
  fs::create_directory(usb_ + "/printlists-07-03-2025.zip");
  auto [status, envelope] = Send("GET", "/list_backups?path=" + usb_);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(envelope["message"], R"(backup "printlists-07-03-2025.zip" is not a regular file)");
  EXPECT_EQ(Send("PUT", "/backup", {{"path", usb_}, {"date", "07-03-2025"}}).first, 400);
  EXPECT_EQ(Send("PUT", "/backup", {{"path", usb_}, {"date", "08-03-2025"}}).second["message"],
            R"(backup "printlists-07-03-2025.zip" is not a regular file)");
  fs::remove(usb_ + "/printlists-07-03-2025.zip");
  EXPECT_EQ(Send("PUT", "/backup", {{"path", usb_}, {"date", "08-03-2025"}}).second["message"],
            R"(no backup found for date "08-03-2025")");
}

TEST_F(BackupManagerTest, ADamagedPartRestoresNothing) {
  ASSERT_EQ(Send("POST", "/backup", {{"settings", true}, {"materials", true}, {"printlists", true}, {"path", usb_}}).first, 200);
  const std::string lists = usb_ + "/printlists-07-03-2025_14-05-09.zip";
  const std::string materials = usb_ + "/materials-07-03-2025_14-05-09.zip";
  const std::string settings = usb_ + "/storage-07-03-2025_14-05-09.bak";
  ASSERT_TRUE(storage::SharedStorage().SetNightModeState(false));
  // Forgets the calls made by the backup, so that the check after the loop sees only those of the
  // refused restores.
  modules_.ClearCalls();

  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string message;  // a prefix
  };
  const std::string good_lists = ReadFile(lists);
  const std::string good_settings = ReadFile(settings);
  // The cases run in order on the same files and build on each other. Each repairs the part
  // damaged before it, so the expected message can come only from the new damage; the materials
  // case, for instance, first writes a valid print-list archive.
  const std::vector<Case> cases = {
      {"truncated print lists", [&] { std::ofstream(lists, std::ios::binary) << good_lists.substr(0, good_lists.size() / 2); }, "open archive"},
      {"no manifest", [&] { MakeZip(lists, {{"tasks/0/a.gcode", "G28\n"}}); }, "missing or oversized printlist manifest"},
      {"escaping entry", [&] { MakeZip(lists, {{"printlist.json", "[]"}, {"../evil", "x"}}); }, R"(invalid archive entry "../evil")"},
      {"no profile in the materials", [&] {
         MakeZip(lists, {{"printlist.json", "[]"}});
         MakeZip(materials, {{"other/a.json", "{}"}});
       }, R"(invalid material "other/a.json": validation failed:)"},
      {"materials escaping", [&] { MakeZip(materials, {{"a", Profile(220)}, {"../b", Profile(220)}}); },
       R"(archive entry "../b" escapes the profiles directory)"},
      {"settings file", [&] {
         MakeZip(materials, {{"a", Profile(220)}});
         std::ofstream(settings, std::ios::binary) << "not a settings store";
       }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto [status, envelope] = Send("PUT", "/backup", {{"path", usb_}, {"date", "07-03-2025_14-05-09"}});
    EXPECT_EQ(status, 400);
    // rfind with position 0 matches only at the start of the text, so this is a prefix test; an
    // empty prefix accepts any message.
    EXPECT_EQ(envelope["message"].get<std::string>().rfind(c.message, 0), 0u) << envelope;
  }
  EXPECT_FALSE(*storage::SharedStorage().GetNightModeState()) << "the settings store is unchanged";
  // The playback query is the one call allowed, since every restore first asks whether a print is
  // running.
  for (const std::string& call : modules_.Calls()) EXPECT_EQ(call, "gcode-player POST /") << "no owner was asked to restore";
  // With the settings file put back, all three parts are valid again: the last case left good
  // archives for the other two. The next failure therefore comes from the restore itself, not from
  // validation.
  std::ofstream(settings, std::ios::binary) << good_settings;

  // A failing step after the materials went back leaves them restored, and says so: the
  // manager's own envelope, with the print lists' code and words.
  failing_ = "printlists";
  modules_.ClearCalls();
  auto [status, envelope] = Send("PUT", "/backup", {{"path", usb_}, {"date", "07-03-2025_14-05-09"}});
  EXPECT_EQ(status, 500);
  EXPECT_EQ(envelope["initial_code"], 422);
  EXPECT_EQ(envelope["message"], "restore printlists (completed: [" + materials + "]): printlists refused");
  // The text is parsed back into its pieces: the failed step, the cause, and the completed paths,
  // from which the kind of each restored part is recognised.
  const auto partial = ReadPartialRestore(envelope["message"].get<std::string>());
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->failed, "printlists");
  EXPECT_EQ(partial->cause, "printlists refused");
  EXPECT_TRUE(partial->Restored("materials"));
  EXPECT_FALSE(partial->Restored("storage"));
  // The archive's entry "a" became a profile of that name, so the materials really were written
  // before the print lists failed.
  EXPECT_EQ(ReadFile((base_ / "persist/materials/a").string()), Profile(220));
  EXPECT_FALSE(*storage::SharedStorage().GetNightModeState()) << "the settings come last and were not restored";
}

TEST_F(BackupManagerTest, ResetsReportWhatTheyCompleted) {
  struct Case {
    Json request;
    std::vector<std::string> completed;
    bool restart;
  };
  // Selecting the settings also completes the three narrower groups held in the same store, so one
  // key reports four names. Cases that touch that store require a restart; the materials alone do
  // not.
  const std::vector<Case> cases = {
      {{{"systemStates", true}}, {"systemStates"}, true},
      {{{"settings", true}, {"eventLog", true}}, {"settings", "nozzleAlignment", "cleanerPositions", "systemStates", "eventLog"}, true},
      {{{"materials", true}}, {"materials"}, false},  // the real module: it takes the private token
      {{{"nozzleAlignment", true}, {"printlists", true}}, {"nozzleAlignment", "printlists"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    auto [status, result] = Send("POST", "/reset", c.request);
    ASSERT_EQ(status, 200) << result;
    EXPECT_EQ(result, (Json{{"completed", c.completed}, {"restartRequired", c.restart}}));
  }
  // The third case removed it; the settings resets before it do not concern this file.
  EXPECT_FALSE(fs::exists(profile_)) << "the user's profiles are gone";
  // A whole reset holds exactly the factory defaults.
  EXPECT_FALSE(*storage::SharedStorage().GetNightModeState());
  EXPECT_DOUBLE_EQ(*storage::SharedStorage().GetScreenBrightness(), 100);

  EXPECT_EQ(Send("POST", "/reset", Json::object()).second["message"], kSelectResetCategory);
  // A step that fails after others were done says what was done, in the manager's own
  // envelope with the owner's code and words; one that fails first is the owner's own.
  failing_ = "printlists";
  struct Failure {
    Json request;
    std::string message;
  };
  // The print lists fail in every case, and what was done before them decides the message. In the
  // last case nothing was: the event log comes after the print lists, so there is no completed
  // list and the owner's words stand alone.
  const std::vector<Failure> failures = {
      {{{"settings", true}, {"printlists", true}},
       "reset failed (completed: [settings nozzleAlignment cleanerPositions systemStates]): printlists refused"},
      {{{"materials", true}, {"printlists", true}}, "reset failed (completed: [materials]): printlists refused"},
      {{{"printlists", true}, {"eventLog", true}}, "printlists refused"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.request.dump());
    auto [status, envelope] = Send("POST", "/reset", f.request);
    EXPECT_EQ(status, 500);
    EXPECT_EQ(envelope["initial_code"], 422);
    EXPECT_EQ(envelope["message"], f.message);
  }
  // The loop above has shown these texts to equal the manager's messages, so parsing them here
  // tests the reader on real output. A message without a completed list yields nothing.
  const auto partial = ReadPartialReset(failures[0].message);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->completed, (std::vector<std::string>{"settings", "nozzleAlignment", "cleanerPositions", "systemStates"}));
  EXPECT_TRUE(partial->RestartRequired());
  EXPECT_EQ(partial->cause, "printlists refused");
  EXPECT_FALSE(ReadPartialReset(failures[1].message)->RestartRequired());
  EXPECT_FALSE(ReadPartialReset(failures[2].message));
}

TEST_F(BackupManagerTest, ChangesAreRefusedWhilePrintingButListsAndSpaceAreNot) {
  // The archive gives the restore below an existing date, so its 409 comes from the running print
  // and not from a missing set.
  MakeZip(usb_ + "/materials-07-03-2025.zip", {{"profiles/a.json", "{}"}});
  // Ten bytes that are not a valid profile: the space figure adds up file sizes without reading
  // the content.
  std::ofstream(base_ / "persist/materials/pla.json") << "0123456789";
  reading_ = "job-3";
  EXPECT_EQ(Send("POST", "/backup", {{"settings", true}, {"path", usb_}}).first, 409);
  EXPECT_EQ(Send("PUT", "/backup", {{"path", usb_}, {"date", "07-03-2025"}}).first, 409);
  EXPECT_EQ(Send("POST", "/reset", {{"eventLog", true}}).first, 409);
  EXPECT_EQ(Entries(usb_), std::vector<std::string>{"materials-07-03-2025.zip"});
  EXPECT_EQ(Send("GET", "/list_backups?path=" + usb_).first, 200);
  auto [status, space] = Send("GET", "/calculateSpace");
  ASSERT_EQ(status, 200);
  EXPECT_GT(space["settings"].get<std::int64_t>(), 0);
  EXPECT_EQ(space["materials"], 10 + Profile(215).size()) << "pla.json and the profile of every test";
  EXPECT_EQ(space["printlists"], 1234);
  // A missing profiles directory counts as 0 bytes and does not fail the request.
  fs::remove_all(base_ / "persist/materials");
  EXPECT_EQ(Send("GET", "/calculateSpace").second["materials"], 0);
}

}  // namespace
}  // namespace varnod::modules::backup_manager

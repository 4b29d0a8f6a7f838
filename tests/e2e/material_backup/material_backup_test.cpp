// A settings backup and its restore through the real printer server, in a world of its
// own on fresh storage roots (the skip-mechanic route): the backup manager asks the
// material-profiles module for its archive and for the restore, with the process's
// private token, and the settings store does its own part. Every part the backup
// manager offers goes into the set, except the print lists, whose module is not built
// yet. Afterwards every profile and every changed setting is back as it was, byte for
// byte; the module's own backup routes refuse callers without the token.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "common/fileutil.h"
#include "common/json.h"
#include "server/core/requests/request_error.h"
#include "server/core/storage/storage.h"
#include "server/modules/fs_rw/models/models.h"
#include "server/modules/settings/api_client/settings_api_client.h"
#include "server/modules/storage_access/api_client/storage_access_client.h"
#include "tests/e2e/server/world.h"

namespace {

namespace fs = std::filesystem;
using Json = common::Json;
using namespace std::chrono_literals;

constexpr char kLog[] = "/tmp/dravserver.log";
constexpr int kPlayback = 28715, kMaterials = 28724, kSettings = 28728, kBackup = 28730, kStorageAccess = 28733;
// The testing environment's roots, which the skip-mechanic route uses.
const std::string kUser = "/testing/dravserver/materials/";
const std::string kStarter = "/testing/readonly/materials/PLA (DRAVIK)";
const std::string kDrive = "/testing/media/usb";

std::string ReadFile(const std::string& path) { return common::ReadFileText(path).value_or(""); }

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds within = 90s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

using Answer = std::pair<int, std::string>;

Answer Call(int port, const std::string& method, const std::string& route, const Json& body = nullptr) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(60, 0);
  const std::string text = body.is_null() ? "" : body.dump();
  auto r = method == "GET"    ? cli.Get(route)
           : method == "POST" ? cli.Post(route, text, "application/json")
                              : cli.Put(route, text, "application/json");
  if (!r) return {0, "no reply"};
  return {r->status, r->body};
}

// Every regular file below the user's profile folder, by its relative name.
std::map<std::string, std::string> UserProfiles() {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(kUser)) {
    if (e.is_regular_file() && !e.is_symlink()) out[fs::relative(e.path(), kUser).string()] = ReadFile(e.path());
  }
  return out;
}

std::vector<std::string> ArchiveNames(const std::string& path) {
  std::vector<std::string> names;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (za == nullptr) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) names.push_back(zip_get_name(za, static_cast<zip_uint64_t>(i), 0));
  zip_discard(za);
  return names;
}

std::string Profile(int extruder) {
  Json p = Json::parse(ReadFile(kStarter));
  p["ExtruderTemp"] = extruder;
  p["Flag"] = 0;
  return p.dump(4);
}

class MaterialBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!e2e::EnterPrivateWorld(&why)) GTEST_SKIP() << "no private namespaces: " << why;
    e2e::ResetWorld();
    std::error_code ec;
    fs::remove_all("/testing", ec);
    // The playback is not built yet: a stand-in on its port tells the print guard that
    // no job runs.
    playback_.Post("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"reading_id":""})", "application/json");
    });
    ASSERT_TRUE(playback_.bind_to_port("0.0.0.0", kPlayback));
    serving_ = std::thread([this] { playback_.listen_after_bind(); });
  }
  void TearDown() override {
    e2e::ResetWorld();
    playback_.stop();
    if (serving_.joinable()) serving_.join();
  }

  void StartServer() {
    fs::create_directories("/storage/dravserver");
    {
      varnod::storage::Storage settings;
      ASSERT_TRUE(settings.Open("/storage/dravserver/"));
      ASSERT_TRUE(settings.SetSpeedModeState({2}));
      ASSERT_TRUE(settings.Close());
    }
    ASSERT_GT(e2e::Spawn({e2e::VarnodPath(), "--server", "-skip-mechanic-init"}), 0);
    ASSERT_TRUE(WaitFor([] { return ReadFile(kLog).find("Happy printing! 🦊\n") != std::string::npos; })) << ReadFile(kLog);
    // The material module's start-up ends with the tools linked to the starter.
    ASSERT_TRUE(WaitFor([] { return Call(kMaterials, "PUT", "/get_tool_profile", {{"tool_id", 0}}).first == 200; }))
        << ReadFile(kLog);
  }

  httplib::Server playback_;
  std::thread serving_;
};

TEST_F(MaterialBackup, ASettingsBackupRestoresEveryPartByteForByte) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const auto create = [](const std::string& name, const std::string& text) {
    return Call(kMaterials, "PUT", "/create_profile",
                {{"name", name}, {"data", varnod::modules::fs_rw::EncodeBase64(text)}});
  };
  ASSERT_EQ(create("Mine", Profile(215)).first, 200);
  ASSERT_EQ(create("Другой", Profile(220)).first, 200);
  WriteFile(kUser + "vendor/deep/PETG", Profile(235));
  fs::create_symlink(kUser + "Mine", kUser + "link");
  const std::map<std::string, std::string> profiles = UserProfiles();
  ASSERT_EQ(profiles.size(), 3u);
  const varnod::modules::storage_access::StorageAccessApiClient store{kStorageAccess};
  const auto settings_before = store.GetDump();
  ASSERT_TRUE(settings_before) << settings_before.error().Message();
  ASSERT_EQ(settings_before->at("speedmode"), 2);

  fs::create_directories(kDrive);
  auto [code, body] = Call(kBackup, "POST", "/backup", {{"settings", true}, {"materials", true}, {"path", kDrive}});
  ASSERT_EQ(code, 200) << body << ReadFile(kLog);
  const Json files = Json::parse(body)["files"];
  ASSERT_EQ(files.size(), 2u) << body;
  const std::string archive = files[1].get<std::string>();
  EXPECT_EQ(fs::path(archive).filename().string().rfind("materials-", 0), 0u);
  EXPECT_EQ(ArchiveNames(archive), (std::vector<std::string>{"Mine", "vendor/deep/PETG", "Другой"}))
      << "the regular files in name order, no link";
  auto listed = Call(kBackup, "GET", "/list_backups?path=" + kDrive);
  ASSERT_EQ(listed.first, 200) << listed.second;
  const Json set = Json::parse(listed.second).at(0);
  EXPECT_TRUE(set["settings"].get<bool>() && set["materials"].get<bool>());

  // Everything changes: a profile edited, one deleted, one added, settings applied.
  ASSERT_EQ(create("Mine", Profile(250)).first, 200);
  ASSERT_EQ(Call(kMaterials, "PUT", "/delete", {{"path", kUser + "vendor/deep/PETG"}}).first, 200);
  ASSERT_EQ(create("New", Profile(240)).first, 200);
  const varnod::modules::settings::SettingsApiClient settings{kSettings};
  for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
           {"screensaver_enabled", !settings_before->at("screensaver_enabled").get<bool>()}, {"speedmode", 0}}) {
    auto st = settings.ApplySetting(key, value);
    ASSERT_TRUE(st) << key << ": " << st.error().Message();
  }

  std::tie(code, body) = Call(kBackup, "PUT", "/backup", {{"path", kDrive}, {"date", set["date"]}});
  ASSERT_EQ(code, 200) << body << ReadFile(kLog);
  std::map<std::string, std::string> after = UserProfiles();
  EXPECT_EQ(after["New"], Profile(240)) << "a profile the set does not hold stays";
  after.erase("New");
  EXPECT_EQ(after, profiles) << "every profile of the set, byte for byte";
  const auto settings_after = store.GetDump();
  ASSERT_TRUE(settings_after) << settings_after.error().Message();
  for (const char* key : {"speedmode", "screensaver_enabled"}) {
    EXPECT_EQ(settings_after->at(key), settings_before->at(key)) << key;
  }
  EXPECT_EQ(Call(kMaterials, "PUT", "/get_tool_profile", {{"tool_id", 0}}).first, 200);

  // The module's own routes take backups and restores only from the server's modules.
  const std::string refused = varnod::requests::RequestError{403, "Backup forbidden: the private token is required", {}, nullptr}.JsonText();
  EXPECT_EQ(Call(kMaterials, "PUT", "/backup_all", {{"path", kDrive + "/mine.zip"}}), Answer(403, refused));
  EXPECT_EQ(Call(kMaterials, "PUT", "/load_backup", {{"path", archive}}).first, 403);
  EXPECT_FALSE(fs::exists(kDrive + "/mine.zip"));
}

}  // namespace

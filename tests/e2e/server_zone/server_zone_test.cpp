// The printer's time zone set while the real server runs, in a world of its own: the
// system's zone file (a link the test points from one zone of the database to another,
// as the system manager does) changes under the server, and the next log export and
// settings backup are named in the new zone's local time, without a restart.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "common/civiltime_testing.h"
#include "common/json.h"
#include "tests/e2e/server/world.h"

namespace {

using e2e::ReadFile;
using e2e::WaitFor;
using Json = common::Json;
using Clock = std::chrono::system_clock;

constexpr int kLogger = 28711, kPlayback = 28715, kUsbMounter = 28726, kBackup = 28730;
// The stick the USB mounter lists, which the export takes, and a drive below the media
// root of the server's testing environment, which the backup manager takes.
constexpr char kStick[] = "/media/stick";
constexpr char kDrive[] = "/testing/media/usb";

struct Reply {
  int status = 0;
  Json body;
};

Reply Call(int port, const std::string& method, const std::string& path, const Json& body = nullptr) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(2, 0);
  cli.set_read_timeout(60, 0);
  const std::string text = body.is_null() ? "" : body.dump();
  httplib::Result r = method == "GET" ? cli.Get(path) : cli.Post(path, text, "application/json");
  if (!r) return {};
  return {r->status, Json::parse(r->body, nullptr, false)};
}

// The instant that a file name's date and time ("…DD-MM-YYYY_HH-MM-SS…" after `prefix`)
// stand for, read at `offset` east of UTC.
Clock::time_point NamedInstant(const std::string& name, const std::string& prefix, std::chrono::minutes offset) {
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (name.rfind(prefix, 0) != 0 ||
      std::sscanf(name.c_str() + prefix.size(), "%2d-%2d-%4d_%2d-%2d-%2d", &day, &month, &year, &hour, &minute, &second) != 6) {
    return {};
  }
  return std::chrono::sys_days(std::chrono::year(year) / month / day) + std::chrono::hours(hour) +
         std::chrono::minutes(minute) + std::chrono::seconds(second) - offset;
}

class ServerZone : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!e2e::EnterPrivateWorld(&why)) GTEST_SKIP() << "no private namespaces: " << why;
    e2e::ResetWorld();
    std::error_code ec;
    std::filesystem::remove_all("/testing", ec);
    // The playback and the USB mounter do not run without the printer's mechanics:
    // stand-ins tell the print guard that no job runs and list the stick.
    peers_.Post("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"reading_id":""})", "application/json");
    });
    mounter_.Get("/mounts", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"mounts":[{"device":"/dev/sda1","disk":"sda","partition":"1","label":"",)"
                      R"("mountpoint":"/media/stick"}]})",
                      "application/json");
    });
    ASSERT_TRUE(peers_.bind_to_port("0.0.0.0", kPlayback));
    ASSERT_TRUE(mounter_.bind_to_port("127.0.0.1", kUsbMounter));
    serving_ = std::thread([this] { peers_.listen_after_bind(); });
    mounting_ = std::thread([this] { mounter_.listen_after_bind(); });
    std::filesystem::create_directories(kStick);
    std::filesystem::create_directories(kDrive);
    // The server takes the zone from the link that `TZ` names, as from /etc/localtime.
    zone_ = std::make_unique<common::testing::SystemZoneLink>("Asia/Tokyo");
    ASSERT_GT(e2e::Spawn({e2e::VarnodPath(), "--server", "-skip-mechanic-init"}), 0);
    ASSERT_TRUE(WaitFor([] {
      return Call(kLogger, "GET", "/").status == 200 && Call(kBackup, "GET", std::string("/list_backups?path=") + kDrive).status == 200;
    })) << ReadFile(e2e::kServerLog);
  }
  void TearDown() override {
    e2e::ResetWorld();
    zone_.reset();
    peers_.stop();
    mounter_.stop();
    if (serving_.joinable()) serving_.join();
    if (mounting_.joinable()) mounting_.join();
  }

  // Checks that a log export and a settings backup made now are named at `offset`.
  void ExportAndBackUpAt(std::chrono::minutes offset) {
    const auto before = std::chrono::floor<std::chrono::seconds>(Clock::now());
    const Reply exported = Call(kLogger, "POST", "/export", {{"path", kStick}});
    const Reply backed_up = Call(kBackup, "POST", "/backup", {{"settings", true}, {"path", kDrive}});
    const auto after = Clock::now();
    ASSERT_EQ(exported.status, 200) << exported.body << e2e::LogTail(e2e::kServerLog);
    ASSERT_EQ(backed_up.status, 200) << backed_up.body << e2e::LogTail(e2e::kServerLog);
    ASSERT_TRUE(exported.body.contains("file") && backed_up.body.contains("files")) << exported.body << backed_up.body;
    const std::string archive = std::filesystem::path(exported.body["file"].get<std::string>()).filename().string();
    const std::string settings =
        std::filesystem::path(backed_up.body["files"].at(0).get<std::string>()).filename().string();
    for (const auto& [name, prefix] : {std::pair(archive, "dravik-logs-"), std::pair(settings, "storage-")}) {
      const auto named = NamedInstant(name, prefix, offset);
      EXPECT_GE(named, before) << name;
      EXPECT_LE(named, after) << name;
    }
  }

  httplib::Server peers_, mounter_;
  std::thread serving_, mounting_;
  std::unique_ptr<common::testing::SystemZoneLink> zone_;
};

TEST_F(ServerZone, AZoneSetWhileTheServerRunsNamesTheNextExportAndBackup) {
  ASSERT_NO_FATAL_FAILURE(ExportAndBackUpAt(std::chrono::minutes(9 * 60)));
  zone_->PointAt("Asia/Kolkata");
  ASSERT_NO_FATAL_FAILURE(ExportAndBackUpAt(std::chrono::minutes(5 * 60 + 30)));
  zone_->PointAt("America/Sao_Paulo");
  ASSERT_NO_FATAL_FAILURE(ExportAndBackUpAt(std::chrono::minutes(-3 * 60)));
}

}  // namespace

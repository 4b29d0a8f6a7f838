// The update manager's USB half: firmware and overlays found on the current drive, and
// installation through the system manager of a checked copy, in a safe printer.
#include "server/modules/update_manager/module/update_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "common/fileutil.h"
#include "server/core/requests/request_error.h"
#include "server/modules/dravik_manager/api_client/dravik_manager_api_client.h"
#include "server/modules/settings/testing/fake_modules.h"
#include "server/modules/update_manager/api_client/update_manager_client.h"
#include "server/modules/update_manager/module/container.h"
#include "server/modules/update_manager/module/heaters.h"
#include "server/modules/update_manager/module/test_support.h"
#include "sim/sysmgr/simsysmgr.h"

namespace varnod::modules::update_manager {
namespace {

namespace fs = std::filesystem;
using Json = common::Json;
using test_files::FirmwareFile;
using test_files::WriteBytes;

// Runs the module against a simulated system manager and fake neighbour modules, with the hooks
// that would touch the printer replaced by counters. The fake handlers and hooks may run on other
// threads than the test body, so they take mu_ around the shared flags and counters.
class UpdateManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's
    // directories; the removal clears what an earlier process with the same id left.
    base_ = fs::temp_directory_path() / ("update-manager-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    usb_ = (base_ / "usb").string();
    fs::create_directories(usb_);
    // The trailing slash matters, since the tests append file names straight to TempPath. The
    // directory is not created here.
    env_.Storage.TempPath = (base_ / "tmp/").string();
    ASSERT_TRUE(manager_.Start());
    // The address exists only once the simulator has started, and it must be set before the module
    // is used. TearDown sets it back to empty so that later tests do not inherit it.
    dravik_manager::SetDefaultAddressForTesting(manager_.address());

    // An empty current_dir is how the mounter says that no drive is mounted, so clearing mounted_
    // pulls the drive.
    modules_.Add("usb-mounter").GET("/current", [this](webengine::Context& c) {
      std::lock_guard lock(mu_);
      c.JSON(200, {{"current_dir", mounted_ ? usb_ : ""}});
    });
    // A non-empty reading_ stands for a running print.
    modules_.Add("gcode-player").POST("/", [this](webengine::Context& c) {
      std::lock_guard lock(mu_);
      c.JSON(200, {{"reading_id", reading_}});
    });
    modules_.Add("led-manager").PUT("/effect", [](webengine::Context& c) { c.Status(200); });
    modules_.Add("meridan-connect").PUT("/updating", [](webengine::Context& c) { c.JSON(200, Json::parse(c.Body())); });

    UpdateManagerOptions o;
    // A busy queue fails before the counter, so holds_ counts only the holds that succeeded.
    o.holdPrinter = [this]() -> common::Status {
      std::lock_guard lock(mu_);
      if (queue_busy_) return common::Fail(requests::RequestError{409, kQueueBusy, {}, nullptr}.ToError());
      ++holds_;
      return common::Ok();
    };
    o.releasePrinter = [this]() -> common::Status {
      std::lock_guard lock(mu_);
      ++releases_;
      return common::Ok();
    };
    // The attempt is counted before it can fail, so a failed switch-off shows in the counter too.
    o.disableHeaters = [this]() -> common::Status {
      std::lock_guard lock(mu_);
      ++heater_shutdowns_;
      if (heaters_fail_) return common::Fail(common::Error("queue is locked"));
      return common::Ok();
    };
    // Adds up the pauses asked for instead of waiting, so a test runs at once and can still check
    // their total.
    o.sleep = [this](std::chrono::nanoseconds d) {
      std::lock_guard lock(mu_);
      slept_ += d;
    };
    module_ = std::make_unique<UpdateManager>(o);
    // Port 0 takes a free port, which is known only after Start; the client gets its port
    // afterwards for that reason.
    module_->Start(0, env_);
    client_.Port = module_->Port();
  }
  void TearDown() override {
    // The module goes first: its hooks point into this fixture and its files lie below base_.
    module_.reset();
    dravik_manager::SetDefaultAddressForTesting("");
    fs::remove_all(base_);
  }

  // Sends a raw request, for tests that check the status and the error envelope. A string body
  // goes out as it stands, which allows malformed JSON; other values are serialized. Every method
  // but GET is sent as POST, and status 0 means that no reply came.
  std::pair<int, Json> Send(const std::string& method, const std::string& path, const Json& body = nullptr) {
    httplib::Client cli("127.0.0.1", module_->Port());
    auto r = method == "GET" ? cli.Get(path) : cli.Post(path, body.is_string() ? body.get<std::string>() : body.dump(), "application/json");
    if (!r) return {0, nullptr};
    return {r->status, r->body.empty() ? Json() : Json::parse(r->body)};
  }
  // The module looks for this file name on the drive. A second call replaces the file, which is
  // how a test changes the firmware between listing and installing.
  std::string Firmware(const std::string& bytes) {
    const std::string path = usb_ + "/kplatform.bin";
    WriteBytes(path, bytes);
    return path;
  }
  // Relies on Calls() and Bodies() running in parallel: body i belongs to call i. The result keeps
  // the order of the calls, so a test can tell "updating, then not" from the reverse.
  std::vector<std::string> SlicerLinkStates() {
    std::vector<std::string> out;
    const auto calls = modules_.Calls();
    const auto bodies = modules_.Bodies();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i] == "meridan-connect PUT /updating") out.push_back(bodies[i]);
    }
    return out;
  }

  fs::path base_;
  std::string usb_;
  env::Environment env_;
  std::mutex mu_;
  bool mounted_ = true, heaters_fail_ = false, queue_busy_ = false;
  int holds_ = 0, releases_ = 0;
  std::string reading_;
  int heater_shutdowns_ = 0;
  std::chrono::nanoseconds slept_{0};
  sim::sysmgr::SystemManagerSim manager_{{}};
  modules::testing::FakeModules modules_;
  // Declared after the fakes it talks to, so it is destroyed before them.
  std::unique_ptr<UpdateManager> module_;
  UpdateManagerApiClient client_;
};

// The update's heater switch-off and its LED effect go through the motion host, which
// cannot reach a board whose firmware did not start: with the firmware down the update
// goes on without them (the board's bootloader drives no heater and no LED), and
// otherwise the switch-off is still required. Before, the update always failed there
// ("disable heaters: ..."), and the firmware-down notice's advice could not be followed.
TEST_F(UpdateManagerTest, WithTheFirmwareDownTheUpdateNeedsNoMotionHost) {
  (void)Firmware(FirmwareFile(7, 1, 0));
  // The order of the passes does not matter, because each builds its own module: an update
  // accepted in the first would otherwise make the second fail as busy.
  for (const bool firmware_down : {true, false}) {
    SCOPED_TRACE(firmware_down ? "the firmware is down" : "the firmware runs");
    env::Environment env = env_;
    env.Board.FirmwareDown = firmware_down;
    // Nothing listens on this path, so each attempt to reach the motion host fails.
    env.ZeltoSettings.ZeltoSocketPath = (base_ / "no-motion-host.sock").string();
    UpdateManagerOptions o;  // the real switch-off and LED effect
    o.sleep = [](std::chrono::nanoseconds) {};
    // The fakes keep their calls across the passes, so the checks below compare with the count
    // taken here instead of with zero.
    const auto calls_before = modules_.Calls();
    const auto effects = std::count(calls_before.begin(), calls_before.end(), "led-manager PUT /effect");
    UpdateManager module(o);
    module.Start(0, env);
    const UpdateManagerApiClient client{module.Port()};
    auto found = client.GetFirmware();
    ASSERT_TRUE(found) << found.error().Message();
    const std::size_t before = manager_.Requests("update software").size();
    auto st = client.StartUpdate(*found);
    if (firmware_down) {
      EXPECT_TRUE(st) << st.error().Message();
      EXPECT_EQ(manager_.Requests("update software").size(), before + 1) << "handed to the system manager";
      const auto calls = modules_.Calls();
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "led-manager PUT /effect"), effects) << "an LED effect asked for";
    } else {
      ASSERT_FALSE(st);
      // The text is checked so that a failure for some other reason does not pass for the required
      // switch-off; the unchanged request count shows that the update stopped before the
      // installation.
      EXPECT_NE(st.error().Message().find("motion host is not reachable"), std::string::npos) << st.error().Message();
      EXPECT_EQ(manager_.Requests("update software").size(), before);
    }
  }
}

// Follows one accepted update from the listing to the system manager and checks each side effect
// once: the copy, the heaters, the pause, the slicer link and the light.
TEST_F(UpdateManagerTest, AUsbFirmwareIsInstalledFromACheckedCopy) {
  const std::string bytes = FirmwareFile(7, 1, 0);
  const std::string path = Firmware(bytes);
  auto found = client_.GetFirmware();
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->path, path);
  // A file on the drive is listed without a digest, and a request for it must carry none either.
  EXPECT_TRUE(found->sha256.empty());
  EXPECT_EQ(found->header.Signature, kFirmwareSignature);
  // Version 7.1.0 is packed with 7 in bits 12 to 15 and 1 in bits 8 to 11: 0x7000 + 0x0100 =
  // 0x7100.
  EXPECT_EQ(found->header.SW, 0x7100u);

  ASSERT_TRUE(client_.StartUpdate(*found));
  const auto installs = manager_.Requests("update software");
  ASSERT_EQ(installs.size(), 1u);
  // The installed file lies under TempPath, so a drive that is pulled or rewritten after the check
  // cannot change what is installed.
  const std::string staged = env_.Storage.TempPath + "usb-update.bin";
  EXPECT_EQ(installs[0].request["filepath"], staged) << "the system manager gets the server's own copy";
  EXPECT_EQ(installs[0].file_sha256, *firmwareDigest(path));
  EXPECT_EQ(heater_shutdowns_, 1);
  // Only the sum of the pauses is checked, not how they are divided.
  EXPECT_EQ(slept_, std::chrono::seconds(2));
  EXPECT_EQ(SlicerLinkStates(), std::vector<std::string>{R"({"updating":true})"});
  const auto bodies = modules_.Bodies();
  const auto calls = modules_.Calls();
  // The position of the call in the list also picks its body, as in SlicerLinkStates.
  const auto led = std::find(calls.begin(), calls.end(), "led-manager PUT /effect");
  ASSERT_NE(led, calls.end());
  const Json effect = Json::parse(bodies[static_cast<std::size_t>(led - calls.begin())]);
  EXPECT_EQ(effect["fx"], "solid");
  EXPECT_EQ(effect["fx_transition_duration"], 2000);
  // Colour channels travel as fractions of 255: 131 / 255 is about 0.514.
  EXPECT_EQ(effect["fx_data"]["solid_color"][0], 131.0 / 255);

  // Accepted once: everything after it is refused until the services restart.
  auto again = Send("POST", "/update", Json(*found));
  EXPECT_EQ(again.first, 409);
  EXPECT_EQ(again.second["message"], kBusy);
  EXPECT_EQ(Send("POST", "/online/download", {{"id", "x"}, {"version", "7.1.0"}, {"category", "r"}}).first, 409);
}

// Damage is found only when the update is asked for: GET /firmware still lists each of these
// files, and POST /update refuses them with 422.
TEST_F(UpdateManagerTest, DamagedOrChangedFilesAreRefused) {
  const std::string good = FirmwareFile(7, 1, 0);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string payload_changed = good, crc_changed = good;
  // Each copy differs from the good file in a single bit: here 30 bytes before the end, within the
  // payload, and below in byte 25, within the stored CRC.
  payload_changed[good.size() - 30] ^= 0x40;
  crc_changed[25] ^= 0x01;
  // Extra bytes count as damage even when everything the header describes is intact, whether it is
  // one line feed or 1 << 20 = 1048576 zero bytes.
  const std::vector<Case> damaged = {
      {"one byte longer", good + "\n"},
      {"far longer than its header says", good + std::string(1 << 20, '\0')},
      {"no full CRC", FirmwareFile(7, 1, 0, 1000, 0)},
      {"payload byte changed", payload_changed},
      {"CRC bytes changed", crc_changed},
  };
  // All cases go to the same module, so this also shows that a refusal ends the update: if it did
  // not, the second case would get 409 instead of 422.
  for (const Case& c : damaged) {
    SCOPED_TRACE(c.name);
    Firmware(c.bytes);
    auto found = client_.GetFirmware();
    ASSERT_TRUE(found);
    auto [status, envelope] = Send("POST", "/update", Json(*found));
    EXPECT_EQ(status, 422);
    EXPECT_EQ(envelope["message"], kFirmwareDamaged);
    // A refused copy is not kept: the next one may need the room.
    EXPECT_TRUE(!fs::exists(env_.Storage.TempPath) || fs::is_empty(env_.Storage.TempPath));
  }
  EXPECT_TRUE(manager_.Requests("update software").empty());
  // The copy is checked before the heaters are switched off, so a bad file leaves the printer as
  // it was.
  EXPECT_EQ(heater_shutdowns_, 0);

  // What the request names must be what is on the drive, with no digest; a download
  // path needs a finished download.
  Firmware(good);
  auto found = *client_.GetFirmware();
  // The request still describes 7.1.0 while the drive now holds 7.2.0, as when the drive is
  // swapped between the listing and the confirmation.
  Firmware(FirmwareFile(7, 2, 0));
  EXPECT_EQ(Send("POST", "/update", Json(found)).second["message"], kFirmwareChanged);
  found = *client_.GetFirmware();
  // The digest has the length of a real SHA-256 in hex, 64 characters; the rest of the request
  // matches the drive, so the digest alone causes the refusal.
  found.sha256 = std::string(64, 'a');
  EXPECT_EQ(Send("POST", "/update", Json(found)).second["message"], kFirmwareChanged);
  found.sha256.clear();
  // This names the place of a finished download, and none has been made, so the answer is 409 and
  // not a complaint about the file.
  found.path = env_.Storage.TempPath + "online-update.bin";
  EXPECT_EQ(Send("POST", "/update", Json(found)).first, 409);
  // Send passes a string through unquoted, so the body is the bare text and does not parse as
  // JSON.
  EXPECT_EQ(Send("POST", "/update", Json("not json")).second["message"], kInvalidFirmwareRequest);
  EXPECT_TRUE(manager_.Requests("update software").empty());
}

TEST_F(UpdateManagerTest, AStartRemovesWhatUnfinishedCopiesAndDownloadsLeft) {
  // The clean-up belongs to Start, so the fixture's module has to go before the leftovers are
  // planted, and a new one is started on them.
  module_.reset();
  const std::string tmp = env_.Storage.TempPath;
  fs::create_directories(tmp);
  auto copy_left = common::CreateTemporary(AT_FDCWD, tmp, "usb-update.bin");
  ASSERT_TRUE(copy_left);
  ::close(copy_left->fd);
  // A leftover is a hidden file with exactly six characters after the prefix. "a1B2c3" has six and
  // goes; "notes" has five and stays, as do the finished files without the leading dot.
  const std::vector<std::string> left = {".online-update-a1B2c3", ".online-update-ZZZZZZ"};
  const std::vector<std::string> kept = {"online-update.bin", ".online-update-notes", "usb-update.bin", "other.bin"};
  for (const auto& name : left) WriteBytes(tmp + name, std::string(1000, 'x'));
  for (const auto& name : kept) WriteBytes(tmp + name, "keep");
  // "dir123" has the six characters of a leftover, but a directory is not removed.
  fs::create_directory(tmp + ".online-update-dir123");

  module_ = std::make_unique<UpdateManager>(UpdateManagerOptions{});
  module_->Start(0, env_);
  EXPECT_FALSE(fs::exists(copy_left->path));
  for (const auto& name : left) EXPECT_FALSE(fs::exists(tmp + name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(tmp + name)) << name;
  EXPECT_TRUE(fs::is_directory(tmp + ".online-update-dir123"));
}

// An update counts as accepted only when the system manager's reply says so; a reply that merely
// arrived is not enough.
TEST_F(UpdateManagerTest, TheSystemManagersAnswerDecides) {
  const std::string path = Firmware(FirmwareFile(7, 1, 0));
  const auto found = *client_.GetFirmware();

  // The comparison minds the case: "OK" is rejected, and the message quotes the reply.
  manager_.SetReply("update software", "OK");
  auto [status, envelope] = Send("POST", "/update", Json(found));
  EXPECT_EQ(status, 500);
  EXPECT_EQ(envelope["message"], R"(software update rejected: "OK")");
  // The link hears of the update before its outcome is known, so a failure has to take the
  // announcement back.
  EXPECT_EQ(SlicerLinkStates(), (std::vector<std::string>{R"({"updating":true})", R"({"updating":false})"}));

  // A failed heater shutdown tells the slicer link that no update runs after all.
  modules_.ClearCalls();
  heaters_fail_ = true;
  envelope = Send("POST", "/update", Json(found)).second;
  EXPECT_EQ(envelope["message"], "disable heaters: queue is locked");
  EXPECT_EQ(SlicerLinkStates(), (std::vector<std::string>{R"({"updating":true})", R"({"updating":false})"}));

  heaters_fail_ = false;
  // Blanks and line feeds around the reply are ignored. That this request succeeds also shows that
  // neither failure above left the module busy.
  manager_.SetReply("update software", " ok\n");
  EXPECT_EQ(Send("POST", "/update", Json(found)).first, 200);
}

// While a procedure (or a print) holds the G-code queue the update is refused with 409,
// before the light turns the update's colour or the slicer link hears of it; it used to
// leave the light blue and answer 500 with the 409 inside. An accepted update keeps the
// queue until the restart, so nothing started from elsewhere is cut by it; a failed one
// gives it back.
TEST_F(UpdateManagerTest, TheQueueIsTakenFirstAndHeldUntilTheRestart) {
  Firmware(FirmwareFile(7, 1, 0));
  const auto found = *client_.GetFirmware();
  queue_busy_ = true;
  // Forgets the calls made so far, so that the checks below see only what the refused request
  // caused.
  modules_.ClearCalls();
  auto [status, envelope] = Send("POST", "/update", Json(found));
  EXPECT_EQ(status, 409);
  EXPECT_EQ(envelope["message"], kQueueBusy);
  const auto calls = modules_.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "led-manager PUT /effect"), 0) << "the light is left as it was";
  EXPECT_TRUE(SlicerLinkStates().empty());
  EXPECT_EQ(heater_shutdowns_, 0);
  EXPECT_EQ(manager_.Requests("update software").size(), 0u);

  // A failed installation gives the queue back.
  queue_busy_ = false;
  // Any reply other than "ok" fails the installation after the queue was taken, which is the path
  // that must release it.
  manager_.SetReply("update software", "busy");
  EXPECT_EQ(Send("POST", "/update", Json(found)).first, 500);
  // One, not two: the attempt refused above never got the queue.
  EXPECT_EQ(holds_, 1);
  EXPECT_EQ(releases_, 1);
  // An accepted one keeps it.
  manager_.SetReply("update software", "ok");
  EXPECT_EQ(Send("POST", "/update", Json(found)).first, 200);
  EXPECT_EQ(holds_, 2);
  EXPECT_EQ(releases_, 1) << "held until the restart";
}

TEST_F(UpdateManagerTest, OverlaysAreListedByNameAndInstalledUnchanged) {
  // A drive without overlays is no error: the answer is 200 with an empty list.
  EXPECT_EQ(Send("GET", "/overlays"), std::pair(200, Json::array()));
  // Of these five entries only the first is listed. The others have an empty name, no valid
  // header, a prefix in capitals, or are a directory.
  WriteBytes(usb_ + "/koverlay-base.bin", FirmwareFile(7, 0, 0));
  WriteBytes(usb_ + "/koverlay-.bin", FirmwareFile(7, 0, 0));
  WriteBytes(usb_ + "/koverlay-junk.bin", "not a container at all, no header here");
  WriteBytes(usb_ + "/KOVERLAY-upper.bin", FirmwareFile(7, 0, 0));
  fs::create_directory(usb_ + "/koverlay-dir.bin");
  auto overlays = client_.GetOverlays();
  ASSERT_TRUE(overlays);
  ASSERT_EQ(overlays->size(), 1u);
  // The name is what stands between "koverlay-" and ".bin", so koverlay-base.bin becomes "base".
  EXPECT_EQ((*overlays)[0].name, "base");
  EXPECT_EQ((*overlays)[0].path, usb_ + "/koverlay-base.bin");

  manager_.SetReply("install overlay", "nope");
  auto [status, envelope] = Send("POST", "/overlays", Json((*overlays)[0]));
  EXPECT_EQ(status, 500);
  EXPECT_EQ(envelope["message"], R"(Overlay installation rejected: "nope")");
  // The path is still right, but the name no longer fits the file on the drive, so the overlay
  // counts as changed.
  Overlay other = (*overlays)[0];
  other.name = "other";
  EXPECT_EQ(Send("POST", "/overlays", Json(other)).second["message"], kOverlayChanged);
  manager_.SetReply("install overlay", "ok");
  ASSERT_TRUE(client_.StartOverlay((*overlays)[0]));
  // Unlike firmware, an overlay is handed over by its path on the drive, without a copy under
  // TempPath.
  EXPECT_EQ(manager_.Requests("install overlay").back().request["filepath"], usb_ + "/koverlay-base.bin");
  EXPECT_EQ(heater_shutdowns_, 0) << "an overlay leaves the heaters alone";
}

TEST_F(UpdateManagerTest, NoDriveAndPrintingAreAnsweredFirst) {
  mounted_ = false;
  // The body names an overlay that does not exist, yet the answer is about the drive: its absence
  // is reported before the request is compared with anything.
  for (const auto& [method, path] : {std::pair("GET", "/firmware"), std::pair("GET", "/overlays"), std::pair("POST", "/overlays")}) {
    SCOPED_TRACE(path);
    auto [status, envelope] = Send(method, path, Json{{"name", "a"}, {"path", "/x"}, {"header", Json::object()}});
    EXPECT_EQ(status, 404);
    EXPECT_EQ(envelope["message"], kUsbNotFound);
  }
  mounted_ = true;
  reading_ = "job";
  // The drive holds no firmware yet, so the 409 shows that the print is checked before the file is
  // looked for.
  EXPECT_EQ(Send("GET", "/firmware").first, 409);
  Firmware(FirmwareFile(7, 1, 0));
  EXPECT_EQ(Send("POST", "/update", Json{{"path", usb_ + "/kplatform.bin"}}).first, 409);
  reading_.clear();
  // The refusal released the update: a valid request goes through now.
  EXPECT_TRUE(client_.StartUpdate(*client_.GetFirmware()));
}

// Logs each call before it can fail, so the log shows the order of the attempts and not only of
// the successes.
struct FakeQueue : heaterQueue {
  std::vector<std::string> log;
  bool fail_acquire = false, fail_line = false;
  common::Status AcquireOwnership(const std::string& owner) override {
    log.push_back("acquire " + owner);
    if (fail_acquire) return common::Fail(common::Error("Already locked by gcode-player"));
    return common::Ok();
  }
  common::Status SendLine(const std::string& line) override {
    log.push_back(line);
    if (fail_line) return common::Fail(common::Error("Queue is locked by other module/wrong key"));
    return common::Ok();
  }
  common::Status ReleaseOwnership() override {
    log.push_back("release");
    return common::Ok();
  }
};
struct FakeTable : tableHeater {
  bool fail = false;
  std::vector<double> targets;
  common::Status SetTemperature(double c) override {
    targets.push_back(c);
    if (fail) return common::Fail(common::Error("bed heat manager is busy"));
    return common::Ok();
  }
};

// Holding the queue and switching off are separate steps, and turnOffHeaters expects the queue to
// be held already. The blocks cover success, a queue held by another module, and both heater paths
// failing.
TEST(TurnOffHeaters, EveryStepRunsOnceTheQueueIsHeld) {
  {
    FakeQueue queue;
    FakeTable table;
    ASSERT_TRUE(holdQueue(queue));
    ASSERT_TRUE(turnOffHeaters(queue, table));
    // The log has no "release": success leaves the queue with the update manager.
    EXPECT_EQ(queue.log, (std::vector<std::string>{"acquire update-manager", "TURN_OFF_HEATERS"}))
        << "kept until the restart";
    EXPECT_EQ(table.targets, std::vector<double>{0});
  }
  {
    FakeQueue queue;
    queue.fail_acquire = true;
    auto st = holdQueue(queue);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "acquire heater shutdown queue: Already locked by gcode-player");
  }
  {
    FakeQueue queue;
    queue.fail_line = true;
    FakeTable table;
    table.fail = true;
    auto st = turnOffHeaters(queue, table);
    ASSERT_FALSE(st);
    // Both errors are reported, joined by a line feed, with the bed's first because it is tried
    // first.
    EXPECT_EQ(st.error().Message(), "bed heat manager is busy\nQueue is locked by other module/wrong key");
    EXPECT_EQ(queue.log.back(), "TURN_OFF_HEATERS") << "the line is tried after the bed failed";
  }
}

}  // namespace
}  // namespace varnod::modules::update_manager
